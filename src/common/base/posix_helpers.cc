#include "common/base/posix_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

namespace {

// Enough for several hundred entries per system call: a backup directory
// holds two entries per archive, and the job lists it after every archive.
constexpr std::size_t listing_buffer_bytes = std::size_t{64} * 1024;

}  // namespace

status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return status::from_errno(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

timespec wall_clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool older_than(const timespec& then, const timespec& now, time_t age_seconds) {
  // Old means now > then + age; the sum is formed only where it fits.
  if (then.tv_sec > std::numeric_limits<time_t>::max() - age_seconds) return false;
  const time_t limit = then.tv_sec + age_seconds;
  if (now.tv_sec != limit) return now.tv_sec > limit;
  return now.tv_nsec > then.tv_nsec;
}

status check_file_of_its_own(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return status::error("not a regular file");
  if (st.st_nlink != 1) return status::error("file has other links");
  return {};
}

bool names_open_file(const std::string& path, int fd) {
  struct stat held {
  }, named{};
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

status open_directory(const std::string& path, unique_fd* dir) {
  // O_DIRECTORY: a FIFO or device under the name fails rather than blocks.
  dir->reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir->valid()) return status::from_errno(errno);
  return {};
}

status list_entry_names(int dir_fd, std::vector<std::string>* names) {
  // getdents64 rather than readdir: the names come straight from the
  // kernel's records into one large buffer, measured fastest for the
  // directories of many archives.
  auto buffer = std::make_unique_for_overwrite<char[]>(listing_buffer_bytes);
  for (;;) {
    const long got = syscall(SYS_getdents64, dir_fd, buffer.get(), listing_buffer_bytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      return status::from_errno(errno);
    }
    if (got == 0) return {};
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.get() + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names->emplace_back(name);
    }
  }
}

status list_directory_once(const std::string& path, seen_directories* seen,
                           std::vector<std::string>* names, bool* first_listing) {
  *first_listing = false;
  unique_fd dir;
  RETURN_IF_ERROR(open_directory(path, &dir));
  struct stat dir_status {};
  if (fstat(dir.get(), &dir_status) != 0) return status::from_errno(errno);
  if (!seen->insert({dir_status.st_dev, dir_status.st_ino}).second) return {};
  *first_listing = true;
  RETURN_IF_ERROR(list_entry_names(dir.get(), names));
  std::sort(names->begin(), names->end());
  return {};
}

void make_undumpable() {
  // Ignoring the result on purpose: this call does not fail for these
  // arguments.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
