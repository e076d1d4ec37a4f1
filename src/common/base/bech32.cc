/*
 * Converts between bytes and Bech32 text. bech32_decode checks the characters, the case, the
 * length and the separator, maps each data character to its 5-bit value, and verifies the checksum
 * by running polymod over the expanded human-readable part and the data. bech32_encode builds the
 * same expansion with six zero groups appended and turns the remainder into the six checksum
 * characters. bytes_to_5bit and bytes_from_5bit regroup bits between bytes and the 5-bit groups
 * that the encoder takes and the decoder returns.
 */
#include "common/base/bech32.h"

#include <array>

namespace {

constexpr char charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t checksum_chars = 6;

// The value of a lower-case data character, -1 for a character not in the set.
constexpr std::array<std::int8_t, 128> charset_values = [] {
  std::array<std::int8_t, 128> values{};
  // Every slot starts at -1, so any character outside the 32 of the set is refused. Callers lower
  // the character first, which lets upper-case text decode too.
  for (auto& v : values) v = -1;
  for (int i = 0; i < 32; ++i)
    values[static_cast<unsigned char>(charset[i])] = static_cast<std::int8_t>(i);
  return values;
}();

// The checksum's remainder: each value shifts the 30-bit state left by five, and the five bits
// pushed out at the top choose which generator words are XORed in. A text with a valid checksum
// leaves exactly 1.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  constexpr std::uint32_t generator[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                         0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= generator[i];
    }
  }
  return chk;
}

// The checksummed sequence: the human-readable part's high bits, a zero, its
// low bits, then the data. `hrp` is lower-case.
std::vector<std::uint8_t> expand(std::string_view hrp, const std::vector<std::uint8_t>& data5) {
  std::vector<std::uint8_t> values;
  values.reserve(hrp.size() * 2 + 1 + data5.size() + checksum_chars);
  for (char c : hrp)
    values.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  values.push_back(0);
  for (char c : hrp)
    values.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
  values.insert(values.end(), data5.begin(), data5.end());
  return values;
}

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<bech32_parts> bech32_decode(std::string_view text) {
  if (text.size() > bech32_max_text) return std::nullopt;
  bool lower = false, upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return std::nullopt;
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return std::nullopt;
  // The data set holds no '1', so the last '1' is the separator; earlier ones belong to the
  // human-readable part.
  const std::size_t separator = text.rfind('1');
  if (separator == std::string_view::npos || separator == 0 ||
      text.size() - separator - 1 < checksum_chars) {
    return std::nullopt;
  }
  bech32_parts parts;
  parts.hrp.assign(text.substr(0, separator));
  // The checksum covers the lower-cased part, so an upper-case identity checks as its lower-case
  // form would, while parts.hrp keeps the case as written.
  std::string hrp_lower = parts.hrp;
  for (char& c : hrp_lower) c = to_lower(c);
  std::vector<std::uint8_t> data;
  data.reserve(text.size() - separator - 1);
  for (char c : text.substr(separator + 1)) {
    const std::int8_t v = charset_values[static_cast<unsigned char>(to_lower(c))];
    if (v < 0) return std::nullopt;
    data.push_back(static_cast<std::uint8_t>(v));
  }
  if (polymod(expand(hrp_lower, data)) != 1) return std::nullopt;
  data.resize(data.size() - checksum_chars);
  parts.data5 = std::move(data);
  return parts;
}

std::string bech32_encode(std::string_view hrp, const std::vector<std::uint8_t>& data5) {
  std::vector<std::uint8_t> values = expand(hrp, data5);
  values.insert(values.end(), checksum_chars, 0);
  // The six zero groups hold the checksum's place, and XOR with 1 makes a decoder's polymod come
  // out 1.
  const std::uint32_t mod = polymod(values) ^ 1;
  std::string text(hrp);
  text += '1';
  for (std::uint8_t v : data5) text += charset[v & 31];
  // Checksum groups leave most significant first: i = 0 takes bits 25 to 29.
  for (std::size_t i = 0; i < checksum_chars; ++i) text += charset[(mod >> (5 * (5 - i))) & 31];
  return text;
}

std::vector<std::uint8_t> bytes_to_5bit(const std::uint8_t* bytes, std::size_t n) {
  std::vector<std::uint8_t> out;
  // Rounds up: 32 bytes are 256 bits, or 52 groups, the last holding one data bit and four zero
  // bits.
  out.reserve((n * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 31));
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (5 - bits)) & 31));
  return out;
}

std::optional<std::vector<std::uint8_t>> bytes_from_5bit(const std::vector<std::uint8_t>& data5) {
  std::vector<std::uint8_t> out;
  out.reserve(data5.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t v : data5) {
    if (v > 31) return std::nullopt;
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Checks the padding: 52 groups are 260 bits, 256 of which make 32 bytes, so the 4 bits left
  // must be zero. Five or more bits left would form a whole extra group.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
