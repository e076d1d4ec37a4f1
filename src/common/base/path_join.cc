/*
 * Joins two path parts with one slash. It then cleans the result lexically in a single pass over
 * its elements, keeping a stack of those that remain.
 */
#include "common/base/path_join.h"

#include <vector>

namespace {

std::string clean_path(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The <= is needed so that the element after the last slash is read; a trailing slash yields an
  // empty element, which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." removes a kept name but never a kept ".." before it: "a/../.." becomes "..", and
      // "/.." becomes "/".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }

  std::string cleaned;
  if (rooted) cleaned.push_back('/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += kept[i];
  }
  if (cleaned.empty()) cleaned.push_back('.');
  return cleaned;
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  // This case returns before cleaning, which would give ".". For example, "x/" and "../y" join to
  // "x//../y", which cleans to "y".
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return clean_path(name);
  if (name.empty()) return clean_path(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return clean_path(joined);
}
