/*
 * Lists the dump tools by kind and derives from a tool the extra environment entries, the pg_dump
 * database argument and the backup directories to use.
 */
#include "dump_tools.h"

#include <cstdlib>
#include <iterator>
#include <utility>

namespace {

const dump_tool default_tools[] = {
    {"databases", "DRUSVIK_DB_BACKUP_DIR", ".dump", "/usr/bin/pg_dump", "5432"},
    {"caches", "DRUSVIK_CACHE_BACKUP_DIR", ".rdb", "/usr/bin/valkey-cli", "6379"},
};

}  // namespace

std::span<const dump_tool> default_dump_tools() { return default_tools; }

const dump_tool* find_dump_tool(std::span<const dump_tool> tools, std::string_view kind) {
  for (const dump_tool& tool : tools) {
    if (tool.kind == kind) return &tool;
  }
  return nullptr;
}

std::vector<std::string> dump_tool_additions(const dump_tool& tool, const service& record) {
  // Database dumps get the password through PGPASSWORD. Every other kind gets it under both
  // VALKEYCLI_AUTH and REDISCLI_AUTH.
  if (tool.kind == "databases") return {"PGPASSWORD=" + record.Password, "PGCONNECT_TIMEOUT=10"};
  return {"VALKEYCLI_AUTH=" + record.Password, "REDISCLI_AUTH=" + record.Password};
}

std::string pg_dump_database_argument(const std::string& name) {
  // A name with "=" or a URI prefix would be read as a connection string. So it is wrapped as a
  // quoted dbname with backslashes and quotes escaped: a'b=c becomes dbname='a\'b=c'.
  if (name.find('=') == std::string::npos && !name.starts_with("postgresql://") &&
      !name.starts_with("postgres://")) {
    return name;
  }
  std::string quoted = "dbname='";
  for (char c : name) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  quoted += '\'';
  return quoted;
}

std::vector<std::string> default_backup_dirs(const environment_lookup& env) {
  std::vector<std::string> dirs;
  for (const dump_tool& tool : default_dump_tools()) {
    std::string value = value_or_empty(env, std::string(tool.dir_env_var).c_str());
    if (!value.empty()) dirs.push_back(std::move(value));
  }
  // The packaged directories are used only when no tool's directory variable is set.
  if (dirs.empty()) dirs.assign(std::begin(packaged_backup_dirs), std::end(packaged_backup_dirs));
  return dirs;
}
