// The settings of managed-backup-offsite, read once at its entry from its
// environment into one struct that every unit below takes as given. A
// missing or malformed setting is refused with a message that names the
// variable and never its value; no message carries a key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backup/offsite_store.h"
#include "common/base/age_format.h"
#include "common/base/environment_lookup.h"
#include "common/base/s3_client.h"
#include "common/base/status.h"

inline constexpr const char* default_offsite_state_dir = "/var/lib/managed-backup/offsite";
inline constexpr unsigned default_offsite_keep = 7;
inline constexpr unsigned default_offsite_max_age_days = 35;
// Ciphertext up to this size goes in one PUT; a larger one in parts of this
// size, so that memory stays at a part or two whatever the archive's size.
inline constexpr std::size_t default_offsite_part_bytes = 16u << 20;
// The server, not the encryption, is the bound: a few parts at once keep
// its pipeline full.
inline constexpr int default_offsite_parts_in_flight = 3;
// The smallest part but the last that S3 accepts.
inline constexpr std::size_t min_offsite_part_bytes = 5u << 20;

struct offsite_settings {
  // DRUSVIK_DB_BACKUP_DIR and DRUSVIK_CACHE_BACKUP_DIR, those set, in that order.
  std::vector<std::string> backup_dirs;
  // Endpoint, region, bucket, keys and CA file.
  s3_options s3;
  // The key prefix without a trailing "/": the host name unless set.
  std::string prefix;
  std::vector<age_recipient> recipients;
  unsigned keep = default_offsite_keep;
  unsigned max_age_days = default_offsite_max_age_days;
  std::string state_dir = default_offsite_state_dir;
  // Bytes a second, when limited.
  std::optional<unsigned long long> max_rate;
  std::size_t part_bytes = default_offsite_part_bytes;
  // Parts in memory at once, sent or filling; memory is about part_bytes times this.
  int parts_in_flight = default_offsite_parts_in_flight;
};

// Reads every setting through `env` into `settings`. `host_name` is the
// default prefix. Fails with "NAME ..." naming the first variable that is
// missing or malformed, never quoting its value.
[[nodiscard]] status read_offsite_settings(const environment_lookup& env,
                                           const std::string& host_name,
                                           offsite_settings* settings);

// The settings of a command that only reads the copies (the verify): the
// bucket's, the prefix and the state directory; neither backup directories
// nor recipients are needed, so that it runs on a host that has neither.
[[nodiscard]] status read_offsite_reader_settings(const environment_lookup& env,
                                                  const std::string& host_name,
                                                  offsite_settings* settings);
