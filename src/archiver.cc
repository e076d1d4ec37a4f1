#include "archiver.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "child_process.h"
#include "file_digest.h"
#include "path_join.h"
#include "retention.h"
#include "scope_guard.h"
#include "tool_environment.h"
#include "unique_fd.h"

extern char** environ;

namespace {

constexpr mode_t owner_only = 0600;

const dump_tool default_tools[] = {
    {"databases", "DRUSVIK_DB_BACKUP_DIR", ".dump", "/usr/bin/pg_dump", "5432"},
    {"caches", "DRUSVIK_CACHE_BACKUP_DIR", ".rdb", "/usr/bin/valkey-cli", "6379"},
};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex_digits(std::string_view text) {
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

timespec wall_clock_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

tm utc_fields(const timespec& utc) {
  tm fields{};
  gmtime_r(&utc.tv_sec, &fields);
  return fields;
}

const dump_tool* find_tool(std::span<const dump_tool> tools, std::string_view kind) {
  for (const dump_tool& tool : tools) {
    if (tool.kind == kind) return &tool;
  }
  return nullptr;
}

// libpq reads a database name that contains "=" or begins with a URI prefix
// as a connection string, whose settings override the host, port and user
// arguments. Such a name goes to pg_dump as a connection string that sets the
// database name alone, quoted as libpq's rules require; every other name as
// it is.
std::string database_argument(const std::string& name) {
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

child_command dump_command(const dump_tool& tool, const service& record,
                           const std::string& partial_path) {
  child_command command;
  command.program = tool.program;
  if (tool.kind == "databases") {
    command.arguments = {"-h",  record.VMIP,   "-p",        tool.port,
                         "-U",  record.DBUser, "-d",        database_argument(record.DBName),
                         "-Fc", "-f",          partial_path};
  } else {
    command.arguments = {"-h", record.VMIP, "-p", tool.port, "--rdb", partial_path};
  }
  command.environment = dump_tool_environment(environ, dump_tool_additions(tool, record));
  return command;
}

// The partial file is the job's own before the tool runs: created afresh,
// never through a symbolic link, readable by its owner alone whatever the
// file-creation mask. The tools open the path and write into this file.
status create_partial_file(const std::string& path) {
  unique_fd file(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, owner_only));
  if (!file.valid()) return status::from_errno(errno);
  if (fchmod(file.get(), owner_only) != 0) return status::from_errno(errno);
  return file.close();
}

// Whether `st` is a regular file that no other name shares: whoever else can
// write the backup directory may have put a link, a FIFO, a directory or a
// second name of a file elsewhere at a path the job writes.
status check_file_of_its_own(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return status::error("not a regular file");
  if (st.st_nlink != 1) return status::error("file has other links");
  return {};
}

// Writes `content` to `path`, creating it owner-only (less the file-creation
// mask) or truncating the regular file that stands there, and flushes it to
// stable storage. The file is truncated only once it is known to be the
// job's to write: never through a link, never a FIFO (opened without
// blocking), never a file with other names.
status write_flushed_file(const std::string& path, std::string_view content) {
  unique_fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                      owner_only));
  if (!file.valid()) return status::from_errno(errno);
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return status::from_errno(errno);
  RETURN_IF_ERROR(check_file_of_its_own(st));
  // O_NONBLOCK has no effect on a regular file's writes.
  if (ftruncate(file.get(), 0) != 0) return status::from_errno(errno);
  while (!content.empty()) {
    ssize_t written = write(file.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return status::from_errno(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (fsync(file.get()) != 0) return status::from_errno(errno);
  return file.close();
}

// Flushes the directory entries of `dir` (a rename, a new file).
status flush_directory(const std::string& dir) {
  unique_fd handle(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.valid()) return status::from_errno(errno);
  if (fsync(handle.get()) != 0) return status::from_errno(errno);
  return {};
}

// The directory that holds `path`, a cleaned path whose last element is a
// file name.
std::string parent_directory(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Every value is an archive name, an accepted resource ID, a time text, a
// number or hexadecimal digits, so none needs escaping.
std::string sidecar_text(const std::string& archive_name, unsigned long long bytes,
                         const std::string& created_at, const std::string& resource_id,
                         const std::string& sha256_hex) {
  return "{\"archive\":\"" + archive_name + "\",\"bytes\":" + std::to_string(bytes) +
         ",\"created_at\":\"" + created_at + "\",\"resource_id\":\"" + resource_id +
         "\",\"sha256\":\"" + sha256_hex + "\"}";
}

}  // namespace

std::span<const dump_tool> default_dump_tools() { return default_tools; }

std::vector<std::string> dump_tool_additions(const dump_tool& tool, const service& record) {
  if (tool.kind == "databases") return {"PGPASSWORD=" + record.Password, "PGCONNECT_TIMEOUT=10"};
  return {"VALKEYCLI_AUTH=" + record.Password, "REDISCLI_AUTH=" + record.Password};
}

bool valid_resource_id(std::string_view id) {
  switch (id.size()) {
    case 36:
      return is_canonical_uuid(id);
    case 38:
      return id.front() == '{' && id.back() == '}' && is_canonical_uuid(id.substr(1, 36));
    case 45:
      return equal_ignoring_ascii_case(id.substr(0, 9), "urn:uuid:") &&
             is_canonical_uuid(id.substr(9));
    case 32:
      return all_hex_digits(id);
    default:
      return false;
  }
}

bool parse_archive_name(std::string_view name, archive_name_parts* parts) {
  static constexpr std::string_view stamp_form = "DDDDDDDD-DDDDDD.DDDDDDDDD";
  for (const dump_tool& tool : default_dump_tools()) {
    if (!name.ends_with(tool.extension)) continue;
    std::string_view rest = name.substr(0, name.size() - tool.extension.size());
    if (rest.size() < stamp_form.size() + 1) return false;
    const std::string_view stamp = rest.substr(rest.size() - stamp_form.size());
    for (std::size_t i = 0; i < stamp_form.size(); ++i) {
      const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
      if (stamp_form[i] == 'D' ? !digit : stamp[i] != stamp_form[i]) return false;
    }
    rest.remove_suffix(stamp_form.size());
    if (rest.back() != '-') return false;
    rest.remove_suffix(1);
    if (!valid_resource_id(rest)) return false;
    *parts = {.id = rest, .time_stamp = stamp, .kind = tool.kind, .extension = tool.extension};
    return true;
  }
  return false;
}

std::string archive_time_stamp(const timespec& utc) {
  tm f = utc_fields(utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d.%09ld", f.tm_year + 1900,
                f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, utc.tv_nsec);
  return text;
}

std::string created_at_text(const timespec& utc) {
  tm f = utc_fields(utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1,
                f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
  std::string result = text;
  if (utc.tv_nsec != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09ld", utc.tv_nsec);
    std::string digits = fraction;
    digits.erase(digits.find_last_not_of('0') + 1);
    result += digits;
  }
  result += 'Z';
  return result;
}

status archive(const run_context& ctx, std::string_view kind, const service& record,
               const archive_options& options) {
  if (!valid_resource_id(record.ID)) return status::error("invalid resource identifier");
  const dump_tool* tool = find_tool(options.tools, kind);
  if (tool == nullptr) return status::error("unknown resource kind");

  const char* dir_value = getenv(std::string(tool->dir_env_var).c_str());
  if (dir_value == nullptr || *dir_value == '\0') {
    return status::error("backup directory missing");
  }
  const std::string backup_dir = dir_value;

  timespec (*const read_clock)() =
      options.wall_clock != nullptr ? options.wall_clock : wall_clock_now;
  const std::string archive_name =
      record.ID + "-" + archive_time_stamp(read_clock()) + std::string(tool->extension);
  const std::string archive_path = join_path(backup_dir, archive_name);
  const std::string partial_path = archive_path + ".partial";
  // From here on the partial file is removed on every way out; once it has
  // been renamed the removal fails, which is ignored.
  scope_guard remove_partial_file([&partial_path] { unlink(partial_path.c_str()); });

  RETURN_IF_ERROR(create_partial_file(partial_path));
  if (!run_child(ctx, dump_command(*tool, record, partial_path)).ok()) {
    return status::error("database/cache backup command failed");
  }

  file_digest digest;
  {
    // The tool had the path to itself, and so had whoever else can write the
    // directory: the file is opened without following a link and without
    // blocking on a FIFO, and from here on only this descriptor is used.
    unique_fd content(open(partial_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!content.valid()) return status::from_errno(errno);
    struct stat hashed {};
    if (fstat(content.get(), &hashed) != 0) return status::from_errno(errno);
    RETURN_IF_ERROR(check_file_of_its_own(hashed));
    if (!digest_file(content.get(), &digest, digest_chunk_bytes, ctx) || digest.bytes == 0) {
      return status::error("empty or unreadable backup");
    }
    if (fchmod(content.get(), owner_only) != 0) return status::from_errno(errno);
    // The tool's writes and the new permission bits reach stable storage
    // before the archive is published under its name.
    if (fsync(content.get()) != 0) return status::from_errno(errno);
    if (options.before_rename) options.before_rename(partial_path);
    if (rename(partial_path.c_str(), archive_path.c_str()) != 0) return status::from_errno(errno);
    // The rename goes by name: what it moved must be the file that was
    // hashed. Anything else came from the partial file's path, and goes as
    // the partial file would.
    struct stat renamed {};
    if (lstat(archive_path.c_str(), &renamed) != 0 || renamed.st_dev != hashed.st_dev ||
        renamed.st_ino != hashed.st_ino) {
      unlink(archive_path.c_str());
      return status::error("backup replaced before sealing");
    }
    // A failed close changes nothing that was read; ignored on purpose.
    content.reset();
  }

  const std::string sidecar = sidecar_text(
      archive_name, digest.bytes, created_at_text(read_clock()), record.ID, digest.sha256_hex);
  RETURN_IF_ERROR(write_flushed_file(archive_path + ".json", sidecar));
  // One flush of the directory makes both the rename and the sidecar's
  // entry durable.
  RETURN_IF_ERROR(flush_directory(parent_directory(archive_path)));

  const std::string notice_path =
      "/v1/gateway/" + std::string(kind) + "/" + path_segment(record.ID) + "/backup";
  RETURN_IF_ERROR(options.gateway != nullptr
                      ? options.gateway->api(ctx, "POST", notice_path, nullptr)
                      : api(ctx, "POST", notice_path, nullptr));

  // The directory that the archive was written into: the cleaned path, which
  // can differ from the variable's text when a link precedes a "..".
  prune(parent_directory(archive_path), record.ID, tool->extension);
  return {};
}
