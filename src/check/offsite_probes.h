// The check's rows on the object store off the host, when its settings are
// in the check's environment (the check's unit reads the push's settings
// file too): the endpoint answers, over TLS with the configured CA; the
// host's keys are accepted; the bucket has versioning and Object Lock; the
// recipients file is valid; and the protection holds: a delete of a locked
// canary object's version, with the host's own keys, is refused.
//
// The canary is the only thing the check writes there: one small object
// under the prefix, written locked, and written again (a new version) only
// when the lock of the current one runs out within a day.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "check/check_probes.h"
#include "check/check_report.h"
#include "common/backup/offsite_store.h"

// How long a canary stays locked once written, and how much of its lock
// must be left for a check to use it rather than write a new version.
inline constexpr std::int64_t offsite_canary_lock_seconds = 30 * 86400;
inline constexpr std::int64_t offsite_canary_min_left_seconds = 86400;

// The canary's key under `prefix`; the push lists nothing of this form as a
// copy.
std::string offsite_canary_key(const std::string& prefix);

// The rows, in the order above, or none when `env` names no store. A
// malformed setting gives a failed "settings" row (naming the variable,
// never its value) in place of the rows that need the store. `clock` is the
// time the requests are signed with and the canary is locked from. Every
// request is bounded by `time`.
std::vector<check_row> probe_offsite_store(const environment_lookup& env,
                                           const std::string& host_name,
                                           const std::function<std::time_t()>& clock,
                                           const probe_time& time);
