// The backup job: one run per process. run() takes the backup lock, walks
// the gateway's inventories (databases, caches, secrets pools), archives
// every database and cache, asks for a snapshot of every secrets pool and
// gathers every failure into one error. The entry point turns the outcome
// into the run-status metrics file, the line on standard error and the exit
// status.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "common/backup/gateway_client.h"
#include "common/backup/job_constants.h"
#include "common/backup/resource_kind.h"
#include "common/backup/service.h"
#include "common/base/environment_lookup.h"
#include "common/base/run_context.h"
#include "common/base/status.h"

// The per-resource operation: archives one record of `kind`. Ok means the
// archive is complete and announced.
using archive_operation =
    std::function<status(const run_context&, resource_kind kind, const service&)>;

struct run_options {
  // The job's configuration. Each variable is read where the job's rules
  // say: DATABASE_URL and PGSSLPASSWORD once, as run() starts to connect;
  // the kind's backup directory at every archive call.
  environment_lookup environment = process_environment();
  archive_operation archive;     // empty: the real archiver, with `environment`
  std::FILE* progress = stdout;  // receives the progress lines
  std::chrono::steady_clock::duration deadline = run_deadline;
  // Once set, the run ends as it does when its deadline passes.
  const std::atomic<bool>* stop = nullptr;
};

// One complete backup run, every exchange through `gateway`, which takes
// the token from its options' source at every call (the job's default reads
// GATEWAY_TOKEN afresh each time, as the job's rule says). Returns ok (also when another session
// holds the lock), "backup lock database unavailable", "backup lock failed", or "backups failed: "
// followed by the failure labels joined by ", ".
[[nodiscard]] status run(gateway_client& gateway, const run_options& options = {});

// The metrics file's content for a run.
std::string metrics_content(bool success, std::int64_t success_timestamp);

// The process entry: one run with the process's one gateway client, made
// with `gateway`, the metrics file at `metrics_file`, the final line on
// standard error. Returns the exit status. From its start to the end
// of the process, the process is not dumpable (no core file; its memory and
// environment are closed to other processes of its user), and SIGTERM, SIGINT
// and SIGHUP stop the run as its deadline would (unless `options.stop` is
// given), so that it still cleans up, publishes its metrics and reports. An
// exception that escapes the run fails it with "backup run aborted".
int managed_backup_main(const run_options& options = {},
                        const std::string& metrics_file = metrics_path,
                        const gateway_options& gateway = {});
