#include "managed_backup.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "archiver.h"
#include "backup_lock.h"
#include "scope_guard.h"
#include "unique_fd.h"

namespace {

constexpr std::array<std::string_view, 2> resource_kinds = {"databases", "caches"};
// How long a publisher waits for another one to finish with the temporary
// metrics file before it gives up on writing.
constexpr std::chrono::seconds metrics_lock_limit{10};

// Set by the stop signals; the run context of the run watches it.
std::atomic<bool> stop_requested{false};

extern "C" void on_stop_signal(int) { stop_requested.store(true); }

// From here to the end of the process, SIGTERM (systemctl stop, a shutdown),
// SIGINT and SIGHUP only ask the run to stop. The handler stays in place, so
// a second signal cannot cut the clean-up short.
void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes resume. The waits of the run poll in short
  // slices, so they notice the stop whether or not the signal wakes them.
  action.sa_flags = SA_RESTART;
  // sigaction fails only for an invalid signal; ignored on purpose.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Writes a whole progress line at once. A failure to write is ignored: the
// outcome of the run does not depend on its standard output.
void print_progress(std::FILE* out, const std::string& line) {
  if (std::fputs(line.c_str(), out) < 0 || std::fflush(out) != 0) std::clearerr(out);
}

std::string join_labels(const std::vector<std::string>& labels) {
  std::string text = "backups failed: ";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text += ", ";
    text += labels[i];
  }
  return text;
}

void walk_resources(const run_context& ctx, gateway_client& gateway,
                    const archive_operation& archive_one, std::FILE* out,
                    std::vector<std::string>* failures) {
  for (std::string_view kind : resource_kinds) {
    std::vector<service> records;
    std::string path = "/v1/gateway/" + std::string(kind);
    if (!gateway.api(ctx, "GET", path, &records).ok()) {
      failures->emplace_back(kind);
      continue;
    }
    for (const service& record : records) {
      std::string id = printable_id(record.ID);
      if (archive_one(ctx, kind, record).ok()) {
        print_progress(out, std::string(kind) + " " + id + " archived\n");
      } else {
        failures->push_back(std::string(kind) + ":" + id);
      }
    }
  }

  std::vector<service> pools;
  if (!gateway.api(ctx, "GET", "/v1/gateway/secretspool", &pools).ok()) {
    failures->emplace_back("secrets inventory");
    return;
  }
  for (const service& pool : pools) {
    std::string path = "/v1/gateway/secretspool/" + path_segment(pool.ID) + "/backup";
    std::string id = printable_id(pool.ID);
    if (gateway.api(ctx, "POST", path, nullptr).ok()) {
      print_progress(out, "secrets " + id + " snapshotted\n");
    } else {
      failures->push_back("secrets:" + id);
    }
  }
}

bool write_all(int fd, const std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether `path` itself (not what a link there points at) is the file open
// on `fd`.
bool same_file(int fd, const std::string& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Whether `fd` is a regular file without other names: whoever else can write
// the metrics directory may have put a link, a FIFO or a second name of a
// file elsewhere at the temporary file's path.
bool is_file_of_its_own(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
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
    if (same_file(fd.get(), tmp)) {
      if (!is_file_of_its_own(fd.get())) return {};
      return fd;
    }
    if (std::chrono::steady_clock::now() >= give_up) return {};
  }
}

}  // namespace

std::string printable_id(std::string_view id) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(id.size());
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) {
      text += "\\x";
      text += hex[c >> 4];
      text += hex[c & 0xf];
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

status run(const run_options& options) {
  run_context ctx = run_context::with_timeout(options.deadline, options.stop);
  scope_guard cancel_context([&ctx] { ctx.cancel(); });

  std::unique_ptr<lock_session> session;
  if (!lock_session::connect(ctx, &session).ok())
    return status::error("backup lock database unavailable");
  // `session` closes the connection when it goes out of scope, before the
  // context is cancelled.

  bool locked = false;
  RETURN_IF_ERROR(session->try_lock(ctx, &locked));
  if (!locked) return {};
  scope_guard release_lock([&session] { session->unlock(); });

  gateway_client* gateway = options.gateway ? options.gateway : &default_gateway();
  archive_operation archive_one = options.archive;
  if (!archive_one) {
    archive_one = [gateway](const run_context& c, std::string_view kind,
                            const service& record) {
      return archive(c, kind, record, archive_options{.gateway = gateway});
    };
  }

  std::vector<std::string> failures;
  walk_resources(ctx, *gateway, archive_one, options.progress, &failures);
  if (failures.empty()) return {};
  return status::error(join_labels(failures));
}

std::string metrics_content(bool success, std::int64_t success_timestamp) {
  char text[160];
  std::snprintf(text, sizeof text,
                "drusvik_managed_backup_last_run_success %d\n"
                "drusvik_managed_backup_last_success_timestamp_seconds %lld\n",
                success ? 1 : 0, static_cast<long long>(success_timestamp));
  return text;
}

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
  if (ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), content)) return false;
  if (!fd.close().ok()) return false;
  // The outcome is ignored on purpose: the content is whole either way.
  (void)fchmod(held.get(), 0644);
  // Only the file written above goes into place.
  if (!same_file(held.get(), tmp)) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int managed_backup_main(const run_options& options, const std::string& metrics_file) {
  // The job holds the gateway token and every record's password, in memory
  // and in its environment: no core file, and no other process of its user
  // (a dump tool included) may read its memory or /proc/PID/environ. Ignoring
  // the result on purpose: this call does not fail for these arguments.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  catch_stop_signals();
  // A closed standard output must neither end the job nor change its outcome.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  scope_guard curl_cleanup([] { curl_global_cleanup(); });

  status outcome;
  try {
    // The process's one gateway client, unless the caller brings its own.
    std::unique_ptr<gateway_client> own_gateway;
    run_options effective = options;
    if (!effective.gateway) {
      own_gateway = std::make_unique<gateway_client>();
      effective.gateway = own_gateway.get();
    }
    if (!effective.stop) effective.stop = &stop_requested;
    outcome = run(effective);
  } catch (...) {
    // Caught here so that the stack unwinds and every clean-up step of the
    // run (unlock, close, killing a tool, removing a partial file) has run;
    // the run then counts as failed like any other.
    outcome = status::error("backup run aborted");
  }

  bool success = outcome.ok();
  std::int64_t timestamp = 0;
  if (success) {
    timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  }
  bool written = publish_metrics(metrics_file, metrics_content(success, timestamp));
  if (!written && success) outcome = status::error("backup metrics publication failed");
  if (outcome.ok()) return 0;
  std::fprintf(stderr, "%s\n", outcome.message().c_str());
  return 1;
}
