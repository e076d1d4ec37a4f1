// Private mounts for code that runs the job in a mount namespace of its own
// (the end-to-end tests, the benchmarks).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

// Mounts an empty tmpfs on `dir`, so that nothing written there reaches the
// machine. Each of `keep` (paths the caller still needs, such as its own
// executables: a clone may well live under /tmp) that lies under `dir` stays
// reachable at its own path: the entry of `dir` holding it is cloned before
// the tmpfs hides it and put back on top. Call only inside a private mount
// namespace. Returns false, with errno set, when a step fails.
inline bool mount_private_tmpfs(const char* dir, const std::vector<std::string>& keep) {
  const std::string prefix = std::string(dir) + "/";
  std::vector<std::pair<std::string, int>> kept;  // the entry's path, its cloned tree
  for (const std::string& path : keep) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) continue;
    std::string full = resolved;
    if (full.rfind(prefix, 0) != 0) continue;
    std::string top = full.substr(0, full.find('/', prefix.size()));
    bool seen = false;
    for (const auto& k : kept) seen = seen || k.first == top;
    if (seen) continue;
    int tree = open_tree(AT_FDCWD, top.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
    if (tree < 0) return false;
    kept.emplace_back(top, tree);
  }
  bool ok = mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0;
  for (const auto& [top, tree] : kept) {
    ok = ok && mkdir(top.c_str(), 0755) == 0 &&
         move_mount(tree, "", AT_FDCWD, top.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0;
    close(tree);
  }
  return ok;
}
