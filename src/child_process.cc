#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_map>

#include "scope_guard.h"
#include "unique_fd.h"

namespace {

// The longest single sleep of wait(): a context cancelled from elsewhere,
// which no descriptor signals, is noticed within this time.
constexpr int max_wait_slice_ms = 100;
// Without a pidfd the child's exit is looked for this often.
constexpr int fallback_poll_ms = 10;

// Files the child creates are its owner's alone.
constexpr mode_t child_creation_mask = 077;

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::vector<char*> c_strings(const std::string* first, const std::vector<std::string>& rest) {
  std::vector<char*> pointers;
  pointers.reserve(rest.size() + 2);
  // execve takes char* const[] but does not write through them.
  if (first != nullptr) pointers.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& text : rest) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

status outcome_of(int wait_status) {
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return {};
    return status::error("command exited with a non-zero status");
  }
  return status::error("command ended by a signal");
}

void sleep_ms(int ms) {
  timespec interval{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000L};
  // An interrupted sleep only shortens one round of the caller's loop.
  nanosleep(&interval, nullptr);
}

}  // namespace

std::vector<std::string> merge_environment(const char* const* base,
                                           std::span<const std::string> additions) {
  std::vector<std::string_view> entries;
  for (const char* const* entry = base; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  for (const std::string& entry : additions) entries.emplace_back(entry);

  std::unordered_map<std::string_view, std::size_t> last_place;
  for (std::size_t i = 0; i < entries.size(); ++i) last_place[variable_name(entries[i])] = i;

  std::vector<std::string> merged;
  merged.reserve(last_place.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (last_place[variable_name(entries[i])] == i) merged.emplace_back(entries[i]);
  }
  return merged;
}

child_process::~child_process() {
  if (pid_ > 0) kill_and_reap();
}

child_process& child_process::operator=(child_process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) kill_and_reap();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

status child_process::start(const child_command& command) {
  if (holds_nul(command.program) ||
      std::any_of(command.arguments.begin(), command.arguments.end(), holds_nul) ||
      std::any_of(command.environment.begin(), command.environment.end(), holds_nul)) {
    return status::error("command holds a nul byte");
  }
  std::vector<char*> argv = c_strings(&command.program, command.arguments);
  std::vector<char*> envp = c_strings(nullptr, command.environment);

  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions); err != 0) return status::from_errno(err);
  scope_guard destroy_actions([&actions] { posix_spawn_file_actions_destroy(&actions); });
  posix_spawnattr_t attributes;
  if (int err = posix_spawnattr_init(&attributes); err != 0) return status::from_errno(err);
  scope_guard destroy_attributes([&attributes] { posix_spawnattr_destroy(&attributes); });

  sigset_t every_signal;
  sigfillset(&every_signal);
  sigset_t no_signal;
  sigemptyset(&no_signal);

  int err = 0;
  // The standard streams must survive the exec, so these have no O_CLOEXEC.
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (command.output_fd >= 0) {
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, command.output_fd, 1);
  } else {
    if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Not every descriptor of the job is close-on-exec (libcurl's sockets are
  // not), so everything above the standard streams is closed explicitly.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The job ignores SIGPIPE; a tool must see broken pipes as usual.
  if (err == 0) err = posix_spawnattr_setsigdefault(&attributes, &every_signal);
  if (err == 0) err = posix_spawnattr_setsigmask(&attributes, &no_signal);
  if (err == 0) {
    err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (err != 0) return status::from_errno(err);

  // posix_spawn has no action for the file-creation mask, so the job's one
  // flow of control sets it around the call and the child inherits it.
  pid_t pid = -1;
  const mode_t job_mask = umask(child_creation_mask);
  err = posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
  umask(job_mask);
  if (err != 0) return status::from_errno(err);
  pid_ = pid;
  return {};
}

status child_process::wait(const run_context& ctx) {
  if (pid_ <= 0) return status::from_errno(ECHILD);
  // A pidfd becomes readable when the child ends, so one poll() waits for
  // the exit and the deadline together.
  unique_fd exit_signal(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    int wait_status = 0;
    pid_t reaped = waitpid(pid_, &wait_status, WNOHANG);
    if (reaped == pid_) {
      pid_ = -1;
      return outcome_of(wait_status);
    }
    if (reaped < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      pid_ = -1;  // nothing is left to reap
      return status::from_errno(err);
    }
    if (ctx.done()) {
      kill_and_reap();
      return status::error("run context ended");
    }
    int timeout_ms = ctx.poll_timeout_ms();
    if (timeout_ms < 0 || timeout_ms > max_wait_slice_ms) timeout_ms = max_wait_slice_ms;
    if (exit_signal.valid()) {
      pollfd watched{exit_signal.get(), POLLIN, 0};
      if (poll(&watched, 1, timeout_ms) < 0 && errno != EINTR) exit_signal.reset();
    } else {
      sleep_ms(std::min(timeout_ms, fallback_poll_ms));
    }
  }
}

void child_process::kill_and_reap() {
  // The child is not yet reaped, so its process ID cannot have been reused.
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

status run_child(const run_context& ctx, const child_command& command) {
  if (ctx.done()) return status::error("run context ended");
  child_process child;
  RETURN_IF_ERROR(child.start(command));
  return child.wait(ctx);
}

captured_run run_child_capturing(const run_context& ctx, child_command command,
                                 std::size_t max_bytes) {
  captured_run run;
  if (ctx.done()) {
    run.outcome = status::error("run context ended");
    return run;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    run.outcome = status::from_errno(errno);
    return run;
  }
  unique_fd read_end(ends[0]);
  unique_fd write_end(ends[1]);
  command.output_fd = write_end.get();
  child_process child;
  run.outcome = child.start(command);
  // Only the child may hold the writing end, so that its exit ends the read.
  write_end.reset();
  if (!run.outcome.ok()) return run;

  char buffer[4096];
  while (!ctx.done()) {
    int timeout_ms = ctx.poll_timeout_ms();
    if (timeout_ms < 0 || timeout_ms > max_wait_slice_ms) timeout_ms = max_wait_slice_ms;
    pollfd readable{read_end.get(), POLLIN, 0};
    int ready = poll(&readable, 1, timeout_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const std::size_t room = max_bytes - std::min(max_bytes, run.output.size());
    run.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  run.outcome = child.wait(ctx);
  return run;
}
