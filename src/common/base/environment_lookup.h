// How a command reads its settings: through one lookup function that its
// entry makes and hands down, so that no unit below an entry reads the
// process environment itself and a test can give a unit any settings
// without changing the process's own.
#pragma once

#include <functional>
#include <optional>
#include <string>

// Looks up one environment variable: nothing when it is unset, its value
// (perhaps empty) when it is set.
using environment_lookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment, read at each call.
environment_lookup process_environment();

// The value of `name` through `env`, "" when it is unset: for the settings
// that read unset and empty alike.
std::string value_or_empty(const environment_lookup& env, const char* name);
