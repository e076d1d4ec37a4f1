/*
 * Checks that secret_filter writes "[secret]" in place of each added secret: empty, duplicate,
 * overlapping and late-added secrets included.
 */
#include "common/base/secret_filter.h"

#include <gtest/gtest.h>

namespace {

TEST(SecretFilterTest, HidesEverySecretWhereverItStands) {
  secret_filter filter;
  // The empty secret hides nothing, as the unchanged text below shows.
  filter.add("");
  filter.add("pw");
  filter.add("pw-longer");
  filter.add("pw-longer");
  // "pw-longer" becomes one marker, not "pw" plus "-longer", and the adjoining "pwpw" becomes two
  // markers.
  EXPECT_EQ(filter.apply("pw-longer and pw, pwpw"), "[secret] and [secret], [secret][secret]");
  EXPECT_EQ(filter.apply("nothing here"), "nothing here");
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

}  // namespace
