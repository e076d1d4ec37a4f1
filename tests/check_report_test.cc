#include "check_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check_probes.h"

namespace {

TEST(JsonEscapeTest, EscapesControlsAndReplacesInvalidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"quote \" backslash \\", "quote \\\" backslash \\\\"},
      {"line\nbreak\ttab\r\x01\x1f\x7f", "line\\nbreak\\ttab\\u000d\\u0001\\u001f\\u007f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"lone \xff byte", "lone \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"too high \xf4\x90\x80\x80", "too high \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("nul \0 inside", 12), "nul \\u0000 inside"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(json_escape(input), expected) << input;
}

TEST(SecretFilterTest, HidesEverySecretWhereverItStands) {
  secret_filter filter;
  filter.add("");
  filter.add("pw");
  filter.add("pw-longer");
  filter.add("pw-longer");
  EXPECT_EQ(filter.apply("pw-longer and pw, pwpw"), "[secret] and [secret], [secret][secret]");
  EXPECT_EQ(filter.apply("nothing here"), "nothing here");
}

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

TEST(SecretFilterTest, OverlappingSecretsHideTheirWholeStretch) {
  secret_filter filter;
  for (const char* secret : {"abc", "bcdef", "zz", "hunter2"}) filter.add(secret);
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"abcdef", "[secret]"},
      {"xabcdefx", "x[secret]x"},
      {"zzz", "[secret]"},
      {"zz zz", "[secret] [secret]"},
      {"hunter2hunter2", "[secret][secret]"},
      {"hunter", "hunter"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.apply(c.text), c.shown) << c.text;
  // Secrets added after a first use count too.
  filter.add("later");
  EXPECT_EQ(filter.apply("later abc"), "[secret] [secret]");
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
  const table_layout plain{.name_width = name_column_width(rows)};
  EXPECT_EQ(plain.name_width, 13u);  // "bad\x0aid\x1b" as printed
  EXPECT_EQ(table_heading(plain), "VERDICT  CHECK      NAME           DETAIL\n");
  EXPECT_EQ(table_line(rows[0], plain), "ok       cache      caf\xc3\xa9           PONG\n");
  EXPECT_EQ(table_line(rows[1], plain),
            "failed   database   bad\\x0aid\\x1b  found; invalid resource identifier\n");
  const table_layout coloured{.name_width = 13, .colour = true};
  EXPECT_EQ(table_line(rows[0], coloured),
            "\033[32mok\033[0m       cache      caf\xc3\xa9           PONG\n");
  EXPECT_EQ(summary_line(rows), "2 checks: 1 ok, 0 warnings, 1 failed\n");
}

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
  EXPECT_NE(json_line(row).find("\"cause\":null"), std::string::npos);
}

TEST(CheckMetricsTest, OneSamplePerResourceWithEscapedLabels) {
  std::vector<check_row> rows = {
      {.check = "lock", .name = "backup lock"},
      {.check = "database", .name = "a", .kind = "databases"},
      {.check = "database", .name = "a", .result = verdict::failed, .kind = "databases"},
      {.check = "cache", .name = "q\"\\\n", .result = verdict::warning, .kind = "caches"},
  };
  const std::string text = check_metrics_content(rows, timespec{1700000000, 5});
  EXPECT_NE(text.find("drusvik_managed_backup_check_resource_ready{kind=\"databases\","
                      "resource_id=\"a\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("resource_id=\"a\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("{kind=\"caches\",resource_id=\"q\\\"\\\\\\\\x0a\"} 1\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("drusvik_managed_backup_check_rows{verdict=\"failed\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("drusvik_managed_backup_check_success 0\n"), std::string::npos);
  EXPECT_NE(text.find("drusvik_managed_backup_check_completion_timestamp_seconds 1700000000\n"),
            std::string::npos);
}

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

TEST(SettleFreeSpaceTest, DirectoriesOfOneFileSystemShareItsFreeSpace) {
  auto dir = [](dev_t device, unsigned long long free_bytes, unsigned long long needed) {
    directory_probe probe;
    probe.row = check_row{.check = "directory", .name = "d"};
    probe.measured = true;
    probe.device = device;
    probe.free_bytes = free_bytes;
    probe.needed_bytes = needed;
    return probe;
  };
  std::vector<directory_probe> dirs = {dir(1, 1000, 600), dir(1, 1000, 600), dir(2, 1000, 1000),
                                       dir(3, 1000, 0)};
  // A directory that could not be measured adds nothing.
  directory_probe failed = dir(3, 10, 5000);
  failed.row.result = verdict::failed;
  failed.measured = false;
  dirs.push_back(failed);
  settle_free_space(dirs);
  EXPECT_EQ(dirs[0].row.result, verdict::warning);
  EXPECT_EQ(dirs[0].row.cause,
            "the next run needs about 1.2 KiB on this file system, 1000 bytes free");
  EXPECT_EQ(dirs[1].row.result, verdict::warning);
  EXPECT_EQ(dirs[2].row.result, verdict::ok);  // exactly fits
  EXPECT_EQ(dirs[3].row.result, verdict::ok);
  EXPECT_EQ(dirs[4].row.result, verdict::failed);
}

}  // namespace
