// The progress line of a running pg_restore on a terminal: how far its
// processes have read into the archive, of its size, and the time elapsed,
// redrawn by a thread of its own until it is finished.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "terminal_line.h"

// The furthest read position of any descriptor of process `pid` or of its
// child processes (pg_restore's parallel workers) that is open on the file
// `device`/`inode`, as /proc shows them; 0 when none is found.
unsigned long long furthest_read_position(pid_t pid, dev_t device, ino_t inode);

class restore_progress {
 public:
  restore_progress(std::FILE* terminal, pid_t pid, dev_t device, ino_t inode,
                   unsigned long long total);
  restore_progress(const restore_progress&) = delete;
  restore_progress& operator=(const restore_progress&) = delete;

  // Stops the redraws and clears the line.
  void finish() { line_.finish(); }

 private:
  std::string text() const;

  const pid_t pid_;
  const dev_t device_;
  const ino_t inode_;
  const unsigned long long total_;
  const std::chrono::steady_clock::time_point start_;
  // Last: its thread reads the members above.
  terminal_line line_;
};
