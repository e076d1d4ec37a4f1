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
#include <vector>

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

// The entries that the dump tool of `tool`'s kind gets after the job's own
// environment for `record`: its password, and for pg_dump the connect limit.
std::vector<std::string> dump_tool_additions(const dump_tool& tool, const service& record);

struct archive_options {
  gateway_client* gateway = nullptr;  // nullptr: the process-wide client
  std::span<const dump_tool> tools = default_dump_tools();
  // The wall clock read for the time stamp and for "created_at";
  // nullptr: CLOCK_REALTIME.
  timespec (*wall_clock)() = nullptr;
  // Called with the partial file's path once it has been hashed and sealed,
  // just before it is renamed; lets a test act as whoever else can write the
  // backup directory.
  std::function<void(const std::string& partial_path)> before_rename;
};

// Backs up `record` of `kind`. Returns ok once the archive is sealed,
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
[[nodiscard]] status archive(const run_context& ctx, std::string_view kind,
                             const service& record,
                             const archive_options& options = {});

// Whether `id` is in one of the accepted forms of a resource identifier: the
// canonical UUID text (8-4-4-4-12 hexadecimal digits of either letter case),
// that text in "{" "}", that text after "urn:uuid:" in any letter case, or 32
// hexadecimal digits without separators.
bool valid_resource_id(std::string_view id);

// The parts of an archive name as archive() forms it: ID, "-", time stamp,
// extension. The views point into the name that was split.
struct archive_name_parts {
  std::string_view id;          // accepted by valid_resource_id
  std::string_view time_stamp;  // the 25 characters of archive_time_stamp's form
  std::string_view kind;        // of the dump tool whose extension the name has
  std::string_view extension;   // ".dump" or ".rdb"
};

// Splits `name` when it has the archive form: an ID that valid_resource_id
// accepts, "-", 25 characters of the form "DDDDDDDD-DDDDDD.DDDDDDDDD" (D a
// digit) and the extension of one of default_dump_tools(). Returns false and
// leaves `parts` unspecified for every other name; the values of the time
// stamp's fields are not examined, only its form.
[[nodiscard]] bool parse_archive_name(std::string_view name, archive_name_parts* parts);

// The archive name's time stamp of `utc`: "YYYYMMDD-HHMMSS." and nine digits
// of nanoseconds, always 25 characters.
std::string archive_time_stamp(const timespec& utc);

// The sidecar's "created_at" text of `utc`: RFC 3339 with "T" and "Z", the
// fraction of the second without trailing zeros and without a dot when the
// nanoseconds are zero.
std::string created_at_text(const timespec& utc);
