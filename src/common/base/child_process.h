// Child processes of the job: a program started by its absolute path with an
// explicit argument vector and environment, and waited for under the run
// context. The child's standard streams are the null device, unless the
// command names descriptors for them, and it inherits no other descriptor of
// the job; it starts with every signal at its default
// disposition, an empty signal mask and the file-creation mask 077, so that
// whatever file it creates is its owner's alone. It is killed with SIGKILL
// when the thread that started it ends, so that it never outlives the job,
// even one killed with SIGKILL. Everything else (working directory, user,
// limits) it inherits from the job.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/base/run_context.h"
#include "common/base/status.h"

struct child_command {
  std::string program;                   // absolute path; also argument zero
  std::vector<std::string> arguments;    // the arguments after argument zero
  std::vector<std::string> environment;  // "NAME=value" entries, in order
  // When not -1, the child's standard output and standard error go to this
  // open descriptor instead of the null device (see run_child_capturing).
  int output_fd = -1;
  // When not -1, the child's standard input is this open descriptor instead
  // of the null device.
  int input_fd = -1;
  // When true, the child leads a process group of its own, which every
  // process it starts joins unless it leaves it, so that stop_group()
  // reaches them all; a signal sent to the caller's group (a terminal's
  // interrupt) does not reach the child.
  bool own_process_group = false;
};

// The entries of `base` (a null-terminated array such as environ) followed by
// `additions`. Of the entries that share a name (the text before the first
// "=", or the whole entry when it has none), only the last one is kept, at
// its own place; every other entry keeps its text and its order.
std::vector<std::string> merge_environment(const char* const* base,
                                           std::span<const std::string> additions);

// The owner of one started child. A child it still holds when it is destroyed
// is killed with SIGKILL and reaped, so that no way out leaves one behind.
class child_process {
 public:
  child_process() = default;
  ~child_process();
  child_process(child_process&& other) noexcept : pid_(other.pid_), group_(other.group_) {
    other.pid_ = -1;
  }
  child_process& operator=(child_process&& other) noexcept;
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  // Starts `command`; the owner must not hold a child. The calling thread
  // must outlive the child (the job's one flow of control does). Fails with
  // "command holds a nul byte", before anything is started, when the program,
  // an argument or an environment entry contains a NUL byte; otherwise with
  // the platform's error when the program cannot be started.
  [[nodiscard]] status start(const child_command& command);

  // Waits until the child has ended or `ctx` has ended, whichever is first,
  // and releases the child. Returns ok when it exited with status 0;
  // "command exited with a non-zero status" or "command ended by a signal";
  // "run context ended" when `ctx` ended first, in which case the child has
  // been killed with SIGKILL, with no gentler signal before, and reaped; or
  // the platform's error when the child cannot be waited for.
  [[nodiscard]] status wait(const run_context& ctx);

  // Once the child has ended: releases it and returns how it ended, as
  // wait() does; nothing while it runs. Never blocks.
  [[nodiscard]] std::optional<status> poll_exit();

  // Stops the process group of a child started with own_process_group:
  // SIGTERM to every member, SIGKILL to those left after `grace`, and waits
  // up to `grace` again for the group to be empty; reaps the child and every
  // member that has become a child of the caller (as it does when the
  // caller is a child subreaper), and releases the child. Returns whether
  // the group was seen empty. Without a group only the child is signalled.
  bool stop_group(std::chrono::milliseconds grace);

  // The child's process ID, -1 when none is held.
  pid_t pid() const { return pid_; }

 private:
  void kill_and_reap();
  // Reaps the members of the group that `leader` leads that are the
  // caller's children until the group is empty or `deadline` has passed;
  // returns whether it is empty.
  bool reap_group_until(pid_t leader, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  bool group_ = false;  // the child leads a process group of its own
};

// Starts `command` and waits for it under `ctx`, as child_process does.
// Nothing is started when `ctx` has already ended ("run context ended").
[[nodiscard]] status run_child(const run_context& ctx, const child_command& command);

// How a child whose output was kept ended.
struct captured_run {
  status outcome;      // as run_child reports it
  std::string output;  // its standard output and error, interleaved, cut at the limit
};

// Starts `command` with its standard output and standard error on a pipe and
// waits for it under `ctx`, as run_child does, keeping the first `max_bytes`
// of what it writes; the rest is read and dropped, so that a talkative child
// never blocks on a full pipe. The reading stops when every writer has closed
// the pipe or `ctx` ends.
[[nodiscard]] captured_run run_child_capturing(const run_context& ctx, child_command command,
                                               std::size_t max_bytes);
