// The push: every sealed archive of the backup directories with no verified
// copy under the prefix is encrypted to the recipients, uploaded, locked,
// checked with a HEAD and then described by a metadata object beside it
// (the layout and the metadata's form are remote_catalog's). An archive
// counts as copied off the host once its metadata object exists: it is
// written only after its archive object was verified.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/backup/remote_catalog.h"
#include "common/base/run_context.h"
#include "common/base/s3_client.h"
#include "common/base/status.h"
#include "offsite/offsite_settings.h"

// An interrupted upload kept longer than this is aborted rather than gone on
// with: its archive is likely pruned or replaced by then.
inline constexpr std::int64_t stale_upload_seconds = 7 * 86400;

// One archive that the push copied.
struct pushed_archive {
  std::string kind;
  std::string name;
  std::uint64_t ciphertext_bytes = 0;
  int parts = 0;
  // Parts that an earlier push had sent and this one kept.
  int parts_kept = 0;
};

// One archive that could not be copied, with the cause (never a secret).
struct failed_archive {
  std::string kind;
  std::string name;
  std::string cause;
};

// An archive that a dry run would copy, with the lock it would get.
struct planned_archive {
  std::string kind;
  std::string name;
  unsigned long long bytes = 0;  // of the archive, before encryption
  std::int64_t retain_until = 0;
};

// Per kind and resource, what the metrics file tells of its copies.
struct resource_copies {
  std::string kind;
  std::string resource_id;
  std::int64_t newest_local = 0;   // creation time of its newest sealed archive, 0: none
  std::int64_t newest_remote = 0;  // creation time of its newest verified copy, 0: none
  unsigned pending_archives = 0;   // sealed archives without a verified copy after the push
  unsigned long long pending_bytes = 0;
};

// A verified copy that the retention rule let go.
struct pruned_copy {
  std::string kind;
  std::string name;
  // Deleted (or, in a dry run, would be); false: still under its lock, kept
  // and reported, which is no failure.
  bool deleted = false;
  std::string cause;  // why a delete failed, other than the lock; empty otherwise
};

struct push_report {
  unsigned already_copied = 0;
  std::vector<pruned_copy> pruned;
  std::vector<planned_archive> planned;  // a dry run's plan
  unsigned stale_uploads_aborted = 0;
  // Ordered by kind and resource ID.
  std::vector<resource_copies> resources;
  std::vector<pushed_archive> sent;
  std::vector<failed_archive> failed;
  std::uint64_t bytes_sent = 0;
  // The retain-until of the oldest verified copy left, which is the first
  // lock to run out; 0 when there is none or it could not be read.
  std::int64_t earliest_lock_expiry = 0;
};

// Why a push did nothing at all.
enum class push_refusal {
  none,
  listing_failed,      // a backup directory could not be listed
  remote_unreachable,  // the bucket's settings or listing could not be read
  bucket_unprotected,  // no versioning or no Object Lock on the bucket
};

struct push_outcome {
  push_refusal refusal = push_refusal::none;
  std::string cause;  // for a refusal
};

// The time retain-until is counted from.
using wall_clock = std::function<std::time_t()>;

// The retain-until of an archive created at `created_at`: the later of its
// creation + the remote maximum age + one day, and `now` + one day.
std::int64_t retain_until_of(const timespec& created_at, unsigned max_age_days, std::time_t now);

struct push_options {
  // Lists and plans only: nothing is uploaded, locked or aborted.
  bool dry_run = false;
};

// The remote retention rule: of each resource's verified copies, the
// `settings.keep` newest are kept; every other one created more than
// `settings.max_age_days` before the push is deleted, every version of its
// archive object first and of its metadata object last, so that a copy
// whose data is still locked keeps its receipt. Objects without a receipt
// (a metadata object) are never touched.
//
// Runs one push with `settings`. A multipart upload left under the prefix by
// an earlier push (the push lock keeps a second push out) is gone on with
// when its keys are in the state directory, were kept less than
// stale_upload_seconds ago and its archive is still the same, to the same
// recipients; every other one is aborted. `on_sent` is told of each archive
// as soon as it is copied. With settings.max_rate, the push sends at most
// that many bytes a second, its parts in flight together. The outcome says whether the push was
// refused before writing anything; `report` says what happened to each archive.
push_outcome run_push(const offsite_settings& settings, const run_context& ctx,
                      const wall_clock& clock, const push_options& options,
                      const std::function<void(const pushed_archive&)>& on_sent,
                      push_report* report);
