// Checks the path-segment encoding on arbitrary bytes: the segment holds only
// characters that RFC 3986 allows in a segment (so never "/", "?" or "#"),
// every "%" starts a well-formed escape, it is never a dot segment, and
// decoding it gives back exactly the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/backup/gateway_client.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool segment_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-._~!$&'()*+,;=:@", c) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string segment = path_segment(text);
  require(segment.find_first_of("/?#") == std::string::npos);
  require(segment != "." && segment != "..");

  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '%') {
      require(i + 2 < segment.size());
      const int high = hex_value(segment[i + 1]);
      const int low = hex_value(segment[i + 2]);
      require(high >= 0 && low >= 0);
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      require(segment_character(c) && c != '\0');
      decoded += c;
    }
  }
  require(decoded == text);
  return 0;
}
