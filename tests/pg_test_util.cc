#include "pg_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "test_servers.h"

pg_session::pg_session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (PQstatus(conn_.get()) != CONNECTION_OK) {
    std::fprintf(stderr, "test database connection failed: %s\n", PQerrorMessage(conn_.get()));
    std::abort();
  }
}

std::string pg_session::value(const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn_.get(), sql.c_str()), PQclear);
  ExecStatusType st = PQresultStatus(result.get());
  EXPECT_TRUE(st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK)
      << sql << ": " << PQerrorMessage(conn_.get());
  if (st != PGRES_TUPLES_OK || PQntuples(result.get()) < 1 || PQnfields(result.get()) < 1)
    return "";
  return PQgetvalue(result.get(), 0, 0);
}

std::string pg_superuser_conninfo(const std::string& database) {
  // Quoted, so that any database name, spaces and "=" included, names
  // only a database.
  std::string quoted;
  for (char c : database) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  return std::string("host=/tmp/managed-backup-test-servers/pg port=") + test_servers::pg_port +
         " user=postgres dbname='" + quoted + "'";
}

std::map<std::string, std::string> tables_at(const std::string& conninfo) {
  pg_session session(conninfo);
  std::map<std::string, std::string> tables;
  std::istringstream names(
      session.value("SELECT string_agg(tablename, E'\\n' ORDER BY tablename) FROM pg_tables "
                    "WHERE schemaname = 'public'"));
  for (std::string name; std::getline(names, name);) {
    tables[name] = session.value(
        "SELECT count(*) || E'\\n' || coalesce(string_agg(t::text, "
        "E'\\n' ORDER BY t::text), '') FROM public." +
        name + " t");
  }
  return tables;
}
