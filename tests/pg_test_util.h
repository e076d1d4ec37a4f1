// A small libpq session for tests: runs statements on the test servers.
#pragma once

#include <libpq-fe.h>

#include <map>
#include <memory>
#include <string>

class pg_session {
 public:
  // Connects with `conninfo`; aborts the test binary if that fails.
  explicit pg_session(const std::string& conninfo);
  // The first column of the first row of `sql`'s result, "" when there is
  // none. Fails the current test when the statement fails.
  std::string value(const std::string& sql);

 private:
  struct closer {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, closer> conn_;
};

// The superuser over the test server's socket directory.
std::string pg_superuser_conninfo(const std::string& database);

// The public tables of the database of `conninfo` by name, each with its
// rows as text, sorted.
std::map<std::string, std::string> tables_at(const std::string& conninfo);
