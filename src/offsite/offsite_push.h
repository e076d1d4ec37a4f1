// The push: every sealed archive of the backup directories with no verified
// copy under the prefix is encrypted to the recipients, uploaded, locked,
// checked with a HEAD and then described by a metadata object beside it.
// An archive counts as copied off the host once its metadata object exists:
// it is written only after its archive object was verified.
//
// Remote layout, under PREFIX/: KIND/NAME.age (the archive's ciphertext)
// and KIND/NAME.age.json (its metadata), KIND "databases" or "caches" and
// NAME the archive's name.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "offsite_settings.h"
#include "run_context.h"
#include "s3_client.h"
#include "status.h"

inline constexpr std::string_view remote_archive_suffix = ".age";
inline constexpr std::string_view remote_metadata_suffix = ".age.json";

// One archive that the push copied.
struct pushed_archive {
  std::string kind;
  std::string name;
  std::uint64_t ciphertext_bytes = 0;
  int parts = 0;
};

// One archive that could not be copied, with the cause (never a secret).
struct failed_archive {
  std::string kind;
  std::string name;
  std::string cause;
};

struct push_report {
  unsigned already_copied = 0;
  std::vector<pushed_archive> sent;
  std::vector<failed_archive> failed;
  std::uint64_t bytes_sent = 0;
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

// The metadata object's text for an archive.
std::string metadata_text(const std::string& kind, const std::string& sidecar_text,
                          std::uint64_t ciphertext_bytes, const std::string& ciphertext_sha256,
                          const std::vector<age_recipient>& recipients, std::size_t part_bytes,
                          int parts, std::int64_t retain_until);

// Runs one push with `settings`. `on_sent` is told of each archive as soon
// as it is copied. The outcome says whether the push was refused before
// writing anything; `report` says what happened to each archive.
push_outcome run_push(const offsite_settings& settings, const run_context& ctx,
                      const wall_clock& clock,
                      const std::function<void(const pushed_archive&)>& on_sent,
                      push_report* report);
