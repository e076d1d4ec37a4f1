// managed-backup-restore: lists the archives of the backup directories and
// brings one back, a database archive through pg_restore into a target
// database, a cache archive into a snapshot file, each only after it has
// passed the same check against its sidecar that the verify command makes.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// How long pg_restore may run. The archive was written within the job's
// 45-minute run, and a restore rebuilds indexes and constraints that the
// dump only named; a restore still running after a day is hung.
inline constexpr std::chrono::hours restore_limit{24};

// Runs the command with `args` (without the program name), printing to `out`
// and `err`. Returns the exit status: 0 listed or restored, 1 restore failed
// or refused, 2 usage error.
int restore_command_main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

// Overwrites in place the value of every --to in `argv` (the connection
// strings, which may hold a password), so that /proc/PID/cmdline and ps no
// longer show them; the words must have been copied before.
void hide_connection_strings(int argc, char** argv);
