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

#include <string>
#include <string_view>

#include "common/backup/retention_rule.h"

// The backup job's limits: the newest two kept, then 14 days.
inline constexpr retention_limits job_retention_limits{
    .keep = 2, .max_age = std::chrono::seconds{14 * 24 * 3600}};

void prune(const std::string& backup_dir, std::string_view id, std::string_view extension);
