/*
 * Probes the off-host object store as a chain in which each step gates the next. The settings are
 * read first. One versioning request then shows whether the endpoint answers and whether the keys
 * are accepted. Next, versioning and Object Lock are read from the bucket. Last, a locked canary
 * version is found or written, and a delete of it is tried. Once the settings are readable, a
 * failed step marks each later store row failed as "not checked" with the reason, so the five rows
 * always come out in one order. Every row gets the same duration, the time of the whole probe.
 */
#include "check/offsite_probes.h"

#include <chrono>
#include <utility>

#include "common/backup/archive_name.h"
#include "common/base/s3_client.h"

namespace {

check_row offsite_row(const char* name) { return check_row{.check = "offsite", .name = name}; }

void fail(check_row* row, std::string cause) {
  row->result = verdict::failed;
  row->cause = std::move(cause);
}

// Formats seconds since the epoch as UTC with a trailing Z; for example, 0 gives
// 1970-01-01T00:00:00Z. The 32 bytes hold those 20 characters and the nul.
std::string utc_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

constexpr std::string_view canary_body =
    "managed-backup-check: a locked object whose delete must be refused\n";

// The version of the canary to try the delete on: the current one when its
// lock holds long enough, else a new one, written locked. Fails the row
// when neither is possible.
bool locked_canary(s3_client& client, const run_context& ctx, const std::string& key,
                   std::int64_t now, check_row* row, std::string* version_id,
                   std::int64_t* locked_until) {
  // The current version is reused only when three things hold: it is compliance-locked, at least
  // offsite_canary_min_left_seconds of its lock remain, and the store gave a version ID to delete
  // by. For example, with now at 1000, a retain_until of 87400 qualifies and 87399 does not.
  const auto current = client.head_object(ctx, key);
  if (current.ok() && current.value.lock.mode == s3_lock_mode::compliance &&
      current.value.lock.retain_until >= now + offsite_canary_min_left_seconds &&
      !current.value.version_id.empty()) {
    *version_id = current.value.version_id;
    *locked_until = current.value.lock.retain_until;
    return true;
  }
  // Not found only means there is no canary yet, so one is written below; any other read error
  // fails the row.
  if (!current.ok() && current.status.kind() != s3_error_kind::not_found) {
    fail(row, "the canary could not be read: " + current.status.message());
    return false;
  }
  // The new version is locked for offsite_canary_lock_seconds from the check's clock, so later
  // checks reuse it until less than a day is left.
  const s3_object_lock lock{.mode = s3_lock_mode::compliance,
                            .retain_until = now + offsite_canary_lock_seconds};
  const auto written = client.put_object(ctx, key, s3_payload::of(canary_body), lock);
  if (!written.ok()) {
    fail(row, "the canary could not be written locked: " + written.status.message());
    return false;
  }
  // What the store says it keeps, not what was asked for.
  const auto kept = client.head_object(ctx, key, written.value.version_id);
  if (!kept.ok()) {
    fail(row, "the canary just written could not be read: " + kept.status.message());
    return false;
  }
  // A retain_until at or before now is a lock that no longer holds. An empty version ID leaves no
  // version to aim the delete at.
  if (kept.value.lock.mode != s3_lock_mode::compliance || kept.value.lock.retain_until <= now ||
      kept.value.version_id.empty()) {
    fail(row,
         "the store did not lock the canary: objects written with the host's keys can be "
         "deleted");
    return false;
  }
  *version_id = kept.value.version_id;
  *locked_until = kept.value.lock.retain_until;
  return true;
}

}  // namespace

// Example: prefix "p" gives "p/check/canary".
std::string offsite_canary_key(const std::string& prefix) { return prefix + "/check/canary"; }

std::vector<check_row> probe_offsite_store(const environment_lookup& env,
                                           const std::string& host_name,
                                           const std::function<std::time_t()>& clock,
                                           const probe_time& time) {
  std::vector<check_row> rows;
  // No store named in env gives no rows at all, not failed ones.
  if (!offsite_store_named(env)) return rows;
  const auto started = std::chrono::steady_clock::now();
  // Stamps every row pushed so far with the time since the probe began, then returns the rows. It
  // must run after the last push, since a row pushed later would keep zero seconds.
  auto finish = [&rows, started] {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (check_row& row : rows) row.seconds = seconds;
    return rows;
  };

  // The recipients are read before the store settings so their row is present even when the
  // settings fail.
  check_row recipients = offsite_row("recipients");
  {
    std::vector<age_recipient> keys;
    const status read = read_offsite_recipients(env, &keys);
    if (read.ok()) {
      recipients.detail = std::to_string(keys.size()) +
                          (keys.size() == 1 ? " age recipient" : " age recipients") +
                          ", no private key";
      recipients.fields.emplace_back("recipients", static_cast<long long>(keys.size()));
    } else {
      fail(&recipients, read.message());
    }
  }

  offsite_store store;
  // Unreadable settings give just two rows, settings then recipients, because no request can be
  // made.
  if (const status read = read_offsite_store(env, host_name, &store); !read.ok()) {
    check_row settings = offsite_row("settings");
    fail(&settings, read.message());
    rows.push_back(std::move(settings));
    rows.push_back(std::move(recipients));
    return finish();
  }
  // now is taken once, so the canary's reuse test and a new version's lock use the same instant.
  const std::time_t now = clock();
  store.s3.clock = clock;
  // Each request is capped at the probe's limit, and a longer configured connect timeout is
  // shortened to it. The run context ends the whole probe at the same limit.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(time.limit);
  store.s3.request_limit = limit;
  if (store.s3.connect_timeout > limit) store.s3.connect_timeout = limit;
  const run_context ctx = run_context::with_timeout(time.limit);
  s3_client client(store.s3);

  const bool tls = store.s3.endpoint.starts_with("https://");
  check_row endpoint = offsite_row("endpoint");
  check_row credentials = offsite_row("credentials");
  check_row bucket = offsite_row("bucket");
  check_row protection = offsite_row("protection");
  endpoint.fields.emplace_back("endpoint", store.s3.endpoint);
  endpoint.fields.emplace_back("tls", static_cast<long long>(tls ? 1 : 0));
  bucket.fields.emplace_back("bucket", store.s3.bucket);
  protection.fields.emplace_back("canary", offsite_canary_key(store.prefix));
  // Moves the five store rows into rows in their fixed order and stamps the time. Every return
  // after the settings are read goes through it exactly once, so a failed step still yields all
  // five rows.
  auto push_all = [&] {
    for (check_row* row : {&endpoint, &credentials, &bucket, &recipients, &protection})
      rows.push_back(std::move(*row));
    return finish();
  };
  auto not_checked = [](std::initializer_list<check_row*> later, const std::string& why) {
    for (check_row* row : later) fail(row, "not checked: " + why);
  };

  // This first request serves three rows: whether the endpoint answered, whether the keys were
  // accepted, and what the bucket says about versioning.
  const auto versioning = client.get_bucket_versioning(ctx);
  const s3_error_kind kind = versioning.status.kind();
  if (kind == s3_error_kind::unreachable) {
    // When the context has run out, the row shows the probe's expired text rather than the
    // client's message.
    fail(&endpoint, ctx.done() ? time.expired_text : versioning.status.message());
    not_checked({&credentials, &bucket, &protection}, "the endpoint did not answer");
    return push_all();
  }
  endpoint.detail = store.s3.endpoint +
                    (tls ? (store.s3.ca_file.empty() ? " answered over TLS (the system's CAs)"
                                                     : " answered over TLS (the configured CA)")
                         : " answered over plain HTTP on the loopback");
  // Bad credentials, clock skew and access denied all count as refused keys. Any other error means
  // the keys passed and the bucket read failed.
  if (kind == s3_error_kind::bad_credentials || kind == s3_error_kind::clock_skew ||
      kind == s3_error_kind::denied) {
    fail(&credentials, versioning.status.message());
    not_checked({&bucket, &protection}, "the keys were refused");
    return push_all();
  }
  credentials.detail = "the keys are accepted";
  if (!versioning.ok()) {
    fail(&bucket, versioning.status.message());
    not_checked({&protection}, "the bucket could not be read");
    return push_all();
  }
  const auto lock = client.get_object_lock_configuration(ctx);
  if (!lock.ok()) {
    fail(&bucket, lock.status.message());
    not_checked({&protection}, "the bucket could not be read");
    return push_all();
  }
  bucket.fields.emplace_back("versioning", static_cast<long long>(versioning.value.enabled));
  bucket.fields.emplace_back("object_lock", static_cast<long long>(lock.value.enabled));
  // Object Lock is named first, so with both off the cause says Object Lock.
  if (!versioning.value.enabled || !lock.value.enabled) {
    fail(&bucket, std::string("bucket has no ") +
                      (!lock.value.enabled ? "Object Lock" : "versioning") +
                      " enabled: the push refuses it");
    not_checked({&protection}, "nothing in the bucket can be locked");
    return push_all();
  }
  bucket.detail = store.s3.bucket + ": versioning and Object Lock enabled";

  // The proof: the host's keys cannot delete a locked version.
  const std::string key = offsite_canary_key(store.prefix);
  std::string version_id;
  std::int64_t locked_until = 0;
  // On failure, locked_canary has already set the protection row's cause.
  if (!locked_canary(client, ctx, key, now, &protection, &version_id, &locked_until)) {
    return push_all();
  }
  protection.fields.emplace_back("locked_until", utc_text(locked_until));
  // The delete names the version, so it is aimed at the locked version itself.
  const s3_status deleted = client.delete_object(ctx, key, version_id);
  // Success is the worst outcome here, since the locked version is gone.
  if (deleted.ok()) {
    fail(&protection,
         "PROTECTION BROKEN: the host's keys deleted a locked version of the canary; an "
         "intruder on this host can delete every copy off it");
  } else if (deleted.kind() == s3_error_kind::locked || deleted.kind() == s3_error_kind::denied) {
    // A locked or denied answer is the refusal the check wants, so the row stays ok.
    protection.detail = "a delete of the canary's locked version (until " + utc_text(locked_until) +
                        ") with the host's keys was refused";
  } else {
    // Any other error leaves it unknown whether the lock holds, so the row fails.
    fail(&protection,
         "the delete of the canary's version got no clear answer: " + deleted.message());
  }
  return push_all();
}
