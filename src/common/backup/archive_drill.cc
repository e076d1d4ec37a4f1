/*
 * Runs the restore drill on an open archive. A ".rdb" archive goes through check_rdb, whose
 * verdict words become the problem. Any other archive is fed as stdin to the restore program with
 * "-f /dev/null", under a bounded wait.
 */
#include "common/backup/archive_drill.h"

#include <unistd.h>

#include "common/backup/rdb_check.h"
#include "common/backup/tool_environment.h"
#include "common/base/child_process.h"
#include "common/base/run_context.h"

extern char** environ;

status drill_archive(std::string_view extension, int content, const drill_options& options,
                     std::string_view* problem) {
  *problem = {};
  if (extension == ".rdb") {
    *problem = rdb_verdict_text(check_rdb(content));
    return {};
  }
  // The restore program reads from the descriptor's current position, so the descriptor is rewound
  // first. A failed seek counts as a failed drill, not as an error.
  if (lseek(content, 0, SEEK_SET) != 0) {
    *problem = "restore drill failed";
    return {};
  }
  child_process restore;
  RETURN_IF_ERROR(restore.start({.program = options.restore_program,
                                 .arguments = {"-f", "/dev/null", "/dev/stdin"},
                                 .environment = dump_tool_environment(environ, {}),
                                 .input_fd = content}));
  // Bounded, so that a hung restore program cannot hold the check.
  if (!restore.wait(run_context::with_timeout(options.restore_limit)).ok()) {
    *problem = "restore drill failed";
  }
  return {};
}
