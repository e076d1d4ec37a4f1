// Holds the resource ID check to a second, independent reading of the
// accepted forms, and checks that an accepted ID can never leave the backup
// directory or change the shape of a gateway path: it holds no separator,
// no dot segment and no control byte, and is one path segment on its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "common/backup/archive_name.h"
#include "common/backup/gateway_client.h"
#include "common/base/path_join.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool accepted_form(const std::string& id) {
  static const std::regex forms(
      "([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})"
      "|\\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\\}"
      "|[uU][rR][nN]:[uU][uU][iI][dD]:"
      "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"
      "|[0-9a-fA-F]{32}");
  return std::regex_match(id, forms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string id(reinterpret_cast<const char*>(data), size);
  const bool valid = valid_resource_id(id);
  require(valid == accepted_form(id));
  if (!valid) return 0;

  for (unsigned char c : id) require(c > 0x20 && c < 0x7f && c != '/' && c != '\\');
  const std::string name = id + "-20240101-000000.000000000.dump";
  require(join_path("/backups", name) == "/backups/" + name);
  const std::string segment = path_segment(id);
  require(segment.find_first_of("/?#") == std::string::npos);
  // Letters, digits, hyphens and colons go out unchanged; only braces are
  // escaped.
  if (id.front() != '{') require(segment == id);
  return 0;
}
