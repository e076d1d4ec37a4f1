// The restore drill: an archive's content read through to its end by the
// tool that would restore it, so that an archive whose bytes match its
// sidecar but that no restore could read is found before it is needed. A
// database archive goes to pg_restore, written to the null device (a
// listing of its table of contents would pass one cut short); a cache
// archive through its own integrity check.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/base/status.h"

// How long one archive's restore drill may take. An archive is written within
// the job's 45-minute run, and reading it back to the null device is no
// slower than writing it was; a drill still running after an hour is hung.
inline constexpr std::chrono::seconds restore_drill_limit{3600};

struct drill_options {
  std::string restore_program = "/usr/bin/pg_restore";
  // A restore program still running after this long is killed and its
  // archive's drill counts as failed.
  std::chrono::steady_clock::duration restore_limit = restore_drill_limit;
};

// Drills the archive open at `content` (read from its start), whose name has
// the extension `extension` (".rdb" a cache archive, any other a database
// archive). The restore program reads the descriptor, never a name, and
// starts with the environment the job gives its dump tools. `*problem` is
// empty when the drill passed, otherwise its fixed words: "restore drill
// failed", "rdb header invalid", "rdb end marker missing", "rdb checksum
// mismatch", "archive unreadable". Returns the platform's error only when
// the restore program cannot be started. The child is started and reaped on
// the calling thread.
[[nodiscard]] status drill_archive(std::string_view extension, int content,
                                   const drill_options& options, std::string_view* problem);
