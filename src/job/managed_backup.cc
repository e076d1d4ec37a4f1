#include "job/managed_backup.h"

#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/backup/backup_lock.h"
#include "common/base/metrics_file.h"
#include "common/base/posix_helpers.h"
#include "common/base/printable_text.h"
#include "common/base/scope_guard.h"
#include "job/archiver.h"

namespace {

// Set by the stop signals; the run context of the run watches it.
std::atomic<bool> stop_requested{false};

extern "C" void on_stop_signal(int) { stop_requested.store(true); }

// From here to the end of the process, SIGTERM (systemctl stop, a shutdown),
// SIGINT and SIGHUP only ask the run to stop. The handler stays in place, so
// a second signal cannot cut the clean-up short. A signal that the job was
// started with ignored (nohup ignores SIGHUP) stays ignored.
void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted reads and writes resume. The waits of the run poll in short
  // slices, so they notice the stop whether or not the signal wakes them.
  action.sa_flags = SA_RESTART;
  // sigaction fails only for an invalid signal; ignored on purpose.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction inherited {};
    if (sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

// Writes a whole progress line at once. A failure to write is ignored: the
// outcome of the run does not depend on its standard output.
void print_progress(std::FILE* out, const std::string& line) {
  if (std::fputs(line.c_str(), out) < 0 || std::fflush(out) != 0) std::clearerr(out);
}

// The labels of what failed, joined as they come: an inventory of many
// broken records costs the text of their labels and no more.
class failure_labels {
 public:
  // A whole kind, or the inventory of one.
  void add(std::string_view what) {
    text_ += text_.empty() ? "backups failed: " : ", ";
    text_ += what;
  }
  // One resource: KIND ":" ID.
  void add(std::string_view kind, std::string_view id) {
    add(kind);
    text_ += ':';
    text_ += id;
  }
  bool empty() const { return text_.empty(); }
  std::string take_text() { return std::move(text_); }

 private:
  std::string text_;
};

void walk_resources(const run_context& ctx, gateway_client& gateway,
                    const archive_operation& archive_one, std::FILE* out,
                    failure_labels* failures) {
  for (const resource_kind kind : resource_kinds) {
    const std::string_view kind_word = kind_text(kind);
    service_list records;
    std::string path = "/v1/gateway/" + std::string(kind_word);
    if (!gateway.api(ctx, "GET", path, &records).ok()) {
      failures->add(kind_word);
      continue;
    }
    for (const service& record : records) {
      std::string id = printable_id(record.ID);
      if (archive_one(ctx, kind, record).ok()) {
        print_progress(out, std::string(kind_word) + " " + id + " archived\n");
      } else {
        failures->add(kind_word, id);
      }
    }
  }

  service_list pools;
  if (!gateway.api(ctx, "GET", "/v1/gateway/secretspool", &pools).ok()) {
    failures->add("secrets inventory");
    return;
  }
  for (const service& pool : pools) {
    std::string path = "/v1/gateway/secretspool/" + path_segment(pool.ID) + "/backup";
    std::string id = printable_id(pool.ID);
    if (gateway.api(ctx, "POST", path, nullptr).ok()) {
      print_progress(out, "secrets " + id + " snapshotted\n");
    } else {
      failures->add("secrets", id);
    }
  }
}

}  // namespace

status run(gateway_client& gateway, const run_options& options) {
  run_context ctx = run_context::with_timeout(options.deadline, options.stop);
  scope_guard cancel_context([&ctx] { ctx.cancel(); });

  // The job's rule: run() reads DATABASE_URL itself, as it connects.
  std::unique_ptr<lock_session> session;
  if (!lock_session::connect(ctx, read_lock_settings(options.environment), &session).ok())
    return status::error("backup lock database unavailable");
  // `session` closes the connection when it goes out of scope, before the
  // context is cancelled.

  bool locked = false;
  RETURN_IF_ERROR(session->try_lock(ctx, &locked));
  if (!locked) return {};
  scope_guard release_lock([&session] { session->unlock(); });

  archive_operation archive_one = options.archive;
  if (!archive_one) {
    archive_one = [&gateway, &options](const run_context& c, resource_kind kind,
                                       const service& record) {
      return archive(c, kind, record, gateway, {.environment = options.environment});
    };
  }

  failure_labels failures;
  walk_resources(ctx, gateway, archive_one, options.progress, &failures);
  if (failures.empty()) return {};
  return status::error(failures.take_text());
}

std::string metrics_content(bool success, std::int64_t success_timestamp) {
  char text[160];
  std::snprintf(text, sizeof text,
                "drusvik_managed_backup_last_run_success %d\n"
                "drusvik_managed_backup_last_success_timestamp_seconds %lld\n",
                success ? 1 : 0, static_cast<long long>(success_timestamp));
  return text;
}

int managed_backup_main(const run_options& options, const std::string& metrics_file,
                        const gateway_options& gateway) {
  // The job holds the gateway token and every record's password, in memory
  // and in its environment: no core file, and no other process of its user
  // (a dump tool included) may read its memory or /proc/PID/environ.
  make_undumpable();
  catch_stop_signals();
  // A closed standard output must neither end the job nor change its outcome.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  scope_guard curl_cleanup([] { curl_global_cleanup(); });

  status outcome;
  try {
    // The process's one gateway client.
    gateway_client client(gateway);
    run_options effective = options;
    if (!effective.stop) effective.stop = &stop_requested;
    outcome = run(client, effective);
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
