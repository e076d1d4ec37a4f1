/*
 * Provides escaping for output. printable_id hex-escapes control bytes. json_escape builds JSON
 * string content, keeping only well-formed UTF-8 sequences, which a local validator checks by
 * lead-byte range and continuation bytes.
 */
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
    // Bytes from 0x80 up pass unchanged, so only the C0 controls and DEL are rewritten; 0x0a
    // becomes \x0a.
    if (c < 0x20 || c == 0x7f) {
      text += "\\x";
      append_hex_byte(text, c);
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, 0 when it
// does not start with one.
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // The caller passes a non-empty text, so byte(0) always exists.
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Only the second byte's range depends on the lead. E0 needs A0 to BF, which rejects overlong
  // forms, while other three-byte leads accept 80 to BF.
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong forms
    if (lead == 0xed) high = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      append_hex_byte(out, c);
    } else if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text.substr(i));
      if (length == 0) {
        // Only the lead byte is replaced; scanning resumes at the next byte, so a truncated
        // sequence yields one U+FFFD per byte.
        out += "\xef\xbf\xbd";  // U+FFFD for the one byte
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}
