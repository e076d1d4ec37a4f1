/*
 * Implements the POSIX helpers: complete writes, the wall clock and age comparison, checks that a
 * path is a lone regular file or the one already open, one-time directory listing keyed by device
 * and inode, and turning off dumpability.
 */
#include "posix_helpers.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return status::from_errno(errno);
    }
    // A short write advances past what was written and loops for the rest.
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
  // At equal seconds the nanoseconds decide. With then 100.5 s, age 10 and now 110.7 s, the limit
  // is 110, the seconds match, and 0.7 > 0.5 makes it old.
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
  // lstat makes a symbolic link at path compare as itself, not as its target.
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

status list_directory_once(const std::string& path, seen_directories* seen,
                           std::vector<std::string>* names, bool* first_listing) {
  *first_listing = false;
  unique_dir dir(opendir(path.c_str()));
  struct stat dir_status {};
  // Either a failed opendir or a failed fstat leaves errno for the message.
  if (!dir || fstat(dirfd(dir.get()), &dir_status) != 0) return status::from_errno(errno);
  // An identity already in the set ends the call with ok and first_listing still false.
  if (!seen->insert({dir_status.st_dev, dir_status.st_ino}).second) return {};
  *first_listing = true;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell them
    // apart.
    errno = 0;
    const dirent* found = readdir(dir.get());
    if (found == nullptr) {
      if (errno != 0) return status::from_errno(errno);
      break;
    }
    const std::string_view name = found->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  std::sort(names->begin(), names->end());
  return {};
}

void make_undumpable() {
  // Ignoring the result on purpose: this call does not fail for these
  // arguments.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
