#include "common/base/path_join.h"

#include <gtest/gtest.h>

namespace {

struct join_case {
  const char* dir;
  const char* name;
  const char* joined;
};

TEST(JoinPathTest, CleansLexically) {
  static const join_case cases[] = {
      {"/var/backups", "a.dump", "/var/backups/a.dump"},
      {"/var/backups/", "a.dump", "/var/backups/a.dump"},
      {"//var///backups//", "a.dump", "/var/backups/a.dump"},
      {"/var/./backups/.", "a.dump", "/var/backups/a.dump"},
      {"/var/backups/../db", "a.dump", "/var/db/a.dump"},
      {"/var/backups/old/../..", "a.dump", "/var/a.dump"},
      {"/", "a.dump", "/a.dump"},
      {"/..", "a.dump", "/a.dump"},
      {"/../../x", "a.dump", "/x/a.dump"},
      {"backups", "a.dump", "backups/a.dump"},
      {"./backups/", "a.dump", "backups/a.dump"},
      {".", "a.dump", "a.dump"},
      {"..", "a.dump", "../a.dump"},
      {"../../b", "a.dump", "../../b/a.dump"},
      {"a/../..", "a.dump", "../a.dump"},
      {"a/b/../../..", "a.dump", "../a.dump"},
      {"...", "a.dump", ".../a.dump"},
      {"", "a.dump", "a.dump"},
      {"backups", "", "backups"},
      {"a/..", "", "."},
      {"", "", ""},
  };
  for (const join_case& c : cases) {
    EXPECT_EQ(join_path(c.dir, c.name), c.joined)
        << "dir \"" << c.dir << "\" name \"" << c.name << "\"";
  }
}

}  // namespace
