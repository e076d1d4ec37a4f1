#include "common/base/metrics_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/base/posix_helpers.h"
#include "common/base/unique_fd.h"

namespace {

// How long a publisher waits for another one to finish with the temporary
// metrics file before it gives up on writing.
constexpr std::chrono::seconds metrics_lock_limit{10};

bool is_file_of_its_own(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && check_file_of_its_own(st).ok();
}

// Opens the temporary metrics file, never through a link and without
// blocking on a FIFO, and takes its exclusive lock. A publisher that waited
// may find that the file it locked has meanwhile been renamed onto the
// metrics path by the holder; it then opens the new temporary file and locks
// that one. On a file system without flock the file is returned unlocked.
unique_fd lock_temporary_file(const std::string& tmp) {
  auto give_up = std::chrono::steady_clock::now() + metrics_lock_limit;
  for (;;) {
    unique_fd fd(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd.valid()) return {};
    for (;;) {
      if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
      // No guard there: concurrent publishers are not kept apart, but a
      // lone one still publishes.
      if (errno == ENOLCK || errno == EOPNOTSUPP) break;
      if (errno != EWOULDBLOCK && errno != EINTR) return {};
      if (std::chrono::steady_clock::now() >= give_up) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checked only once the name is known to be this file's: one that
    // another publisher has meanwhile renamed away may have no name left.
    if (names_open_file(tmp, fd.get())) {
      if (!is_file_of_its_own(fd.get())) return {};
      return fd;
    }
    if (std::chrono::steady_clock::now() >= give_up) return {};
  }
}

}  // namespace

bool publish_metrics(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  unique_fd fd = lock_temporary_file(tmp);
  if (!fd.valid()) return false;
  // The lock belongs to the open file description, so this second
  // descriptor holds it while the first is closed: the close, which reports
  // a late write error (a network file system's), comes before the file is
  // published, and no other publisher truncates the file before the rename.
  unique_fd held(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!held.valid()) return false;
  if (ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), content).ok()) return false;
  if (!fd.close().ok()) return false;
  // The outcome is ignored on purpose: the content is whole either way.
  (void)fchmod(held.get(), 0644);
  // Only the file written above goes into place.
  if (!names_open_file(tmp, held.get())) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void append_gauge_header(std::string* text, std::string_view name, std::string_view help) {
  *text += "# HELP ";
  *text += name;
  *text += ' ';
  *text += help;
  *text += "\n# TYPE ";
  *text += name;
  *text += " gauge\n";
}

void append_run_gauges(std::string* text, std::string_view prefix,
                       std::initializer_list<run_gauge> gauges) {
  for (const run_gauge& gauge : gauges) {
    const std::string name = std::string(prefix) + std::string(gauge.name);
    append_gauge_header(text, name, gauge.help);
    *text += name + " " + std::to_string(gauge.value) + "\n";
  }
}
