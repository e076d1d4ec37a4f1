/*
 * Decides whether libpq would read a text as a connection string, and quotes a value for use in
 * one.
 */
#include "common/backup/connection_string.h"

bool is_connection_string(std::string_view text) {
  return text.find('=') != std::string_view::npos || text.starts_with("postgresql://") ||
         text.starts_with("postgres://");
}

std::string quoted_conninfo_value(std::string_view value) {
  std::string text = "'";
  for (const char c : value) {
    // Each quote or backslash gets a backslash before it, so it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') text += '\\';
    text += c;
  }
  return text + "'";
}
