#include "job/archiver.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/backup/sidecar.h"
#include "common/backup/tool_environment.h"
#include "common/base/child_process.h"
#include "common/base/file_digest.h"
#include "common/base/path_join.h"
#include "common/base/posix_helpers.h"
#include "common/base/scope_guard.h"
#include "common/base/unique_fd.h"
#include "job/retention.h"

extern char** environ;

namespace {

constexpr mode_t owner_only = 0600;

child_command dump_command(const dump_tool& tool, const service& record,
                           const std::string& partial_path) {
  child_command command;
  command.program = tool.program;
  command.arguments = dump_tool_arguments(tool, record, partial_path);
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

// Writes `content` to `path`, creating it owner-only (less the file-creation
// mask) or truncating the regular file that stands there, and flushes it to
// stable storage. The file is truncated only once it is known to be the
// job's to write: never through a link, never a FIFO (opened without
// blocking), never a file with other names.
status write_flushed_file(const std::string& path, std::string_view content) {
  unique_fd file(
      open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, owner_only));
  if (!file.valid()) return status::from_errno(errno);
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return status::from_errno(errno);
  RETURN_IF_ERROR(check_file_of_its_own(st));
  // O_NONBLOCK has no effect on a regular file's writes.
  if (ftruncate(file.get(), 0) != 0) return status::from_errno(errno);
  RETURN_IF_ERROR(write_all(file.get(), content));
  if (fsync(file.get()) != 0) return status::from_errno(errno);
  return file.close();
}

// Flushes the directory entries of `dir` (a rename, a new file). A
// directory that the job may write and search but not read (mode 0300)
// cannot be opened to be flushed: its entries are left to the file system's
// own writeback, the files themselves having been flushed.
status flush_directory(const std::string& dir) {
  unique_fd handle(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle.valid()) return {};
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

}  // namespace

status archive(const run_context& ctx, resource_kind kind, const service& record,
               gateway_client& gateway, const archive_options& options) {
  if (!valid_resource_id(record.ID)) return status::error("invalid resource identifier");
  const dump_tool* tool = find_dump_tool(options.tools, kind);
  if (tool == nullptr) return status::error("unknown resource kind");

  // The job's rule: the backup directory is read afresh at every archive
  // call, never kept from an earlier one.
  const std::string backup_dir =
      value_or_empty(options.environment, std::string(tool->dir_env_var).c_str());
  if (backup_dir.empty()) return status::error("backup directory missing");

  timespec (*const read_clock)() =
      options.wall_clock != nullptr ? options.wall_clock : wall_clock_now;
  const std::string archive_name = form_archive_name(record.ID, read_clock(), tool->extension);
  const std::string archive_path = join_path(backup_dir, archive_name);
  const std::string partial_path = archive_path + std::string(partial_suffix);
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
  RETURN_IF_ERROR(write_flushed_file(sidecar_name_of(archive_path), sidecar));
  // One flush of the directory makes both the rename and the sidecar's
  // entry durable.
  RETURN_IF_ERROR(flush_directory(parent_directory(archive_path)));

  const std::string notice_path =
      "/v1/gateway/" + std::string(kind_text(kind)) + "/" + path_segment(record.ID) + "/backup";
  RETURN_IF_ERROR(gateway.api(ctx, "POST", notice_path, nullptr));

  // The directory that the archive was written into: the cleaned path, which
  // can differ from the variable's text when a link precedes a "..".
  prune(parent_directory(archive_path), record.ID, tool->extension);
  return {};
}
