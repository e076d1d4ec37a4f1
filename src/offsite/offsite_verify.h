// The check of the copies off the host, for a host that may hold nothing
// but the bucket's settings (and, for the deep check, the identity).
//
// Every copy under the prefix is checked against its receipt, the metadata
// object, with HEAD requests only: the archive object's size and ETag agree
// with the receipt's ciphertext size and part count, both objects are locked
// in COMPLIANCE mode no shorter than the receipt says, and the archive's
// current version was written before its receipt (a version written later
// is none that the push verified). No archive object's body is read.
//
// The deep check also downloads and decrypts a sample of the copies, a
// share of them each run taken on from a cursor in the state directory so
// that every copy is read within `sample_runs` runs, into an anonymous file,
// and checks the ciphertext against the receipt, the plaintext against the
// sidecar's size and SHA-256, and then the archive with the restore drill
// that the local check uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/backup/archive_drill.h"
#include "common/backup/remote_catalog.h"
#include "common/base/age_format.h"
#include "common/base/run_context.h"
#include "offsite/offsite_settings.h"

// The state file of the deep check in the state directory: the cursor and
// each resource's last deep check.
inline constexpr const char* offsite_verify_state_name = "verify-state";

struct offsite_verify_options {
  bool deep = false;
  // For the deep check; at least one.
  std::vector<age_identity> identities;
  // Every copy is read within this many runs; 0 reads every copy each run.
  unsigned sample_runs = 7;
  drill_options drill;
};

// One failed check of a copy, in fixed words.
struct copy_problem {
  std::string kind;
  std::string name;
  std::string problem;
};

struct verified_resource {
  std::string kind;
  std::string resource_id;
  // Creation time of its newest copy that passed every check of this run, 0
  // when none did.
  std::int64_t newest_verified = 0;
  // When a copy of it last passed the deep check, this run or an earlier
  // one; 0 never.
  std::int64_t last_deep_check = 0;
};

struct offsite_verify_report {
  bool deep = false;         // the run read the state and a sample
  unsigned copies = 0;       // checked against their receipts
  unsigned copies_read = 0;  // downloaded and decrypted
  std::uint64_t bytes_downloaded = 0;
  // The copies read (kind and name), in the order read.
  std::vector<std::pair<std::string, std::string>> read;
  std::vector<copy_problem> problems;
  // Ordered by kind and resource ID.
  std::vector<verified_resource> resources;
  // Every copy read failed because no identity opens it: the identity is
  // the wrong one, not the copies damaged.
  bool identity_opens_none = false;
};

enum class offsite_verify_refusal {
  none,
  remote_unreachable,  // the listing failed
  state_failed,        // the state file could not be read or written
};

struct offsite_verify_outcome {
  offsite_verify_refusal refusal = offsite_verify_refusal::none;
  std::string cause;
};

// Runs one check with `settings` (bucket, prefix, state directory) as above;
// `now` is the time the deep checks are recorded at.
offsite_verify_outcome run_offsite_verify(const offsite_settings& settings, const run_context& ctx,
                                          const offsite_verify_options& options, std::int64_t now,
                                          offsite_verify_report* report);

// The Prometheus text of a check: per resource the newest verified copy's
// creation time and, after a deep check, the last deep check (a run
// without --deep reads no state and leaves it out, so that a fleet's
// verifier host alone reports it); then the run's success, time,
// copies checked and read, and problems. Names have the prefix
// drusvik_managed_backup_offsite_verify_.
std::string offsite_verify_metrics_content(const offsite_verify_report& report, bool success,
                                           std::int64_t now);
inline constexpr const char* offsite_verify_metrics_name = "managed-backup-offsite-verify.prom";
