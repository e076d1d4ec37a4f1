// The target database of a restore: a libpq connection string taken apart
// so that its password travels only in pg_restore's environment, and that
// environment made so that nothing inherited names another server, database,
// user or password than the connection string does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "status.h"

struct restore_target {
  // The settings of the connection string other than the password, as a
  // key=value connection string with every value quoted.
  std::string connection;
  // The connection string's password, when it holds one.
  std::optional<std::string> password;
};

// Parses `conninfo` (key=value settings or a postgresql:// URI) with libpq.
// Fails with "not a connection string" when libpq refuses it, and with
// "dbname holds a connection string" when its database name would be read
// as a further connection string; neither text quotes the input, which may
// hold a password.
[[nodiscard]] status parse_restore_target(const std::string& conninfo, restore_target* target);

// The environment of pg_restore for `target`: that of `environment` (a
// null-terminated array such as environ) less what the job withholds from
// its dump tools and less PGPORT, so that the connection string alone names
// the server; then PGPASSWORD with the target's password, or, when it has
// none, the PGPASSWORD and PGPASSFILE of `environment` as they were.
std::vector<std::string> restore_environment(const char* const* environment,
                                             const restore_target& target);
