#include "common/base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "common/base/environment_entry.h"
#include "common/base/scope_guard.h"
#include "common/base/unique_fd.h"

#if defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#endif

namespace {

// The longest single sleep of wait(): a context cancelled from elsewhere,
// which no descriptor signals, is noticed within this time.
constexpr int max_wait_slice_ms = 100;
// Without a pidfd the child's exit is looked for this often.
constexpr int fallback_poll_ms = 10;

// Files the child creates are its owner's alone.
constexpr mode_t child_creation_mask = 077;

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

// What the child needs for its start, all prepared by the job before the
// clone: the child shares the job's memory until it execs, so it allocates
// nothing and writes only `error`.
struct child_start {
  const char* program;
  char* const* argv;
  char* const* envp;
  pid_t parent;   // the job; the child's parent unless the job has died
  int output_fd;  // standard output and error, or -1 for the null device
  int input_fd;   // standard input, or -1 for the null device
  int own_group;  // nonzero: the child leads a new process group
  int error;      // the errno of the step that failed, 0 while none has
};

using clone_type = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. ThreadSanitizer's stand-in for it treats every
// clone as a fork and resets its own records in the child, which shares the
// parent's memory here (CLONE_VM) and so corrupts them for the parent. Taken
// straight from the C library, the child runs on the records of the parent's
// thread, which waits (CLONE_VFORK) until the child has exec'd: the model of
// what happens.
clone_type clone_function() {
#if defined(__SANITIZE_THREAD__)
  static const clone_type libc_clone = [] {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* found = libc ? dlsym(libc, "clone") : nullptr;
    return found ? reinterpret_cast<clone_type>(found) : &clone;
  }();
  return libc_clone;
#else
  return &clone;
#endif
}

// The child's own stack, on which it runs from the clone to the exec.
constexpr std::size_t child_stack_bytes = std::size_t{64} * 1024;

// The child's steps, from the clone to the exec, are system calls made
// straight through syscall(), never through the C library's wrappers. A
// sanitizer build puts stand-ins in front of those wrappers (open, dup2,
// sigaction, sigprocmask, prctl and _exit among them) that take the
// sanitizer's locks and write its records, which in a child sharing the
// job's memory belong to the job: a child could wait forever on a lock that
// a thread of the job held at the clone, or leave one held as it exits. For
// the same reason the sanitizers do not instrument these functions, whose
// stack they do not know either (spelled so that clang takes it too).

// The kernel's struct sigaction, which is not the C library's. All zero, it
// asks for the default disposition with no flags and an empty mask.
struct kernel_sigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  std::uint64_t mask;
};
// The kernel's signal set: 64 signals.
constexpr long kernel_sigset_bytes = sizeof(std::uint64_t);

[[noreturn]] __attribute__((no_sanitize("address", "thread"))) void child_failed(child_start* start,
                                                                                 int err) {
  start->error = err;
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Puts descriptor `fd` at `target`, as dup2 would, without close-on-exec.
__attribute__((no_sanitize("address", "thread"))) bool move_fd(int fd, int target) {
  if (fd == target) return syscall(SYS_fcntl, fd, F_GETFD) >= 0;
  return syscall(SYS_dup3, fd, target, 0) == target;
}

// Opens the null device at descriptor `target`, without close-on-exec.
__attribute__((no_sanitize("address", "thread"))) bool open_null_at(int target, int flags) {
  const long fd = syscall(SYS_openat, AT_FDCWD, "/dev/null", flags);
  if (fd < 0) return false;
  // An original left above the standard streams is closed with the rest;
  // one left at a lower number is replaced by the later steps.
  return move_fd(static_cast<int>(fd), target);
}

// The child's clean start, then the exec.
__attribute__((no_sanitize("address", "thread"))) int start_child(void* arg) {
  auto* start = static_cast<child_start*>(arg);
  // A tool must not outlive the job, also when the job is killed with
  // SIGKILL. The kernel sends the signal when the thread that started the
  // child ends, which is the job's one flow of control, ending with it.
  if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_failed(start, errno);
  // A job that died before that call has already handed the child to
  // another parent, and no signal would come.
  if (syscall(SYS_getppid) != start->parent) syscall(SYS_exit_group, 127);
  if (start->own_group != 0 && syscall(SYS_setpgid, 0, 0) != 0) child_failed(start, errno);

  // The job ignores SIGPIPE and catches its stop signals; a tool starts with
  // every signal at its default. SIGKILL and SIGSTOP refuse the change, which
  // is ignored on purpose.
  const kernel_sigaction default_action{};
  for (int sig = 1; sig < NSIG; ++sig) {
    syscall(SYS_rt_sigaction, sig, &default_action, nullptr, kernel_sigset_bytes);
  }
  syscall(SYS_umask, child_creation_mask);
  const bool output_ready =
      start->output_fd >= 0 ? move_fd(start->output_fd, 1) : open_null_at(1, O_WRONLY);
  const bool input_ready =
      start->input_fd >= 0 ? move_fd(start->input_fd, 0) : open_null_at(0, O_RDONLY);
  if (!input_ready || !output_ready || !move_fd(1, 2)) child_failed(start, errno);
  // Not every descriptor of the job is close-on-exec (libcurl's sockets are
  // not), so everything above the standard streams is closed explicitly.
  if (syscall(SYS_close_range, 3, ~0U, 0) != 0) child_failed(start, errno);
  const std::uint64_t no_signal = 0;
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signal, nullptr, kernel_sigset_bytes) != 0) {
    child_failed(start, errno);
  }
  syscall(SYS_execve, start->program, start->argv, start->envp);
  child_failed(start, errno);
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
  for (std::size_t i = 0; i < entries.size(); ++i)
    last_place[environment_entry_name(entries[i])] = i;

  std::vector<std::string> merged;
  merged.reserve(last_place.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (last_place[environment_entry_name(entries[i])] == i) merged.emplace_back(entries[i]);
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
    group_ = other.group_;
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

  // posix_spawn cannot set the parent-death signal, so the child's start is
  // spelled out here on the clone that posix_spawn itself uses: the child
  // borrows the job's memory and the job waits until the exec.
  void* stack = mmap(nullptr, child_stack_bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return status::from_errno(errno);
  scope_guard unmap_stack([stack] { munmap(stack, child_stack_bytes); });
  child_start start{command.program.c_str(),
                    argv.data(),
                    envp.data(),
                    getpid(),
                    command.output_fd,
                    command.input_fd,
                    command.own_process_group ? 1 : 0,
                    0};

  // The child shares the job's memory until it execs, so no handler of the
  // job may run in it: every signal stays blocked from before the clone until
  // the child has reset their dispositions.
  sigset_t every_signal;
  sigfillset(&every_signal);
  sigset_t job_mask;
  if (int err = pthread_sigmask(SIG_SETMASK, &every_signal, &job_mask); err != 0) {
    return status::from_errno(err);
  }
  // CLONE_VFORK: the job resumes once the child has exec'd or exited, so the
  // stack and `start` are no longer in use when this frame ends.
  const pid_t pid = clone_function()(start_child, static_cast<char*>(stack) + child_stack_bytes,
                                     CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &job_mask, nullptr);
  if (pid < 0) return status::from_errno(clone_error);
  if (start.error != 0) {
    // The child has exited without starting the program.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return status::from_errno(start.error);
  }
  pid_ = pid;
  group_ = command.own_process_group;
  return {};
}

std::optional<status> child_process::poll_exit() {
  if (pid_ <= 0) return status::from_errno(ECHILD);
  int wait_status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid_, &wait_status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return std::nullopt;
  pid_ = -1;
  if (reaped < 0) return status::from_errno(errno);
  return outcome_of(wait_status);
}

bool child_process::reap_group_until(pid_t leader, std::chrono::steady_clock::time_point deadline) {
  const pid_t group = -leader;
  for (;;) {
    pid_t reaped;
    while ((reaped = waitpid(group, nullptr, WNOHANG)) > 0) {
      if (reaped == pid_) pid_ = -1;
    }
    // The group's ID stays in use while it has a member, so it names no
    // other group.
    if (kill(group, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    sleep_ms(fallback_poll_ms);
  }
}

bool child_process::stop_group(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return true;
  if (!group_) {
    kill_and_reap();
    return true;
  }
  const pid_t leader = pid_;
  kill(-leader, SIGTERM);
  bool empty = reap_group_until(leader, std::chrono::steady_clock::now() + grace);
  if (!empty) {
    kill(-leader, SIGKILL);
    empty = reap_group_until(leader, std::chrono::steady_clock::now() + grace);
  }
  // A leader that is still held was killed with the group; it is reaped
  // here in any case.
  if (pid_ > 0) kill_and_reap();
  return empty;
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
  // The child is not yet reaped, so its process ID cannot have been reused,
  // nor the ID of the group it leads.
  if (group_) kill(-pid_, SIGKILL);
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
