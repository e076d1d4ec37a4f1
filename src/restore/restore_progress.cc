/*
 * Shows how far a running restore has got by summing what a process and its direct children have
 * read, as /proc counts it. read_proc_file and read_characters read those counts, bytes_read_by
 * adds them up, and restore_progress turns the sum into a line of MiB and elapsed time for its
 * terminal_line to draw.
 */
#include "restore/restore_progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base/unique_fd.h"

namespace {

// A small file of /proc, read whole; empty when it cannot be read.
std::string read_proc_file(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link at the path; any failure to open yields the empty text,
  // which callers read as a count of 0.
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string text;
  if (!fd.valid()) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    // A read error and end of file both end the loop; it also stops once more than 65536 bytes are
    // held, so an unexpectedly long file cannot grow the text without limit.
    if (got <= 0 || text.size() > 65536) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// The "rchar" count of the io file of process `pid`; 0 when unreadable.
unsigned long long read_characters(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/io");
  constexpr std::string_view key = "rchar:";
  // The io file starts with its "rchar:" line; strtoull skips the space after the key and stops at
  // the newline.
  if (!text.starts_with(key)) return 0;
  return std::strtoull(text.c_str() + key.size(), nullptr, 10);
}

}  // namespace

unsigned long long bytes_read_by(pid_t pid) {
  unsigned long long total = read_characters(pid);
  const std::string children =
      read_proc_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  const char* at = children.c_str();
  for (;;) {
    char* end = nullptr;
    const long child = std::strtol(at, &end, 10);
    // strtol skips the spaces between the ids; at the end of the text it parses nothing, so end
    // equals at. For "812 813 " both children are added, then the loop stops.
    if (end == at || child <= 0) break;
    total += read_characters(static_cast<pid_t>(child));
    at = end;
  }
  return total;
}

// line_ is built last, after every member its callback reads.
restore_progress::restore_progress(std::FILE* terminal, pid_t pid, unsigned long long total)
    : pid_(pid),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      line_(terminal, [this] { return line_text(); }) {}

std::string restore_progress::line_text() const {
  // Capped at the total because rchar also counts reads of things other than the archive.
  const unsigned long long done = std::min(bytes_read_by(pid_), total_);
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
          .count();
  char text[128];
  // Shifting by 20 rounds down to whole MiB: 5,000,000 bytes shows as 4. After 125 seconds the
  // time shows as 2:05.
  std::snprintf(text, sizeof text, "restoring: read %llu MiB of %llu MiB, %lld:%02lld elapsed",
                done >> 20, total_ >> 20, seconds / 60, seconds % 60);
  return text;
}
