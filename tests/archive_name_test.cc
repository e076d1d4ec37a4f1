/*
 * Tests the archive-name helpers, which turn a resource ID, a UTC time and an extension into an
 * archive name and back. form_archive_name builds the name, sidecar_name_of appends ".json" to a
 * name or path, and parse_archive_name splits a name into ID, stamp, kind and extension, refusing
 * any text the former would not produce. valid_resource_id decides which ID spellings count.
 * archive_time_stamp and created_at_text render one timespec in two forms. The split test parses
 * names made by the same functions, so the former and the parser must change together.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "common/backup/archive_name.h"

namespace {

// The writer's exact texts: the ID and extension byte for byte as given, the
// time stamp in UTC at fixed width; the sidecar is the name or path followed
// by ".json".
TEST(ArchiveNameTest, FormsNamesAndSidecarNames) {
  // Each row gives the whole expected name, so the separators, the field widths and the zero
  // padding are checked directly. The zero timespec still renders as a full-width stamp of zeros.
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
  // Both checks use the same formed name. A wrong name therefore fails the sidecar check as well,
  // and the streamed ID tells the rows apart.
  for (const auto& c : cases) {
    const std::string name = form_archive_name(c.id, c.utc, c.extension);
    EXPECT_EQ(name, c.name) << c.id;
    EXPECT_EQ(sidecar_name_of(name), std::string(c.name) + ".json") << c.id;
  }
  // A path with directories gets the suffix at its very end, so sidecar_name_of does not split at
  // '/'.
  EXPECT_EQ(sidecar_name_of("/backups/db/x.dump"), "/backups/db/x.dump.json");
}

// The round trip covers the hyphenated, braced, URN and bare-hex spellings. The braces and the URN
// prefix must come back intact, in their original letter case.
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
  // A nanosecond field of 5 renders as "000000005". A parser that trimmed the stamp or read it as
  // a number would not give back the same text.
  const timespec sealed_at = {.tv_sec = 1765851303, .tv_nsec = 5};
  const std::string stamp = archive_time_stamp(sealed_at);
  for (const auto& c : cases) {
    const std::string name = form_archive_name(c.id, sealed_at, c.extension);
    archive_name_parts parts;
    // The sidecar's name must not parse, even though it begins with a complete archive name.
    EXPECT_FALSE(parse_archive_name(sidecar_name_of(name), &parts)) << name;
    ASSERT_TRUE(parse_archive_name(name, &parts)) << name;
    EXPECT_EQ(parts.id, c.id) << name;
    EXPECT_EQ(parts.time_stamp, stamp) << name;
    // The kind is derived from the extension, as the rows pair them: ".dump" gives databases and
    // ".rdb" gives caches.
    EXPECT_EQ(kind_text(parts.kind), c.kind) << name;
    EXPECT_EQ(parts.extension, c.extension) << name;
  }
}

// Each row breaks exactly one rule of the form. The rules broken are an unknown or extra suffix,
// too few fraction digits, a 'T' or a letter in the stamp, '_' in place of '-', an ID one
// character short, and a missing ID.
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

// Four forms are accepted: 36 characters with hyphens at fixed places, the same inside matching
// braces, the same after a "urn:uuid:" prefix in any letter case, and 32 bare hex digits. Hex
// letters may mix cases within one ID.
TEST(ResourceIdTest, AcceptsEveryForm) {
  static const char* const accepted[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8FAD5b-D9cb-469F-a165-70867728950E",
      "00000000-0000-0000-0000-000000000000",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E",
      "Urn:uUID:0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5bd9cb469fa16570867728950e",
      "0F8FAD5BD9CB469FA16570867728950E",
  };
  for (const char* id : accepted) EXPECT_TRUE(valid_resource_id(id)) << id;
}

// The right length alone is not enough. Rows of a valid length still fail on a non-hex digit, a
// space, a misplaced hyphen, wrong or doubled brackets, braces or bare hex after the URN prefix,
// or path characters. The last row is 38 characters, as long as a braced ID.
TEST(ResourceIdTest, RejectsOtherForms) {
  static const char* const rejected[] = {
      "",
      "0f8fad5b-d9cb-469f-a165-70867728950",    // 35
      "0f8fad5b-d9cb-469f-a165-70867728950e0",  // 37
      "0f8fad5b-d9cb-469f-a165-70867728950g",   // not hexadecimal
      "0f8fad5b-d9cb-469f-a165-70867728950 ",
      " 0f8fad5b-d9cb-469f-a165-70867728950",
      "0f8fad5bd-9cb-469f-a165-70867728950e",  // hyphen out of place
      "0f8fad5b-d9cb-469fa-165-70867728950e",
      "0f8fad5b-d9cb-469f-a16570867728950e-",
      "0f8fad5b_d9cb_469f_a165_70867728950e",
      "0f8fad5bd9cb469fa16570867728950e0000",  // 36 digits, no hyphens
      "(0f8fad5b-d9cb-469f-a165-70867728950e)",
      "{0f8fad5b-d9cb-469f-a165-70867728950e]",
      "[0f8fad5b-d9cb-469f-a165-70867728950e}",
      "}0f8fad5b-d9cb-469f-a165-70867728950e{",
      "{0f8fad5bd9cb469fa16570867728950e}",
      "{{0f8fad5b-d9cb-469f-a165-70867728950}",
      "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuix:0f8fad5b-d9cb-469f-a165-70867728950e",
      "urn-uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "uuid:urn:0f8fad5b-d9cb-469f-a165-70867728950e",
      "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950g",
      "0f8fad5b-d9cb-469f-a165-70867728950e.dump",
      "0f8fad5bd9cb469fa16570867728950g",        // 32, not hexadecimal
      "0f8fad5b-d9cb469fa16570867728950",        // 32 with a hyphen
      "0f8fad5bd9cb469fa16570867728950",         // 31
      "0f8fad5bd9cb469fa16570867728950e0",       // 33
      "../../../../../../../../../../etc/pass",  // 38
  };
  for (const char* id : rejected) EXPECT_FALSE(valid_resource_id(id)) << "\"" << id << "\"";
  // The string is built with an explicit length of 36, so the NUL is one of its characters. The
  // NUL must be refused as a character and not taken as the end of the text.
  EXPECT_FALSE(valid_resource_id(std::string("0f8fad5b-d9cb-469f-a165-70867728950\0", 36)));
}

struct stamp_case {
  timespec utc;
  const char* stamp;
  const char* created_at;
};

// The stamp always has nine fraction digits, so names of one ID sort by time as plain text.
// created_at drops trailing zeros, and drops the fraction entirely when it is zero. For example,
// 120 ns gives ".000000120" in the stamp and ".00000012" in created_at, and 500000000 ns gives
// ".500000000" and ".5".
TEST(TimeTextTest, StampAndCreatedAt) {
  static const stamp_case cases[] = {
      {{0, 0}, "19700101-000000.000000000", "1970-01-01T00:00:00Z"},
      {{1'700'000'000, 1}, "20231114-221320.000000001", "2023-11-14T22:13:20.000000001Z"},
      {{1'700'000'000, 120}, "20231114-221320.000000120", "2023-11-14T22:13:20.00000012Z"},
      {{1'700'000'000, 500'000'000}, "20231114-221320.500000000", "2023-11-14T22:13:20.5Z"},
      {{1'700'000'000, 123'456'789}, "20231114-221320.123456789", "2023-11-14T22:13:20.123456789Z"},
      {{951'782'399, 999'999'999}, "20000228-235959.999999999", "2000-02-28T23:59:59.999999999Z"},
      {{951'782'400, 0}, "20000229-000000.000000000", "2000-02-29T00:00:00Z"},
      {{253'402'300'799, 10}, "99991231-235959.000000010", "9999-12-31T23:59:59.00000001Z"},
  };
  // The rows around the leap day and the largest four-digit year check the calendar arithmetic at
  // its edges, not just the formatting.
  for (const stamp_case& c : cases) {
    EXPECT_EQ(archive_time_stamp(c.utc), c.stamp) << c.utc.tv_sec << "." << c.utc.tv_nsec;
    EXPECT_EQ(created_at_text(c.utc), c.created_at) << c.utc.tv_sec << "." << c.utc.tv_nsec;
  }
}

}  // namespace
