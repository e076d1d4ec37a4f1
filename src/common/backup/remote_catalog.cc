/*
 * Writes and parses the metadata objects that go with encrypted copies in the off-host store. It
 * also turns a versioned listing of the store into a catalog of copies grouped by prefix, kind and
 * resource. read_remote_catalog lists the object versions under one prefix or all of them, sets
 * aside keys that name no copy, and joins each archive key with its metadata key under one copy.
 * Within each resource, copies run newest first. When asked, it fetches each copy's metadata
 * through read_copy_metadata, which relies on parse_metadata; that accepts only the member order
 * metadata_text writes.
 */
#include "common/backup/remote_catalog.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "common/backup/archive_name.h"
#include "common/backup/sidecar.h"
#include "common/base/exact_json_reader.h"

namespace {

// True only for exactly 64 lowercase hexadecimal digits; an uppercase digit or any other length
// fails.
bool lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// KIND/NAME with a suffix of a copy, parsed from the key's part after the
// prefix; false for any other key.
bool parse_copy_key(std::string_view rest, std::string_view* kind, std::string_view* name,
                    bool* metadata) {
  // ".age.json" ends in neither ".age", so the order of the tests matters.
  if (rest.ends_with(remote_metadata_suffix)) {
    *metadata = true;
    rest.remove_suffix(remote_metadata_suffix.size());
  } else if (rest.ends_with(remote_archive_suffix)) {
    *metadata = false;
    rest.remove_suffix(remote_archive_suffix.size());
  } else {
    return false;
  }
  // The kind is everything before the first slash and the name everything after it, so a name
  // holding a further '/' is left to parse_archive_name to judge. The key counts only when the
  // name parses and its kind word equals the directory; an archive name filed under the other
  // kind's directory is foreign.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  *kind = rest.substr(0, slash);
  *name = rest.substr(slash + 1);
  archive_name_parts parts;
  return parse_archive_name(*name, &parts) && kind_text(parts.kind) == *kind;
}

}  // namespace

// Members are written in a fixed order that parse_metadata reads back one by one, so adding,
// dropping or reordering a member here needs the same change there.
std::string metadata_text(const std::string& kind, const std::string& sidecar_text,
                          std::uint64_t ciphertext_bytes, const std::string& ciphertext_sha256,
                          const std::vector<age_recipient>& recipients, std::size_t part_bytes,
                          int parts, std::int64_t retain_until) {
  // Every value is a kind word, a number, hexadecimal digits, a recipient's
  // text or the sidecar's own compact object, so none needs escaping.
  std::string text = "{\"format\":1,\"kind\":\"" + kind + "\",\"sidecar\":" + sidecar_text +
                     ",\"ciphertext_bytes\":" + std::to_string(ciphertext_bytes) +
                     ",\"ciphertext_sha256\":\"" + ciphertext_sha256 + "\",\"recipients\":[";
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (i > 0) text += ",";
    text += "\"" + age_recipient_text(recipients[i]) + "\"";
  }
  text += "],\"part_bytes\":" + std::to_string(part_bytes) + ",\"parts\":" + std::to_string(parts) +
          ",\"retain_until\":" + std::to_string(retain_until) + "}";
  return text;
}

// Reads the members strictly in metadata_text's order; another order, an extra member or text
// after the closing brace fails. On failure, problem names the first member that did not match,
// and *metadata may already hold the fields read before it.
bool parse_metadata(std::string_view text, remote_metadata* metadata, std::string* problem) {
  exact_json_reader r(text);
  auto bad = [problem](std::string_view what) {
    *problem = "metadata malformed: " + std::string(what);
    return false;
  };
  int format = 0;
  if (!r.literal("{") || !r.member("format") || !r.number(&format)) return bad("format");
  if (format != 1) return bad("format");
  if (!r.literal(",") || !r.member("kind") || !r.string(&metadata->kind) ||
      (metadata->kind != "databases" && metadata->kind != "caches")) {
    return bad("kind");
  }
  std::string_view sidecar;
  sidecar_fields fields;
  if (!r.literal(",") || !r.member("sidecar") || !r.flat_object(&sidecar) ||
      !parse_sidecar(sidecar, &fields)) {
    return bad("sidecar");
  }
  // Ties the three together: the archive name must parse, its kind must equal the metadata's kind,
  // and its id must equal the sidecar's resource id.
  archive_name_parts parts;
  if (!parse_archive_name(fields.archive, &parts) || kind_text(parts.kind) != metadata->kind ||
      parts.id != fields.resource_id) {
    return bad("sidecar");
  }
  metadata->sidecar_text.assign(sidecar);
  metadata->archive.assign(fields.archive);
  metadata->bytes = fields.bytes;
  metadata->created_at = fields.created_at;
  metadata->resource_id.assign(fields.resource_id);
  metadata->sha256.assign(fields.sha256);
  if (!r.literal(",") || !r.member("ciphertext_bytes") || !r.number(&metadata->ciphertext_bytes)) {
    return bad("ciphertext_bytes");
  }
  if (!r.literal(",") || !r.member("ciphertext_sha256") ||
      !r.string(&metadata->ciphertext_sha256) || !lower_hex_digest(metadata->ciphertext_sha256)) {
    return bad("ciphertext_sha256");
  }
  if (!r.literal(",") || !r.member("recipients") || !r.literal("[")) return bad("recipients");
  // The syntax allows an empty list, but the check below refuses one; every element must parse as
  // an age recipient.
  metadata->recipients.clear();
  if (!r.literal("]")) {
    do {
      std::string recipient_text;
      age_recipient recipient;
      if (!r.string(&recipient_text) || !parse_age_recipient(recipient_text, &recipient).ok()) {
        return bad("recipients");
      }
      metadata->recipients.push_back(recipient);
    } while (r.literal(","));
    if (!r.literal("]")) return bad("recipients");
  }
  if (metadata->recipients.empty()) return bad("recipients");
  // A part_bytes of zero is refused, while parts and retain_until are taken as read, with no range
  // check.
  if (!r.literal(",") || !r.member("part_bytes") || !r.number(&metadata->part_bytes) ||
      metadata->part_bytes == 0) {
    return bad("part_bytes");
  }
  if (!r.literal(",") || !r.member("parts") || !r.number(&metadata->parts)) return bad("parts");
  if (!r.literal(",") || !r.member("retain_until") || !r.number(&metadata->retain_until)) {
    return bad("retain_until");
  }
  if (!r.literal("}") || !r.at_end()) return bad("trailing text");
  return true;
}

// For one prefix, only keys under "prefix/" are listed, and the prefix is cut off by its length.
// With every_prefix the whole store is listed, and each key's first segment becomes its prefix. A
// listing failure returns before the catalog is touched. foreign_keys is only appended to here,
// never cleared.
s3_status read_remote_catalog(s3_client& client, const run_context& ctx, std::string_view prefix,
                              const remote_catalog_options& options, remote_catalog* catalog) {
  const bool every = prefix == every_prefix;
  const std::string listed_prefix = every ? std::string() : std::string(prefix) + "/";
  const auto listed = client.list_object_versions(ctx, listed_prefix);
  if (!listed.ok()) return listed.status;

  // Each key's entries: the current one first (the server lists a key's
  // versions newest first), and whether that one is a delete marker.
  std::map<std::string, std::vector<const s3_version_entry*>> by_key;
  // The stored pointers point into listed.value, which lives until the function returns, so they
  // stay valid through both loops.
  for (const s3_version_entry& v : listed.value) {
    std::vector<const s3_version_entry*>& entries = by_key[v.key];
    if (v.is_latest) {
      entries.insert(entries.begin(), &v);
    } else {
      entries.push_back(&v);
    }
  }
  // By prefix, kind and resource, then newest first (descending through the
  // sign): by the name's second, then by its fraction of a second, so that
  // two copies made within one second keep their order; then by name.
  std::map<
      std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t, std::string>,
      remote_copy>
      copies;
  for (const auto& [key, entries] : by_key) {
    std::string_view rest = key;
    std::string key_prefix;
    if (every) {
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos || slash == 0) {
        catalog->foreign_keys.push_back(key);
        continue;
      }
      key_prefix.assign(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
    } else {
      key_prefix.assign(prefix);
      rest.remove_prefix(listed_prefix.size());
    }
    std::string_view kind, name;
    bool is_metadata = false;
    if (!parse_copy_key(rest, &kind, &name, &is_metadata)) {
      catalog->foreign_keys.push_back(key);
      continue;
    }
    // The key counts as deleted when its current entry is a delete marker. Its older versions are
    // then not recorded, but the copy entry is still made, so the copy's other object joins it.
    const bool deleted = entries.front()->delete_marker;
    // A key with nothing but delete markers is no copy's at all.
    if (std::all_of(entries.begin(), entries.end(),
                    [](const s3_version_entry* e) { return e->delete_marker; })) {
      continue;
    }
    archive_name_parts parts;
    (void)parse_archive_name(name, &parts);
    const std::int64_t created = archive_name_time(name);
    std::int64_t nanoseconds = 0;  // the stamp's last nine characters, digits when it parsed
    // A stamp ending in "123456789" gives 123456789. A stamp of nine characters or fewer gives 0,
    // so copies made in the same second are then ordered by name alone.
    if (parts.time_stamp.size() > 9) {
      for (const char c : parts.time_stamp.substr(parts.time_stamp.size() - 9)) {
        nanoseconds = nanoseconds * 10 + (c - '0');
      }
    }
    // The archive key and the metadata key of one copy reach the same entry, because the tuple
    // holds the name without its suffix. The negated times make newer copies sort first in the
    // ascending map.
    remote_copy& copy = copies[{key_prefix, std::string(kind), std::string(parts.id), -created,
                                -nanoseconds, std::string(name)}];
    // An empty name marks a new entry. Its fields are filled once, by whichever of the two keys
    // comes first in by_key's order.
    if (copy.name.empty()) {
      copy.prefix = key_prefix;
      copy.kind.assign(kind);
      copy.resource_id.assign(parts.id);
      copy.name.assign(name);
      copy.created = created;
      const std::string base = key_prefix + "/" + copy.kind + "/" + copy.name;
      copy.archive_key = base + std::string(remote_archive_suffix);
      copy.metadata_key = base + std::string(remote_metadata_suffix);
    }
    (is_metadata ? copy.metadata_deleted : copy.archive_deleted) = deleted;
    if (deleted) continue;
    std::vector<remote_version>& versions =
        is_metadata ? copy.metadata_versions : copy.archive_versions;
    // Versions keep the entries' order with the current one first, so front() is the current
    // version, which read_copy_metadata fetches.
    for (const s3_version_entry* e : entries) {
      if (!e->delete_marker)
        versions.push_back({e->version_id, e->size, e->etag, e->last_modified});
    }
  }

  catalog->resources.clear();
  // The map is sorted by prefix, kind and resource first, so neighbouring copies that share all
  // three are gathered under one resource. Each copy is moved out of the map.
  for (auto& [order, copy] : copies) {
    if (options.read_metadata && copy.has_metadata()) read_copy_metadata(client, ctx, &copy);
    if (catalog->resources.empty() || catalog->resources.back().prefix != copy.prefix ||
        catalog->resources.back().kind != copy.kind ||
        catalog->resources.back().resource_id != copy.resource_id) {
      catalog->resources.push_back({copy.prefix, copy.kind, copy.resource_id, {}});
    }
    catalog->resources.back().copies.push_back(std::move(copy));
  }
  return {};
}

// Resets the outcome first, so a copy read twice keeps no earlier verdict; metadata_read becomes
// true only after every check below passes.
void read_copy_metadata(s3_client& client, const run_context& ctx, remote_copy* copy) {
  copy->metadata_read = false;
  copy->metadata_problem.clear();
  if (!copy->has_metadata()) {
    copy->metadata_problem = "metadata object missing";
    return;
  }
  std::string text;
  bool too_long = false;
  // Fetches the current metadata version by its id. The callback answers with an error status for
  // any chunk that would push the text past max_metadata_bytes. too_long tells that case apart
  // from other failures, whose message is kept instead.
  const auto got = client.get_object(
      ctx, copy->metadata_key,
      [&text, &too_long](std::string_view bytes) {
        if (text.size() + bytes.size() > max_metadata_bytes) {
          too_long = true;
          return status::error("metadata object too long");
        }
        text.append(bytes);
        return status();
      },
      copy->metadata_versions.front().version_id);
  if (too_long) {
    copy->metadata_problem = "metadata object too long";
    return;
  }
  if (!got.ok()) {
    copy->metadata_problem = "metadata object unreadable: " + got.status.message();
    return;
  }
  if (!parse_metadata(text, &copy->metadata, &copy->metadata_problem)) return;
  // The archive named inside must be this copy's own name, so metadata that describes another
  // archive is refused.
  if (copy->metadata.archive != copy->name) {
    copy->metadata_problem = "metadata names another archive";
    return;
  }
  copy->metadata_read = true;
}
