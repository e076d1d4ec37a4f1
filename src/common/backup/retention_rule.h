// The retention rule as a decision: of one resource's archives, the `keep`
// with the highest names are kept, and every other one older than the
// maximum age goes. Free of any store, so that the job's backup directories
// and the copies off the host apply the same rule, each with its limits.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

// How many of the highest names are always kept, and the age past which any
// other archive goes.
struct retention_limits {
  std::size_t keep = 0;
  std::chrono::seconds max_age{0};
};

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
