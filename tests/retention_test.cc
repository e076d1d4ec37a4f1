#include "job/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/backup/archive_name.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// An archive name of `id` for midnight UTC of the day `date` (YYYYMMDD).
std::string archive_of(const char* date, const char* extension = ".dump") {
  tm fields{};
  EXPECT_NE(strptime(date, "%Y%m%d", &fields), nullptr) << date;
  return form_archive_name(id, {.tv_sec = timegm(&fields), .tv_nsec = 0}, extension);
}

struct age_case {
  const char* title;
  timespec mtime;
  timespec now;
  bool old;
};

// The age limit, through the decision: one candidate below two kept names,
// deleted exactly when its age from its own clock reading is strictly more
// than 14 days.
TEST(RetentionDecisionTest, AgeIsStrictAtNanosecondResolution) {
  constexpr time_t now_s = 1'700'000'000;
  constexpr time_t limit = 1'209'600;
  constexpr time_t time_max = std::numeric_limits<time_t>::max();
  constexpr time_t time_min = std::numeric_limits<time_t>::min();
  const age_case cases[] = {
      {"exactly 14 days", {now_s - limit, 500}, {now_s, 500}, false},
      {"14 days and 1 ns", {now_s - limit, 499}, {now_s, 500}, true},
      {"14 days less 1 ns", {now_s - limit, 501}, {now_s, 500}, false},
      {"14 days and 1 ns across a second", {now_s - limit - 1, 999'999'999}, {now_s, 0}, true},
      {"14 days exactly across a second",
       {now_s - limit - 1, 999'999'999},
       {now_s - 1, 999'999'999},
       false},
      {"14 days less 1 s", {now_s - limit + 1, 0}, {now_s, 0}, false},
      {"20 days", {now_s - 20 * 86400, 0}, {now_s, 0}, true},
      {"same instant", {now_s, 0}, {now_s, 0}, false},
      {"in the future", {now_s + 86400, 0}, {now_s, 0}, false},
      {"far future", {time_max, 999'999'999}, {now_s, 0}, false},
      {"distant past", {time_min, 0}, {now_s, 0}, true},
  };
  for (const age_case& c : cases) {
    const retention_entry entries[] = {
        {"a-1", retention_status{c.mtime, c.now}}, {"a-2", std::nullopt}, {"a-3", std::nullopt}};
    const std::vector<std::string> expected =
        c.old ? std::vector<std::string>{"a-1"} : std::vector<std::string>{};
    EXPECT_EQ(retention_decision(entries, job_retention_limits), expected) << c.title;
  }
}

// The rule as a table of names and times: position among the names and age
// decide together, an entry whose status is unknown counts but never goes,
// and each age is taken from that entry's own clock reading.
TEST(RetentionDecisionTest, DeletesOldCandidatesBelowTheKeptNames) {
  constexpr time_t t = 1'700'000'000;
  constexpr time_t day = 86'400;
  const retention_status old{{t - 20 * day, 0}, {t, 0}};
  const retention_status young{{t - day, 0}, {t, 0}};
  const std::optional<retention_status> unread;
  const retention_limits keep_three_for_a_day{.keep = 3, .max_age = std::chrono::seconds{day}};
  const struct {
    const char* title;
    std::vector<retention_entry> entries;
    retention_limits limits;
    std::vector<std::string> deleted;
  } cases[] = {
      {"nothing listed", {}, job_retention_limits, {}},
      {"two old names are kept", {{"a-1", old}, {"a-2", old}}, job_retention_limits, {}},
      {"old candidates go, lowest first",
       {{"a-1", old}, {"a-2", old}, {"a-3", old}, {"a-4", old}},
       job_retention_limits,
       {"a-1", "a-2"}},
      {"listing order does not matter",
       {{"a-4", old}, {"a-2", old}, {"a-3", old}, {"a-1", old}},
       job_retention_limits,
       {"a-1", "a-2"}},
      {"byte order, not length or number",
       {{"a-10", old}, {"a-9", old}, {"a-", old}, {"a-A", old}},
       job_retention_limits,
       {"a-", "a-10"}},
      {"young candidates stay",
       {{"a-1", young}, {"a-2", old}, {"a-3", young}, {"a-4", young}},
       job_retention_limits,
       {"a-2"}},
      {"an unread candidate stays and still counts",
       {{"a-1", unread}, {"a-2", old}, {"a-3", old}},
       job_retention_limits,
       {}},
      {"each age from its own reading",
       {{"a-1", retention_status{{t - 14 * day, 0}, {t, 0}}},
        {"a-2", retention_status{{t - 14 * day, 0}, {t, 1}}},
        {"a-3", unread},
        {"a-4", unread}},
       job_retention_limits,
       {"a-2"}},
      {"other limits",
       {{"a-1", retention_status{{t - day - 1, 0}, {t, 0}}},
        {"a-2", retention_status{{t - day, 0}, {t, 0}}},
        {"a-3", old},
        {"a-4", old},
        {"a-5", old}},
       keep_three_for_a_day,
       {"a-1"}},
      {"nothing kept", {{"a-1", old}, {"a-2", young}}, {.keep = 0, .max_age = {}}, {"a-1", "a-2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retention_decision(c.entries, c.limits), c.deleted) << c.title;
  }
}

enum class entry_kind { file, directory, dangling_link, link_to_old_file };

struct entry {
  std::string name;
  std::chrono::seconds age;  // negative: in the future
  bool sidecar = false;
  entry_kind kind = entry_kind::file;
};

struct prune_case {
  const char* title;
  std::vector<entry> entries;
  std::set<std::string> remaining;  // directories end in "/"
};

class PruneTest : public ::testing::Test {
 protected:
  void make(const scoped_temp_dir& dir, const entry& e) {
    const std::string path = dir.file(e.name);
    switch (e.kind) {
      case entry_kind::file:
        write_file(path, "archive " + e.name);
        break;
      case entry_kind::directory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        write_file(path + "/inside", "keeps the directory from being removed");
        break;
      case entry_kind::dangling_link:
        ASSERT_EQ(symlink(dir.file("nowhere").c_str(), path.c_str()), 0) << path;
        break;
      case entry_kind::link_to_old_file:
        write_file(dir.file("old-target"), "target");
        set_age(dir.file("old-target"), 30 * 24h);
        ASSERT_EQ(symlink(dir.file("old-target").c_str(), path.c_str()), 0) << path;
        break;
    }
    if (e.kind == entry_kind::file || e.kind == entry_kind::directory) set_age(path, e.age);
    if (e.kind == entry_kind::link_to_old_file) set_age(path, e.age, AT_SYMLINK_NOFOLLOW);
    if (e.sidecar) {
      write_file(path + ".json", "{}");
      set_age(path + ".json", e.age);
    }
  }
};

TEST_F(PruneTest, KeepsTheTwoHighestNamesAndDeletesOlderCandidates) {
  const auto old = 20 * 24h;
  const auto young = std::chrono::seconds(1h);
  const auto years = 3 * 365 * 24h;
  const auto just_young = 14 * 24h - 1min;
  const auto just_old = 14 * 24h + 1min;
  const std::string a1 = archive_of("20200101"), a2 = archive_of("20200102"),
                    a3 = archive_of("20200103"), a4 = archive_of("20200104"),
                    a5 = archive_of("20200105");
  const std::string before_all = archive_of("20190101");
  const std::string other_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";

  const prune_case cases[] = {
      {"no archive",
       {{"notes.txt", old}, {other_id + "-20200101-000000.000000000.dump", old}},
       {"notes.txt", other_id + "-20200101-000000.000000000.dump"}},
      {"one old archive", {{a1, years, true}}, {a1, a1 + ".json"}},
      {"two old archives",
       {{a1, years, true}, {a2, years, true}},
       {a1, a1 + ".json", a2, a2 + ".json"}},
      {"three young archives", {{a1, young}, {a2, young}, {a3, young}}, {a1, a2, a3}},
      {"five old archives",
       {{a1, old, true}, {a2, old, true}, {a3, old, true}, {a4, old, true}, {a5, old, true}},
       {a4, a4 + ".json", a5, a5 + ".json"}},
      {"either side of 14 days",
       {{a1, just_young, true}, {a2, just_old, true}, {a3, young}, {a4, young}},
       {a1, a1 + ".json", a3, a4}},
      {"future modification time",
       {{a1, -24h * 1, true}, {a2, old, true}, {a3, young}, {a4, young}},
       {a1, a1 + ".json", a3, a4}},
      {"position and age are independent",
       {{a1, young, true}, {a2, old, true}, {a3, years, true}, {a4, years, true}},
       {a1, a1 + ".json", a3, a3 + ".json", a4, a4 + ".json"}},
      {"names of the archive form count",
       {{std::string(id) + "-.dump", old},
        {a1, old},
        {a2, old},
        {std::string(id) + "-notes.dump", old}},
       {a2, std::string(id) + "-notes.dump"}},
      {"other names never match",
       {{before_all + ".json", old},
        {before_all + ".partial", old},
        {archive_of("20190101", ".rdb"), old},
        {other_id + "-20190101-000000.000000000.dump", old},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E-20190101-000000.000000000.dump", old},
        {"{" + std::string(id) + "}-20190101-000000.000000000.dump", old},
        {"x" + before_all, old},
        {a1, old, true},
        {a2, old, true},
        {a3, old, true}},
       {before_all + ".json", before_all + ".partial", archive_of("20190101", ".rdb"),
        other_id + "-20190101-000000.000000000.dump",
        "0F8FAD5B-D9CB-469F-A165-70867728950E-20190101-000000.000000000.dump",
        "{" + std::string(id) + "}-20190101-000000.000000000.dump", "x" + before_all, a2,
        a2 + ".json", a3, a3 + ".json"}},
      {"an entry without status is skipped",
       {{before_all, old, false, entry_kind::dangling_link},
        {a1, old, true},
        {a2, young},
        {a3, young}},
       {before_all, a2, a3}},
      {"status follows symbolic links",
       {{before_all, young, false, entry_kind::link_to_old_file}, {a1, young}, {a2, young}},
       {"old-target", a1, a2}},
      {"sidecar goes even when the archive cannot",
       {{before_all, old, true, entry_kind::directory}, {a1, young}, {a2, young}},
       {before_all + "/", a1, a2}},
      {"missing sidecar", {{a1, old}, {a2, young}, {a3, young}}, {a2, a3}},
  };
  for (const prune_case& c : cases) {
    scoped_temp_dir dir;
    for (const entry& e : c.entries) make(dir, e);
    prune(dir.path(), id, ".dump");
    std::set<std::string> remaining = entries_of(dir.path());
    EXPECT_EQ(remaining, c.remaining)
        << c.title << "\nremaining:" << listed(remaining) << "\nexpected:" << listed(c.remaining);
  }
}

// A directory far larger than what one read of it returns: every archive of
// the resource is found wherever it lies among the others, so that exactly
// the two highest stay and the old ones go with their sidecars.
TEST_F(PruneTest, FindsEveryArchiveAmongThousandsOfEntries) {
  scoped_temp_dir dir;
  constexpr const char* other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  std::set<std::string> expected;
  for (int k = 0; k < 3000; ++k) {
    const std::string name =
        std::string(other) + "-2025" + std::to_string(100000 + k) + "-000000.000000000.dump";
    make(dir, {name, 30 * 24h, true});
    expected.insert({name, name + ".json"});
    if (k % 500 == 0) {
      const std::string date = "2024" + std::to_string(1001 + k / 500);
      make(dir, {archive_of(date.c_str()), 30 * 24h, true});
    }
  }
  make(dir, {archive_of("20250101"), 30 * 24h, true});
  make(dir, {archive_of("20250102"), 30 * 24h, true});
  expected.insert({archive_of("20250101"), archive_of("20250101") + ".json", archive_of("20250102"),
                   archive_of("20250102") + ".json"});
  prune(dir.path(), id, ".dump");
  EXPECT_EQ(entries_of(dir.path()), expected);
}

TEST_F(PruneTest, UnreadableDirectoryIsIgnored) {
  scoped_temp_dir dir;
  write_file(dir.file("plain"), "not a directory");
  prune(dir.file("absent"), id, ".dump");
  prune(dir.file("plain"), id, ".dump");
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"plain"});
}

}  // namespace
