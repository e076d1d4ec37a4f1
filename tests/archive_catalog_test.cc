/*
 * Tests the backup archive catalog. time_stamp_of turns a date with optional time, fraction and
 * zone into the UTC stamp used in archive names. list_archives and directory_store scan
 * directories for names made by form_archive_name and return entries grouped by kind and resource,
 * newest first. select_archive then picks one entry from such a list for one kind and resource.
 * Each listing test builds its files in a fresh scoped_temp_dir.
 */
#include "common/backup/archive_catalog.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/backup/archive_name.h"
#include "test_util.h"

namespace {

// Offsets are subtracted to reach UTC: 03:00+01:00 becomes 02:00, and 03:00-01:30 becomes 04:30. A
// shift can cross a day or year: 2026-12-31T23:00-02:00 becomes 20270101-010000. A fraction is
// padded on the right to nine digits, so .5 becomes 500000000.
TEST(ArchiveCatalogTest, TimesBecomeTheArchiveNamesTimeStamps) {
  struct time_case {
    const char* text;
    const char* stamp;
  };
  const time_case cases[] = {
      {"2026-12-17", "20261217-000000.000000000"},
      {"2026-12-17T10:05", "20261217-100500.000000000"},
      {"2026-12-17 10:05:09", "20261217-100509.000000000"},
      {"2026-12-17T10:05:09Z", "20261217-100509.000000000"},
      {"2026-12-17T10:05:09.5Z", "20261217-100509.500000000"},
      {"2024-02-29T23:59:59.123456789", "20240229-235959.123456789"},
      {"2026-12-01T03:00:00+01:00", "20261201-020000.000000000"},
      {"2026-12-01T03:00:00-01:30", "20261201-043000.000000000"},
      {"2026-12-01T00:30+01:00", "20261130-233000.000000000"},
      {"2026-12-31T23:00:00.25-02:00", "20270101-010000.250000000"},
      {"2026-12-01 03:00:00+00:00", "20261201-030000.000000000"},
  };
  for (const time_case& c : cases) {
    EXPECT_EQ(time_stamp_of(c.text).value_or("none"), c.stamp) << c.text;
  }
  // Rejected texts include a hour without minutes, February 29 of the non-leap 2025, hour 24,
  // second 60, an empty or ten-digit fraction, and an offset without its colon or with a one-digit
  // hour. Also rejected are an offset on a bare date, both Z and an offset, a one-digit month and
  // leading space.
  for (const char* text :
       {"", "yesterday", "2026-12-17T", "2026-12-17T10", "2026-13-01", "2025-02-29",
        "2026-12-17T24:00", "2026-12-17T10:05:60", "2026-12-17T10:05:09.",
        "2026-12-17T10:05:09.1234567890", "2026-12-17T10:05:09+0100", "2026-12-17T10:05:09+1:00",
        "2026-12-17T10:05:09+24:00", "2026-12-17T10:05:09+01:60", "2026-12-17+01:00",
        "2026-12-17T10:05:09Z+01:00", "2026-12-17T10:05:09+01:00Z", "2026-1-17", " 2026-12-17"}) {
    EXPECT_FALSE(time_stamp_of(text)) << text;
  }
}

TEST(ArchiveCatalogTest, ListsArchivesByKindResourceAndNewestFirstEachDirectoryOnce) {
  scoped_temp_dir dir;
  const std::string a = "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
                    b = "0b8e4f6a-7c2d-4e91-a3b5-c6d7e8f90a1b";
  auto on = [](int day) { return utc_time(2026, 12, day); };
  // Only the four names formed without a suffix are archives. The sidecar, the partial download,
  // notes.txt and the name without a proper time are all skipped.
  for (const std::string& name :
       {form_archive_name(a, on(1), ".dump"), form_archive_name(a, on(3), ".dump"),
        form_archive_name(b, on(2), ".dump"), form_archive_name(a, on(2), ".rdb"),
        sidecar_name_of(form_archive_name(a, on(4), ".dump")),
        form_archive_name(a, on(5), ".dump") + std::string(partial_suffix),
        std::string("notes.txt"), a + "-2026.dump"}) {
    write_file(dir.file(name), "x");
  }
  // The link names the same directory, so it is scanned once and every entry reports the real path
  // as its dir.
  ASSERT_EQ(symlink(dir.path().c_str(), (dir.path() + "-link").c_str()), 0);
  std::vector<catalog_entry> entries;
  std::string failed;
  ASSERT_TRUE(list_archives({dir.path(), dir.path() + "-link"}, &entries, &failed).ok());
  unlink((dir.path() + "-link").c_str());
  std::vector<std::string> listed;
  for (const catalog_entry& e : entries) {
    EXPECT_EQ(e.dir, dir.path());
    listed.push_back(std::string(kind_text(e.kind)) + " " + e.resource_id + " " + e.time_stamp);
  }
  // Databases come before caches. Within a kind, b's id sorts before a's because it starts with 0
  // rather than 5. Then each resource runs newest first.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "databases " + b + " 20261202-000000.000000000",
                        "databases " + a + " 20261203-000000.000000000",
                        "databases " + a + " 20261201-000000.000000000",
                        "caches " + a + " 20261202-000000.000000000",
                    }));

  entries.clear();
  // A missing directory fails with the system's error text, and failed names that directory.
  const status missing = list_archives({dir.file("absent")}, &entries, &failed);
  EXPECT_EQ(missing.message(), "No such file or directory");
  EXPECT_EQ(failed, dir.file("absent"));
}

// Even i gives .dump and odd i gives .rdb, so only 1500 of the archives are databases.
TEST(ArchiveCatalogTest, StoreListsOneKindWithSizesOfRegularFilesAcrossManyReads) {
  scoped_temp_dir dir;
  const std::string id = "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  // Far more entries than one read of the directory returns.
  constexpr int archives = 3000;
  for (int i = 0; i < archives; ++i) {
    const std::string name = form_archive_name(id, {.tv_sec = 1'700'000'000 + i, .tv_nsec = 0},
                                               i % 2 == 0 ? ".dump" : ".rdb");
    write_file(dir.file(name), std::string(static_cast<std::size_t>(i % 7), 'x'));
  }
  // Named as the newest archives, but neither is a regular file; the link
  // points at one.
  const std::string fifo = form_archive_name(id, {.tv_sec = 1'800'000'000, .tv_nsec = 0}, ".dump");
  const std::string link = form_archive_name(id, {.tv_sec = 1'800'000'001, .tv_nsec = 0}, ".dump");
  // The fifo and the link carry later times than any archive, so they head the list. Their bytes
  // stay empty because neither is a regular file, and the link is not followed to its target.
  ASSERT_EQ(mkfifo(dir.file(fifo).c_str(), 0600), 0);
  const std::string oldest =
      form_archive_name(id, {.tv_sec = 1'700'000'000, .tv_nsec = 0}, ".dump");
  ASSERT_EQ(symlink(dir.file(oldest).c_str(), dir.file(link).c_str()), 0);

  directory_store store({dir.path()});
  std::vector<catalog_entry> entries;
  ASSERT_TRUE(store.list(resource_kind::database, &entries).ok()) << store.failed_dir();
  // 1500 dumps plus the fifo and the link gives 1502.
  ASSERT_EQ(entries.size(), archives / 2 + 2u);
  EXPECT_EQ(entries[0].name, link);
  EXPECT_FALSE(entries[0].bytes);
  EXPECT_EQ(entries[1].name, fifo);
  EXPECT_FALSE(entries[1].bytes);
  for (std::size_t i = 2; i < entries.size(); ++i) {
    const catalog_entry& e = entries[i];
    EXPECT_EQ(e.kind, resource_kind::database) << e.name;
    // Strictly decreasing stamps show that the entries from many reads are merged in order, with
    // no duplicates.
    EXPECT_LT(e.time_stamp, entries[i - 1].time_stamp) << e.name;
    // The archive sealed at i was given i % 7 bytes.
    const int sealed = static_cast<int>(archive_name_time(e.name) - 1'700'000'000);
    // For example, the dump sealed at offset 2998 holds 2998 % 7 = 2 bytes.
    EXPECT_EQ(e.bytes, static_cast<unsigned long long>(sealed % 7)) << e.name;
  }

  std::vector<catalog_entry> absent;
  directory_store missing({dir.file("absent")});
  EXPECT_EQ(missing.list(resource_kind::cache, &absent).message(), "No such file or directory");
  EXPECT_EQ(missing.failed_dir(), dir.file("absent"));
  // On failure nothing is appended to the output.
  EXPECT_TRUE(absent.empty());
}

}  // namespace

// The pool holds the candidates of the requested kind and resource that remain after a time bound.
// The bound is strict: before 20270103 leaves a-2 and a-1, and a-2 is chosen. A name that exists
// only under another resource or kind gives no_such_name.
TEST(ArchiveCatalogTest, SelectsByNameByTimeOrTheNewestOfOneResourceOnly) {
  // As list_archives orders them: per kind and resource, newest first.
  const std::vector<catalog_entry> entries = {
      {"d", "a-3.dump", resource_kind::database, "a", "20270103"},
      {"d", "a-2.dump", resource_kind::database, "a", "20270102"},
      {"d", "a-1.dump", resource_kind::database, "a", "20270101"},
      {"d", "b-9.dump", resource_kind::database, "b", "20270109"},
      {"c", "a-8.rdb", resource_kind::cache, "a", "20270108"},
  };
  struct row {
    const char* what;
    archive_request request;
    choice_verdict verdict;
    const char* wanted;  // null: none
    // This is the expected count of candidates kept in the selection's pool.
    std::size_t pool;
  };
  const row rows[] = {
      {"newest", {resource_kind::database, "a", {}, {}}, choice_verdict::chosen, "a-3.dump", 3},
      {"by name",
       {resource_kind::database, "a", "a-2.dump", {}},
       choice_verdict::chosen,
       "a-2.dump",
       3},
      {"another resource's name",
       {resource_kind::database, "a", "b-9.dump", {}},
       choice_verdict::no_such_name,
       nullptr,
       3},
      {"another kind's name",
       {resource_kind::database, "a", "a-8.rdb", {}},
       choice_verdict::no_such_name,
       nullptr,
       3},
      {"before a time",
       {resource_kind::database, "a", {}, "20270103"},
       choice_verdict::chosen,
       "a-2.dump",
       2},
      {"before the first",
       {resource_kind::database, "a", {}, "20270101"},
       choice_verdict::no_archive,
       nullptr,
       0},
      {"unknown resource",
       {resource_kind::database, "z", {}, {}},
       choice_verdict::no_archive,
       nullptr,
       0},
      {"the other kind", {resource_kind::cache, "a", {}, {}}, choice_verdict::chosen, "a-8.rdb", 1},
  };
  for (const row& r : rows) {
    const archive_selection got = select_archive(entries, r.request);
    EXPECT_EQ(got.verdict, r.verdict) << r.what;
    EXPECT_EQ(got.pool.size(), r.pool) << r.what;
    if (r.wanted == nullptr) {
      EXPECT_EQ(got.wanted, nullptr) << r.what;
    } else {
      ASSERT_NE(got.wanted, nullptr) << r.what;
      EXPECT_EQ(got.wanted->name, r.wanted) << r.what;
    }
  }
}
