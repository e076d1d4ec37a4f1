// The entry of managed-backup-offsite, the command that keeps encrypted,
// locked copies of the sealed archives on S3-compatible object storage: it
// parses the command line, reads its settings once, takes the push lock,
// runs the push, prints one line per archive sent and one per failure, and
// decides the exit status.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "offsite/offsite_push.h"
#include "offsite/offsite_settings.h"

// Runs the command with `args` (the words after the program name):
//   push, or --help, or --version.
// Settings come through `env`; `host_name` is the default prefix and
// `clock` the wall clock that locks are counted from. Lines of archives
// sent ("sent KIND NAME (N bytes)") and "push lock held by another push:
// nothing done" go to `out`; usage errors, refusals and one line per
// archive that could not be copied ("KIND NAME: CAUSE") to `err`.
// Setting `*stop` (from a signal handler) ends the push as soon as the
// request under way returns: the archive being sent and every later one
// fail, its multipart upload is aborted, and the metrics record a failed
// push. Returns 0 when every archive has a verified copy (or the lock was
// held), 1 when a copy or the push failed, 2 for a usage or settings error.
int offsite_command_main(const std::vector<std::string>& args, const environment_lookup& env,
                         const std::string& host_name, const wall_clock& clock, std::FILE* out,
                         std::FILE* err, const std::atomic<bool>* stop = nullptr);
