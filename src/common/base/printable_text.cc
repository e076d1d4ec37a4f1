#include "common/base/printable_text.h"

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

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, 0 when it
// does not start with one.
std::size_t utf8_sequence(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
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
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// The code point of the valid two- or three-byte UTF-8 sequence `sequence`.
unsigned code_point(std::string_view sequence) {
  const auto byte = [&sequence](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 2) return (byte(0) & 0x1fu) << 6 | (byte(1) & 0x3fu);
  return (byte(0) & 0x0fu) << 12 | (byte(1) & 0x3fu) << 6 | (byte(2) & 0x3fu);
}

// The length of the sequence at the start of `text` that a terminal would
// take for an instruction rather than a character: a C1 control character
// (U+0080 to U+009F) or a mark that reorders the text around it (U+061C,
// U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), as UTF-8; 0 for
// anything else.
std::size_t terminal_control_sequence(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.size() >= 2 && byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f) return 2;
  if (text.size() >= 2 && byte(0) == 0xd8 && byte(1) == 0x9c) return 2;
  if (text.size() >= 3 && byte(0) == 0xe2) {
    const unsigned char second = byte(1), third = byte(2);
    if (second == 0x80 && (third == 0x8e || third == 0x8f || (third >= 0xaa && third <= 0xae)))
      return 3;
    if (second == 0x81 && third >= 0xa6 && third <= 0xa9) return 3;
  }
  return 0;
}

}  // namespace

std::string printable_id(std::string_view id) {
  std::string text;
  text.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    const auto c = static_cast<unsigned char>(id[i]);
    // The backslash is escaped too, so that no identifier's text reads as
    // another's escape.
    if (c == '\\') {
      text += "\\\\";
      ++i;
      continue;
    }
    // How many bytes from here are written as \xNN: a control character, a
    // byte that is not part of valid UTF-8 (shown however a terminal
    // pleases), or a character that a terminal acts on rather than shows.
    std::size_t escaped = c < 0x20 || c == 0x7f ? 1 : 0;
    std::size_t length = 1;
    if (c >= 0x80) {
      length = utf8_sequence(id.substr(i));
      escaped = length == 0 ? 1 : terminal_control_sequence(id.substr(i));
    }
    if (escaped == 0) {
      text.append(id.substr(i, length));
      i += length;
      continue;
    }
    for (const std::size_t end = i + escaped; i < end; ++i) {
      text += "\\x";
      append_hex_byte(text, static_cast<unsigned char>(id[i]));
    }
  }
  return text;
}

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
      if (length != 0 && terminal_control_sequence(text.substr(i)) == length) {
        // Written as the \u escape of its code point, which a reader of the
        // JSON decodes to the same text and a terminal shows as such.
        out += "\\u";
        append_hex_byte(out, static_cast<unsigned char>(code_point(text.substr(i, length)) >> 8));
        append_hex_byte(out, static_cast<unsigned char>(code_point(text.substr(i, length))));
        i += length;
      } else if (length == 0) {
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
