// The push's metrics file, managed-backup-offsite.prom in the textfile
// directory: whether the last push succeeded and when, what it sent, and per
// resource the creation time and age of its newest verified copy off the
// host, its lag behind its newest sealed archive and what is still pending.
#pragma once

#include <cstdint>
#include <string>

#include "offsite/offsite_push.h"

inline constexpr const char* offsite_metrics_name = "managed-backup-offsite.prom";

// The file's text for a push that ended at `now`; `success` false gives a
// failed run (its success time 0), with whatever `report` holds.
std::string offsite_metrics_content(const push_report& report, bool success, std::int64_t now);
