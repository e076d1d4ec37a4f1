#include "restore_progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "posix_helpers.h"
#include "unique_fd.h"

namespace {

// A small file of /proc, read whole; empty when it cannot be read.
std::string read_proc_file(const std::string& path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string text;
  if (!fd.valid()) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got <= 0 || text.size() > 65536) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

unsigned long long read_position(const std::string& fdinfo_path) {
  const std::string text = read_proc_file(fdinfo_path);
  if (!text.starts_with("pos:")) return 0;
  return std::strtoull(text.c_str() + 4, nullptr, 10);
}

unsigned long long furthest_of_process(pid_t pid, dev_t device, ino_t inode) {
  const std::string base = "/proc/" + std::to_string(pid);
  unique_dir dir(opendir((base + "/fd").c_str()));
  if (!dir) return 0;
  unsigned long long furthest = 0;
  while (const dirent* found = readdir(dir.get())) {
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    // stat on the descriptor's entry reaches the open file itself and opens
    // nothing, so that no FIFO or device is ever waited on.
    struct stat target {};
    if (stat((base + "/fd/" + found->d_name).c_str(), &target) != 0) continue;
    if (target.st_dev != device || target.st_ino != inode) continue;
    furthest = std::max(furthest, read_position(base + "/fdinfo/" + found->d_name));
  }
  return furthest;
}

}  // namespace

unsigned long long furthest_read_position(pid_t pid, dev_t device, ino_t inode) {
  unsigned long long furthest = furthest_of_process(pid, device, inode);
  const std::string children =
      read_proc_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  const char* at = children.c_str();
  for (;;) {
    char* end = nullptr;
    const long child = std::strtol(at, &end, 10);
    if (end == at || child <= 0) break;
    furthest = std::max(furthest, furthest_of_process(static_cast<pid_t>(child), device, inode));
    at = end;
  }
  return furthest;
}

restore_progress::restore_progress(std::FILE* terminal, pid_t pid, dev_t device, ino_t inode,
                                   unsigned long long total)
    : pid_(pid),
      device_(device),
      inode_(inode),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      line_(terminal, [this] { return text(); }) {}

std::string restore_progress::text() const {
  const unsigned long long done = std::min(furthest_read_position(pid_, device_, inode_), total_);
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
          .count();
  char text[128];
  std::snprintf(text, sizeof text, "restoring: read %llu MiB of %llu MiB, %lld:%02lld elapsed",
                done >> 20, total_ >> 20, seconds / 60, seconds % 60);
  return text;
}
