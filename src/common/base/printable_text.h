// Escaping for output: identifiers and paths that come from outside (the
// gateway, a directory listing, the command line) are shown so that they can
// neither forge a line nor split one.
#pragma once

#include <span>
#include <string>
#include <string_view>

// Appends the two lower-case hexadecimal digits of `byte` to `text`.
void append_hex_byte(std::string& text, unsigned char byte);

// The lower-case hexadecimal text of `bytes`, two digits a byte.
std::string hex_text(std::span<const unsigned char> bytes);

// `id` with every byte below 0x20, 0x7f, every byte that is not part of
// valid UTF-8, and each byte of a C1 control character (U+0080 to U+009F)
// or of a mark that reorders text (U+061C, U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069) written as \xNN, and a backslash as \\, so that
// an identifier can neither forge a line, split one, nor steer the terminal,
// and two identifiers never print alike.
std::string printable_id(std::string_view id);

// `text` as the content of a JSON string: quotes, backslashes and control
// characters escaped, the C1 control characters and the marks that reorder
// text (as printable_id lists them) written as \uNNNN, and every byte that
// is not part of valid UTF-8 replaced by U+FFFD.
std::string json_escape(std::string_view text);
