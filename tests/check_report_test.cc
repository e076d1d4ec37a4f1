/*
 * Checks how finished check rows are rendered and judged. finish_row folds white space and hides
 * registered secrets in the row's cause, detail and fields, leaving the name and the id field as
 * they are; the table, JSON and metrics writers are then fed rows directly and their exact text
 * compared. major_version_of is tried on tool output and server version numbers, and
 * estimate_space on directory probes grouped by file system, with resource sizes added per kind.
 */
#include "check/check_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/check_probes.h"

namespace {

// Detail and cause lose leading and trailing white space and have each run of white space folded
// to one space; "  first\n\tsecond  " becomes "first second". The secret is replaced by [secret]
// in the cause and the reply field, but the name and the id field keep it.
TEST(FinishRowTest, FoldsLinesAndScrubsAllButTheIdentity) {
  secret_filter filter;
  filter.add("hunter2");
  check_row row{.check = "database",
                .name = "hunter2-named",
                .result = verdict::failed,
                .detail = "  first\n\tsecond  ",
                .cause = "FATAL:  server said hunter2\n\tthen more\n"};
  row.fields = {
      {"id", std::string("hunter2-named")}, {"reply", std::string("echo hunter2")}, {"count", 3LL}};
  finish_row(&row, filter);
  EXPECT_EQ(row.name, "hunter2-named");
  EXPECT_EQ(row.detail, "first second");
  EXPECT_EQ(row.cause, "FATAL: server said [secret] then more");
  EXPECT_EQ(std::get<std::string>(row.fields[0].second), "hunter2-named");
  EXPECT_EQ(std::get<std::string>(row.fields[1].second), "echo [secret]");
}

// add_secret registers a secret whose runs of white space still match when the text keeps them,
// folds them to single spaces, or mixes line feeds and tabs: "pass\n word\t x" is hidden too.
TEST(FinishRowTest, SecretsWithRunsOfWhiteSpaceAreHiddenBeforeAndAfterFolding) {
  secret_filter filter;
  add_secret(&filter, "pass  word\t\tx");
  const struct {
    const char* said;
    const char* shown;
  } cases[] = {
      {"FATAL: pass  word\t\tx rejected", "FATAL: [secret] rejected"},
      // As a server that folds white space itself would repeat it.
      {"FATAL: pass word x rejected", "FATAL: [secret] rejected"},
      {"FATAL: pass\n word\t x rejected", "FATAL: [secret] rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    check_row row{.check = "database", .name = "id", .cause = c.said};
    finish_row(&row, filter);
    EXPECT_EQ(row.cause, c.shown);
  }
}

TEST(TableLineTest, AlignsByCharactersAndEscapesControls) {
  std::vector<check_row> rows = {
      {.check = "cache", .name = "caf\xc3\xa9", .detail = "PONG"},
      {.check = "database",
       .name = "bad\nid\x1b",
       .result = verdict::failed,
       .detail = "found",
       .cause = "invalid resource identifier"},
  };
  // Width counts printed characters: "bad\nid\x1b" prints as bad\x0aid\x1b, 13 characters, while
  // the two-byte é counts once, so "café" gets 9 spaces of padding plus the 2-space gap.
  const table_layout plain{.name_width = name_column_width(rows)};
  EXPECT_EQ(plain.name_width, 13u);  // "bad\x0aid\x1b" as printed
  EXPECT_EQ(table_heading(plain), "VERDICT  CHECK      NAME           DETAIL\n");
  // A row with no result set prints as ok, and an empty cause adds nothing after the detail.
  EXPECT_EQ(table_line(rows[0], plain), "ok       cache      caf\xc3\xa9           PONG\n");
  EXPECT_EQ(table_line(rows[1], plain),
            "failed   database   bad\\x0aid\\x1b  found; invalid resource identifier\n");
  const table_layout coloured{.name_width = 13, .colour = true};
  // The colour codes wrap only the verdict word, and the padding after it is computed from the
  // visible "ok", so columns still line up.
  EXPECT_EQ(table_line(rows[0], coloured),
            "\033[32mok\033[0m       cache      caf\xc3\xa9           PONG\n");
  EXPECT_EQ(summary_line(rows), "2 checks: 1 ok, 0 warnings, 1 failed\n");
}

// Members come in fixed order: check, name, verdict, detail, cause, seconds with three decimals
// (0.25 as 0.250), then the row's own fields in their order; an empty json_value is written as
// null and the quote in the id is escaped.
TEST(JsonLineTest, WritesTheCommonMembersThenTheCheckOwn) {
  check_row row{.check = "cache",
                .name = "id\"1",
                .result = verdict::failed,
                .detail = "",
                .cause = "down",
                .seconds = 0.25};
  row.fields = {{"id", std::string("id\"1")}, {"reply", json_value{}}, {"records", 2LL}};
  EXPECT_EQ(
      json_line(row),
      "{\"check\":\"cache\",\"name\":\"id\\\"1\",\"verdict\":\"failed\",\"detail\":\"\","
      "\"cause\":\"down\",\"seconds\":0.250,\"id\":\"id\\\"1\",\"reply\":null,\"records\":2}\n");
  row.result = verdict::ok;
  // With an ok verdict the cause is written as null even though the row still holds "down".
  EXPECT_NE(json_line(row).find("\"cause\":null"), std::string::npos);
}

// The two rows for database "a", one ok and one failed, give a single sample with value 0 and none
// with 1. The cache row with a warning still counts as ready (1). success is 0 since a row failed.
TEST(CheckMetricsTest, OneSamplePerResourceWithEscapedLabels) {
  std::vector<check_row> rows = {
      {.check = "lock", .name = "backup lock"},
      {.check = "database", .name = "a", .kind = resource_kind::database},
      {.check = "database",
       .name = "a",
       .result = verdict::failed,
       .kind = resource_kind::database},
      {.check = "cache",
       .name = "q\"\\\n",
       .result = verdict::warning,
       .kind = resource_kind::cache},
  };
  const std::string text = check_metrics_content(rows, timespec{1700000000, 5});
  EXPECT_NE(text.find("drusvik_managed_backup_check_resource_ready{kind=\"databases\","
                      "resource_id=\"a\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("resource_id=\"a\"} 1"), std::string::npos) << text;
  // The ID as printed (its backslash doubled, its line feed \x0a), then
  // escaped for the label.
  EXPECT_NE(text.find("{kind=\"caches\",resource_id=\"q\\\"\\\\\\\\\\\\x0a\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("drusvik_managed_backup_check_rows{verdict=\"failed\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("drusvik_managed_backup_check_success 0\n"), std::string::npos);
  // Only the seconds of the timespec appear; the nanoseconds are dropped.
  EXPECT_NE(text.find("drusvik_managed_backup_check_completion_timestamp_seconds 1700000000\n"),
            std::string::npos);
  // The lock row above has no state: the lock database did not answer.
  EXPECT_EQ(text.find("drusvik_managed_backup_check_lock_held"), std::string::npos) << text;
}

// The lock field decides the lock_held sample: "held" gives 1, "free" gives 0, and a null field
// gives no sample at all.
TEST(CheckMetricsTest, SaysWhetherTheLockWasHeldOnlyWhenItsDatabaseAnswered) {
  const std::pair<json_value, const char*> cases[] = {
      {std::string("held"), "drusvik_managed_backup_check_lock_held 1\n"},
      {std::string("free"), "drusvik_managed_backup_check_lock_held 0\n"},
      {json_value{}, nullptr},
  };
  for (const auto& [state, expected] : cases) {
    check_row lock{.check = "lock", .name = "backup lock"};
    lock.fields = {{"server_version", json_value{}}, {"lock", state}};
    const check_row rows[] = {lock};
    const std::string text = check_metrics_content(rows, timespec{1700000000, 0});
    if (expected)
      EXPECT_NE(text.find(expected), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("drusvik_managed_backup_check_lock_held"), std::string::npos) << text;
  }
}

// Text versions need a "major.minor" form or a leading number: "17beta1" gives 17, "pg_dump v15"
// none. Below 10 the minor is kept as major times 100 plus minor, so 9.6 and 90624 both give 906,
// while 150004 gives 15.
TEST(MajorVersionTest, ReadsToolAndServerVersions) {
  const std::pair<std::string, std::optional<int>> texts[] = {
      {"pg_dump (PostgreSQL) 15.4 (Debian 15.4-1.pgdg120+1)", 15},
      {"pg_dump (PostgreSQL) 9.6.24", 906},
      {"17beta1", 17},
      {"pg_dump (PostgreSQL) 10.23", 10},
      {"pg_dump v15", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, major] : texts) EXPECT_EQ(major_version_of(text), major) << text;
  EXPECT_EQ(major_version_of(150004), 15);
  EXPECT_EQ(major_version_of(170000), 17);
  EXPECT_EQ(major_version_of(90624), 906);
}

TEST(EstimateSpaceTest, NeedOfAFileSystemIsItsArchivesAndServerSizes) {
  // Builds a measured probe whose needed bytes are its newest archives, with one archive counted
  // when there are any, and the unarchived resources whose server sizes are added to the need.
  auto dir = [](std::string name, std::string_view kind, dev_t device,
                unsigned long long free_bytes, unsigned long long archives,
                std::vector<std::string> unarchived) {
    directory_probe probe;
    probe.row = check_row{.check = "directory", .name = std::move(name)};
    probe.kind = kind_of_text(kind);
    probe.measured = true;
    probe.device = device;
    probe.free_bytes = free_bytes;
    probe.needed_bytes = archives;
    probe.archived = archives > 0 ? 1 : 0;
    probe.unarchived = std::move(unarchived);
    return probe;
  };
  // Device 1 needs 600 + 400 for db and 200 for cache, 1200 in all against 1000 free, so both rows
  // fail with the file system's total in the cause. Device 2's 1000 free for 600 is ok but under
  // twice, a warning. Device 3 has exactly twice.
  std::vector<directory_probe> dirs = {
      // One file system: 600 of archives and a database of 400 here, a
      // cache of 200 there; 1000 free is below the 1200 of both.
      dir("db", "databases", 1, 1000, 600, {"d1"}),
      dir("cache", "caches", 1, 1000, 0, {"c1"}),
      // 1000 free for 600: below twice the need.
      dir("db2", "databases", 2, 1000, 600, {}),
      // Exactly twice; and a resource whose size is unknown adds nothing.
      dir("db3", "databases", 3, 1200, 600, {"unsized"}),
      dir("empty", "databases", 4, 10, 0, {}),
  };
  // Not estimated: unmeasured, or not a backup directory.
  directory_probe failed = dir("gone", "databases", 5, 0, 0, {"d1"});
  failed.measured = false;
  dirs.push_back(failed);
  dirs.push_back(dir("metrics", "", 6, 0, 0, {}));
  // Sizes are matched by kind and id, so the cache entry named d1 is not added to the database d1.
  const resource_size sizes[] = {{resource_kind::database, "d1", 400},
                                 {resource_kind::cache, "c1", 200},
                                 {resource_kind::cache, "d1", 999999},  // another kind's
                                 {resource_kind::database, "unsized", std::nullopt}};
  const std::vector<check_row> rows = estimate_space(dirs, sizes);
  struct expected {
    std::string name;
    verdict result;
    std::string detail, cause;
  };
  const expected want[] = {
      {"db", verdict::failed,
       "tonight about 1000 bytes: 1 newest archive, 1 server size; 1000 bytes free",
       "the next run needs about 1.2 KiB on this file system, 1000 bytes free"},
      {"cache", verdict::failed,
       "tonight about 200 bytes: 0 newest archives, 1 server size; 1000 bytes free",
       "the next run needs about 1.2 KiB on this file system, 1000 bytes free"},
      {"db2", verdict::warning,
       "tonight about 600 bytes: 1 newest archive, 0 server sizes; 1000 bytes free",
       "the next run needs about 600 bytes on this file system, 1000 bytes free, less than "
       "twice the need"},
      {"db3", verdict::ok,
       "tonight about 600 bytes: 1 newest archive, 0 server sizes, 1 resource of unknown size; "
       "1.2 KiB free",
       ""},
      {"empty", verdict::ok,
       "tonight about 0 bytes: 0 newest archives, 0 server sizes; 10 bytes free", ""},
  };
  // The unmeasured probe and the one with no backup kind give no row, so seven probes yield five
  // rows.
  ASSERT_EQ(rows.size(), std::size(want));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(rows[i].check, "space");
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].result, want[i].result);
    EXPECT_EQ(rows[i].detail, want[i].detail);
    EXPECT_EQ(rows[i].cause, want[i].cause);
  }
}

}  // namespace
