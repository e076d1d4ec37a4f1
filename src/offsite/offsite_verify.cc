/*
 * Checks the copies off the host in two depths. Every listed copy gets HEAD checks against its
 * receipt. With `deep`, a rotating sample is also downloaded, decrypted into an anonymous file,
 * compared with the receipt and the sidecar, and drilled. A state file in the state directory
 * carries the sample cursor and each resource's last deep-check time from run to run. It is read
 * only for a deep run and rewritten at its end, unless no identity opened any copy read. The
 * copies' problems and per-resource times then feed the Prometheus text.
 */
#include "offsite/offsite_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>

#include "common/backup/archive_name.h"
#include "common/base/metrics_file.h"
#include "common/base/path_join.h"
#include "common/base/posix_helpers.h"
#include "common/base/running_digest.h"
#include "common/base/unique_fd.h"

namespace {

// The state file is a few lines per resource; anything much larger is not
// the one this command writes.
constexpr std::size_t max_state_bytes = 1u << 20;

using resource_key = std::pair<std::string, std::string>;  // kind, resource ID

struct verify_state {
  std::string cursor;  // the archive key of the next copy to read
  std::map<resource_key, std::int64_t> last_deep_check;
};

// Lines "cursor KEY" and "deep KIND ID SECONDS"; others are skipped. A
// missing file is an empty state; a link, a FIFO or anything but a regular
// file there is refused, never followed or waited on.
status read_state(const std::string& path, verify_state* state) {
  // O_NOFOLLOW makes open fail on a symlink instead of following it. O_NONBLOCK keeps a FIFO from
  // blocking the open; the S_ISREG check below then refuses it.
  const unique_fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return status::from_errno(errno);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return status::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return status::error("not a regular file");
  // Checked against fstat first and again while reading, since the file can grow between the two.
  if (static_cast<unsigned long long>(st.st_size) > max_state_bytes) {
    return status::error("longer than any state this command writes");
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status::from_errno(errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_state_bytes) {
      return status::error("longer than any state this command writes");
    }
  }
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    // After the last line `at` passes the text's size, which ends the loop; a final line without
    // '\n' is still parsed.
    at = end + 1;
    if (line.starts_with("cursor ")) {
      state->cursor.assign(line.substr(7));
      continue;
    }
    if (!line.starts_with("deep ")) continue;
    const std::string_view rest = line.substr(5);
    const std::size_t a = rest.find(' ');
    // Needs two spaces after "deep ". In "deep K R 100", kind is "K", the ID is "R" and the
    // seconds are 100; with fewer fields the line is skipped.
    const std::size_t b = a == std::string_view::npos ? a : rest.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    std::int64_t seconds = 0;
    const std::string_view number = rest.substr(b + 1);
    const auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), seconds);
    // A seconds field with trailing text is skipped rather than partly read.
    if (ec != std::errc() || p != number.data() + number.size()) continue;
    state->last_deep_check[{std::string(rest.substr(0, a)),
                            std::string(rest.substr(a + 1, b - a - 1))}] = seconds;
  }
  return {};
}

// Writes the form read_state parses: the cursor line always, then one "deep" line per resource in
// map order.
std::string state_text(const verify_state& state) {
  std::string text = "cursor " + state.cursor + "\n";
  for (const auto& [resource, seconds] : state.last_deep_check) {
    text += "deep " + resource.first + " " + resource.second + " " + std::to_string(seconds) + "\n";
  }
  return text;
}

bool hex32(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Whether `etag` is one that the push's upload of `m` gives: the MD5 of a
// single PUT, or a multipart ETag with the receipt's number of parts, each
// of the receipt's part size.
bool etag_fits(std::string_view etag, const remote_metadata& m, std::uint64_t size) {
  // A single PUT's ETag is a bare 32-digit hex MD5, and its size cannot exceed one part.
  if (m.parts == 0) return hex32(etag) && size <= m.part_bytes;
  const std::string suffix = "-" + std::to_string(m.parts);
  if (!etag.ends_with(suffix) || !hex32(etag.substr(0, etag.size() - suffix.size()))) return false;
  // The part count is rounded up: 40 MiB in 16 MiB parts gives (40+15)/16 = 3, so the ETag must
  // end in "-3".
  const std::uint64_t parts = (size + m.part_bytes - 1) / m.part_bytes;
  return parts == static_cast<std::uint64_t>(m.parts);
}

bool locked_as_receipt_says(const s3_object_lock& lock, const remote_metadata& m) {
  return lock.mode == s3_lock_mode::compliance && lock.retain_until >= m.retain_until;
}

// The checks against the receipt, by HEAD requests; empty when all pass.
std::string check_against_receipt(s3_client& client, const run_context& ctx,
                                  const remote_copy& copy) {
  // The checks that need no request run first, so a copy missing an object costs no HEAD.
  if (!copy.has_metadata()) {
    return copy.metadata_deleted ? "metadata object deleted" : "metadata object missing";
  }
  if (!copy.metadata_read) return copy.metadata_problem;
  if (!copy.has_archive()) {
    return copy.archive_deleted ? "archive object deleted" : "archive object missing";
  }
  const remote_metadata& m = copy.metadata;
  // The first listed version of each object is the one checked and read; the same archive version
  // is fetched in read_copy.
  const remote_version& archive = copy.archive_versions.front();
  const remote_version& metadata = copy.metadata_versions.front();
  const auto head = client.head_object(ctx, copy.archive_key, archive.version_id);
  if (!head.ok()) return "archive object unreadable: " + head.status.message();
  if (head.value.size != m.ciphertext_bytes) return "archive object size differs from its receipt";
  // The HEAD's ETag must both match the listing and have the form the receipt's upload would give.
  if (head.value.etag != archive.etag || !etag_fits(head.value.etag, m, head.value.size)) {
    return "archive object ETag differs from its receipt";
  }
  if (!locked_as_receipt_says(head.value.lock, m)) {
    return "archive object not locked in compliance mode until its receipt's retain-until";
  }
  const auto head_metadata = client.head_object(ctx, copy.metadata_key, metadata.version_id);
  if (!head_metadata.ok()) return "metadata object unreadable: " + head_metadata.status.message();
  if (!locked_as_receipt_says(head_metadata.value.lock, m)) {
    return "metadata object not locked in compliance mode until its receipt's retain-until";
  }
  // The push writes the receipt after it verified the archive object: a
  // later version of the archive object is none that it verified.
  if (archive.last_modified > metadata.last_modified) {
    return "archive object written after its receipt";
  }
  return {};
}

struct deep_outcome {
  std::string problem;  // empty: whole
  bool no_identity = false;
};

// Downloads, decrypts and drills one copy whose receipt checks passed.
status read_copy(s3_client& client, const run_context& ctx, const offsite_settings& settings,
                 const offsite_verify_options& options, const remote_copy& copy,
                 offsite_verify_report* report, deep_outcome* outcome) {
  const remote_metadata& m = copy.metadata;
  // An anonymous file: nothing of the plaintext has a name, and it is gone
  // on every way out.
  const unique_fd plaintext(open(settings.state_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!plaintext.valid()) {
    return status::error("DRUSVIK_OFFSITE_STATE_DIR: " + status::from_errno(errno).message());
  }
  running_digest cipher_digest(EVP_sha256()), plain_digest(EVP_sha256());
  std::uint64_t cipher_bytes = 0, plain_bytes = 0;
  status written;
  // The sink keeps its write status in `written`, so a local disk failure can be told apart from a
  // fault in the copy.
  age_decryptor decryptor(options.identities, [&](std::string_view bytes) {
    plain_digest.update(bytes);
    plain_bytes += bytes.size();
    written = write_all(plaintext.get(), bytes);
    return written;
  });
  bool too_long = false;
  const auto got = client.get_object(
      ctx, copy.archive_key,
      [&](std::string_view bytes) {
        report->bytes_downloaded += bytes.size();
        cipher_bytes += bytes.size();
        // The download is stopped as soon as it passes the receipt's size, rather than reading an
        // object of any length.
        if (cipher_bytes > m.ciphertext_bytes) {
          too_long = true;
          return status::error("longer than its receipt");
        }
        cipher_digest.update(bytes);
        return decryptor.write(bytes);
      },
      copy.archive_versions.front().version_id);
  // A local write failure ends the whole run (see the caller); it is not reported as a problem
  // with the copy.
  if (!written.ok()) {
    return status::error("DRUSVIK_OFFSITE_STATE_DIR: " + written.message());
  }
  auto fault = [&](age_fault f) {
    outcome->no_identity = f == age_fault::no_identity_matches;
    outcome->problem = outcome->no_identity ? "no identity in the identity file opens it"
                                            : std::string(age_fault_text(f));
    return status();
  };
  if (too_long) {
    outcome->problem = "archive object size differs from its receipt";
    return {};
  }
  // Tested before the GET's status, since a decryptor refusal also makes the GET fail and the
  // fault is the more exact cause.
  if (decryptor.fault() != age_fault::none) return fault(decryptor.fault());
  if (!got.ok()) {
    outcome->problem = "archive object unreadable: " + got.status.message();
    return {};
  }
  // finish may still write the last plaintext, so `written` is tested again before treating the
  // failure as the copy's fault.
  if (!decryptor.finish().ok()) {
    if (!written.ok()) return status::error("DRUSVIK_OFFSITE_STATE_DIR: " + written.message());
    return fault(decryptor.fault());
  }
  // Ciphertext is checked against the receipt before plaintext against the sidecar, and size
  // before digest; only the first mismatch is kept.
  if (cipher_bytes != m.ciphertext_bytes) {
    outcome->problem = "archive object size differs from its receipt";
  } else if (cipher_digest.hex() != m.ciphertext_sha256) {
    outcome->problem = "archive object digest differs from its receipt";
  } else if (plain_bytes != m.bytes) {
    outcome->problem = "size differs from sidecar";
  } else if (plain_digest.hex() != m.sha256) {
    outcome->problem = "digest differs from sidecar";
  }
  if (!outcome->problem.empty()) return {};
  archive_name_parts parts;
  if (!parse_archive_name(copy.name, &parts)) {
    outcome->problem = "archive name malformed";
    return {};
  }
  // The writes left the offset at the end, so the drill would read nothing without this rewind.
  if (lseek(plaintext.get(), 0, SEEK_SET) != 0) return status::from_errno(errno);
  std::string_view drilled;
  // An error from the drill itself ends the run. The text it returns is the copy's problem, and an
  // empty text means the copy is whole.
  RETURN_IF_ERROR(drill_archive(parts.extension, plaintext.get(), options.drill, &drilled));
  outcome->problem.assign(drilled);
  return {};
}

}  // namespace

offsite_verify_outcome run_offsite_verify(const offsite_settings& settings, const run_context& ctx,
                                          const offsite_verify_options& options, std::int64_t now,
                                          offsite_verify_report* report) {
  const std::string state_path = join_path(settings.state_dir, offsite_verify_state_name);
  verify_state state;
  report->deep = options.deep;
  // Only a deep run reads the state. A shallow run uses an empty state, so its resources keep
  // last_deep_check at 0.
  if (options.deep) {
    const status read = read_state(state_path, &state);
    if (!read.ok()) {
      return {offsite_verify_refusal::state_failed, "DRUSVIK_OFFSITE_STATE_DIR/" +
                                                        std::string(offsite_verify_state_name) +
                                                        ": " + read.message()};
    }
  }

  s3_client client(settings.s3);
  remote_catalog catalog;
  const s3_status listed =
      read_remote_catalog(client, ctx, settings.prefix, {.read_metadata = true}, &catalog);
  if (!listed.ok()) return {offsite_verify_refusal::remote_unreachable, listed.message()};

  // The copies that passed the checks against their receipts, and what
  // each one's check found.
  std::vector<const remote_copy*> whole;
  std::map<const remote_copy*, std::string> problem_of;
  std::map<resource_key, verified_resource> resources;
  for (const remote_resource& resource : catalog.resources) {
    // Every listed resource gets an entry, even when none of its copies pass.
    verified_resource& r = resources[{resource.kind, resource.resource_id}];
    r.kind = resource.kind;
    r.resource_id = resource.resource_id;
    const auto deep = state.last_deep_check.find({resource.kind, resource.resource_id});
    if (deep != state.last_deep_check.end()) r.last_deep_check = deep->second;
    for (const remote_copy& copy : resource.copies) {
      // Copies left unchecked when the context is done are counted neither as whole nor as
      // problems.
      if (ctx.done()) break;
      ++report->copies;
      std::string problem = check_against_receipt(client, ctx, copy);
      if (problem.empty()) {
        whole.push_back(&copy);
      } else {
        problem_of[&copy] = std::move(problem);
      }
    }
  }

  if (options.deep && !whole.empty()) {
    // The sample: the share of the copies that reads every one within
    // sample_runs runs, taken in the order of their keys from the cursor on.
    std::vector<const remote_copy*> by_key = whole;
    std::sort(by_key.begin(), by_key.end(), [](const remote_copy* a, const remote_copy* b) {
      return a->archive_key < b->archive_key;
    });
    const std::size_t n = by_key.size();
    // The share is rounded up so that every copy comes round within sample_runs runs: 10 whole
    // copies with sample_runs 7 give (10+6)/7 = 2 a run. It never exceeds n.
    const std::size_t count =
        options.sample_runs == 0 ? n : (n + options.sample_runs - 1) / options.sample_runs;
    std::size_t start = 0;
    while (start < n && by_key[start]->archive_key < state.cursor) ++start;
    if (start == n) start = 0;
    unsigned no_identity = 0;
    std::size_t taken = 0;
    for (; taken < count && !ctx.done(); ++taken) {
      // The modulo wraps past the last key back to the first.
      const remote_copy* copy = by_key[(start + taken) % n];
      deep_outcome outcome;
      const status read = read_copy(client, ctx, settings, options, *copy, report, &outcome);
      // A local failure (state directory, rewind or drill error) stops the run with state_failed,
      // and the state file is not written.
      if (!read.ok()) return {offsite_verify_refusal::state_failed, read.message()};
      ++report->copies_read;
      report->read.emplace_back(copy->kind, copy->name);
      if (outcome.no_identity) ++no_identity;
      if (outcome.problem.empty()) {
        // Only a whole copy moves its resource's deep-check time; a failed one leaves the earlier
        // time in place.
        state.last_deep_check[{copy->kind, copy->resource_id}] = now;
        resources[{copy->kind, copy->resource_id}].last_deep_check = now;
      } else {
        problem_of[copy] = std::move(outcome.problem);
      }
    }
    // Set only when at least one copy was read and every one read failed for want of an identity.
    report->identity_opens_none = no_identity > 0 && no_identity == report->copies_read;
    if (report->identity_opens_none) {
      // Nothing was read: the copies are not found damaged, and the next
      // run with the right identity reads the same ones.
      for (std::size_t i = 0; i < taken; ++i) problem_of.erase(by_key[(start + i) % n]);
    } else {
      // The cursor becomes the key after the last one taken. When the sample wrapped round all n
      // copies, that is the start key again.
      state.cursor = by_key[(start + taken) % n]->archive_key;
    }
  }

  for (const remote_resource& resource : catalog.resources) {
    verified_resource& r = resources[{resource.kind, resource.resource_id}];
    for (const remote_copy& copy : resource.copies) {
      const auto found = problem_of.find(&copy);
      if (found != problem_of.end()) {
        report->problems.push_back({copy.kind, copy.name, found->second});
      } else if (std::find(whole.begin(), whole.end(), &copy) != whole.end()) {
        r.newest_verified = std::max(r.newest_verified, copy.created);
      }
    }
  }
  // Taken from the map, so the report is ordered by kind and resource ID.
  for (auto& [key, r] : resources) report->resources.push_back(std::move(r));

  // Skipped when no identity opened any copy, so the cursor and deep-check times stay for a run
  // with the right identity.
  if (options.deep && !report->identity_opens_none) {
    // Resources gone from the bucket leave the state.
    for (auto it = state.last_deep_check.begin(); it != state.last_deep_check.end();) {
      // Resources missing from this listing are dropped, which keeps the state from growing with
      // deleted resources.
      it = resources.count(it->first) > 0 ? std::next(it) : state.last_deep_check.erase(it);
    }
    // The state file is written through publish_metrics, which reports only success or failure.
    if (!publish_metrics(state_path, state_text(state))) {
      return {offsite_verify_refusal::state_failed, "DRUSVIK_OFFSITE_STATE_DIR/" +
                                                        std::string(offsite_verify_state_name) +
                                                        ": could not be written"};
    }
  }
  return {};
}

std::string offsite_verify_metrics_content(const offsite_verify_report& report, bool success,
                                           std::int64_t now) {
  const std::string p = "drusvik_managed_backup_offsite_verify_";
  std::string text;
  struct resource_row {
    const char* name;
    const char* help;
    // A member pointer, so one loop prints both per-resource gauges.
    std::int64_t verified_resource::*value;
  };
  const resource_row resource_rows[] = {
      {"newest_verified_copy_created_timestamp_seconds",
       "creation time of the newest copy off the host that passed every check of the last run, 0 "
       "when none did",
       &verified_resource::newest_verified},
      {"last_deep_check_timestamp_seconds",
       "when a copy off the host was last downloaded, decrypted and found whole, 0 never",
       &verified_resource::last_deep_check},
  };
  for (const resource_row& row : resource_rows) {
    // A shallow run carries no state, so its last_deep_check values would all be 0; the series is
    // left out instead.
    if (!report.deep && row.value == &verified_resource::last_deep_check) continue;
    append_gauge_header(&text, p + row.name, row.help);
    for (const verified_resource& r : report.resources) {
      // Resource IDs have the accepted forms alone, so none needs escaping.
      text += p + row.name + "{kind=\"" + r.kind + "\",resource_id=\"" + r.resource_id + "\"} " +
              std::to_string(r.*row.value) + "\n";
    }
  }
  // The run-wide gauges follow the per-resource ones. `success` comes from the caller, and the
  // counts are cast to fit the gauge type.
  append_run_gauges(
      &text, p,
      {{"success", "1 when every copy passed every check of the last run, else 0", success ? 1 : 0},
       {"completion_timestamp_seconds", "when the last check ended", now},
       {"copies_checked", "copies checked against their receipts by the last run",
        static_cast<std::int64_t>(report.copies)},
       {"copies_read", "copies downloaded and decrypted by the last run",
        static_cast<std::int64_t>(report.copies_read)},
       {"problems", "copies that failed a check of the last run",
        static_cast<std::int64_t>(report.problems.size())}});
  return text;
}
