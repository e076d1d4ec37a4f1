// libpq's reading of a connection string: which texts it takes for one, and
// a value quoted so that it reads back whatever it holds. The lock
// connection, pg_dump's database argument and the restore target all follow
// the same rule.
#pragma once

#include <string>
#include <string_view>

// Whether libpq reads `text`, given where a database name or a connection
// string goes, as a connection string: keyword=value pairs (any "=") or a
// URI with one of its two prefixes ("postgresql://", "postgres://"). libpq
// takes any other text for a bare database name.
bool is_connection_string(std::string_view text);

// `value` in single quotes, with quotes and backslashes escaped, as a
// keyword's value in a connection string reads it back.
std::string quoted_conninfo_value(std::string_view value);
