#include "retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "archive_name.h"
#include "path_join.h"
#include "posix_helpers.h"
#include "unique_fd.h"

namespace {

// Enough for several hundred entries per system call: a backup directory
// holds two entries per archive, and the job lists it after every archive.
constexpr std::size_t listing_buffer_bytes = 64 * 1024;

// The matching entries' paths, or none when the directory cannot be read to
// its end. Only the names are looked at, straight from the kernel's records;
// an entry is examined by nobody here.
std::vector<std::string> list_archives(const std::string& backup_dir, std::string_view id,
                                       std::string_view extension) {
  unique_fd dir(open(backup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return {};
  auto buffer = std::make_unique_for_overwrite<char[]>(listing_buffer_bytes);
  std::vector<std::string> paths;
  for (;;) {
    const long got = syscall(SYS_getdents64, dir.get(), buffer.get(), listing_buffer_bytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
      at += entry->d_reclen;
      if (names_archive_of(entry->d_name, id, extension)) {
        paths.push_back(join_path(backup_dir, entry->d_name));
      }
    }
  }
  return paths;
}

}  // namespace

bool past_max_archive_age(const timespec& mtime, const timespec& now) {
  return older_than(mtime, now, static_cast<time_t>(max_archive_age.count()));
}

void prune(const std::string& backup_dir, std::string_view id, std::string_view extension) {
  std::vector<std::string> archives = list_archives(backup_dir, id, extension);
  // Byte order of the names is the order of their time stamps.
  std::sort(archives.begin(), archives.end());
  if (archives.size() <= static_cast<std::size_t>(archives_always_kept)) return;
  const std::size_t candidates = archives.size() - archives_always_kept;

  for (std::size_t i = 0; i < candidates; ++i) {
    const std::string& path = archives[i];
    struct stat entry_status {};
    // An entry that vanished or cannot be examined is left to a later run.
    if (stat(path.c_str(), &entry_status) != 0) continue;
    if (!past_max_archive_age(entry_status.st_mtim, wall_clock_now())) continue;
    // Failures are ignored on purpose: what is not deleted now stays a
    // candidate of later runs, and the sidecar goes even if the archive
    // could not.
    unlink(path.c_str());
    unlink((path + ".json").c_str());
  }
}
