// Bech32 text (BIP 173): a human-readable part, the separator "1", and data
// in 5-bit groups followed by a six-character checksum. The age key texts use
// it (recipients "age1…", identities "AGE-SECRET-KEY-1…"). Written here by
// hand because Debian packages no C or C++ library for it, and the format is
// a few dozen lines, fully specified with test strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// BIP 173's limit on a whole text; every age key text fits in it.
inline constexpr std::size_t bech32_max_text = 90;

struct bech32_parts {
  std::string hrp;                  // as written: lower- or upper-case
  std::vector<std::uint8_t> data5;  // 5-bit groups, checksum removed
};

// Decodes `text` under BIP 173's rules: printable ASCII only, not mixed
// case, at most bech32_max_text characters, a non-empty human-readable part,
// at least six data characters, a valid checksum. Returns nothing for any
// other text.
std::optional<bech32_parts> bech32_decode(std::string_view text);

// The lower-case Bech32 text of `hrp` (lower-case, 1 to 83 printable
// characters) and 5-bit groups `data5`.
std::string bech32_encode(std::string_view hrp, const std::vector<std::uint8_t>& data5);

// Regroups bytes into 5-bit groups, the last one padded with zero bits.
std::vector<std::uint8_t> bytes_to_5bit(const std::uint8_t* bytes, std::size_t n);

// Regroups 5-bit groups into bytes; nothing when the left-over bits are more
// than four or not all zero (a text no encoder writes).
std::optional<std::vector<std::uint8_t>> bytes_from_5bit(const std::vector<std::uint8_t>& data5);
