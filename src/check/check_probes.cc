/*
 * Each probe builds a check_row whose fields are first registered as JSON null through field(), so
 * a row keeps the same keys whatever happens, then fills them as it learns more and times itself
 * with seconds_since. fail() marks a row failed with a cause that is never empty. probe_lock,
 * probe_inventory, probe_directory and probe_tool describe what a run builds on, and probe_tool's
 * major version later feeds probe_database_record. probe_database_record and probe_cache reach one
 * resource each under one run_context limit and report a size, and estimate_space joins those
 * sizes with the directories' newest archives, summed per file system.
 */
#include "check/check_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "common/backup/archive_catalog.h"
#include "common/backup/archive_name.h"
#include "common/backup/backup_lock.h"
#include "common/backup/dump_tools.h"
#include "common/backup/tool_environment.h"
#include "common/base/child_process.h"
#include "common/base/path_join.h"
#include "common/base/posix_helpers.h"
#include "common/base/unique_fd.h"

namespace {

using clock_type = run_context::clock;

// A tool says what went wrong in a line or two; a server at the far end
// could say much more.
constexpr std::size_t max_tool_output = 4096;
// mkostemp replaces the trailing XXXXXX in place; the leading dot keeps the file out of plain
// listings while it exists.
constexpr std::string_view probe_file_template = ".managed-backup-check.XXXXXX";

// Seconds as a double on the run_context clock, the value stored in row.seconds.
double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Overrides any verdict set before, a warning included, so a later failure in the same probe wins.
void fail(check_row* row, std::string cause) {
  row->result = verdict::failed;
  // A failed row always says why, even when its component said nothing.
  row->cause = cause.empty() ? "no cause given" : std::move(cause);
}

// The value of field `key`, which the row's check must have.
json_value& field(check_row* row, std::string_view key) {
  // A linear search; fields keep the order in which they were first named, which is why each probe
  // names its keys up front.
  for (auto& [name, value] : row->fields) {
    if (name == key) return value;
  }
  // An absent key is added as null, so a probe that stops early still shows every key it
  // registered.
  return row->fields.emplace_back(std::string(key), json_value{}).second;
}

// 1536 bytes become "1.5 KiB"; anything at or above 1024 PiB stays in PiB, since units ends there.
std::string byte_text(unsigned long long bytes) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // The unit + 1 bound keeps the index inside units.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// The last line of `output` that holds more than white space, without its
// line break.
std::string last_line(std::string_view output) {
  std::string line;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view piece = output.substr(start, end - start);
    while (!piece.empty() && (piece.back() == '\r' || piece.back() == ' ')) piece.remove_suffix(1);
    if (!piece.empty()) line = piece;
    start = end + 1;
  }
  return line;
}

// The cause of a child that failed: what it said, else how it ended.
std::string child_cause(const captured_run& run) {
  // When any line has text, the whole output is the cause, not just its last line.
  if (!last_line(run.output).empty()) return run.output;
  return run.outcome.message();
}

std::string holder_text(const lock_holder& holder) {
  std::string text = "held by pid " + std::to_string(holder.pid) + ", application \"" +
                     holder.application_name + "\", ";
  // An empty client address is what a connection over a Unix socket reports.
  text += holder.client_addr.empty() ? "over a local socket" : "from " + holder.client_addr;
  if (!holder.backend_start.empty()) text += ", connected " + holder.backend_start;
  if (!holder.state_change.empty()) text += ", last active " + holder.state_change;
  return text;
}

// 15 as "15", 906 as "9.6".
std::string major_version_text(int major) {
  // Below 10 the number is major * 100 + minor, as major_version_of gives it: 906 splits as 906 /
  // 100 = 9 and 906 % 100 = 6.
  if (major >= 10 && major < 100) return std::to_string(major);
  return std::to_string(major / 100) + "." + std::to_string(major % 100);
}

// Empty text becomes JSON null, as if never found.
json_value text_or_null(const std::string& text) {
  if (text.empty()) return {};
  return text;
}

// The newest archive of each resource of `kind` in `dir`, of `ids` only when
// given. Sums their sizes into `*bytes` and names their resources in
// `*archived`.
status newest_archive_bytes(const std::string& dir, resource_kind kind,
                            const std::vector<std::string>* ids, unsigned long long* bytes,
                            std::set<std::string>* archived) {
  // Lists the catalog of `dir` for one kind; a listing error ends the estimate with that status.
  directory_store store({dir});
  std::vector<catalog_entry> entries;
  RETURN_IF_ERROR(store.list(kind, &entries));
  std::set<std::string_view> wanted;
  // With ids given but empty, wanted stays empty and nothing is counted.
  if (ids) wanted.insert(ids->begin(), ids->end());
  *bytes = 0;
  archived->clear();
  // Points into entries, which outlives the loop.
  const std::string* previous = nullptr;  // the resource of the entry before
  // Each resource's archives come together, newest first; only the newest
  // counts, and only when the listing named a regular file.
  for (const catalog_entry& entry : entries) {
    if (ids && !wanted.contains(entry.resource_id)) continue;
    // Relies on each resource's archives being grouped, newest first: every later entry of the
    // same resource is skipped.
    if (previous != nullptr && *previous == entry.resource_id) continue;
    previous = &entry.resource_id;
    // An entry without a size still becomes `previous`, so the resource's older archives are
    // skipped too; it is not inserted into `archived` and so later counts as unarchived.
    if (!entry.bytes) continue;
    *bytes += *entry.bytes;
    archived->insert(entry.resource_id);
  }
  return {};
}

// Creates, writes and removes a file of its own in `dir`.
status try_file(const std::string& dir) {
  // The template goes directly under `dir`; mkostemp needs the writable buffer that path.data()
  // gives.
  std::string path = join_path(dir, probe_file_template);
  // O_CLOEXEC keeps the descriptor out of children that other probe threads start meanwhile.
  unique_fd fd(mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) return status::from_errno(errno);
  constexpr std::string_view content = "managed-backup-check\n";
  status written;
  ssize_t n = ::write(fd.get(), content.data(), content.size());
  if (n < 0)
    written = status::from_errno(errno);
  else if (static_cast<std::size_t>(n) != content.size())
    written = status::from_errno(ENOSPC);
  // Closing first lets a write error that only shows at close be reported.
  status closed = fd.close();
  // Removal is tried whatever happened before; its failure outranks a write error, which outranks
  // a close error.
  if (unlink(path.c_str()) != 0) return status::from_errno(errno);
  if (!written.ok()) return written;
  return closed;
}

}  // namespace

check_row probe_lock(const lock_settings& settings, const probe_time& time) {
  check_row row{.check = "lock", .name = "backup lock"};
  // Null until found, so a failed connection still yields every key.
  for (const char* key : {"server_version", "lock", "holder_pid", "holder_application_name",
                          "holder_client_addr", "holder_backend_start", "holder_state_change"})
    field(&row, key);
  const auto start = clock_type::now();
  run_context ctx = run_context::with_timeout(time.limit);
  std::unique_ptr<lock_session> session;
  std::string cause;
  if (status connected = lock_session::connect(ctx, settings, &session, &cause); !connected.ok()) {
    // A refusal without a cause of libpq's keeps the job's own words.
    fail(&row, ctx.done() ? time.expired_text : cause.empty() ? connected.message() : cause);
    row.seconds = seconds_since(start);
    return row;
  }
  // Only reached with a session, so the version is that server's own.
  const std::string version = session->server_version();
  row.detail = "PostgreSQL " + version;
  field(&row, "server_version") = text_or_null(version);

  std::optional<lock_holder> holder;
  status looked = session->find_holder(ctx, &holder);
  if (!looked.ok()) {
    fail(&row, ctx.done() ? time.expired_text : looked.message());
  } else if (!holder) {
    row.detail += ", lock free";
    field(&row, "lock") = "free";
  } else {
    // A held lock is a warning rather than a failure; the cause names the holder.
    row.result = verdict::warning;
    row.cause = holder_text(*holder);
    field(&row, "lock") = "held";
    field(&row, "holder_pid") = static_cast<long long>(holder->pid);
    field(&row, "holder_application_name") = holder->application_name;
    field(&row, "holder_client_addr") = text_or_null(holder->client_addr);
    field(&row, "holder_backend_start") = text_or_null(holder->backend_start);
    field(&row, "holder_state_change") = text_or_null(holder->state_change);
  }
  row.seconds = seconds_since(start);
  return row;
}

inventory_probe probe_inventory(gateway_client& gateway, std::string_view path,
                                const probe_time& time) {
  inventory_probe probe;
  check_row& row = probe.row;
  row = check_row{.check = "gateway", .name = std::string(path)};
  // http_status and records stay null unless an answer gives them.
  for (const char* key : {"path", "http_status", "records"}) field(&row, key);
  field(&row, "path") = std::string(path);
  const auto start = clock_type::now();
  run_context ctx = run_context::with_timeout(time.limit);
  // The answer's records are decoded into probe.records.
  status answer = gateway.api(ctx, "GET", path, &probe.records);
  row.seconds = seconds_since(start);
  if (answer.ok()) {
    probe.read = true;
    char text[96];
    std::snprintf(text, sizeof text, "200, %zu %s, %.3f s", probe.records.size(),
                  probe.records.size() == 1 ? "record" : "records", row.seconds);
    row.detail = text;
    field(&row, "http_status") = 200LL;
    field(&row, "records") = static_cast<long long>(probe.records.size());
    return probe;
  }
  // Whatever was decoded before the failure is dropped, so no record of an answer that failed
  // reaches the rows.
  probe.records.clear();
  std::string cause = answer.message();
  // api() words an answer other than 200 as "internal API status N".
  constexpr std::string_view status_words = "internal API status ";
  if (cause.starts_with(status_words)) {
    // strtol stops at the first non-digit: "internal API status 403" gives 403, and the cause
    // gains " (token refused)".
    const long code = std::strtol(cause.c_str() + status_words.size(), nullptr, 10);
    field(&row, "http_status") = static_cast<long long>(code);
    if (code == 401 || code == 403) cause += " (token refused)";
  } else if (ctx.done()) {
    cause += " (" + time.expired_text + ")";
  }
  fail(&row, cause);
  return probe;
}

directory_probe probe_directory(std::string_view variable, const std::string& path,
                                std::string_view extension, const std::vector<std::string>* ids) {
  directory_probe probe;
  check_row& row = probe.row;
  // A backup directory's row is named by its variable; the metrics directory, passed with no
  // variable, by its path.
  row = check_row{.check = "directory", .name = variable.empty() ? path : std::string(variable)};
  for (const char* key : {"variable", "path", "free_bytes", "needed_bytes"}) field(&row, key);
  if (!variable.empty()) field(&row, "variable") = std::string(variable);
  const auto start = clock_type::now();
  auto done = [&] {
    row.seconds = seconds_since(start);
    return probe;
  };
  // An unset variable fails the row without touching the file system.
  if (path.empty()) {
    row.detail = std::string(variable) + " is not set";
    fail(&row, "backup directory missing");
    return done();
  }
  field(&row, "path") = path;
  // A backup directory's row is named by its variable, so its detail names
  // the path.
  auto describe = [&](const std::string& text) {
    // For variable "X" and path "/b", "writable" becomes "/b: writable"; with no variable the text
    // stays as is, since the path already names the row.
    if (variable.empty()) return text;
    return text.empty() ? path : path + ": " + text;
  };
  row.detail = describe("");
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fail(&row, status::from_errno(errno).message());
    return done();
  }
  if (!S_ISDIR(st.st_mode)) {
    fail(&row, status::from_errno(ENOTDIR).message());
    return done();
  }
  // Writing a file proves more than permission bits: a read-only mount or a full disk shows here.
  if (status tried = try_file(path); !tried.ok()) {
    row.detail = describe("cannot create, write and remove a file");
    fail(&row, tried.message());
    return done();
  }
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) {
    row.detail = describe("writable, free space unknown");
    fail(&row, status::from_errno(errno).message());
    return done();
  }
  probe.measured = true;
  probe.device = st.st_dev;
  // f_bavail counts the blocks open to unprivileged users: 1000 blocks of 4096 bytes give 4096000
  // bytes.
  probe.free_bytes = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  field(&row, "free_bytes") = static_cast<long long>(probe.free_bytes);
  std::string found = "writable, " + byte_text(probe.free_bytes) + " free";
  row.detail = describe(found);
  std::optional<resource_kind> kind;
  // The kind comes from the extension; the metrics directory's empty extension leaves it unset, so
  // that directory gets no estimate.
  for (const dump_tool& tool : default_dump_tools()) {
    if (!extension.empty() && tool.extension == extension) kind = tool.kind;
  }
  if (kind) {
    std::set<std::string> archived;
    if (status listed = newest_archive_bytes(path, *kind, ids, &probe.needed_bytes, &archived);
        !listed.ok()) {
      // measured is cleared again, since the directory's need is unknown.
      probe.measured = false;
      fail(&row, listed.message());
      return done();
    }
    // The kind is recorded only once the listing succeeded.
    probe.kind = kind;
    probe.archived = archived.size();
    // Without the inventory's IDs no resource can be known as unarchived, so unarchived stays
    // empty.
    if (ids) {
      for (const std::string& id : *ids) {
        if (!archived.contains(id)) probe.unarchived.push_back(id);
      }
    }
    field(&row, "needed_bytes") = static_cast<long long>(probe.needed_bytes);
    found += ", newest archives " + byte_text(probe.needed_bytes) + " (" +
             std::to_string(probe.archived) + (probe.archived == 1 ? " resource)" : " resources)");
    row.detail = describe(found);
  }
  return done();
}

std::vector<check_row> estimate_space(std::span<const directory_probe> directories,
                                      std::span<const resource_size> sizes) {
  // Keys view the IDs held in `sizes`, which outlives the map.
  std::map<std::pair<resource_kind, std::string_view>, unsigned long long> size_of;
  for (const resource_size& size : sizes) {
    // A resource with no size is left out, so it counts as unknown below.
    if (size.bytes) size_of[{size.kind, size.id}] = *size.bytes;
  }
  struct need {
    unsigned long long from_archives = 0, from_servers = 0;
    std::size_t sized = 0, unknown = 0;
  };
  std::vector<need> needs(directories.size());
  // Directories on one device share one need, since their archives fill the same free space.
  std::map<dev_t, unsigned long long> needed_on;  // by file system
  for (std::size_t i = 0; i < directories.size(); ++i) {
    const directory_probe& dir = directories[i];
    if (!dir.estimated()) continue;
    need& n = needs[i];
    n.from_archives = dir.needed_bytes;
    for (const std::string& id : dir.unarchived) {
      auto size = size_of.find({*dir.kind, id});
      if (size == size_of.end()) {
        ++n.unknown;
        continue;
      }
      n.from_servers += size->second;
      ++n.sized;
    }
    // The first pass must finish before any row, so each row can see the whole device's need.
    needed_on[dir.device] += n.from_archives + n.from_servers;
  }
  std::vector<check_row> rows;
  for (std::size_t i = 0; i < directories.size(); ++i) {
    const directory_probe& dir = directories[i];
    if (!dir.estimated()) continue;
    const need& n = needs[i];
    check_row row{.check = "space", .name = dir.row.name};
    // The cause uses the device's total while the detail shows this directory's own share: two
    // directories on one file system needing 30 and 50 GiB each see 80 GiB; with 100 GiB free, 100
    // / 2 = 50 < 80 gives a warning.
    const unsigned long long total = needed_on[dir.device];
    field(&row, "variable") = dir.row.name;
    field(&row, "free_bytes") = static_cast<long long>(dir.free_bytes);
    field(&row, "needed_bytes") = static_cast<long long>(total);
    field(&row, "from_archives") = static_cast<long long>(dir.archived);
    field(&row, "from_servers") = static_cast<long long>(n.sized);
    field(&row, "unknown") = static_cast<long long>(n.unknown);
    auto count = [](std::size_t c, const char* what) {
      return std::to_string(c) + " " + what + (c == 1 ? "" : "s");
    };
    row.detail = "tonight about " + byte_text(n.from_archives + n.from_servers) + ": " +
                 count(dir.archived, "newest archive") + ", " + count(n.sized, "server size");
    if (n.unknown > 0) row.detail += ", " + count(n.unknown, "resource") + " of unknown size";
    row.detail += "; " + byte_text(dir.free_bytes) + " free";
    const std::string cause = "the next run needs about " + byte_text(total) +
                              " on this file system, " + byte_text(dir.free_bytes) + " free";
    if (dir.free_bytes < total) {
      fail(&row, cause);
    } else if (dir.free_bytes / 2 < total) {
      row.result = verdict::warning;
      row.cause = cause + ", less than twice the need";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

tool_probe probe_tool(const std::string& program, const char* const* job_environment,
                      const probe_time& time) {
  tool_probe probe;
  check_row& row = probe.row;
  row = check_row{.check = "tool", .name = program};
  for (const char* key : {"path", "version"}) field(&row, key);
  field(&row, "path") = program;
  const auto start = clock_type::now();
  auto done = [&] {
    row.seconds = seconds_since(start);
    return probe;
  };
  struct stat st;
  // A missing program fails here with the errno's message.
  if (stat(program.c_str(), &st) != 0) {
    fail(&row, status::from_errno(errno).message());
    return done();
  }
  if (!S_ISREG(st.st_mode)) {
    fail(&row, "not a regular file");
    return done();
  }
  // AT_EACCESS checks with the effective IDs, those with which the child will run.
  if (faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) {
    fail(&row, status::from_errno(errno).message());
    return done();
  }
  run_context ctx = run_context::with_timeout(time.limit);
  // --version runs with the job's environment and no resource's additions.
  child_command command{program, {"--version"}, dump_tool_environment(job_environment, {})};
  captured_run run = run_child_capturing(ctx, std::move(command), max_tool_output);
  // The first output line, trimmed, is taken as the version.
  const std::string first_line = last_line(run.output.substr(0, run.output.find('\n')));
  if (!run.outcome.ok()) {
    fail(&row, ctx.done() ? time.expired_text : child_cause(run));
    return done();
  }
  // A tool that exits cleanly yet prints nothing still fails.
  if (first_line.empty()) {
    fail(&row, "no version printed");
    return done();
  }
  probe.version = first_line;
  // Read by probe_database_record to compare against each server.
  probe.major_version = major_version_of(first_line);
  row.detail = first_line;
  field(&row, "version") = first_line;
  return done();
}

namespace {

// Makes `*row` the row of the probe of `record` of `kind`: its fields "id"
// and "vm_ip", then `record_fields` from the record and `found`, the probe's
// own, null until found. Returns false, with the row failed, when the probe
// cannot begin: an ID that the job would refuse, or no time left.
bool begin_resource_row(resource_kind kind, const service& record,
                        std::initializer_list<std::pair<const char*, std::string>> record_fields,
                        std::initializer_list<const char*> found, const probe_time& time,
                        check_row* row) {
  *row = check_row{.check = std::string(kind_noun(kind)), .name = record.ID, .kind = kind};
  field(row, "id") = record.ID;
  field(row, "vm_ip") = record.VMIP;
  for (const auto& [key, value] : record_fields) field(row, key) = value;
  for (const char* key : found) field(row, key);
  // The ID is checked before the time, so an invalid ID is reported even when no time is left.
  if (!valid_resource_id(record.ID)) {
    fail(row, "invalid resource identifier");
    return false;
  }
  // probe_clock gives a zero limit once the whole check's time has passed.
  if (time.limit <= clock_type::duration::zero()) {
    fail(row, time.expired_text);
    return false;
  }
  return true;
}

}  // namespace

resource_probe probe_database_record(const service& record, const tool_probe& pg_dump,
                                     const char* const* job_environment, const probe_time& time) {
  resource_probe probe;
  check_row& row = probe.row;
  if (!begin_resource_row(resource_kind::database, record,
                          {{"db_user", record.DBUser}, {"db_name", record.DBName}},
                          {"server_version", "database_bytes"}, time, &row)) {
    return probe;
  }
  const auto start = clock_type::now();
  auto done = [&] {
    row.seconds = seconds_since(start);
    return probe;
  };
  // pg_dump gets these as arguments and in its environment, where a NUL byte
  // stops its start; libpq would only see the text before it.
  for (const std::string* text : {&record.VMIP, &record.DBUser, &record.DBName, &record.Password}) {
    if (text->find('\0') != std::string::npos) {
      fail(&row, "command holds a nul byte");
      return probe;
    }
  }
  const dump_tool& tool = default_dump_tool(resource_kind::database);
  // As pg_dump is told to connect: -h, -p, -U, -d and PGPASSWORD.
  const pg_setting settings[] = {{"host", record.VMIP},
                                 {"port", tool.port},
                                 {"user", record.DBUser},
                                 {"password", record.Password},
                                 {"dbname", record.DBName}};
  // One limit covers both the libpq connection and pg_dump.
  run_context ctx = run_context::with_timeout(time.limit);
  database_probe found;
  // Fills `found`: the version, the database's size and any sequence it cannot read.
  status connected = probe_database(ctx, settings, &found);
  if (!connected.ok()) {
    fail(&row, ctx.done() ? time.expired_text : connected.message());
    return done();
  }
  probe.size_bytes = found.database_bytes;
  row.detail = "PostgreSQL " + found.server_version + ", " + byte_text(found.database_bytes);
  field(&row, "server_version") = text_or_null(found.server_version);
  field(&row, "database_bytes") = static_cast<long long>(found.database_bytes);
  // 160002 gives 16; 90624 gives 906.
  const int server_major = major_version_of(found.server_version_num);
  if (pg_dump.major_version && server_major > *pg_dump.major_version) {
    fail(&row, "the server's major version " + major_version_text(server_major) +
                   " is newer than pg_dump's " + major_version_text(*pg_dump.major_version) +
                   ": the dump would be refused");
    return done();
  }
  // The schema alone writes nothing worth keeping, yet takes the lock on
  // every table that the dump takes, which needs the right to read it.
  child_command command{
      tool.program,
      {"-h", record.VMIP, "-p", tool.port, "-U", record.DBUser, "-d",
       pg_dump_database_argument(record.DBName), "--schema-only", "-f", "/dev/null"},
      dump_tool_environment(job_environment, dump_tool_additions(tool, record))};
  // --schema-only writing to /dev/null exercises pg_dump's connection and its table locks without
  // keeping anything.
  captured_run run = run_child_capturing(ctx, std::move(command), max_tool_output);
  if (!run.outcome.ok()) {
    fail(&row, ctx.done() ? time.expired_text : child_cause(run));
    return done();
  }
  // Checked only after pg_dump succeeded, so its own refusal is reported first.
  if (!found.unreadable_sequence.empty()) {
    fail(&row, "permission denied for sequence " + found.unreadable_sequence +
                   ": the dump would be refused");
    return done();
  }
  // Called for its timing alone, so row.seconds is set before it is printed into the detail.
  done();
  char took[64];
  std::snprintf(took, sizeof took, ", pg_dump --schema-only ok, %.3f s", row.seconds);
  row.detail += took;
  return probe;
}

namespace {

// The fields of a reply of redis-cli without a terminal: its lines, less
// their line breaks.
std::vector<std::string> reply_lines(std::string_view output) {
  // Unlike last_line, empty lines are kept: "a\r\n\nb" gives "a", "" and "b", and a trailing line
  // break adds no empty line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// used_memory of an INFO memory reply.
std::optional<unsigned long long> used_memory_of(std::string_view output) {
  constexpr std::string_view key = "used_memory:";
  for (const std::string& line : reply_lines(output)) {
    if (!line.starts_with(key)) continue;
    const char* digits = line.c_str() + key.size();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(digits, &end, 10);
    // strtoull would accept a minus sign and negate, so it is refused, as is any text after the
    // digits; only the first used_memory line counts.
    if (end == digits || *end != '\0' || errno != 0 || *digits == '-') return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace

resource_probe probe_cache(const service& record, const char* const* job_environment,
                           const probe_time& time) {
  resource_probe probe;
  check_row& row = probe.row;
  if (!begin_resource_row(resource_kind::cache, record, {}, {"reply", "sync", "used_memory"}, time,
                          &row)) {
    return probe;
  }
  const auto start = clock_type::now();
  auto done = [&] {
    row.seconds = seconds_since(start);
    return probe;
  };
  const dump_tool& tool = default_dump_tool(resource_kind::cache);
  // Built once and shared by the three commands.
  const std::vector<std::string> environment =
      dump_tool_environment(job_environment, dump_tool_additions(tool, record));
  run_context ctx = run_context::with_timeout(time.limit);
  // Every call shares ctx, so PING, COMMAND INFO and INFO together stay within the probe's one
  // limit.
  auto ask = [&](std::vector<std::string> words) {
    std::vector<std::string> arguments = {"-h", record.VMIP, "-p", tool.port};
    arguments.insert(arguments.end(), words.begin(), words.end());
    return run_child_capturing(ctx, child_command{tool.program, arguments, environment},
                               max_tool_output);
  };

  captured_run ping = ask({"PING"});
  const std::string reply = last_line(ping.output);
  field(&row, "reply") = text_or_null(reply);
  // The limit is tested before the reply, so a killed child is reported as a timeout.
  if (ctx.done()) {
    fail(&row, time.expired_text);
    return done();
  }
  // Anything but an exact PONG, such as an authentication error, fails with the child's words.
  if (!ping.outcome.ok() || reply != "PONG") {
    fail(&row, child_cause(ping));
    return done();
  }

  // The dump sends SYNC by that name: a name that rename-command changed or
  // removed comes back as a null reply, which the tool prints as an empty
  // line; a known command's reply begins with its name.
  captured_run sync = ask({"COMMAND", "INFO", "SYNC"});
  if (ctx.done()) {
    fail(&row, time.expired_text);
    return done();
  }
  const std::vector<std::string> sync_lines = reply_lines(sync.output);
  const std::string first = sync_lines.empty() ? "" : sync_lines.front();
  std::string sync_detail;
  // Either spelling of the command's name is taken as present.
  if (sync.outcome.ok() && (first == "sync" || first == "SYNC")) {
    field(&row, "sync") = "available";
    sync_detail = ", SYNC available";
  } else if (sync.outcome.ok() && last_line(sync.output).empty()) {
    field(&row, "sync") = "missing";
    fail(&row, "SYNC is renamed or disabled on the server: the dump would be refused");
    return done();
  } else {
    // Without COMMAND the check cannot tell; the dump may still work.
    row.result = verdict::warning;
    row.cause = "cannot ask whether SYNC is available: " + child_cause(sync);
  }

  captured_run memory = ask({"INFO", "memory"});
  if (ctx.done()) {
    fail(&row, time.expired_text);
    return done();
  }
  std::string memory_detail;
  // A failed or unreadable INFO leaves the size unset, so the estimate counts this cache as of
  // unknown size; the row does not fail.
  if (memory.outcome.ok()) probe.size_bytes = used_memory_of(memory.output);
  if (probe.size_bytes) {
    field(&row, "used_memory") = static_cast<long long>(*probe.size_bytes);
    memory_detail = ", used_memory " + byte_text(*probe.size_bytes);
  }
  // Sets row.seconds before it goes into the detail.
  done();
  char took[32];
  std::snprintf(took, sizeof took, ", %.3f s", row.seconds);
  // The detail is rebuilt whole; a cause set by the SYNC step stays.
  row.detail = "PONG" + sync_detail + memory_detail + took;
  return probe;
}

// Takes the first number that begins the text or follows a space, with up to two dotted parts:
// "pg_dump (PostgreSQL) 16.2" gives 16, "... 9.6.24" gives 906, and text with no such number gives
// none.
std::optional<int> major_version_of(std::string_view version_text) {
  for (std::size_t i = 0; i < version_text.size(); ++i) {
    const bool digit = version_text[i] >= '0' && version_text[i] <= '9';
    if (!digit || (i > 0 && version_text[i - 1] != ' ')) continue;
    int numbers[2] = {0, 0};
    std::size_t at = i;
    for (int part = 0; part < 2; ++part) {
      while (at < version_text.size() && version_text[at] >= '0' && version_text[at] <= '9' &&
             numbers[part] < 100000) {
        numbers[part] = numbers[part] * 10 + (version_text[at] - '0');
        ++at;
      }
      // With no dot after the first part the minor stays 0, so "9" alone gives 900.
      if (at >= version_text.size() || version_text[at] != '.') break;
      ++at;
    }
    return numbers[0] >= 10 ? numbers[0] : numbers[0] * 100 + numbers[1];
  }
  return std::nullopt;
}

// From 100000 on, the number is major * 10000 + minor; below, major * 10000 + minor * 100 + patch,
// kept as major * 100 + minor: 90624 gives 906.
int major_version_of(int server_version_num) {
  return server_version_num >= 100000 ? server_version_num / 10000 : server_version_num / 100;
}
