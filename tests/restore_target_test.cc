#include "restore/restore_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(RestoreTargetTest, PasswordIsTakenOutOfEveryFormOfConnectionString) {
  struct target_case {
    std::string conninfo;
    std::string connection;
    std::optional<std::string> password;
  };
  const target_case cases[] = {
      {"host=db.example port=5433 user=admin dbname=shop password=s3cr3t",
       "user='admin' dbname='shop' host='db.example' port='5433'", "s3cr3t"},
      {"postgresql://admin:s%40cret@db.example:5433/shop?sslmode=require",
       "user='admin' dbname='shop' host='db.example' port='5433' sslmode='require'", "s@cret"},
      {"dbname='it\\'s here' user=o\\'neil password='with space'",
       "user='o\\'neil' dbname='it\\'s here'", "with space"},
      {"host=/run/postgresql dbname=shop", "dbname='shop' host='/run/postgresql'", std::nullopt},
      {"dbname=shop password=", "dbname='shop'", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const target_case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    restore_target target;
    ASSERT_TRUE(parse_restore_target(c.conninfo, &target).ok());
    EXPECT_EQ(target.connection, c.connection);
    EXPECT_EQ(target.password, c.password);
  }
}

TEST(RestoreTargetTest, RefusalsDoNotQuoteTheConnectionString) {
  struct refusal_case {
    const char* conninfo;
    const char* message;
  };
  const refusal_case cases[] = {
      {"host=x password=hush bogus=1", "not a connection string"},
      {"host=x password='hush", "not a connection string"},
      {"postgresql://a:hush@[::1", "not a connection string"},
      {"dbname='host=evil password=hush'", "dbname holds a connection string"},
      {"dbname=postgresql://evil/x", "dbname holds a connection string"},
      // libpq reads the client key's password from no variable: it could
      // reach pg_restore only on its command line.
      {"host=x sslkey=/k sslpassword=hush",
       "sslpassword is a secret that libpq reads from no environment variable"},
      {"postgresql://x/db?sslpassword=hush",
       "sslpassword is a secret that libpq reads from no environment variable"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    restore_target target;
    const status parsed = parse_restore_target(c.conninfo, &target);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.message(), c.message);
  }
}

TEST(RestoreTargetTest, EnvironmentCarriesOnlyTheTargetsPassword) {
  const char* inherited[] = {"PATH=/usr/bin",
                             "PGHOST=evil",
                             "PGPORT=1",
                             "PGUSER=postgres",
                             "PGDATABASE=other",
                             "PGSERVICE=x",
                             "DATABASE_URL=postgres://locker:pw@h/db",
                             "GATEWAY_TOKEN=t",
                             "PGPASSWORD=operator-pw",
                             "PGPASSFILE=/root/.pgpass",
                             "PGSSLMODE=require",
                             nullptr};
  struct environment_case {
    std::optional<std::string> password;
    std::vector<restore_secret> other_secrets;
    std::vector<std::string> expected;
  };
  const environment_case cases[] = {
      {"target-pw", {}, {"PATH=/usr/bin", "PGSSLMODE=require", "PGPASSWORD=target-pw"}},
      {std::nullopt,
       {},
       {"PATH=/usr/bin", "PGSSLMODE=require", "PGPASSWORD=operator-pw",
        "PGPASSFILE=/root/.pgpass"}},
      // A secret of a later libpq that has a variable goes in it.
      {"target-pw",
       {{"PGFUTURESECRET", "future"}},
       {"PATH=/usr/bin", "PGSSLMODE=require", "PGPASSWORD=target-pw", "PGFUTURESECRET=future"}},
  };
  for (const environment_case& c : cases) {
    SCOPED_TRACE(c.password.value_or("(none)"));
    const restore_target target{
        .connection = "dbname='x'", .password = c.password, .other_secrets = c.other_secrets};
    EXPECT_EQ(restore_environment(inherited, target), c.expected);
  }
}

}  // namespace
