// The retention rule for the archives of one resource in one backup
// directory: of the entries named ID "-" ... extension, the two with the
// highest names are always kept; every other one whose modification time is
// more than 14 days in the past is deleted together with its sidecar (the
// entry's path followed by ".json"). Nothing is ever reported.
#pragma once

#include <time.h>

#include <chrono>
#include <string>
#include <string_view>

inline constexpr int archives_always_kept = 2;
inline constexpr std::chrono::seconds max_archive_age{14 * 24 * 3600};

void prune(const std::string& backup_dir, std::string_view id, std::string_view extension);

// Whether an entry last modified at `mtime` is, at `now`, older than
// max_archive_age: strictly, at nanosecond resolution. An entry from the
// future is never old.
bool past_max_archive_age(const timespec& mtime, const timespec& now);
