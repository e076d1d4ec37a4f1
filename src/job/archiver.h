// The resource archiver: one backup of one database or cache. It validates
// the resource's ID, runs the kind's dump tool into a partial file, reads the
// result once to hash and measure it, seals it under its archive name,
// writes the metadata sidecar, announces it to the gateway and applies the
// retention rule.
#pragma once

#include <time.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/backup/archive_name.h"
#include "common/backup/dump_tools.h"
#include "common/backup/gateway_client.h"
#include "common/backup/service.h"
#include "common/base/environment_lookup.h"
#include "common/base/run_context.h"
#include "common/base/status.h"

struct archive_options {
  std::span<const dump_tool> tools = default_dump_tools();
  // Gives the kind's backup directory (the tool's dir_env_var), looked up
  // afresh at every call of archive().
  environment_lookup environment = process_environment();
  // The wall clock read for the time stamp and for "created_at";
  // nullptr: CLOCK_REALTIME.
  timespec (*wall_clock)() = nullptr;
  // Called with the partial file's path once it has been hashed and sealed,
  // just before it is renamed; lets a test act as whoever else can write the
  // backup directory.
  std::function<void(const std::string& partial_path)> before_rename;
};

// Backs up `record` of `kind`, announcing the archive through `gateway`,
// into the directory that `options.environment` gives for the kind now.
// Returns ok once the archive is sealed,
// described and announced; otherwise "invalid resource identifier",
// "backup directory missing", "database/cache backup command failed",
// "empty or unreadable backup", a platform error, or the gateway's error;
// "unknown resource kind" for a kind that `options.tools` lacks.
// The partial file is created by the job (owner-only, exclusively, not
// through a symbolic link) before the tool starts and is gone on every way
// out. Neither it nor the sidecar is opened through a link or with blocking:
// a path that holds anything but a regular file without other names fails
// with "not a regular file" or "file has other links", and an archive path
// that after the rename holds anything but the file that was hashed fails
// with "backup replaced before sealing". Permission bits are changed on the
// open file only. The archive's content, the sidecar and the backup
// directory are flushed to stable storage before the gateway hears of the
// archive. Retention lists the directory that the archive path names.
[[nodiscard]] status archive(const run_context& ctx, resource_kind kind, const service& record,
                             gateway_client& gateway, const archive_options& options = {});
