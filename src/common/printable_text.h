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

// `id` with every byte below 0x20, and 0x7f, written as \xNN, so that an
// identifier can neither forge a line nor split one.
std::string printable_id(std::string_view id);

// `text` as the content of a JSON string: quotes, backslashes and control
// characters escaped, and every byte that is not part of valid UTF-8
// replaced by U+FFFD.
std::string json_escape(std::string_view text);
