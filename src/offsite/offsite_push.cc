#include "offsite/offsite_push.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "common/backup/archive_catalog.h"
#include "common/backup/archive_check.h"
#include "common/backup/archive_name.h"
#include "common/backup/retention_rule.h"
#include "offsite/archive_upload.h"
#include "offsite/upload_state.h"

namespace {

constexpr std::int64_t day_seconds = 86400;

std::string remote_key(const offsite_settings& settings, const catalog_entry& entry,
                       std::string_view suffix) {
  return settings.prefix + "/" + std::string(kind_text(entry.kind)) + "/" + entry.name +
         std::string(suffix);
}

// The local archives in the order of their upload: each resource's newest
// first, then each resource's second newest, and so on, newest first within
// each round, so that a short window copies the last run's archives before
// any older one.
std::vector<catalog_entry> upload_order(std::vector<catalog_entry> entries) {
  // The catalogue lists each resource's archives together, newest first.
  std::vector<std::pair<std::size_t, std::size_t>> rank;  // (round, index)
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::size_t round = 0;
    if (i > 0 && entries[i - 1].kind == entries[i].kind &&
        entries[i - 1].resource_id == entries[i].resource_id) {
      round = rank.back().first + 1;
    }
    rank.emplace_back(round, i);
  }
  std::sort(rank.begin(), rank.end(), [&entries](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return entries[a.second].time_stamp > entries[b.second].time_stamp;
  });
  std::vector<catalog_entry> ordered;
  ordered.reserve(entries.size());
  for (const auto& [round, index] : rank) ordered.push_back(std::move(entries[index]));
  return ordered;
}

// The recipients as an upload's state records them.
std::string recipients_text(const std::vector<age_recipient>& recipients) {
  std::string text;
  for (const age_recipient& r : recipients) {
    if (!text.empty()) text += ",";
    text += age_recipient_text(r);
  }
  return text;
}

// Copies one archive, going on with `resume` when it is given; returns its
// failure's cause.
status copy_archive(s3_client& client, const run_context& ctx, const offsite_settings& settings,
                    const wall_clock& clock, const catalog_entry& entry,
                    const opened_archive& archive, const upload_state_store& states,
                    const upload_state* resume, pushed_archive* pushed) {
  const s3_object_lock lock{
      s3_lock_mode::compliance,
      retain_until_of(archive.sidecar.created_at, settings.max_age_days, clock())};
  const std::string key = remote_key(settings, entry, remote_archive_suffix);
  // The rate is shared by the parts in flight: each sends its share.
  s3_options part_options = settings.s3;
  if (settings.max_rate) {
    part_options.max_send_rate =
        std::max<unsigned long long>(1, *settings.max_rate / std::max(1, settings.parts_in_flight));
    // A part held to its share is not a stalled transfer.
    part_options.low_speed_bytes = std::min<long>(
        part_options.low_speed_bytes,
        static_cast<long>(std::max<unsigned long long>(1, part_options.max_send_rate / 2)));
  }
  upload_request request{.key = key,
                         .content_fd = archive.content.get(),
                         .plaintext_bytes = archive.sidecar.bytes,
                         .plaintext_sha256 = std::string(archive.sidecar.sha256),
                         .recipients = &settings.recipients,
                         .part_bytes = settings.part_bytes,
                         .parts_in_flight = settings.parts_in_flight,
                         .part_options = &part_options,
                         .lock = lock,
                         .states = &states,
                         .recipients_text = recipients_text(settings.recipients),
                         .now = static_cast<std::int64_t>(clock()),
                         .resume = resume};
  upload_receipt receipt;
  RETURN_IF_ERROR(upload_archive(client, ctx, request, &receipt));
  RETURN_IF_ERROR(verify_upload(client, ctx, key, receipt, lock));

  const std::string metadata_key = remote_key(settings, entry, remote_metadata_suffix);
  const std::string metadata =
      metadata_text(std::string(kind_text(entry.kind)), archive.sidecar_text,
                    receipt.ciphertext_bytes, receipt.ciphertext_sha256, settings.recipients,
                    settings.part_bytes, receipt.parts, lock.retain_until);
  const s3_payload body = s3_payload::of(metadata);
  const s3_result<s3_put_result> put = client.put_object(ctx, metadata_key, body, lock);
  if (!put.ok()) return put.status.to_status();
  upload_receipt metadata_receipt{.ciphertext_bytes = metadata.size(),
                                  .etag = put.value.etag,
                                  .version_id = put.value.version_id};
  RETURN_IF_ERROR(verify_upload(client, ctx, metadata_key, metadata_receipt, lock));
  *pushed = {.kind = std::string(kind_text(entry.kind)),
             .name = entry.name,
             .ciphertext_bytes = receipt.ciphertext_bytes,
             .parts = receipt.parts,
             .parts_kept = receipt.parts_kept};
  return {};
}

// Deletes every version and delete marker of `key`; locked when one is
// refused under its lock.
s3_status delete_every_version(s3_client& client, const run_context& ctx,
                               const std::vector<s3_version_entry>& versions,
                               const std::string& key) {
  for (const s3_version_entry& v : versions) {
    if (v.key != key) continue;
    const s3_status deleted = client.delete_object(ctx, key, v.version_id);
    if (!deleted.ok() && deleted.kind() != s3_error_kind::not_found) return deleted;
  }
  return {};
}

// The retention rule over the verified copies `copies` (kind and name),
// ordered by kind, resource and newest first.
void prune_copies(s3_client& client, const run_context& ctx, const offsite_settings& settings,
                  std::int64_t now, bool dry_run,
                  const std::vector<std::pair<std::string, std::string>>& copies,
                  push_report* report) {
  std::vector<s3_version_entry> versions;
  if (!dry_run) {
    const auto listed = client.list_object_versions(ctx, settings.prefix + "/");
    if (!listed.ok()) {
      report->failed.push_back({"", "", listed.status.message()});
      return;
    }
    versions = listed.value;
  }
  // The shared retention rule, per resource, with the remote limits. A
  // copy's age is that of its archive's name, measured from the push's now.
  const retention_limits limits{
      .keep = settings.keep,
      .max_age = std::chrono::seconds{std::int64_t{settings.max_age_days} * day_seconds}};
  const timespec push_now{.tv_sec = static_cast<time_t>(now), .tv_nsec = 0};
  std::vector<std::pair<std::string, std::string>> doomed;  // kind and name
  for (std::size_t first = 0; first < copies.size();) {
    archive_name_parts parts;
    const bool named = parse_archive_name(copies[first].second, &parts);
    const std::string id = named ? std::string(parts.id) : std::string();
    std::vector<retention_entry> entries;
    std::size_t last = first;
    for (; last < copies.size() && copies[last].first == copies[first].first; ++last) {
      archive_name_parts other;
      if (!parse_archive_name(copies[last].second, &other) || other.id != id) break;
      entries.push_back(
          {.name = copies[last].second,
           .status = retention_status{
               .modified = {.tv_sec = static_cast<time_t>(archive_name_time(copies[last].second)),
                            .tv_nsec = 0},
               .now = push_now}});
    }
    if (last == first) {
      ++first;  // a name of no archive form: never pruned
      continue;
    }
    // Newest first, in the order the copies are listed.
    std::vector<std::string> decided = retention_decision(entries, limits);
    for (auto it = decided.rbegin(); it != decided.rend(); ++it) {
      doomed.emplace_back(copies[first].first, std::move(*it));
    }
    first = last;
  }
  for (const auto& [kind, name] : doomed) {
    pruned_copy pruned{.kind = kind, .name = name};
    if (dry_run) {
      pruned.deleted = true;
      report->pruned.push_back(pruned);
      continue;
    }
    const std::string base = settings.prefix + "/" + kind + "/" + name;
    s3_status deleted =
        delete_every_version(client, ctx, versions, base + std::string(remote_archive_suffix));
    if (deleted.ok()) {
      deleted =
          delete_every_version(client, ctx, versions, base + std::string(remote_metadata_suffix));
    }
    if (deleted.ok()) {
      pruned.deleted = true;
    } else if (deleted.kind() != s3_error_kind::locked) {
      pruned.cause = deleted.message();
      report->failed.push_back({kind, name, deleted.message()});
    }
    report->pruned.push_back(pruned);
  }
}

}  // namespace

std::int64_t retain_until_of(const timespec& created_at, unsigned max_age_days, std::time_t now) {
  const std::int64_t by_age =
      static_cast<std::int64_t>(created_at.tv_sec) + (std::int64_t{max_age_days} + 1) * day_seconds;
  return std::max(by_age, static_cast<std::int64_t>(now) + day_seconds);
}

push_outcome run_push(const offsite_settings& settings, const run_context& ctx,
                      const wall_clock& clock, const push_options& options,
                      const std::function<void(const pushed_archive&)>& on_sent,
                      push_report* report) {
  std::vector<catalog_entry> entries;
  std::string failed_dir;
  const status listed = list_archives(settings.backup_dirs, &entries, &failed_dir);
  if (!listed.ok()) return {push_refusal::listing_failed, failed_dir + ": " + listed.message()};

  s3_options options_of_push = settings.s3;
  if (settings.max_rate) {
    options_of_push.max_send_rate = *settings.max_rate;
    options_of_push.low_speed_bytes =
        std::min<long>(options_of_push.low_speed_bytes, static_cast<long>(*settings.max_rate / 2));
  }
  s3_client client(options_of_push);
  // Without versioning and Object Lock a copy could be deleted or
  // overwritten with the host's credentials: nothing is written then.
  const auto versioning = client.get_bucket_versioning(ctx);
  if (!versioning.ok()) return {push_refusal::remote_unreachable, versioning.status.message()};
  const auto lock_config = client.get_object_lock_configuration(ctx);
  if (!lock_config.ok()) return {push_refusal::remote_unreachable, lock_config.status.message()};
  if (!lock_config.value.enabled) {
    return {push_refusal::bucket_unprotected, "bucket has no Object Lock enabled"};
  }
  if (!versioning.value.enabled) {
    return {push_refusal::bucket_unprotected, "bucket has no versioning enabled"};
  }

  remote_catalog catalog;
  const s3_status remote = read_remote_catalog(client, ctx, settings.prefix, {}, &catalog);
  if (!remote.ok()) return {push_refusal::remote_unreachable, remote.message()};
  // The metadata keys of the verified copies.
  std::set<std::string> remote_keys;
  std::map<std::pair<std::string, std::string>, resource_copies> resources;
  auto resource = [&resources](const std::string& kind, const std::string& id) -> resource_copies& {
    resource_copies& r = resources[{kind, id}];
    r.kind = kind;
    r.resource_id = id;
    return r;
  };
  for (const remote_resource& held : catalog.resources) {
    for (const remote_copy& copy : held.copies) {
      if (!copy.has_metadata()) continue;
      remote_keys.insert(copy.metadata_key);
      resource_copies& r = resource(copy.kind, copy.resource_id);
      r.newest_remote = std::max(r.newest_remote, copy.created);
    }
  }

  // The uploads left by an earlier push: those whose keys were kept, not
  // for too long, are gone on with below; every other one is aborted.
  const upload_state_store states(settings.state_dir);
  std::map<std::string, upload_state> resumable;  // by key
  if (!options.dry_run) {
    const auto uploads = client.list_multipart_uploads(ctx, settings.prefix + "/");
    if (!uploads.ok()) return {push_refusal::remote_unreachable, uploads.status.message()};
    const std::int64_t now = clock();
    for (const s3_upload_entry& upload : uploads.value) {
      upload_state state;
      bool found = false;
      if (resumable.count(upload.key) == 0 && states.load(upload.key, &state, &found).ok() &&
          found && state.upload_id == upload.upload_id &&
          now - state.started <= stale_upload_seconds) {
        resumable.emplace(upload.key, std::move(state));
        continue;
      }
      // Ignoring a failure on purpose: the next push tries again.
      if (client.abort_multipart_upload(ctx, upload.key, upload.upload_id).ok()) {
        ++report->stale_uploads_aborted;
      }
    }
    std::set<std::string> kept;
    for (const auto& [key, state] : resumable) kept.insert(key);
    states.keep_only(kept);
  }
  // An upload goes on only for the same archive to the same recipients;
  // otherwise it is aborted and the archive sent anew.
  auto resume_of = [&](const std::string& key,
                       const opened_archive& archive) -> const upload_state* {
    const auto it = resumable.find(key);
    if (it == resumable.end()) return nullptr;
    const upload_state& state = it->second;
    if (state.plaintext_sha256 == archive.sidecar.sha256 &&
        state.recipients == recipients_text(settings.recipients) &&
        state.part_bytes >= min_offsite_part_bytes) {
      return &state;
    }
    if (client.abort_multipart_upload(ctx, key, state.upload_id).ok()) {
      ++report->stale_uploads_aborted;
    }
    states.remove(key);
    resumable.erase(it);
    return nullptr;
  };
  std::set<std::string> resumed;

  for (const catalog_entry& entry : upload_order(std::move(entries))) {
    resource_copies& copies = resource(std::string(kind_text(entry.kind)), entry.resource_id);
    if (remote_keys.count(remote_key(settings, entry, remote_metadata_suffix)) > 0) {
      copies.newest_local = std::max(copies.newest_local, archive_name_time(entry.name));
      ++report->already_copied;
      continue;
    }
    archive_name_parts parts;
    if (!parse_archive_name(entry.name, &parts)) continue;
    opened_archive archive;
    open_archive(entry.path(), entry.name, parts, &archive);
    // Only a sealed archive with a valid sidecar is copied; an archive
    // being written has no sidecar yet and is copied by a later push.
    const bool content_problem =
        std::any_of(archive.findings.begin(), archive.findings.end(), finding_concerns_content);
    if (!archive.have_sidecar || !archive.content.valid()) continue;
    copies.newest_local = std::max(copies.newest_local, archive_name_time(entry.name));
    if (content_problem) {
      report->failed.push_back(
          {std::string(kind_text(entry.kind)), entry.name, "archive differs from its sidecar"});
      ++copies.pending_archives;
      copies.pending_bytes += archive.sidecar.bytes;
      continue;
    }
    if (options.dry_run) {
      report->planned.push_back(
          {std::string(kind_text(entry.kind)), entry.name, archive.sidecar.bytes,
           retain_until_of(archive.sidecar.created_at, settings.max_age_days, clock())});
      ++copies.pending_archives;
      copies.pending_bytes += archive.sidecar.bytes;
      continue;
    }
    pushed_archive pushed;
    const std::string key = remote_key(settings, entry, remote_archive_suffix);
    const upload_state* resume = resume_of(key, archive);
    if (resume) resumed.insert(key);
    const status copied =
        copy_archive(client, ctx, settings, clock, entry, archive, states, resume, &pushed);
    if (!copied.ok()) {
      report->failed.push_back({std::string(kind_text(entry.kind)), entry.name, copied.message()});
      ++copies.pending_archives;
      copies.pending_bytes += archive.sidecar.bytes;
      continue;
    }
    copies.newest_remote = std::max(copies.newest_remote, archive_name_time(entry.name));
    report->bytes_sent += pushed.ciphertext_bytes;
    report->sent.push_back(pushed);
    on_sent(pushed);
  }
  // A kept upload whose archive was not sent (gone, already copied or
  // damaged) is aborted; a stopped push leaves the rest for the next.
  if (!ctx.done()) {
    for (const auto& [key, state] : resumable) {
      if (resumed.count(key) > 0) continue;
      if (client.abort_multipart_upload(ctx, key, state.upload_id).ok()) {
        ++report->stale_uploads_aborted;
      }
      states.remove(key);
    }
  }
  // The verified copies, each resource's newest first: those listed and
  // those sent now.
  std::vector<std::pair<std::string, std::string>> verified;
  for (const remote_resource& held : catalog.resources) {
    for (const remote_copy& copy : held.copies) {
      if (copy.has_metadata()) verified.emplace_back(copy.kind, copy.name);
    }
  }
  for (const pushed_archive& sent : report->sent) verified.emplace_back(sent.kind, sent.name);
  // A plan prunes as the push would once its uploads succeed.
  for (const planned_archive& planned : report->planned) {
    verified.emplace_back(planned.kind, planned.name);
  }
  std::sort(verified.begin(), verified.end(), [](const auto& a, const auto& b) {
    archive_name_parts pa, pb;
    const bool ka = parse_archive_name(a.second, &pa), kb = parse_archive_name(b.second, &pb);
    if (a.first != b.first) return a.first < b.first;
    if (ka != kb) return ka;
    if (pa.id != pb.id) return pa.id < pb.id;
    return pa.time_stamp > pb.time_stamp;
  });
  verified.erase(std::unique(verified.begin(), verified.end()), verified.end());
  // A stopped push deletes nothing.
  if (!ctx.done()) prune_copies(client, ctx, settings, clock(), options.dry_run, verified, report);

  // A copy's lock runs to its creation + the maximum age + a day, or a day
  // after its upload if that is later, so the oldest copy left holds the
  // first lock to run out.
  std::set<std::pair<std::string, std::string>> gone;
  for (const pruned_copy& p : report->pruned) {
    if (p.deleted && !options.dry_run) gone.emplace(p.kind, p.name);
  }
  const std::pair<std::string, std::string>* oldest = nullptr;
  for (const auto& copy : verified) {
    if (gone.count(copy) > 0 || archive_name_time(copy.second) == 0) continue;
    if (!oldest || archive_name_time(copy.second) < archive_name_time(oldest->second)) {
      oldest = &copy;
    }
  }
  if (oldest && !ctx.done()) {
    const auto head =
        client.head_object(ctx, settings.prefix + "/" + oldest->first + "/" + oldest->second +
                                    std::string(remote_archive_suffix));
    if (head.ok()) report->earliest_lock_expiry = head.value.lock.retain_until;
  }

  for (auto& [key, copies] : resources) report->resources.push_back(std::move(copies));
  return {};
}
