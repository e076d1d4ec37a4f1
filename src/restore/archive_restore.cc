#include "restore/archive_restore.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string_view>

#include "common/base/child_process.h"
#include "common/base/file_digest.h"
#include "common/base/posix_helpers.h"
#include "common/base/printable_text.h"
#include "common/base/run_context.h"
#include "common/base/scope_guard.h"
#include "common/base/unique_fd.h"
#include "restore/restore_progress.h"

extern char** environ;

namespace {

// The last bytes of what a child said: at most twice the limit is held, and
// the last `limit` bytes are shown, from the first line that starts in them.
class output_tail {
 public:
  explicit output_tail(std::size_t limit) : limit_(limit) {}

  void append(const char* data, std::size_t size) {
    text_.append(data, size);
    if (text_.size() > 2 * limit_) {
      text_.erase(0, text_.size() - limit_);
      cut_ = true;
    }
  }

  // Whether something said earlier was dropped.
  bool cut() const { return cut_ || text_.size() > limit_; }

  std::string_view text() const {
    std::string_view kept = text_;
    if (kept.size() > limit_) kept.remove_prefix(kept.size() - limit_);
    if (cut()) {
      const std::size_t line_end = kept.find('\n');
      kept.remove_prefix(line_end == std::string_view::npos ? kept.size() : line_end + 1);
    }
    return kept;
  }

 private:
  std::size_t limit_;
  std::string text_;
  bool cut_ = false;
};

// Reads what `fd` (non-blocking) holds now into `tail`; returns false once
// every writer has closed it.
bool read_available(int fd, output_tail* tail) {
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      tail->append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Nothing more for now; at the end, or when it cannot be read, it is
    // given up.
    return got < 0 && errno == EAGAIN;
  }
}

// The parts of `path`: the directory that holds it and its last name.
struct path_parts {
  std::string dir;
  std::string name;
};

std::optional<path_parts> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  path_parts parts;
  if (slash == std::string::npos) {
    parts = {".", path};
  } else {
    parts = {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
  }
  if (parts.name.empty() || parts.name == "." || parts.name == "..") return std::nullopt;
  return parts;
}

struct digest_context_free {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Copies `content` from its start to its end into `file`, hashing what is
// written; fails with "stopped" once a stop signal has come.
status copy_hashing(int content, int file, file_digest* written, const std::atomic<bool>& stop) {
  std::unique_ptr<EVP_MD_CTX, digest_context_free> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return status::error("digest unavailable");
  }
  std::vector<char> buffer(digest_chunk_bytes);
  unsigned long long copied = 0;
  for (;;) {
    if (stop.load()) return status::error("stopped");
    const ssize_t got = pread(content, buffer.data(), buffer.size(), static_cast<off_t>(copied));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return status::from_errno(errno);
    if (got == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    if (EVP_DigestUpdate(digest.get(), piece.data(), piece.size()) != 1) {
      return status::error("digest unavailable");
    }
    RETURN_IF_ERROR(write_all(file, piece));
    copied += piece.size();
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), value.data(), &length) != 1) {
    return status::error("digest unavailable");
  }
  written->bytes = copied;
  written->sha256_hex = hex_text(std::span<const unsigned char>(value.data(), length));
  return {};
}

// A new file in the directory `parent`, not yet named there when `anonymous`.
struct new_file {
  unique_fd fd;
  bool anonymous = false;
};

}  // namespace

std::vector<std::string> pg_restore_arguments(const database_restore_options& options) {
  std::vector<std::string> arguments;
  if (!options.keep_owners) arguments.insert(arguments.end(), {"--no-owner", "--no-privileges"});
  // pg_restore runs in a process group of its own, where a password prompt
  // on the terminal would stop it: it is never asked for one.
  arguments.insert(arguments.end(),
                   {"--exit-on-error", "--no-password", "--jobs", std::to_string(options.jobs)});
  if (options.clean) arguments.insert(arguments.end(), {"--clean", "--if-exists"});
  // The archive is the descriptor that was checked, handed over as standard
  // input and opened by name again by the parallel workers; nothing put
  // under the archive's name since the check is read.
  arguments.insert(arguments.end(), {"--dbname", options.target->connection, "/dev/stdin"});
  return arguments;
}

secret_filter pg_restore_secrets(const database_restore_options& options) {
  secret_filter secrets;
  if (options.target->password) secrets.add(*options.target->password);
  for (const restore_secret& secret : options.target->other_secrets) secrets.add(secret.value);
  secrets.add(options.conninfo);
  if (options.pg_password) secrets.add(*options.pg_password);
  return secrets;
}

database_restore_result restore_database(const database_restore_options& options, int content,
                                         unsigned long long archive_bytes, std::FILE* progress_to,
                                         const std::atomic<bool>& stop) {
  database_restore_result result;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    result.failure = status::from_errno(errno).message();
    return result;
  }
  unique_fd output(ends[0]);
  unique_fd output_write_end(ends[1]);
  if (fcntl(output.get(), F_SETFL, O_NONBLOCK) != 0) {
    result.failure = status::from_errno(errno).message();
    return result;
  }
  // pg_restore's parallel workers are its children; should it die first,
  // they become this process's, so that they are stopped and reaped here
  // rather than left to run on under another parent.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  child_process restore;
  status started = restore.start({.program = pg_restore_program,
                                  .arguments = pg_restore_arguments(options),
                                  .environment = restore_environment(environ, *options.target),
                                  .output_fd = output_write_end.get(),
                                  .input_fd = content,
                                  .own_process_group = true});
  // Only pg_restore and its workers may hold the writing end.
  output_write_end.reset();
  if (!started.ok()) {
    result.failure = std::string(pg_restore_program) + ": " + started.message();
    return result;
  }
  std::optional<restore_progress> progress;
  if (progress_to != nullptr) progress.emplace(progress_to, restore.pid(), archive_bytes);
  const auto start = std::chrono::steady_clock::now();
  const run_context ctx = run_context::with_timeout(options.limit, &stop);
  unique_fd exit_signal(static_cast<int>(syscall(SYS_pidfd_open, restore.pid(), 0)));
  output_tail said(max_tool_output_bytes);
  bool output_open = true;
  std::optional<status> ended;
  for (;;) {
    if (output_open) output_open = read_available(output.get(), &said);
    ended = restore.poll_exit();
    if (ended || ctx.done()) break;
    pollfd watched[2] = {{exit_signal.get(), POLLIN, 0},
                         {output_open ? output.get() : -1, POLLIN, 0}};
    int timeout_ms = ctx.poll_timeout_ms();
    if (timeout_ms < 0 || timeout_ms > 100) timeout_ms = 100;
    poll(watched, 2, timeout_ms);
  }
  if (!ended) restore.stop_group(stop_grace);
  if (output_open) read_available(output.get(), &said);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (progress) progress->finish();
  result.said = std::string(said.text());
  result.said_cut = said.cut();
  if (!ended && stop.load()) {
    result.end = database_restore_end::stopped;
    return result;
  }
  const status waited = ended ? *ended : status::error("run context ended");
  if (!waited.ok()) {
    result.end = database_restore_end::failed;
    result.failure = waited.message();
    return result;
  }
  result.end = database_restore_end::restored;
  return result;
}

// Writes the checked snapshot as a new file at `path`, of mode 0600, flushed.
// The directory is opened once, without following a link at its name, and
// everything after is done relative to it. The file is made anonymous
// there and given its name only once it is whole and what was written
// matches `sealed`, so that nothing is ever removed by name; a file system
// without anonymous files gets the file under its name at once, and that
// file (no other) is removed again, relative to the directory, when a later
// step fails. Fails with "stopped" when a stop signal came first, with
// "copy differs from sidecar" when the content changed since its check.
status write_snapshot(int content, unsigned long long sealed_bytes, std::string_view sealed_sha256,
                      const std::string& path, const std::atomic<bool>& stop) {
  const std::optional<path_parts> parts = split_path(path);
  if (!parts) return status::error("not a file name");
  unique_fd parent(open(parts->dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.valid()) return status::from_errno(errno);
  struct stat existing {};
  if (fstatat(parent.get(), parts->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return status::from_errno(EEXIST);
  }
  if (errno != ENOENT) return status::from_errno(errno);

  new_file file;
  file.fd.reset(openat(parent.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR));
  file.anonymous = file.fd.valid();
  if (!file.anonymous) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return status::from_errno(errno);
    }
    file.fd.reset(openat(parent.get(), parts->name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!file.fd.valid()) return status::from_errno(errno);
  }
  bool named = !file.anonymous;
  scope_guard remove_unfinished([&] {
    // Only without anonymous files: the name goes when it is still this
    // file's, in the directory opened above.
    if (!named || !file.fd.valid()) return;
    struct stat mine {};
    struct stat there {};
    if (fstat(file.fd.get(), &mine) == 0 &&
        fstatat(parent.get(), parts->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
      unlinkat(parent.get(), parts->name.c_str(), 0);
    }
  });
  // The creation mask may have narrowed the mode, never widened it.
  if (fchmod(file.fd.get(), S_IRUSR | S_IWUSR) != 0) return status::from_errno(errno);
  file_digest written;
  RETURN_IF_ERROR(copy_hashing(content, file.fd.get(), &written, stop));
  if (written.bytes != sealed_bytes || written.sha256_hex != sealed_sha256) {
    return status::error("copy differs from sidecar: the archive changed after its check");
  }
  if (fsync(file.fd.get()) != 0) return status::from_errno(errno);
  if (stop.load()) return status::error("stopped");
  if (file.anonymous) {
    // Linking a descriptor by its /proc name works for every user;
    // AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH. An existing name is
    // never replaced.
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
    if (linkat(AT_FDCWD, self.c_str(), parent.get(), parts->name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        (errno == EEXIST ||
         linkat(file.fd.get(), "", parent.get(), parts->name.c_str(), AT_EMPTY_PATH) != 0)) {
      return status::from_errno(errno);
    }
  }
  named = false;  // whole and flushed: it stays
  // The new name is flushed with the directory, where it can be opened.
  unique_fd dir(openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) fsync(dir.get());
  // Flushed already, so a failed close loses nothing written.
  file.fd.reset();
  return {};
}
