// Joining a directory and a file name into one path, cleaned lexically so
// that equal places get equal texts: the archives' paths and the retention
// rule's listing are formed the same way.
#pragma once

#include <string>
#include <string_view>

// `dir` and `name` joined by "/" and cleaned without consulting the file
// system: repeated separators collapse to one, "." elements are dropped, a
// ".." element removes the element before it (at the root it is dropped;
// leading ".." of a relative path stay), and no separator trails. An empty
// `dir` or `name` is left out of the join; when both are empty the result is
// "", and a join that cleans to nothing is ".".
std::string join_path(std::string_view dir, std::string_view name);
