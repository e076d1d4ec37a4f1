// An entry of a process environment, "NAME=value": the part that names it.
#pragma once

#include <string_view>

// The variable's name of `entry`: everything before its first "=", or the
// whole entry when it has none.
inline std::string_view environment_entry_name(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}
