/*
 * Checks the sidecar helpers in three ways. Text written by sidecar_text must match a hand-built
 * form byte for byte and must parse back to the same fields. parse_sidecar must refuse every small
 * departure from that form. read_sidecar must take only a regular file of at most
 * max_sidecar_bytes and sort every other path into a result kind. Each case is independent, and
 * the last one makes its files in a scoped temporary directory.
 */
#include "common/backup/sidecar.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

// Sixty-four lower-case hex digits is the digest form accepted here; 63, 65, upper-case and
// non-hex forms are refused below.
const std::string digest(64, 'a');
const std::string archive = "0f8fad5b-d9cb-469f-a165-70867728950e-20231114-221320.500000000.dump";
const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds the exact text expected from the writer: no whitespace, five members in fixed order, and
// `bytes` spliced in unquoted as a JSON number.
std::string text_with(const std::string& bytes, const std::string& created_at,
                      const std::string& sha256 = digest) {
  return "{\"archive\":\"" + archive + "\",\"bytes\":" + bytes + ",\"created_at\":\"" + created_at +
         "\",\"resource_id\":\"" + id + "\",\"sha256\":\"" + sha256 + "\"}";
}

TEST(SidecarTest, ReadsBackWhatTheWriterWrites) {
  // The cases cover the extremes: size 0 and 2^64-1, the epoch, a leap day, the last instant of
  // year 9999, and one to nine fraction digits. For example, "…20.5Z" parses to tv_sec
  // 1'700'000'000 and tv_nsec 500'000'000, since ".5" is half a second.
  const struct {
    unsigned long long bytes;
    const char* created_at;
    timespec utc;
  } accepted[] = {
      {1, "2023-11-14T22:13:20.5Z", {1'700'000'000, 500'000'000}},
      {0, "1970-01-01T00:00:00Z", {0, 0}},
      {18'446'744'073'709'551'615ull, "2000-02-29T00:00:00.000000001Z", {951'782'400, 1}},
      {4096, "9999-12-31T23:59:59.999999999Z", {253'402'300'799, 999'999'999}},
  };
  for (const auto& c : accepted) {
    const std::string text = sidecar_text(archive, c.bytes, c.created_at, id, digest);
    SCOPED_TRACE(text);
    // Comparing whole strings pins member order, quoting and the absence of spaces, and not just
    // round-tripping.
    EXPECT_EQ(text, text_with(std::to_string(c.bytes), c.created_at));
    sidecar_fields fields;
    ASSERT_TRUE(parse_sidecar(text, &fields));
    EXPECT_EQ(fields.archive, archive);
    EXPECT_EQ(fields.bytes, c.bytes);
    EXPECT_EQ(fields.created_at.tv_sec, c.utc.tv_sec);
    EXPECT_EQ(fields.created_at.tv_nsec, c.utc.tv_nsec);
    EXPECT_EQ(fields.resource_id, id);
    EXPECT_EQ(fields.sha256, digest);
  }
}

// Each refused text departs from `good` in one respect only, so a pass shows that this respect
// alone is rejected.
TEST(SidecarTest, RefusesEveryOtherForm) {
  const std::string good = text_with("7", "2023-11-14T22:13:20Z");
  const struct {
    std::string text;
    const char* why;
  } errors[] = {
      {"", "empty"},
      {good + " ", "text after the object"},
      {good + "{}", "a second value"},
      {good.substr(0, good.size() - 1), "no closing brace"},
      {" " + good, "space before the object"},
      {text_with(" 7", "2023-11-14T22:13:20Z"), "space before a value"},
      {text_with("07", "2023-11-14T22:13:20Z"), "leading zero"},
      {text_with("-7", "2023-11-14T22:13:20Z"), "negative size"},
      {text_with("7.0", "2023-11-14T22:13:20Z"), "fraction in the size"},
      {text_with("18446744073709551616", "2023-11-14T22:13:20Z"), "size past 64 bits"},
      {text_with("\"7\"", "2023-11-14T22:13:20Z"), "size as a string"},
      {text_with("7", "2023-11-14T22:13:20"), "time without Z"},
      {text_with("7", "2023-11-14 22:13:20Z"), "space for T"},
      {text_with("7", "2023-11-14T22:13:20.50Z"), "fraction with a trailing zero"},
      {text_with("7", "2023-11-14T22:13:20.Z"), "empty fraction"},
      {text_with("7", "2023-11-14T22:13:20.0000000001Z"), "ten fraction digits"},
      {text_with("7", "2023-02-29T00:00:00Z"), "a day that does not exist"},
      {text_with("7", "2023-11-14T24:00:00Z"), "hour 24"},
      {text_with("7", "2023-11-14T22:13:20Z", std::string(63, 'a')), "63 digest digits"},
      {text_with("7", "2023-11-14T22:13:20Z", std::string(65, 'a')), "65 digest digits"},
      {text_with("7", "2023-11-14T22:13:20Z", std::string(64, 'A')), "upper-case digest"},
      {text_with("7", "2023-11-14T22:13:20Z", std::string(63, 'a') + "g"), "not hexadecimal"},
      {"{\"bytes\":7,\"archive\":\"" + archive + "\",\"created_at\":\"2023-11-14T22:13:20Z\"," +
           "\"resource_id\":\"" + id + "\",\"sha256\":\"" + digest + "\"}",
       "members out of order"},
      {good.substr(0, good.size() - 1) + ",\"extra\":1}", "a sixth member"},
      {"{\"archive\":\"a\\\"b\"" + good.substr(good.find(",\"bytes\"")), "an escape"},
      {"{\"archive\":\"a\nb\"" + good.substr(good.find(",\"bytes\"")), "a control character"},
      {"{\"archive\":\"" + archive + "\",\"bytes\":7}", "members missing"},
  };
  for (const auto& e : errors) {
    sidecar_fields fields;
    EXPECT_FALSE(parse_sidecar(e.text, &fields)) << e.why << ": " << e.text;
  }
  // `good` must still parse, so the refusals above cannot come from a broken base text.
  sidecar_fields fields;
  EXPECT_TRUE(parse_sidecar(good, &fields)) << good;
}

// The limit is inclusive: exactly max_sidecar_bytes is read in full, and one byte more gives
// too_long.
TEST(SidecarTest, ReadsOnlyARegularFileOfAtMostTheLimit) {
  scoped_temp_dir dir;
  write_file(dir.file("whole"), std::string(max_sidecar_bytes, 'x'));
  write_file(dir.file("long"), std::string(max_sidecar_bytes + 1, 'x'));
  // The link points at the acceptable file "whole" and is still refused, so the path itself must
  // be a regular file.
  ASSERT_EQ(symlink(dir.file("whole").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);
  const struct {
    const char* name;
    sidecar_result result;
  } cases[] = {
      {"whole", sidecar_result::read},      {"long", sidecar_result::too_long},
      {"absent", sidecar_result::missing},  {"link", sidecar_result::unreadable},
      {"fifo", sidecar_result::unreadable}, {"directory", sidecar_result::unreadable},
  };
  for (const auto& c : cases) {
    std::string text;
    EXPECT_EQ(read_sidecar(dir.file(c.name), &text), c.result) << c.name;
    if (c.result == sidecar_result::read) {
      EXPECT_EQ(text.size(), max_sidecar_bytes) << c.name;
    }
  }
}

}  // namespace
