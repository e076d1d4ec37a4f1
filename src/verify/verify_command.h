// The entry of managed-backup-verify, the read-only check of the job's
// backup directories: it parses the command line, lists and checks the
// directories (the verifier unit), prints one line per problem and a
// summary, draws a progress line on a terminal, publishes the check's
// metrics file on request and decides the exit status.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The metrics file's name in the --textfile directory.
inline constexpr const char* verify_metrics_name = "managed-backup-verify.prom";
// Above this many bytes to hash, a terminal on `err` gets a progress line.
inline constexpr unsigned long long progress_threshold_bytes = 256ull << 20;

// Runs the command with `args` (the arguments after the program name):
//   [--deep] [--textfile DIR] [--jobs N] [DIR ...], or --help, or --version.
// --jobs (default: the number of cores) archives are checked at once; the
// output and the exit status are the same for every N.
// Without DIR, the directories of default_backup_dirs(). Problem lines
// ("PATH: CHECK") and the summary ("N archives checked, N problems, N bytes
// hashed", "1 problem" for one) go to
// `out`, usage and input errors (one line) and the progress line to `err`.
// Returns the exit status: 0 when no problem was found, 1 when one was,
// 2 for a usage or input error.
int verify_command_main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);
