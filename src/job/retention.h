// The retention rule for the archives of one resource in one backup
// directory: of the entries named ID "-" ... extension, the two with the
// highest names are always kept; every other one whose modification time is
// more than 14 days in the past is deleted together with its sidecar (the
// entry's path followed by ".json"). Nothing is ever reported.
//
// The rule itself is a decision over names and times (retention_decision),
// free of any store, so that whatever lists archives with their times can
// apply it; prune lists the backup directory, reads the status of the
// entries the decision examines, decides and then deletes.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How many of the highest names are always kept, and the age past which any
// other archive goes.
struct retention_limits {
  std::size_t keep = 0;
  std::chrono::seconds max_age{0};
};

// The backup job's limits: the newest two kept, then 14 days.
inline constexpr retention_limits job_retention_limits{
    .keep = 2, .max_age = std::chrono::seconds{14 * 24 * 3600}};

// What was read of an archive for the decision: its modification time, and
// the wall clock as read just then, so that each age is measured from a
// reading of its own.
struct retention_status {
  timespec modified{};
  timespec now{};
};

// One listed archive: its name (as listed), and its status when it was read;
// none when it was not examined or could not be.
struct retention_entry {
  std::string name;
  std::optional<retention_status> status;
};

// How many of `count` listed archives the rule examines: all but the `keep`
// highest names, none when there are `keep` or fewer.
std::size_t retention_candidate_count(std::size_t count, const retention_limits& limits);

// The names of the archives to delete, lowest first: of `entries` in byte
// order of their names, the first retention_candidate_count() whose status is
// known and whose age (its own `now` minus `modified`) is strictly greater
// than limits.max_age, at nanosecond resolution. An entry from the future is
// never old; an entry without status is never deleted but still counts.
std::vector<std::string> retention_decision(std::span<const retention_entry> entries,
                                            const retention_limits& limits);

void prune(const std::string& backup_dir, std::string_view id, std::string_view extension);
