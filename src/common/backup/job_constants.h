// The job's fixed limits and paths that the other commands read as well:
// the verify command judges partial files by the run deadline, the check
// command probes the metrics directory.
#pragma once

#include <chrono>

inline constexpr std::chrono::minutes run_deadline{45};
inline constexpr const char* metrics_path = "/var/lib/drusvik-noc/textfile/managed-backup.prom";
