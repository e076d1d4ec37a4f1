#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "archive_name.h"

namespace {

// The writer's exact texts: the ID and extension byte for byte as given, the
// time stamp in UTC at fixed width; the sidecar is the name or path followed
// by ".json".
TEST(ArchiveNameTest, FormsNamesAndSidecarNames) {
  const struct {
    const char* id;
    timespec utc;
    const char* extension;
    const char* name;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e",
       {1765851303, 510'000'000},
       ".dump",
       "0f8fad5b-d9cb-469f-a165-70867728950e-20251216-021503.510000000.dump"},
      {"{0F8FAD5B-D9CB-469F-A165-70867728950E}",
       {0, 0},
       ".rdb",
       "{0F8FAD5B-D9CB-469F-A165-70867728950E}-19700101-000000.000000000.rdb"},
      {"0f8fad5bd9cb469fa16570867728950e",
       {951'782'400, 999'999'999},
       ".rdb",
       "0f8fad5bd9cb469fa16570867728950e-20000229-000000.999999999.rdb"},
      // Not checked here: retention forms no names, and the archiver checks
      // the ID before it forms one.
      {"", {1, 1}, "", "-19700101-000001.000000001"},
  };
  for (const auto& c : cases) {
    const std::string name = form_archive_name(c.id, c.utc, c.extension);
    EXPECT_EQ(name, c.name) << c.id;
    EXPECT_EQ(sidecar_name_of(name), std::string(c.name) + ".json") << c.id;
  }
  EXPECT_EQ(sidecar_name_of("/backups/db/x.dump"), "/backups/db/x.dump.json");
}

TEST(ArchiveNameTest, SplitsTheNamesThatTheArchiverForms) {
  const struct {
    const char* id;
    const char* kind;
    const char* extension;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "databases", ".dump"},
      {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", "caches", ".rdb"},
      {"URN:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "databases", ".dump"},
      {"0f8fad5bd9cb469fa16570867728950e", "caches", ".rdb"},
  };
  const timespec sealed_at = {.tv_sec = 1765851303, .tv_nsec = 5};
  const std::string stamp = archive_time_stamp(sealed_at);
  for (const auto& c : cases) {
    const std::string name = form_archive_name(c.id, sealed_at, c.extension);
    archive_name_parts parts;
    EXPECT_FALSE(parse_archive_name(sidecar_name_of(name), &parts)) << name;
    ASSERT_TRUE(parse_archive_name(name, &parts)) << name;
    EXPECT_EQ(parts.id, c.id) << name;
    EXPECT_EQ(parts.time_stamp, stamp) << name;
    EXPECT_EQ(kind_text(parts.kind), c.kind) << name;
    EXPECT_EQ(parts.extension, c.extension) << name;
  }
}

TEST(ArchiveNameTest, RejectsOtherNames) {
  static const char* const rejected[] = {
      "",
      ".dump",
      "0f8fad5b-d9cb-469f-a165-70867728950e-20251216-021503.510000000",  // no extension
      "0f8fad5b-d9cb-469f-a165-70867728950e-20251216-021503.510000000.sql",
      "0f8fad5b-d9cb-469f-a165-70867728950e-20251216-021503.510000000.dump.json",
      "0f8fad5b-d9cb-469f-a165-70867728950e-20251216-021503.510000000.rdb.partial",
      "0f8fad5b-d9cb-469f-a165-70867728950e-20251216-021503.51.dump",  // short stamp
      "0f8fad5b-d9cb-469f-a165-70867728950e-20251216T021503.510000000.dump",
      "0f8fad5b-d9cb-469f-a165-70867728950e-2025121a-021503.510000000.dump",
      "0f8fad5b-d9cb-469f-a165-70867728950e_20251216-021503.510000000.dump",
      "0f8fad5b-d9cb-469f-a165-70867728950-20251216-021503.510000000.dump",  // 35
      "not-an-id-20251216-021503.510000000.rdb",
      "-20251216-021503.510000000.rdb",
      "20251216-021503.510000000.rdb",
  };
  for (const char* name : rejected) {
    archive_name_parts parts;
    EXPECT_FALSE(parse_archive_name(name, &parts)) << name;
  }
}

}  // namespace
