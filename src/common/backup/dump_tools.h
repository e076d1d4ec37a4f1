// The kind table: each resource kind that has archives, with its fixed
// settings (the variable that names the backup directory, the archive
// extension, the dump tool, its port and its arguments). The job dumps with
// them, the verify and restore commands read the archives they name, the
// check command probes the tools.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/backup/resource_kind.h"
#include "common/backup/service.h"
#include "common/base/environment_lookup.h"

// One resource kind's fixed settings.
struct dump_tool {
  resource_kind kind;
  std::string_view dir_env_var;  // names the backup directory
  std::string_view extension;    // of the archive name
  std::string program;           // absolute path of the dump tool
  std::string port;              // the port argument of the dump tool
};

// The two kinds with their fixed tool paths, databases first.
std::span<const dump_tool> default_dump_tools();

// Where the installed package keeps each kind's archives (its tmpfiles.d
// entry makes them and its units name them), databases first.
inline constexpr std::string_view packaged_backup_dirs[] = {
    "/var/backups/managed-backup/databases",
    "/var/backups/managed-backup/caches",
};

// The backup directories that the companion commands check or read when
// none is named: those of the job's directory variables as `env` gives them
// (in the order of default_dump_tools(), each one that is set and not
// empty), or the packaged ones when neither is.
std::vector<std::string> default_backup_dirs(const environment_lookup& env);

// The entry of `kind` in `tools`, or nullptr.
const dump_tool* find_dump_tool(std::span<const dump_tool> tools, resource_kind kind);

// The entry of `kind` in default_dump_tools().
const dump_tool& default_dump_tool(resource_kind kind);

// The arguments of `tool` that dump the resource `record` into the file at
// `output_path`: host, port and, for pg_dump, user, database and the custom
// format.
std::vector<std::string> dump_tool_arguments(const dump_tool& tool, const service& record,
                                             const std::string& output_path);

// The entries that the dump tool of `tool`'s kind gets after the job's own
// environment for `record`: its password, and for pg_dump the connect limit.
std::vector<std::string> dump_tool_additions(const dump_tool& tool, const service& record);

// The -d argument of pg_dump for database name `name`. A name that
// is_connection_string() (connection_string.h) would have libpq read as settings that override the
// host, port and user arguments goes as a connection string that sets the
// database name alone, quoted as libpq's rules require; every other name as
// it is.
std::string pg_dump_database_argument(const std::string& name);
