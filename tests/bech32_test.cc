// Bech32 against BIP 173's test strings, and the regrouping of bytes into
// five-bit groups and back.
#include "common/base/bech32.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

// BIP 173's test strings, typed in from its "Test vectors" section.
TEST(Bech32Test, Bip173Strings) {
  const std::string valid[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (const std::string& text : valid) {
    SCOPED_TRACE(text);
    const std::optional<bech32_parts> parts = bech32_decode(text);
    ASSERT_TRUE(parts.has_value());
    std::string hrp = parts->hrp, lower = text;
    for (char& c : hrp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(bech32_encode(hrp, parts->data5), lower);
  }
  const std::string invalid[] = {
      std::string("\x20") + "1nwldj5",  // HRP character out of range
      std::string("\x7f") + "1axkwrx",
      std::string("\x80") + "1eym55h",
      "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569"
      "pvx",                             // too long
      "pzry9x0s0muk",                    // no separator
      "1pzry9x0s0muk",                   // empty HRP
      "x1b4n0q5v",                       // invalid data character
      "li1dgmt3",                        // checksum too short
      std::string("de1lg7wt") + "\xff",  // invalid character in checksum
      "A1G7SGD8",                        // checksum made with the upper-case HRP
      "10a06t8",                         // empty HRP
      "1qzzfhee",                        // empty HRP
      "a12UEL5L",                        // mixed case
  };
  for (const std::string& text : invalid) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(bech32_decode(text).has_value());
  }
  // The data of one of them: the 5-bit values 0 to 31 in order.
  const std::optional<bech32_parts> parts =
      bech32_decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->hrp, "abcdef");
  std::vector<std::uint8_t> counting(32);
  for (int i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(parts->data5, counting);
}

TEST(Bech32Test, ByteRegrouping) {
  for (std::size_t n : {0, 1, 4, 5, 31, 32, 33}) {
    const std::string bytes = patterned(n, static_cast<unsigned>(n));
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::optional<std::vector<std::uint8_t>> back = bytes_from_5bit(bytes_to_5bit(p, n));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
  }
  // Padding bits that are not zero, and more padding than a byte needs.
  EXPECT_FALSE(bytes_from_5bit({31, 31}).has_value());
  EXPECT_FALSE(bytes_from_5bit({0, 0, 0}).has_value());
}

}  // namespace
