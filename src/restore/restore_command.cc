#include "restore_command.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "archive_catalog.h"
#include "archive_name.h"
#include "child_process.h"
#include "command_line.h"
#include "dump_tools.h"
#include "posix_helpers.h"
#include "printable_text.h"
#include "restore_progress.h"
#include "restore_target.h"
#include "run_context.h"
#include "scope_guard.h"
#include "secret_filter.h"
#include "status.h"
#include "unique_fd.h"

extern char** environ;

namespace {

constexpr const char* usage_text =
    "usage: managed-backup-restore list [databases|caches] [ID ...] [--json] [--dir DIR ...]\n"
    "       managed-backup-restore databases ID --to CONNINFO [--archive NAME | --before TIME]\n"
    "                              [--jobs N] [--clean] [--keep-owners] [--dir DIR ...]\n"
    "       managed-backup-restore caches ID --to-file PATH [--archive NAME | --before TIME]\n"
    "                              [--dir DIR ...]\n"
    "Lists the archives of the backup directories (default: $DRUSVIK_DB_BACKUP_DIR and\n"
    "$DRUSVIK_CACHE_BACKUP_DIR), newest first, each checked against its sidecar, or\n"
    "restores the newest archive of resource ID (or the one named, or the newest made\n"
    "before TIME) once it has passed that check. An archive that fails is never restored.\n"
    "  --to CONNINFO   the target database, a libpq connection string; its password\n"
    "                  reaches pg_restore only through its environment\n"
    "  --to-file PATH  the snapshot file to create (mode 0600); it must not exist\n"
    "  --archive NAME  restore the archive of that file name\n"
    "  --before TIME   restore the newest archive made before TIME (UTC,\n"
    "                  YYYY-MM-DD[THH:MM[:SS[.fraction]]][Z])\n"
    "  --jobs N        restore with N parallel jobs (1 to 64, default 1)\n"
    "  --clean         drop the archive's objects from the target before restoring them\n"
    "  --keep-owners   restore the source's owners and privileges (default: objects\n"
    "                  belong to the target's login, without the source's grants)\n"
    "  --dir DIR       look for archives in DIR instead; may be repeated\n"
    "  --json          list one JSON object per archive and line\n"
    "  --help, --version  print this text, or the version\n"
    "Exit status: 0 listed or restored, 1 restore failed or refused, 2 usage error.\n";

constexpr const char* pg_restore_program = "/usr/bin/pg_restore";
// Enough for pg_restore's error and the lines around it; the rest is dropped.
constexpr std::size_t max_tool_output_bytes = 64 * 1024;
constexpr int max_jobs = 64;

enum class command { none, list, databases, caches };

struct command_line {
  bool help = false;
  bool version = false;
  command action = command::none;
  std::vector<std::string> operands;  // after the command word
  bool json = false;
  std::optional<std::string> to, to_file, archive, before;
  int jobs = 1;
  bool clean = false;
  bool keep_owners = false;
  std::vector<std::string> dirs;
};

std::optional<int> parse_jobs(const std::string& text) {
  if (text.empty() || text.size() > 2) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > max_jobs) return std::nullopt;
  return value;
}

std::optional<command> command_of(std::string_view word) {
  if (word == "list") return command::list;
  if (word == "databases") return command::databases;
  if (word == "caches") return command::caches;
  return std::nullopt;
}

// The options that belong to one command only, with that command.
struct option_use {
  std::string_view name;
  command only;
};
constexpr option_use command_options[] = {
    {"--json", command::list},
    {"--to", command::databases},
    {"--jobs", command::databases},
    {"--clean", command::databases},
    {"--keep-owners", command::databases},
    {"--to-file", command::caches},
};

// Fills `line` from `args`; returns the usage error's text, or "".
std::string parse_command_line(const std::vector<std::string>& args, command_line* line) {
  command_words words(args, {"--to", "--to-file", "--archive", "--before", "--jobs", "--dir"});
  std::vector<std::string> given;  // the options used, by name
  while (const std::optional<command_word> word = words.next()) {
    if (word->operand) {
      if (line->action != command::none) {
        line->operands.push_back(word->text);
        continue;
      }
      const std::optional<command> action = command_of(word->text);
      if (!action) return "unknown command " + printable_id(word->text) + " (see --help)";
      line->action = *action;
      continue;
    }
    if (word->missing_value || (word->value && word->value->empty())) {
      return "option " + word->name + " needs a value";
    }
    const std::string& name = word->name;
    static constexpr std::string_view flags[] = {"--help", "-h",      "--version",
                                                 "--json", "--clean", "--keep-owners"};
    if (word->value && std::find(std::begin(flags), std::end(flags), name) != std::end(flags)) {
      return "option " + name + " takes no value";
    }
    if (name == "--help" || name == "-h") {
      line->help = true;
    } else if (name == "--version") {
      line->version = true;
    } else if (name == "--json") {
      line->json = true;
    } else if (name == "--clean") {
      line->clean = true;
    } else if (name == "--keep-owners") {
      line->keep_owners = true;
    } else if (name == "--to") {
      line->to = word->value;
    } else if (name == "--to-file") {
      line->to_file = word->value;
    } else if (name == "--archive") {
      line->archive = word->value;
    } else if (name == "--before") {
      line->before = word->value;
    } else if (name == "--dir") {
      line->dirs.push_back(*word->value);
    } else if (name == "--jobs") {
      const std::optional<int> jobs = parse_jobs(*word->value);
      if (!jobs) return "option --jobs needs a number from 1 to 64";
      line->jobs = *jobs;
    } else {
      return "unknown option " + printable_id(word->text) + " (see --help)";
    }
    given.push_back(name);
  }
  if (line->help || line->version) return "";
  if (line->action == command::none) return "no command: list, databases or caches (see --help)";
  for (const option_use& use : command_options) {
    const bool used = std::any_of(given.begin(), given.end(),
                                  [&use](const std::string& name) { return name == use.name; });
    if (used && use.only != line->action) {
      return "option " + std::string(use.name) + " does not belong to this command";
    }
  }
  if (line->action == command::list) {
    if (line->archive || line->before) {
      return "options --archive and --before belong to a restore";
    }
    return "";
  }
  if (line->operands.size() != 1) return "name exactly one resource ID";
  if (line->archive && line->before) return "options --archive and --before exclude each other";
  if (line->action == command::databases && !line->to) return "option --to is needed";
  if (line->action == command::caches && !line->to_file) return "option --to-file is needed";
  return "";
}

std::string created_text(const entry_check& check) {
  return check.created_at ? created_at_text(*check.created_at) : "-";
}

std::string json_line(const catalog_entry& entry, const entry_check& check) {
  // Kinds, accepted IDs, archive names and creation times hold nothing that
  // JSON escapes; a directory may hold anything.
  std::string line = "{\"kind\":\"" + entry.kind + "\",\"resource_id\":\"" + entry.resource_id +
                     "\",\"archive\":\"" + entry.name + "\",\"path\":\"" +
                     json_escape(entry.path()) + "\",\"created_at\":";
  // Quoted texts are appended piece by piece: GCC 12 warns wrongly of an
  // overlapping copy for "\"" + text + "\"" when it optimises.
  auto append_quoted = [&line](std::string_view text) {
    line += '"';
    line += text;
    line += '"';
  };
  if (check.created_at) {
    append_quoted(created_at_text(*check.created_at));
  } else {
    line += "null";
  }
  line += ",\"bytes\":" + std::to_string(check.bytes);
  line +=
      check.passed() ? ",\"verified\":true,\"problem\":null" : ",\"verified\":false,\"problem\":";
  if (!check.passed()) append_quoted(check.problem());
  return line + "}\n";
}

// One line of the list's table: kind, resource, creation time and size in
// columns, then the check and the path, which may be of any length.
std::string table_columns(std::string kind, std::string id, std::string created,
                          const std::string& size, std::string check, const std::string& path) {
  kind.resize(std::max<std::size_t>(kind.size() + 1, 10), ' ');
  id.resize(std::max<std::size_t>(id.size() + 1, 46), ' ');
  created.resize(std::max<std::size_t>(created.size() + 1, 31), ' ');
  std::string right_aligned_size = size;
  if (right_aligned_size.size() < 14) right_aligned_size.insert(0, 14 - size.size(), ' ');
  // As wide as its heading at least, so that an archive that passes keeps
  // the last column in line.
  check.resize(std::max<std::size_t>(check.size(), 5), ' ');
  return kind + id + created + right_aligned_size + "  " + check + "  " + path + "\n";
}

std::string table_line(const catalog_entry& entry, const entry_check& check) {
  return table_columns(
      entry.kind, entry.resource_id, created_text(check), std::to_string(check.bytes),
      check.passed() ? "ok" : std::string(check.problem()), printable_id(entry.path()));
}

int list_command(const command_line& line, const std::vector<catalog_entry>& entries,
                 std::FILE* out) {
  std::optional<std::string> kind;
  std::vector<std::string> ids = line.operands;
  if (!ids.empty() && (ids.front() == "databases" || ids.front() == "caches")) {
    kind = ids.front();
    ids.erase(ids.begin());
  }
  if (!line.json) {
    std::fputs(table_columns("KIND", "RESOURCE", "CREATED", "SIZE", "CHECK", "ARCHIVE").c_str(),
               out);
  }
  for (const catalog_entry& entry : entries) {
    if (kind && entry.kind != *kind) continue;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), entry.resource_id) == ids.end()) continue;
    opened_archive archive;
    const entry_check check = check_entry(entry, false, &archive);
    const std::string text = line.json ? json_line(entry, check) : table_line(entry, check);
    std::fputs(text.c_str(), out);
    std::fflush(out);
  }
  return std::fflush(out) == 0 ? 0 : 1;
}

// The archive chosen for a restore, open on its checked content.
struct chosen_archive {
  const catalog_entry* entry = nullptr;
  opened_archive archive;
  entry_check check;
};

// Chooses the archive of `line` among `entries` and checks it; on a refusal
// prints why to `err` and returns false.
bool choose_archive(const command_line& line, const std::vector<catalog_entry>& entries,
                    chosen_archive* chosen, std::FILE* err) {
  const std::string kind = line.action == command::databases ? "databases" : "caches";
  const std::string& id = line.operands.front();
  std::optional<std::string> before;
  if (line.before) before = time_stamp_of(*line.before);
  std::vector<const catalog_entry*> pool;
  for (const catalog_entry& entry : entries) {
    if (entry.kind != kind || entry.resource_id != id) continue;
    if (before && entry.time_stamp >= *before) continue;
    pool.push_back(&entry);
  }
  const catalog_entry* wanted = nullptr;
  if (line.archive) {
    auto named = std::find_if(pool.begin(), pool.end(), [&line](const catalog_entry* entry) {
      return entry->name == *line.archive;
    });
    if (named == pool.end()) {
      std::fprintf(err, "no archive %s of %s %s\n", printable_id(*line.archive).c_str(),
                   kind.c_str(), printable_id(id).c_str());
      return false;
    }
    wanted = *named;
  } else if (!pool.empty()) {
    wanted = pool.front();
  } else {
    std::fprintf(err, "no archive of %s %s%s\n", kind.c_str(), printable_id(id).c_str(),
                 line.before ? " made before that time" : "");
    return false;
  }
  chosen->entry = wanted;
  chosen->check = check_entry(*wanted, true, &chosen->archive);
  if (chosen->check.passed()) return true;

  std::fprintf(err, "%s: %s: not restored\n", printable_id(wanted->path()).c_str(),
               std::string(chosen->check.problem()).c_str());
  for (const catalog_entry* other : pool) {
    if (other == wanted) continue;
    opened_archive archive;
    if (check_entry(*other, true, &archive).passed()) {
      std::fprintf(err, "newest archive that passes: %s (restore it with --archive %s)\n",
                   printable_id(other->path()).c_str(), other->name.c_str());
      return false;
    }
  }
  std::fprintf(err, "no other archive of %s %s passes its check\n", kind.c_str(),
               printable_id(id).c_str());
  return false;
}

// What a child wrote to `fd` from its start, cut at the limit.
std::string read_tool_output(int fd) {
  std::string text;
  char buffer[8192];
  while (text.size() < max_tool_output_bytes) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  if (text.size() > max_tool_output_bytes) text.resize(max_tool_output_bytes);
  return text;
}

// Prints each line of `text`, its secrets replaced and its bytes escaped.
void print_tool_lines(std::FILE* err, std::string_view text, const secret_filter& secrets) {
  const std::string filtered = secrets.apply(text);
  std::string_view rest = filtered;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view one = rest.substr(0, end);
    if (!one.empty()) std::fprintf(err, "  %s\n", printable_id(one).c_str());
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

std::vector<std::string> pg_restore_arguments(const command_line& line,
                                              const restore_target& target) {
  std::vector<std::string> arguments;
  if (!line.keep_owners) arguments.insert(arguments.end(), {"--no-owner", "--no-privileges"});
  arguments.insert(arguments.end(), {"--exit-on-error", "--jobs", std::to_string(line.jobs)});
  if (line.clean) arguments.insert(arguments.end(), {"--clean", "--if-exists"});
  // The archive is the descriptor that was checked, handed over as standard
  // input and opened by name again by the parallel workers; nothing put
  // under the archive's name since the check is read.
  arguments.insert(arguments.end(), {"--dbname", target.connection, "/dev/stdin"});
  return arguments;
}

int restore_database(const command_line& line, const restore_target& target, chosen_archive& chosen,
                     std::FILE* out, std::FILE* err) {
  const std::string shown = printable_id(chosen.entry->path());
  unique_fd output(memfd_create("pg_restore output", MFD_CLOEXEC));
  if (!output.valid()) {
    std::fprintf(err, "%s\n", status::from_errno(errno).message().c_str());
    return 1;
  }
  child_process restore;
  status started = restore.start({.program = pg_restore_program,
                                  .arguments = pg_restore_arguments(line, target),
                                  .environment = restore_environment(environ, target),
                                  .output_fd = output.get(),
                                  .input_fd = chosen.archive.content.get()});
  if (!started.ok()) {
    std::fprintf(err, "%s: %s\n", pg_restore_program, started.message().c_str());
    return 1;
  }
  std::optional<restore_progress> progress;
  if (isatty(fileno(err))) {
    progress.emplace(err, restore.pid(), chosen.archive.entry.st_dev, chosen.archive.entry.st_ino,
                     chosen.check.bytes);
  }
  const auto start = std::chrono::steady_clock::now();
  status waited = restore.wait(run_context::with_timeout(restore_limit));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (progress) progress->finish();
  if (!waited.ok()) {
    secret_filter secrets;
    if (target.password) secrets.add(*target.password);
    secrets.add(*line.to);
    std::fprintf(err, "%s: restore into the target database failed: %s: %s\n", shown.c_str(),
                 pg_restore_program, waited.message().c_str());
    print_tool_lines(err, read_tool_output(output.get()), secrets);
    return 1;
  }
  std::fprintf(out, "restored %s into the target database in %.1f s\n", shown.c_str(), seconds);
  return std::fflush(out) == 0 ? 0 : 1;
}

// Writes the checked snapshot to a new file at `path`, flushed and closed;
// the file is removed again when any step after its creation fails.
status write_snapshot(int content, unsigned long long bytes, const std::string& path) {
  unique_fd file(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!file.valid()) return status::from_errno(errno);
  scope_guard remove_unfinished([&] {
    // Only the file created here goes, not whatever stands under its name
    // by now.
    if (file.valid() && names_open_file(path, file.get())) unlink(path.c_str());
  });
  // The creation mask may have narrowed the mode, never widened it.
  if (fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) return status::from_errno(errno);
  std::vector<char> buffer(64 * 1024);
  unsigned long long copied = 0;
  while (copied < bytes) {
    const ssize_t got = pread(content, buffer.data(), buffer.size(), static_cast<off_t>(copied));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return status::from_errno(errno);
    if (got == 0) return status::error("archive shrank while it was copied");
    RETURN_IF_ERROR(
        write_all(file.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))));
    copied += static_cast<unsigned long long>(got);
  }
  if (fsync(file.get()) != 0) return status::from_errno(errno);
  // A failed close may have lost what was written: the file goes, while its
  // name can still be told to be this file's.
  const bool ours = names_open_file(path, file.get());
  status closed = file.close();
  if (!closed.ok()) {
    if (ours) unlink(path.c_str());
    return closed;
  }
  return {};
}

int restore_cache(const command_line& line, chosen_archive& chosen, std::FILE* out,
                  std::FILE* err) {
  const std::string& path = *line.to_file;
  status written = write_snapshot(chosen.archive.content.get(), chosen.check.bytes, path);
  if (!written.ok()) {
    std::fprintf(err, "%s: %s\n", printable_id(path).c_str(), written.message().c_str());
    return 1;
  }
  const std::string shown = printable_id(path);
  std::fprintf(out,
               "wrote %s (%llu bytes, mode 0600) from %s\n"
               "to load it into a cache server:\n"
               "  1. stop the server: a running server writes its own dump file over it\n"
               "  2. move the file to the server's dump file (its dir and dbfilename settings),\n"
               "     owned by the server's user\n"
               "  3. start the server with appendonly no (with an append-only file it loads\n"
               "     that file instead) and check its keys\n",
               shown.c_str(), chosen.check.bytes, printable_id(chosen.entry->path()).c_str());
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace

int restore_command_main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  command_line line;
  const std::string usage_error = parse_command_line(args, &line);
  if (!usage_error.empty()) {
    std::fprintf(err, "%s\n", usage_error.c_str());
    return 2;
  }
  if (line.help || line.version) {
    std::fputs(line.help ? usage_text : "managed-backup-restore " MANAGED_BACKUP_VERSION "\n", out);
    return std::fflush(out) == 0 ? 0 : 2;
  }
  if (line.before && !time_stamp_of(*line.before)) {
    std::fprintf(err, "option --before needs a UTC time: YYYY-MM-DD[THH:MM[:SS[.fraction]]][Z]\n");
    return 2;
  }
  restore_target target;
  if (line.to) {
    status parsed = parse_restore_target(*line.to, &target);
    if (!parsed.ok()) {
      std::fprintf(err, "option --to: %s\n", parsed.message().c_str());
      return 2;
    }
  }
  if (line.dirs.empty()) line.dirs = default_backup_dirs();

  std::vector<catalog_entry> entries;
  std::string failed_dir;
  status listed = list_archives(line.dirs, &entries, &failed_dir);
  if (!listed.ok()) {
    std::fprintf(err, "%s: %s\n", printable_id(failed_dir).c_str(), listed.message().c_str());
    return 1;
  }
  if (line.action == command::list) return list_command(line, entries, out);

  chosen_archive chosen;
  if (!choose_archive(line, entries, &chosen, err)) return 1;
  std::fprintf(out, "%s: size and digest match its sidecar%s\n",
               printable_id(chosen.entry->path()).c_str(),
               line.action == command::caches ? ", snapshot whole" : "");
  std::fflush(out);
  return line.action == command::databases ? restore_database(line, target, chosen, out, err)
                                           : restore_cache(line, chosen, out, err);
}
