// The entry of managed-backup-check, which tells an operator, before or
// after a failed night, why a resource cannot be backed up: it reads the
// job's environment, looks at every thing a run needs (the lock database,
// the gateway's inventories, the directories, the dump tools, each database
// and each cache) the way the job reaches it, and prints one row per thing
// with its verdict and, when not ok, the cause in the words of whoever gave
// it. It changes nothing: no lock, no archive, no notice, no snapshot
// request, and a metrics file only when asked; off the host, with the
// push's settings, only its locked canary (offsite_probes.h).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// The metrics file's name in the --textfile directory.
inline constexpr const char* check_metrics_name = "managed-backup-check.prom";
// The defaults of --timeout, --jobs and --total-timeout.
inline constexpr std::chrono::seconds default_probe_timeout{10};
inline constexpr unsigned default_probe_jobs = 8;
inline constexpr std::chrono::seconds default_total_timeout{300};

// Runs the command with `args` (the arguments after the program name):
//   [--json] [--kind KIND]... [--textfile DIR] [--jobs N] [--timeout SECONDS]
//   [--total-timeout SECONDS] [ID ...], or --help, or --version.
// The rows go to `out` (a table, or one JSON object per line with --json),
// in inventory order as their probes end; a usage error (one line) and a
// failed metrics publication go to `err`. Returns the exit status: 0 when no
// row failed, 1 when one did (or the metrics file could not be written), 2
// for a usage error.
int check_command_main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
