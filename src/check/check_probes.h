// The probes of managed-backup-check: each looks at one thing that a backup
// run needs, the way the job itself reaches it, and returns its row. They
// take no backup lock, write no archive and send nothing but reads (the
// schema-only pg_dump takes the shared lock of each table that any reader
// takes, while it runs); the directory probe alone creates a file, which it
// removes at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check/check_report.h"
#include "common/backup/backup_lock.h"
#include "common/backup/gateway_client.h"
#include "common/backup/service.h"
#include "common/base/run_context.h"

// The time one probe may take, and the cause its row gives when it runs out.
struct probe_time {
  run_context::clock::duration limit{};
  std::string expired_text;
};

// The lock database, reached with the job's own settings rule and
// `settings`: its server version and who holds the backup lock, without
// taking it.
check_row probe_lock(const lock_settings& settings, const probe_time& time);

struct inventory_probe {
  check_row row;
  bool read = false;     // the answer was read
  service_list records;  // when it was
};

// One inventory of the gateway: GET `path` through `gateway`.
inventory_probe probe_inventory(gateway_client& gateway, std::string_view path,
                                const probe_time& time);

struct directory_probe {
  check_row row;
  std::optional<resource_kind> kind;  // of a backup directory
  bool measured = false;              // the free space and the need are known
  dev_t device = 0;                   // the file system that holds it
  unsigned long long free_bytes = 0;
  unsigned long long needed_bytes = 0;  // the newest archives of its resources
  std::size_t archived = 0;             // the resources with an archive there
  // The resources of the inventory without an archive there.
  std::vector<std::string> unarchived;

  // Whether tonight's need is estimated for it: a backup directory whose
  // free space is known.
  bool estimated() const { return measured && kind.has_value(); }
};

// A directory the job writes into: `path` (the value of `variable`, or a
// fixed path when `variable` is empty) exists, is a directory, and a file can
// be created, written and removed there. For a backup directory (an
// `extension` of a dump tool), it also sums the sizes of the newest archive
// of each of `ids`, or of every resource with archives there when `ids` is
// null, and keeps those of `ids` without one.
directory_probe probe_directory(std::string_view variable, const std::string& path,
                                std::string_view extension, const std::vector<std::string>* ids);

// The size a resource's server gave for it, when its probe read one.
struct resource_size {
  resource_kind kind = resource_kind::database;
  std::string id;
  std::optional<unsigned long long> bytes;
};

// One "space" row for each estimated() directory, in their order: tonight's
// need on its file system (of every backup directory on it together) from
// the newest archive of each resource, or from the size its server gave
// (`sizes`) for one without an archive. Failed when the free space is below
// the need, a warning when it is below twice the need.
std::vector<check_row> estimate_space(std::span<const directory_probe> directories,
                                      std::span<const resource_size> sizes);

struct tool_probe {
  check_row row;
  std::string version;               // the first line of its --version
  std::optional<int> major_version;  // of pg_dump: 15 for "15.4", 906 for "9.6.24"
};

// A dump tool: present, executable, and its version, asked with --version in
// the tools' environment made from `job_environment`.
tool_probe probe_tool(const std::string& program, const char* const* job_environment,
                      const probe_time& time);

// The row of a database or cache, and the size its server gave.
struct resource_probe {
  check_row row;
  std::optional<unsigned long long> size_bytes;
};

// One database: a connection to its VMIP, port 5432, as DBUser with its
// password to DBName, the way pg_dump is told to connect, and its server's
// version against `pg_dump`'s; then pg_dump itself with --schema-only, in the
// tools' environment made from `job_environment`, which locks every table
// it would dump as the dump does, and a look for a sequence the dump could
// not read. libpq reads the rest of its settings from the process
// environment, which should then be the tools' environment. The size is
// pg_database_size()'s.
resource_probe probe_database_record(const service& record, const tool_probe& pg_dump,
                                     const char* const* job_environment, const probe_time& time);

// One cache: PING after authentication, then whether SYNC, which the dump
// sends, is there under its own name (COMMAND INFO), and INFO memory's
// used_memory as its size, each through the cache tool with the environment
// the job gives it.
resource_probe probe_cache(const service& record, const char* const* job_environment,
                           const probe_time& time);

// The PostgreSQL major version of a version text, read from its first number
// after a space or at the start: 15 for "15.4", 906 for "9.6.24" (before 10
// the major version had two parts); nullopt without a number.
std::optional<int> major_version_of(std::string_view version_text);
// The major version of libpq's server_version_num: 150004 gives 15, 90624 906.
int major_version_of(int server_version_num);
