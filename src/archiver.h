// The resource archiver: one backup of one database or cache. It validates
// the resource's ID, runs the kind's dump tool into a partial file, reads the
// result once to hash and measure it, seals it under its archive name,
// writes the metadata sidecar, announces it to the gateway and applies the
// retention rule.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "gateway_client.h"
#include "run_context.h"
#include "service.h"
#include "status.h"

// One resource kind's fixed settings.
struct dump_tool {
  std::string_view kind;         // "databases" or "caches"
  std::string_view dir_env_var;  // names the backup directory
  std::string_view extension;    // of the archive name
  std::string program;           // absolute path of the dump tool
  std::string port;              // the port argument of the dump tool
};

// The two kinds with their fixed tool paths.
std::span<const dump_tool> default_dump_tools();

struct archive_options {
  gateway_client* gateway = nullptr;  // nullptr: the process-wide client
  std::span<const dump_tool> tools = default_dump_tools();
};

// Backs up `record` of `kind`. Returns ok once the archive is sealed,
// described and announced; otherwise "invalid resource identifier",
// "backup directory missing", "database/cache backup command failed",
// "empty or unreadable backup", a platform error, or the gateway's error.
[[nodiscard]] status archive(const run_context& ctx, std::string_view kind,
                             const service& record,
                             const archive_options& options = {});
