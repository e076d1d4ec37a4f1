// The read-only check of backup directories. Every archive in them (an
// entry whose name has the archive form that archive() gives) is checked
// against its sidecar, its permission bits and its owner, and on request
// drilled: a database archive read through to its end by pg_restore, a
// cache archive through its own integrity check. Sidecars without their
// archive and partial files left by a killed run are reported too. Nothing
// is ever changed, created or removed in a backup directory.
#pragma once

#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backup/archive_drill.h"
#include "common/backup/resource_kind.h"
#include "common/base/status.h"

// The entries of the backup directories to check, each directory once, in
// the order given, its entry names in ascending byte order.
struct backup_listing {
  struct directory {
    std::string path;
    std::vector<std::string> names;
  };
  std::vector<directory> directories;
  // The sizes of the archives that have a sidecar to compare against: what
  // the check will hash.
  unsigned long long bytes_to_hash = 0;
};

// Lists the directories `dirs`; one reached by two paths is listed once,
// under the first. Returns the platform's error for the first directory that
// cannot be opened or read to its end, with its path in `failed_dir`.
[[nodiscard]] status list_backup_dirs(const std::vector<std::string>& dirs, backup_listing* listing,
                                      std::string* failed_dir);

// One failed check: the file's path (its directory joined with its name) and
// what failed, in fixed lower-case words:
//   of an archive: "not a regular file", "archive unreadable", "permission
//   bits not 0600", "owner is not the directory's owner", "sidecar missing",
//   "sidecar unreadable", "sidecar malformed" (not the compact object of
//   five members that the job writes), "sidecar names another archive",
//   "sidecar names another resource", "size differs from sidecar", "digest
//   differs from sidecar"; with the drill "restore drill failed" (a database
//   archive), "rdb header invalid", "rdb end marker missing", "rdb checksum
//   mismatch" (a cache archive);
//   of other entries: "sidecar without archive", "partial file older than
//   the run deadline".
struct verify_problem {
  std::string path;
  std::string_view check;
};

// Per resource and kind: its newest archive (the highest time stamp) and the
// newest of its archives that passed every check.
struct resource_state {
  resource_kind kind = resource_kind::database;  // of the extension
  std::string resource_id;
  std::string newest_stamp;
  bool newest_verified = false;
  bool has_verified = false;  // the three below are set only when true
  std::string verified_stamp;
  timespec verified_created_at{};  // its sidecar's "created_at"
  unsigned long long verified_bytes = 0;
};

struct verify_report {
  unsigned long long archives_checked = 0;
  unsigned long long problems = 0;
  unsigned long long bytes_hashed = 0;
  std::vector<resource_state> resources;  // by the kind's text, then resource ID
};

// Hears of each archive's hashing: begin_file with the descriptor that is
// about to be read from its start, end_file with the same descriptor and the
// bytes read once done. With several jobs, several files are hashed at once
// and both are called from the checking threads.
class hash_observer {
 public:
  virtual ~hash_observer() = default;
  virtual void begin_file(int fd) = 0;
  virtual void end_file(int fd, unsigned long long bytes) = 0;
};

struct verify_options {
  bool deep = false;  // adds the restore drill
  std::string restore_program = "/usr/bin/pg_restore";
  // A restore program still running after this long is killed and its
  // archive reported as "restore drill failed".
  std::chrono::steady_clock::duration restore_limit = restore_drill_limit;
  // Archives checked at once, each on a thread of its own (at least one).
  unsigned jobs = 1;
  // Told of each problem in the listing's order, whatever the jobs, from
  // the thread that called verify_backups.
  std::function<void(const verify_problem&)> on_problem;
  hash_observer* observer = nullptr;
};

// Checks every entry of `listing` and fills `report`, telling
// `options.on_problem` of each failed check as soon as every entry before
// its own is done: the problems, the counts and the report are the same
// for any `options.jobs`. An archive's
// content is compared against its sidecar only when the sidecar can be
// read; its size first, its digest only when the size agrees. The drill
// runs on every archive whose content is not already known to differ from
// its sidecar: `options.restore_program` "-f" "/dev/null" "/dev/stdin" for a
// database archive, with the checked descriptor as its standard input and
// the environment the job gives its dump tools, and
// check_rdb for a cache archive; the restore program gets at most
// `options.restore_limit`. Entries are opened without following links or
// blocking, an archive that is no longer the entry examined when it is
// opened is "archive unreadable", and a sidecar that is not a regular file
// is "sidecar unreadable". A partial file is old when its
// modification time lies more than the run deadline in the past. Returns
// ok, or the platform's error when the restore program cannot be started
// (the check stops there: nothing of the entries after that archive is
// told or counted).
[[nodiscard]] status verify_backups(const backup_listing& listing, const verify_options& options,
                                    verify_report* report);

// The Prometheus text of a check: per resource of `report`, the newest
// verified archive's "created_at" in seconds and its size (when it has
// one) and whether its newest archive was verified; then `success` and
// `completed` in seconds. Every metric has HELP and TYPE lines; names have
// the prefix drusvik_managed_backup_verify_, labels kind and resource_id.
std::string verify_metrics_content(const verify_report& report, bool success,
                                   const timespec& completed);
