#include "printable_text.h"

void append_hex_byte(std::string& text, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  text += digits[byte >> 4];
  text += digits[byte & 0xf];
}

std::string hex_text(std::span<const unsigned char> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) append_hex_byte(text, byte);
  return text;
}

std::string printable_id(std::string_view id) {
  std::string text;
  text.reserve(id.size());
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) {
      text += "\\x";
      append_hex_byte(text, c);
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}
