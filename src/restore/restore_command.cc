#include "restore_command.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "archive_catalog.h"
#include "archive_name.h"
#include "child_process.h"
#include "command_line.h"
#include "dump_tools.h"
#include "gateway_client.h"
#include "posix_helpers.h"
#include "printable_text.h"
#include "resource_names.h"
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
    "usage: managed-backup-restore list [databases|caches] [ID|NAME ...] [--before TIME]\n"
    "                              [--json] [--dir DIR ...]\n"
    "       managed-backup-restore databases ID|NAME --to CONNINFO [--archive NAME | --before "
    "TIME]\n"
    "                              [--jobs N] [--clean] [--keep-owners] [--dry-run] [--dir DIR "
    "...]\n"
    "       managed-backup-restore caches ID|NAME --to-file PATH [--archive NAME | --before TIME]\n"
    "                              [--dry-run] [--dir DIR ...]\n"
    "Lists the archives of the backup directories (default: $DRUSVIK_DB_BACKUP_DIR and\n"
    "$DRUSVIK_CACHE_BACKUP_DIR), newest first, each checked against its sidecar, or\n"
    "restores the newest archive of resource ID (or the one named, or the newest made\n"
    "before TIME) once it has passed that check. An archive that fails is never restored.\n"
    "A resource is named by its ID or by the database name of its gateway record; the\n"
    "list shows each record's name and host when the gateway answers.\n"
    "  --to CONNINFO   the target database, a libpq connection string; its password\n"
    "                  reaches pg_restore only through its environment\n"
    "  --to-file PATH  the snapshot file to create (mode 0600); it must not exist\n"
    "  --archive NAME  restore the archive of that file name\n"
    "  --before TIME   restore (or list) only archives made before TIME:\n"
    "                  YYYY-MM-DD[THH:MM[:SS[.fraction]]] in UTC, or the same with a\n"
    "                  time of day followed by Z or an offset +hh:mm or -hh:mm\n"
    "  --dry-run       print the archive, its check and the pg_restore command (or the\n"
    "                  file) of the restore, and change nothing; exit 0 when it would\n"
    "                  go ahead, 1 when it would be refused\n"
    "  --jobs N        restore with N parallel jobs (1 to 64, default 1)\n"
    "  --clean         drop the archive's objects from the target before restoring them\n"
    "  --keep-owners   restore the source's owners and privileges (default: objects\n"
    "                  belong to the target's login, without the source's grants)\n"
    "  --dir DIR       look for archives in DIR instead; may be repeated\n"
    "  --json          list one JSON object per archive and line\n"
    "  --help, --version  print this text, or the version\n"
    "Exit status: 0 listed or restored, 1 restore failed or refused, 2 usage error.\n";

constexpr const char* pg_restore_program = "/usr/bin/pg_restore";
// Enough for pg_restore's error and the lines before it; what it said
// earlier is dropped.
constexpr std::size_t max_tool_output_bytes = 64 * 1024;
constexpr int max_jobs = 64;
// How long a stopped pg_restore and its workers have to end after SIGTERM,
// and again after SIGKILL.
constexpr std::chrono::seconds stop_grace{5};

// Set by the handler of SIGTERM, SIGINT and SIGHUP: the restore stops.
std::atomic<bool> stop_requested{false};
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The first of them is the one named.
extern "C" void on_stop_signal(int sig) {
  int none = 0;
  stop_signal.compare_exchange_strong(none, sig);
  stop_requested.store(true);
}

// Catches the signals that stop a restore, each unless it was ignored when
// the command started (under nohup, say), which it then stays. Without
// SA_RESTART, so that a write blocked on a full pipe returns.
void catch_stop_signals() {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

std::string stop_signal_name() {
  switch (stop_signal.load()) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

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
  bool dry_run = false;
  std::vector<std::string> dirs;
};

// What the command reads of its environment, once, at its entry.
struct restore_settings {
  std::string gateway_token;  // "" when unset
  // PGPASSWORD, which pg_restore inherits, when it is set (even to "").
  std::optional<std::string> pg_password;
  // The directories read when no --dir is given.
  std::vector<std::string> default_dirs;
};

restore_settings read_restore_settings(const environment_lookup& env) {
  return {.gateway_token = value_or_empty(env, "GATEWAY_TOKEN"),
          .pg_password = env("PGPASSWORD"),
          .default_dirs = default_backup_dirs(env)};
}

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

constexpr std::string_view options_with_value[] = {"--to",     "--to-file", "--archive",
                                                   "--before", "--jobs",    "--dir"};

// Fills `line` from `args`; returns the usage error's text, or "".
std::string parse_command_line(const std::vector<std::string>& args, command_line* line) {
  command_words words(args, {options_with_value[0], options_with_value[1], options_with_value[2],
                             options_with_value[3], options_with_value[4], options_with_value[5]});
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
    static constexpr std::string_view flags[] = {
        "--help", "-h", "--version", "--json", "--clean", "--keep-owners", "--dry-run"};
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
    } else if (name == "--dry-run") {
      line->dry_run = true;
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
    if (line->archive) return "option --archive belongs to a restore";
    if (line->dry_run) return "option --dry-run belongs to a restore";
    return "";
  }
  if (line->operands.size() != 1) return "name exactly one resource ID or name";
  if (line->archive && line->before) return "options --archive and --before exclude each other";
  if (line->action == command::databases && !line->to) return "option --to is needed";
  if (line->action == command::caches && !line->to_file) return "option --to-file is needed";
  return "";
}

std::string created_text(const entry_check& check) {
  return check.created_at ? created_at_text(*check.created_at) : "-";
}

std::string json_line(const catalog_entry& entry, const resource_record* record,
                      const entry_check& check) {
  // Kinds, accepted IDs, archive names and creation times hold nothing that
  // JSON escapes; a directory and the gateway's texts may hold anything.
  std::string line = "{\"kind\":\"" + std::string(kind_text(entry.kind)) + "\",\"resource_id\":\"" +
                     entry.resource_id + "\",\"name\":";
  auto append_text_or_null = [&line](const std::string* text) {
    if (text == nullptr) {
      line += "null";
      return;
    }
    line += '"';
    line += json_escape(*text);
    line += '"';
  };
  append_text_or_null(record ? &record->name : nullptr);
  line += ",\"host\":";
  append_text_or_null(record ? &record->host : nullptr);
  line += ",\"archive\":\"" + entry.name + "\",\"path\":\"" + json_escape(entry.path()) +
          "\",\"created_at\":";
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
std::string table_columns(std::string kind, std::string id, std::string name, std::string host,
                          std::string created, const std::string& size, std::string check,
                          const std::string& path) {
  kind.resize(std::max<std::size_t>(kind.size() + 1, 10), ' ');
  id.resize(std::max<std::size_t>(id.size() + 1, 46), ' ');
  name.resize(std::max<std::size_t>(name.size() + 1, 17), ' ');
  host.resize(std::max<std::size_t>(host.size() + 1, 16), ' ');
  created.resize(std::max<std::size_t>(created.size() + 1, 31), ' ');
  std::string right_aligned_size = size;
  if (right_aligned_size.size() < 14) right_aligned_size.insert(0, 14 - size.size(), ' ');
  // As wide as its heading at least, so that an archive that passes keeps
  // the last column in line.
  check.resize(std::max<std::size_t>(check.size(), 5), ' ');
  return kind + id + name + host + created + right_aligned_size + "  " + check + "  " + path + "\n";
}

std::string table_line(const catalog_entry& entry, const resource_record* record,
                       const entry_check& check) {
  return table_columns(
      std::string(kind_text(entry.kind)), printable_id(entry.resource_id),
      record ? printable_id(record->name) : "", record ? printable_id(record->host) : "",
      created_text(check), std::to_string(check.bytes),
      check.passed() ? "ok" : std::string(check.problem()), printable_id(entry.path()));
}

// The singular of a kind, for messages.
std::string_view resource_word(std::string_view kind) {
  if (kind == "databases") return "database";
  if (kind == "caches") return "cache";
  return "resource";
}

// The IDs of the archives of `kind` (of any kind when empty) in `entries`.
std::vector<std::string> archived_ids(const std::vector<catalog_entry>& entries,
                                      std::string_view kind) {
  std::vector<std::string> ids;
  for (const catalog_entry& entry : entries) {
    if (kind.empty() || kind_text(entry.kind) == kind) ids.push_back(entry.resource_id);
  }
  return ids;
}

// The gateway's records of `kinds`, with its client bounded as a whole by
// resource_names_limit.
resource_names gateway_names(const restore_settings& settings,
                             const std::vector<std::string>& kinds) {
  gateway_client gateway(gateway_options{
      .call_limit = std::chrono::duration_cast<std::chrono::milliseconds>(resource_names_limit),
      .token = fixed_gateway_token(settings.gateway_token)});
  return look_up_resource_names(gateway, kinds);
}

// The one line for `word` that names no resource of `kind` (any when empty),
// or "" when it names one; the resolved ID in `id`.
std::string resolve_or_explain(std::string_view kind, const std::string& word,
                               const std::vector<catalog_entry>& entries,
                               const resource_names& names, std::string* id) {
  const resolved_resource resolved =
      resolve_resource(kind, word, archived_ids(entries, kind), names);
  const std::string shown_kind = kind.empty() ? "any kind" : std::string(kind);
  const std::string shown = printable_id(word);
  switch (resolved.how) {
    case resolution::id:
    case resolution::name:
      *id = resolved.id;
      return "";
    case resolution::ambiguous:
      return shown + " is the name of several " + (kind.empty() ? "resources" : shown_kind) +
             " in the gateway's records: name one by its ID";
    case resolution::unknown:
      break;
  }
  if (!names.answered) {
    return "no archive of " + shown_kind + " " + shown +
           ", and names could not be looked up: gateway: " + names.failure;
  }
  return "no archive of " + shown_kind + " " + shown + " and no " +
         std::string(resource_word(kind)) + " of that name in the gateway's records";
}

int list_command(const command_line& line, const restore_settings& settings,
                 const std::vector<catalog_entry>& entries, std::FILE* out, std::FILE* err) {
  std::optional<std::string> kind;
  std::vector<std::string> words = line.operands;
  if (!words.empty() && (words.front() == "databases" || words.front() == "caches")) {
    kind = words.front();
    words.erase(words.begin());
  }
  std::vector<std::string> kinds = {"databases", "caches"};
  if (kind) kinds = {*kind};
  const resource_names names = gateway_names(settings, kinds);
  std::vector<std::string> ids;
  for (const std::string& word : words) {
    std::string id;
    const std::string unknown = resolve_or_explain(kind.value_or(""), word, entries, names, &id);
    if (!unknown.empty()) {
      std::fprintf(err, "%s\n", unknown.c_str());
      return 1;
    }
    ids.push_back(id);
  }
  if (!names.answered) {
    std::fprintf(err, "gateway: %s: the names and hosts of the resources are left empty\n",
                 names.failure.c_str());
  }
  std::optional<std::string> before;
  if (line.before) before = time_stamp_of(*line.before);
  if (!line.json) {
    std::fputs(
        table_columns("KIND", "RESOURCE", "NAME", "HOST", "CREATED", "SIZE", "CHECK", "ARCHIVE")
            .c_str(),
        out);
  }
  for (const catalog_entry& entry : entries) {
    if (kind && kind_text(entry.kind) != *kind) continue;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), entry.resource_id) == ids.end()) continue;
    if (before && entry.time_stamp >= *before) continue;
    opened_archive archive;
    const entry_check check = check_entry(entry, false, &archive);
    const resource_record* record = names.find(kind_text(entry.kind), entry.resource_id);
    const std::string text =
        line.json ? json_line(entry, record, check) : table_line(entry, record, check);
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
bool choose_archive(const command_line& line, const restore_settings& settings,
                    const std::vector<catalog_entry>& entries, chosen_archive* chosen,
                    std::FILE* err) {
  const std::string kind = line.action == command::databases ? "databases" : "caches";
  std::string id = line.operands.front();
  const std::vector<std::string> ids = archived_ids(entries, kind);
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
    // Not an ID with archives: perhaps the name of one in the gateway's
    // records, which are asked only then.
    const std::string unknown = resolve_or_explain(kind, line.operands.front(), entries,
                                                   gateway_names(settings, {kind}), &id);
    if (!unknown.empty()) {
      std::fprintf(err, "%s\n", unknown.c_str());
      return false;
    }
  }
  std::optional<std::string> before;
  if (line.before) before = time_stamp_of(*line.before);
  std::vector<const catalog_entry*> pool;
  for (const catalog_entry& entry : entries) {
    if (kind_text(entry.kind) != kind || entry.resource_id != id) continue;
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
                   printable_id(other->path()).c_str(), printable_id(other->name).c_str());
      return false;
    }
  }
  std::fprintf(err, "no other archive of %s %s passes its check\n", kind.c_str(),
               printable_id(id).c_str());
  return false;
}

// The last bytes of what a child said: at most twice the limit is held, and
// the last `limit` bytes are shown, from the first line that starts in them.
class output_tail {
 public:
  explicit output_tail(std::size_t limit) : limit_(limit) {}

  void append(const char* data, std::size_t size) {
    text_.append(data, size);
    if (text_.size() > 2 * limit_) {
      text_.erase(0, text_.size() - limit_);
      cut_ = true;
    }
  }

  // Whether something said earlier was dropped.
  bool cut() const { return cut_ || text_.size() > limit_; }

  std::string_view text() const {
    std::string_view kept = text_;
    if (kept.size() > limit_) kept.remove_prefix(kept.size() - limit_);
    if (cut()) {
      const std::size_t line_end = kept.find('\n');
      kept.remove_prefix(line_end == std::string_view::npos ? kept.size() : line_end + 1);
    }
    return kept;
  }

 private:
  std::size_t limit_;
  std::string text_;
  bool cut_ = false;
};

// Reads what `fd` (non-blocking) holds now into `tail`; returns false once
// every writer has closed it.
bool read_available(int fd, output_tail* tail) {
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      tail->append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    // Nothing more for now; at the end, or when it cannot be read, it is
    // given up.
    return got < 0 && errno == EAGAIN;
  }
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
  // pg_restore runs in a process group of its own, where a password prompt
  // on the terminal would stop it: it is never asked for one.
  arguments.insert(arguments.end(),
                   {"--exit-on-error", "--no-password", "--jobs", std::to_string(line.jobs)});
  if (line.clean) arguments.insert(arguments.end(), {"--clean", "--if-exists"});
  // The archive is the descriptor that was checked, handed over as standard
  // input and opened by name again by the parallel workers; nothing put
  // under the archive's name since the check is read.
  arguments.insert(arguments.end(), {"--dbname", target.connection, "/dev/stdin"});
  return arguments;
}

// The secrets that pg_restore may repeat: those of the target, the
// connection string itself, and the passwords it may have taken from the
// environment.
secret_filter tool_secrets(const command_line& line, const restore_settings& settings,
                           const restore_target& target) {
  secret_filter secrets;
  if (target.password) secrets.add(*target.password);
  for (const restore_secret& secret : target.other_secrets) secrets.add(secret.value);
  secrets.add(*line.to);
  if (settings.pg_password) secrets.add(*settings.pg_password);
  return secrets;
}

int restore_database(const command_line& line, const restore_settings& settings,
                     const restore_target& target, chosen_archive& chosen, std::FILE* out,
                     std::FILE* err) {
  const std::string shown = printable_id(chosen.entry->path());
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    std::fprintf(err, "%s\n", status::from_errno(errno).message().c_str());
    return 1;
  }
  unique_fd output(ends[0]);
  unique_fd output_write_end(ends[1]);
  if (fcntl(output.get(), F_SETFL, O_NONBLOCK) != 0) {
    std::fprintf(err, "%s\n", status::from_errno(errno).message().c_str());
    return 1;
  }
  // pg_restore's parallel workers are its children; should it die first,
  // they become this process's, so that they are stopped and reaped here
  // rather than left to run on under another parent.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  child_process restore;
  status started = restore.start({.program = pg_restore_program,
                                  .arguments = pg_restore_arguments(line, target),
                                  .environment = restore_environment(environ, target),
                                  .output_fd = output_write_end.get(),
                                  .input_fd = chosen.archive.content.get(),
                                  .own_process_group = true});
  // Only pg_restore and its workers may hold the writing end.
  output_write_end.reset();
  if (!started.ok()) {
    std::fprintf(err, "%s: %s\n", pg_restore_program, started.message().c_str());
    return 1;
  }
  std::optional<restore_progress> progress;
  if (isatty(fileno(err))) {
    progress.emplace(err, restore.pid(), chosen.check.bytes);
  }
  const auto start = std::chrono::steady_clock::now();
  const run_context ctx = run_context::with_timeout(restore_limit, &stop_requested);
  unique_fd exit_signal(static_cast<int>(syscall(SYS_pidfd_open, restore.pid(), 0)));
  output_tail said(max_tool_output_bytes);
  bool output_open = true;
  std::optional<status> ended;
  for (;;) {
    if (output_open) output_open = read_available(output.get(), &said);
    ended = restore.poll_exit();
    if (ended || ctx.done()) break;
    pollfd watched[2] = {{exit_signal.get(), POLLIN, 0},
                         {output_open ? output.get() : -1, POLLIN, 0}};
    int timeout_ms = ctx.poll_timeout_ms();
    if (timeout_ms < 0 || timeout_ms > 100) timeout_ms = 100;
    poll(watched, 2, timeout_ms);
  }
  if (!ended) restore.stop_group(stop_grace);
  if (output_open) read_available(output.get(), &said);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (progress) progress->finish();
  if (!ended && stop_requested.load()) {
    std::fprintf(err,
                 "restore stopped by %s: pg_restore and its workers were ended; the target "
                 "database may hold part of the archive\n",
                 stop_signal_name().c_str());
    return 1;
  }
  const status waited = ended ? *ended : status::error("run context ended");
  if (!waited.ok()) {
    std::fprintf(err, "%s: restore into the target database failed: %s: %s\n", shown.c_str(),
                 pg_restore_program, waited.message().c_str());
    if (said.cut()) std::fputs("  [earlier output left out]\n", err);
    print_tool_lines(err, said.text(), tool_secrets(line, settings, target));
    return 1;
  }
  std::fprintf(out, "restored %s into the target database in %.1f s\n", shown.c_str(), seconds);
  return std::fflush(out) == 0 ? 0 : 1;
}

// The parts of `path`: the directory that holds it and its last name.
struct path_parts {
  std::string dir;
  std::string name;
};

std::optional<path_parts> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  path_parts parts;
  if (slash == std::string::npos) {
    parts = {".", path};
  } else {
    parts = {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
  }
  if (parts.name.empty() || parts.name == "." || parts.name == "..") return std::nullopt;
  return parts;
}

struct digest_context_free {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Copies `content` from its start to its end into `file`, hashing what is
// written; fails with "stopped" once a stop signal has come.
status copy_hashing(int content, int file, file_digest* written) {
  std::unique_ptr<EVP_MD_CTX, digest_context_free> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return status::error("digest unavailable");
  }
  std::vector<char> buffer(digest_chunk_bytes);
  unsigned long long copied = 0;
  for (;;) {
    if (stop_requested.load()) return status::error("stopped");
    const ssize_t got = pread(content, buffer.data(), buffer.size(), static_cast<off_t>(copied));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return status::from_errno(errno);
    if (got == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    if (EVP_DigestUpdate(digest.get(), piece.data(), piece.size()) != 1) {
      return status::error("digest unavailable");
    }
    RETURN_IF_ERROR(write_all(file, piece));
    copied += piece.size();
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.get(), value.data(), &length) != 1) {
    return status::error("digest unavailable");
  }
  written->bytes = copied;
  written->sha256_hex = hex_text(std::span<const unsigned char>(value.data(), length));
  return {};
}

// A new file in the directory `parent`, not yet named there when `anonymous`.
struct new_file {
  unique_fd fd;
  bool anonymous = false;
};

// Writes the checked snapshot as a new file at `path`, of mode 0600, flushed.
// The directory is opened once, without following a link at its name, and
// everything after is done relative to it. The file is made anonymous
// there and given its name only once it is whole and what was written
// matches `sealed`, so that nothing is ever removed by name; a file system
// without anonymous files gets the file under its name at once, and that
// file (no other) is removed again, relative to the directory, when a later
// step fails. Fails with "stopped" when a stop signal came first, with
// "copy differs from sidecar" when the content changed since its check.
status write_snapshot(int content, const sidecar_fields& sealed, const std::string& path) {
  const std::optional<path_parts> parts = split_path(path);
  if (!parts) return status::error("not a file name");
  unique_fd parent(open(parts->dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.valid()) return status::from_errno(errno);
  struct stat existing {};
  if (fstatat(parent.get(), parts->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return status::from_errno(EEXIST);
  }
  if (errno != ENOENT) return status::from_errno(errno);

  new_file file;
  file.fd.reset(openat(parent.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR));
  file.anonymous = file.fd.valid();
  if (!file.anonymous) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return status::from_errno(errno);
    }
    file.fd.reset(openat(parent.get(), parts->name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!file.fd.valid()) return status::from_errno(errno);
  }
  bool named = !file.anonymous;
  scope_guard remove_unfinished([&] {
    // Only without anonymous files: the name goes when it is still this
    // file's, in the directory opened above.
    if (!named || !file.fd.valid()) return;
    struct stat mine {};
    struct stat there {};
    if (fstat(file.fd.get(), &mine) == 0 &&
        fstatat(parent.get(), parts->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
      unlinkat(parent.get(), parts->name.c_str(), 0);
    }
  });
  // The creation mask may have narrowed the mode, never widened it.
  if (fchmod(file.fd.get(), S_IRUSR | S_IWUSR) != 0) return status::from_errno(errno);
  file_digest written;
  RETURN_IF_ERROR(copy_hashing(content, file.fd.get(), &written));
  if (written.bytes != sealed.bytes || written.sha256_hex != sealed.sha256) {
    return status::error("copy differs from sidecar: the archive changed after its check");
  }
  if (fsync(file.fd.get()) != 0) return status::from_errno(errno);
  if (stop_requested.load()) return status::error("stopped");
  if (file.anonymous) {
    // Linking a descriptor by its /proc name works for every user;
    // AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH. An existing name is
    // never replaced.
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd.get());
    if (linkat(AT_FDCWD, self.c_str(), parent.get(), parts->name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        (errno == EEXIST ||
         linkat(file.fd.get(), "", parent.get(), parts->name.c_str(), AT_EMPTY_PATH) != 0)) {
      return status::from_errno(errno);
    }
  }
  named = false;  // whole and flushed: it stays
  // The new name is flushed with the directory, where it can be opened.
  unique_fd dir(openat(parent.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) fsync(dir.get());
  // Flushed already, so a failed close loses nothing written.
  file.fd.reset();
  return {};
}

int restore_cache(const command_line& line, chosen_archive& chosen, std::FILE* out,
                  std::FILE* err) {
  const std::string& path = *line.to_file;
  status written = write_snapshot(chosen.archive.content.get(), chosen.archive.sidecar, path);
  if (!written.ok() && stop_requested.load()) {
    std::fprintf(err, "restore stopped by %s: nothing was written at %s\n",
                 stop_signal_name().c_str(), printable_id(path).c_str());
    return 1;
  }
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

// `word` as one word of a shell, on one line: as it is when it holds only
// characters that no shell treats specially, in single quotes when it holds
// no control character, else in $'...' with those written as \xNN.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./=:,+@%").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  const bool control = std::any_of(word.begin(), word.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  std::string quoted = control ? "$'" : "'";
  for (const char c : word) {
    const auto byte = static_cast<unsigned char>(c);
    if (!control && c == '\'') {
      quoted += "'\\''";
    } else if (control && (c == '\'' || c == '\\')) {
      quoted += '\\';
      quoted += c;
    } else if (control && (byte < 0x20 || byte == 0x7f)) {
      quoted += "\\x";
      append_hex_byte(quoted, byte);
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// What a restore of `chosen` would do, printed without doing it: the
// pg_restore command with the variables that would carry its secrets (never
// their values), or the snapshot file. Returns 1 when the restore would be
// refused, else 0.
int describe_restore(const command_line& line, const restore_settings& settings,
                     const restore_target& target, const chosen_archive& chosen, std::FILE* out,
                     std::FILE* err) {
  const std::string shown = printable_id(chosen.entry->path());
  if (line.action == command::caches) {
    const std::string file = printable_id(*line.to_file);
    struct stat existing {};
    if (lstat(line.to_file->c_str(), &existing) == 0) {
      std::fprintf(err, "%s: %s: would not be restored\n", file.c_str(),
                   status::from_errno(EEXIST).message().c_str());
      return 1;
    }
    std::fprintf(out, "would write %s (%llu bytes, mode 0600) from %s\n", file.c_str(),
                 chosen.check.bytes, shown.c_str());
  } else {
    std::string command = pg_restore_program;
    for (const std::string& argument : pg_restore_arguments(line, target)) {
      command += ' ';
      command += shell_word(argument);
    }
    // Every word is quoted so that the line is one line, and one that a
    // shell runs as it stands.
    std::fprintf(out, "would run: %s < %s\n", command.c_str(),
                 shell_word(chosen.entry->path()).c_str());
    std::string carried;
    if (target.password) {
      carried += " PGPASSWORD=[secret] (the password of --to)";
    } else if (settings.pg_password) {
      carried += " PGPASSWORD=[secret] (from this environment)";
    }
    for (const restore_secret& secret : target.other_secrets) {
      carried += " " + secret.variable + "=[secret]";
    }
    if (carried.empty()) carried = " none";
    std::fprintf(out, "secrets in its environment:%s\n", carried.c_str());
  }
  std::fputs("dry run: nothing was changed\n", out);
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace

void hide_connection_strings(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return;
    if (word.starts_with("--to=")) {
      std::memset(argv[i] + 5, 0, word.size() - 5);
      continue;
    }
    const bool takes_next = std::find(std::begin(options_with_value), std::end(options_with_value),
                                      word) != std::end(options_with_value);
    if (!takes_next || i + 1 >= argc) continue;
    ++i;
    if (word == "--to") std::memset(argv[i], 0, std::strlen(argv[i]));
  }
}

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
    std::fprintf(err,
                 "option --before needs a time: YYYY-MM-DD[THH:MM[:SS[.fraction]]] (UTC), "
                 "with Z or +hh:mm or -hh:mm after a time of day\n");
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
  const restore_settings settings = read_restore_settings(process_environment());
  if (line.dirs.empty()) line.dirs = settings.default_dirs;

  std::vector<catalog_entry> entries;
  std::string failed_dir;
  status listed = list_archives(line.dirs, &entries, &failed_dir);
  if (!listed.ok()) {
    std::fprintf(err, "%s: %s\n", printable_id(failed_dir).c_str(), listed.message().c_str());
    return 1;
  }
  if (line.action == command::list) return list_command(line, settings, entries, out, err);

  catch_stop_signals();
  chosen_archive chosen;
  if (!choose_archive(line, settings, entries, &chosen, err)) return 1;
  if (stop_requested.load()) {
    std::fprintf(err, "restore stopped by %s: nothing was restored\n", stop_signal_name().c_str());
    return 1;
  }
  // What pg_restore reads must be what was checked. An archive that only
  // its owner can write is used as it is, which keeps the restore of a big
  // archive as fast as one read of it and needs no room for a copy; the job
  // writes every archive 0600, so only one changed by hand is refused.
  struct stat content_now {};
  if (line.action == command::databases &&
      (fstat(chosen.archive.content.get(), &content_now) != 0 ||
       (content_now.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    std::fprintf(err,
                 "%s: others may write it (mode %04o), so what is restored could differ from what "
                 "was checked: not restored\n",
                 printable_id(chosen.entry->path()).c_str(),
                 static_cast<unsigned>(content_now.st_mode & 07777));
    return 1;
  }
  std::fprintf(out, "%s: size and digest match its sidecar%s\n",
               printable_id(chosen.entry->path()).c_str(),
               line.action == command::caches ? ", snapshot whole" : "");
  std::fflush(out);
  if (line.dry_run) return describe_restore(line, settings, target, chosen, out, err);
  return line.action == command::databases
             ? restore_database(line, settings, target, chosen, out, err)
             : restore_cache(line, chosen, out, err);
}
