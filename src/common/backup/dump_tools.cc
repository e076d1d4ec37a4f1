/*
 * Holds the fixed table of resource kinds and builds from it, for one service record, the dump
 * tool's arguments and extra environment entries, plus the default backup directories. Lookups
 * scan the table in order, and the pg_dump database name goes through the connection string rule
 * so that libpq never reads it as settings.
 */
#include "common/backup/dump_tools.h"

#include <cstdlib>
#include <iterator>
#include <utility>

#include "common/backup/connection_string.h"

namespace {

const dump_tool default_tools[] = {
    {resource_kind::database, "DRUSVIK_DB_BACKUP_DIR", ".dump", "/usr/bin/pg_dump", "5432"},
    {resource_kind::cache, "DRUSVIK_CACHE_BACKUP_DIR", ".rdb", "/usr/bin/valkey-cli", "6379"},
};

}  // namespace

std::span<const dump_tool> default_dump_tools() { return default_tools; }

const dump_tool* find_dump_tool(std::span<const dump_tool> tools, resource_kind kind) {
  for (const dump_tool& tool : tools) {
    if (tool.kind == kind) return &tool;
  }
  return nullptr;
}

// Dereferences the lookup without a check, so `kind` must be one of the table's kinds.
const dump_tool& default_dump_tool(resource_kind kind) {
  return *find_dump_tool(default_dump_tools(), kind);
}

std::vector<std::string> dump_tool_additions(const dump_tool& tool, const service& record) {
  switch (tool.kind) {
    case resource_kind::database:
      // The password goes in the environment, never in the argument list; the cache case leaves
      // the switch for the return below.
      return {"PGPASSWORD=" + record.Password, "PGCONNECT_TIMEOUT=10"};
    case resource_kind::cache:
      break;
  }
  return {"VALKEYCLI_AUTH=" + record.Password, "REDISCLI_AUTH=" + record.Password};
}

std::vector<std::string> dump_tool_arguments(const dump_tool& tool, const service& record,
                                             const std::string& output_path) {
  switch (tool.kind) {
    case resource_kind::database:
      return {"-h",  record.VMIP,   "-p",       tool.port,
              "-U",  record.DBUser, "-d",       pg_dump_database_argument(record.DBName),
              "-Fc", "-f",          output_path};
    case resource_kind::cache:
      break;
  }
  return {"-h", record.VMIP, "-p", tool.port, "--rdb", output_path};
}

std::string pg_dump_database_argument(const std::string& name) {
  // For example "a=b" becomes dbname='a=b', while a plain "shop" passes unchanged.
  if (!is_connection_string(name)) return name;
  return "dbname=" + quoted_conninfo_value(name);
}

std::vector<std::string> default_backup_dirs(const environment_lookup& env) {
  std::vector<std::string> dirs;
  for (const dump_tool& tool : default_dump_tools()) {
    std::string value = value_or_empty(env, std::string(tool.dir_env_var).c_str());
    if (!value.empty()) dirs.push_back(std::move(value));
  }
  // The packaged directories apply only when every variable is unset or empty; one set variable
  // replaces them all.
  if (dirs.empty()) dirs.assign(std::begin(packaged_backup_dirs), std::end(packaged_backup_dirs));
  return dirs;
}
