// Restoring one checked archive from an open descriptor, whatever staged it
// (an archive of a backup directory, a copy downloaded from off the host): a
// database archive through pg_restore into a target database, a cache
// archive into a new snapshot file. Each returns what happened as a value;
// the command that called it says so.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/backup/sidecar.h"
#include "common/base/secret_filter.h"
#include "common/base/status.h"
#include "restore/restore_target.h"

inline constexpr const char* pg_restore_program = "/usr/bin/pg_restore";
// Enough for pg_restore's error and the lines before it; what it said
// earlier is dropped.
inline constexpr std::size_t max_tool_output_bytes = std::size_t{64} * 1024;
// How long a stopped pg_restore and its workers have to end after SIGTERM,
// and again after SIGKILL.
inline constexpr std::chrono::seconds stop_grace{5};

// How pg_restore is to restore into the target.
struct database_restore_options {
  const restore_target* target = nullptr;
  // The --to text as given, which pg_restore may repeat: it is filtered out.
  std::string conninfo;
  int jobs = 1;
  bool clean = false;
  bool keep_owners = false;
  // How long pg_restore may run.
  std::chrono::seconds limit{0};
  // PGPASSWORD of the command's environment, which pg_restore inherits.
  std::optional<std::string> pg_password;
};

// pg_restore's arguments for `options`, reading the archive on standard input.
std::vector<std::string> pg_restore_arguments(const database_restore_options& options);

// The secrets that pg_restore may repeat: those of the target, the
// connection string itself, and the passwords it may have taken from the
// environment.
secret_filter pg_restore_secrets(const database_restore_options& options);

enum class database_restore_end {
  restored,
  not_started,  // no pipe, or pg_restore could not be started
  stopped,      // a stop was asked for: pg_restore and its workers were ended
  failed,       // pg_restore failed, or ran past its limit
};

struct database_restore_result {
  database_restore_end end = database_restore_end::not_started;
  // not_started: the platform's failure, with the program's name when it
  // could not be started; failed: pg_restore's own.
  std::string failure;
  // The last of what pg_restore said, and whether earlier output was left out.
  std::string said;
  bool said_cut = false;
  double seconds = 0;
};

// Runs pg_restore on the archive open at `content` (handed over as its
// standard input from the current offset, and reopened by its parallel
// workers), in a process group of its own, until it ends, `stop` is set
// or the limit passes; then stops the group. `archive_bytes` is the
// archive's size, for the progress line drawn on `progress` when that is
// not null.
database_restore_result restore_database(const database_restore_options& options, int content,
                                         unsigned long long archive_bytes, std::FILE* progress,
                                         const std::atomic<bool>& stop);

// Writes the checked snapshot at `content` (read from its start) as a new
// file at `path`, of mode 0600, flushed, named only once it is whole and
// what was written matches `sealed_bytes` and `sealed_sha256`. Fails with
// the platform's error (EEXIST for a path that exists), with "stopped" when
// `stop` was set first, with "copy differs from sidecar: ..." when the
// content changed since its check.
[[nodiscard]] status write_snapshot(int content, unsigned long long sealed_bytes,
                                    std::string_view sealed_sha256, const std::string& path,
                                    const std::atomic<bool>& stop);
