#include "common/base/printable_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(PrintableIdTest, EscapesWhatWouldSteerTheTerminalAndTheBackslash) {
  const std::pair<std::string, std::string> cases[] = {
      {"3f2b8c1e-0d4a-4e5b-9c6d-7e8f9a0b1c2d", "3f2b8c1e-0d4a-4e5b-9c6d-7e8f9a0b1c2d"},
      {std::string("a\0b\n\t\x1f\x7f", 7), "a\\x00b\\x0a\\x09\\x1f\\x7f"},
      // Two identifiers never print alike.
      {"bad\nline", "bad\\x0aline"},
      {"bad\\x0aline", "bad\\\\x0aline"},
      {"back\\slash", "back\\\\slash"},
      // Characters are kept whole; a byte that belongs to none is escaped.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0"},
      {"lone \x80 \x9b"
       "2J \xff",
       "lone \\x80 \\x9b2J \\xff"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      // C1 control characters: U+009B is CSI, U+0085 a line break.
      {"csi \xc2\x9b"
       "2J",
       "csi \\xc2\\x9b2J"},
      {"\xc2\x80\xc2\x85\xc2\x9f", "\\xc2\\x80\\xc2\\x85\\xc2\\x9f"},
      // Marks that reorder the text around them.
      {"\xe2\x80\xaerev\xe2\x80\xac", "\\xe2\\x80\\xaerev\\xe2\\x80\\xac"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad", "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xad"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
      // Their neighbours are ordinary characters.
      {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b",
       "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(printable_id(input), expected) << input;
}

TEST(JsonEscapeTest, EscapesControlsAndReplacesInvalidUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"quote \" backslash \\", "quote \\\" backslash \\\\"},
      {"line\nbreak\ttab\r\x01\x1f\x7f", "line\\nbreak\\ttab\\u000d\\u0001\\u001f\\u007f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"lone \xff byte", "lone \xef\xbf\xbd byte"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"too high \xf4\x90\x80\x80", "too high \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("nul \0 inside", 12), "nul \\u0000 inside"},
      // What a terminal would act on is written as its escape.
      {"csi \xc2\x9b"
       "2J \xc2\x80",
       "csi \\u009b2J \\u0080"},
      {"\xe2\x80\xaerev\xe2\x81\xa9 \xe2\x80\x8f\xd8\x9c", "\\u202erev\\u2069 \\u200f\\u061c"},
      {"nbsp \xc2\xa0 zwj \xe2\x80\x8d", "nbsp \xc2\xa0 zwj \xe2\x80\x8d"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(json_escape(input), expected) << input;
}

}  // namespace
