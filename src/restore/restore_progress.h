// The progress line of a running pg_restore on a terminal: how much its
// processes have read, against the archive's size, and the time elapsed,
// redrawn by a thread of its own until it is finished.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "common/base/terminal_line.h"

// The bytes that process `pid` and its living child processes (pg_restore's
// parallel workers) have read so far, as /proc counts them ("rchar" of each
// process's io file, which includes the children it has reaped); 0 for a
// process that cannot be read. Read positions would not do: each parallel
// worker opens the archive anew and seeks to the data it restores, so the
// furthest of them runs ahead of what was read, and the sum of them counts
// the seeks. pg_restore reads little besides the archive: the server's short
// answers and its workers' messages.
unsigned long long bytes_read_by(pid_t pid);

class restore_progress {
 public:
  restore_progress(std::FILE* terminal, pid_t pid, unsigned long long total);
  restore_progress(const restore_progress&) = delete;
  restore_progress& operator=(const restore_progress&) = delete;

  // Stops the redraws and clears the line.
  void finish() { line_.finish(); }

 private:
  std::string line_text() const;

  const pid_t pid_;
  const unsigned long long total_;
  const std::chrono::steady_clock::time_point start_;
  // Last: its thread reads the members above.
  terminal_line line_;
};
