// The target database of a restore: a libpq connection string taken apart
// so that its secrets (every setting that libpq marks as one: the password,
// the client key's password) travel only in pg_restore's environment, and that
// environment made so that nothing inherited names another server, database,
// user or password than the connection string does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/base/status.h"

// A secret setting of the connection string, with the variable of
// pg_restore's environment that carries it.
struct restore_secret {
  std::string variable;  // such as PGPASSWORD
  std::string value;

  bool operator==(const restore_secret&) const = default;
};

struct restore_target {
  // The settings of the connection string other than its secrets, as a
  // key=value connection string with every value quoted.
  std::string connection;
  // The connection string's password, when it holds one.
  std::optional<std::string> password;
  // Its other secrets, in libpq's order of settings.
  std::vector<restore_secret> other_secrets;
};

// Parses `conninfo` (key=value settings or a postgresql:// URI) with libpq.
// Fails with "not a connection string" when libpq refuses it, with
// "dbname holds a connection string" when its database name would be read
// as a further connection string, and with "KEYWORD is a secret that libpq
// reads from no environment variable" for a secret setting that could
// reach pg_restore only on its command line (sslpassword); no text quotes
// the input, which may hold a password.
[[nodiscard]] status parse_restore_target(const std::string& conninfo, restore_target* target);

// The environment of pg_restore for `target`: that of `environment` (a
// null-terminated array such as environ) less what the job withholds from
// its dump tools and less PGPORT, so that the connection string alone names
// the server; then PGPASSWORD with the target's password, or, when it has
// none, the PGPASSWORD and PGPASSFILE of `environment` as they were; and the
// target's other secrets in their variables.
std::vector<std::string> restore_environment(const char* const* environment,
                                             const restore_target& target);
