// The progress line of a running pg_restore on a terminal: how far its
// processes have read into the archive, of its size, and the time elapsed,
// redrawn by a thread of its own until it is finished.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

// The furthest read position of any descriptor of process `pid` or of its
// child processes (pg_restore's parallel workers) that is open on the file
// `device`/`inode`, as /proc shows them; 0 when none is found.
unsigned long long furthest_read_position(pid_t pid, dev_t device, ino_t inode);

class restore_progress {
 public:
  restore_progress(std::FILE* terminal, pid_t pid, dev_t device, ino_t inode,
                   unsigned long long total);
  ~restore_progress() { finish(); }
  restore_progress(const restore_progress&) = delete;
  restore_progress& operator=(const restore_progress&) = delete;

  // Stops the redraws and clears the line.
  void finish();

 private:
  void redraw_until_stopped();
  void draw();

  std::FILE* terminal_;
  const pid_t pid_;
  const dev_t device_;
  const ino_t inode_;
  const unsigned long long total_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::thread thread_;
};
