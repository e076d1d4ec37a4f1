/*
 * Builds a lookup that reads the live process environment, and reads a variable with unset treated
 * as empty.
 */
#include "common/base/environment_lookup.h"

#include <stdlib.h>

environment_lookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string value_or_empty(const environment_lookup& env, const char* name) {
  return env(name).value_or(std::string());
}
