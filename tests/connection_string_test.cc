// libpq's rule for a connection string where a database name may stand, and
// pg_dump's database argument that follows it.
#include "common/backup/connection_string.h"

#include <gtest/gtest.h>

#include "common/backup/dump_tools.h"

namespace {

TEST(ConnectionStringTest, NamesWithAnEqualsSignOrAUriPrefixAreConnectionStrings) {
  struct name_case {
    const char* name;
    bool connection_string;
    const char* dump_argument;  // pg_dump's -d
  };
  const name_case cases[] = {
      {"sales", false, "sales"},
      {"", false, ""},
      {"postgres", false, "postgres"},
      {"postgresql:/x", false, "postgresql:/x"},
      // libpq matches the prefixes in this letter case only.
      {"Postgres://h/x", false, "Postgres://h/x"},
      {"host=evil dbname=x", true, "dbname='host=evil dbname=x'"},
      {"=", true, "dbname='='"},
      {"postgresql://h/x", true, "dbname='postgresql://h/x'"},
      {"postgres://h/x", true, "dbname='postgres://h/x'"},
      {"a='b\\c", true, "dbname='a=\\'b\\\\c'"},
  };
  for (const name_case& c : cases) {
    EXPECT_EQ(is_connection_string(c.name), c.connection_string) << c.name;
    EXPECT_EQ(pg_dump_database_argument(c.name), c.dump_argument) << c.name;
  }
}

}  // namespace
