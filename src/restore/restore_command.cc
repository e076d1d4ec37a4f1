/*
 * Parses the command line and runs one of four paths: listing or restoring archives from local
 * backup directories, or listing or restoring copies kept in an S3 bucket. The environment is read
 * once into the command_line before parsing, and parse_command_line refuses misplaced options, so
 * later code can rely on the combinations it checks. Both restores end in restore_staged with a
 * staged_archive: an open descriptor on checked content plus the sealed size and digest. From
 * there pg_restore runs, a snapshot file is written, or a dry run only describes the restore. A
 * signal handler sets stop_requested, which the long steps poll.
 */
#include "restore/restore_command.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/backup/archive_catalog.h"
#include "common/backup/archive_name.h"
#include "common/backup/dump_tools.h"
#include "common/backup/gateway_client.h"
#include "common/backup/offsite_store.h"
#include "common/backup/remote_catalog.h"
#include "common/base/age_format.h"
#include "common/base/command_line.h"
#include "common/base/posix_helpers.h"
#include "common/base/printable_text.h"
#include "common/base/run_context.h"
#include "common/base/s3_client.h"
#include "common/base/secret_filter.h"
#include "common/base/status.h"
#include "restore/archive_restore.h"
#include "restore/offsite_copy.h"
#include "restore/resource_names.h"
#include "restore/restore_target.h"

namespace {

// Printed for --help. The exit statuses it lists are the ones restore_command_main returns, and 2
// is kept for usage errors.
constexpr const char* usage_text =
    "usage: managed-backup-restore list [databases|caches] [ID|NAME ...] [--before TIME]\n"
    "                              [--json] [--dir DIR ...]\n"
    "       managed-backup-restore databases ID|NAME --to CONNINFO [--archive NAME | --before "
    "TIME]\n"
    "                              [--jobs N] [--clean] [--keep-owners] [--dry-run] [--dir DIR "
    "...]\n"
    "       managed-backup-restore caches ID|NAME --to-file PATH [--archive NAME | --before TIME]\n"
    "                              [--dry-run] [--dir DIR ...]\n"
    "       managed-backup-restore list --from offsite [databases|caches] [ID|NAME ...]\n"
    "                              [--before TIME] [--host PREFIX] [--json]\n"
    "       managed-backup-restore databases|caches ID|NAME --from offsite --identity FILE\n"
    "                              [--version ID] [--host PREFIX] and the options above\n"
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
    "  --from offsite  list or restore the copies off the host, in the bucket that\n"
    "                  $DRUSVIK_OFFSITE_ENDPOINT, _REGION, _BUCKET, _ACCESS_KEY,\n"
    "                  _SECRET_KEY and _CA_FILE name, under $DRUSVIK_OFFSITE_PREFIX\n"
    "                  (default: this host's name); a copy is downloaded into an\n"
    "                  anonymous file in $TMPDIR (default /var/tmp), decrypted and\n"
    "                  checked against its metadata object before it is restored\n"
    "  --identity FILE the age identity file (mode 0600) that decrypts the copies\n"
    "  --version ID    restore that version of the copy's archive object\n"
    "  --host PREFIX   the copies of another host prefix; '*' lists every prefix\n"
    "  --help, --version  print this text, or the version\n"
    "Exit status: 0 listed or restored, 1 restore failed or refused, 2 usage error.\n";

// This is the upper bound of --jobs. The usage error for --jobs spells out 64 as well, so both
// must change together.
constexpr int max_jobs = 64;

// Set by the handler of SIGTERM, SIGINT and SIGHUP: the restore stops.
std::atomic<bool> stop_requested{false};
// Holds the first stop signal only. Zero means none has arrived, and stop_signal_name then reports
// SIGTERM.
std::atomic<int> stop_signal{0};
// The handler touches this from signal context, where only lock-free atomics are well defined. The
// assertion stops the build on a platform where the atomic would need a lock.
static_assert(std::atomic<int>::is_always_lock_free);

// The first of them is the one named.
extern "C" void on_stop_signal(int sig) {
  // The exchange from 0 keeps the first signal: a SIGINT followed by a SIGTERM is still reported
  // as SIGINT. The signal is stored before the flag, so a reader that sees stop_requested also
  // sees which signal it was.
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
    // When the current disposition cannot be read, the signal is left alone rather than having a
    // handler installed over an unknown disposition.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // No signals are blocked while the handler runs. sa_flags stays 0 from value-initialisation,
    // which is what leaves SA_RESTART out.
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

// Names the recorded signal for messages. Any other value, 0 included, reads as SIGTERM.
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

// `none` is the state before the command word is read. parse_command_line refuses to finish with
// it unless --help or --version was given.
enum class command { none, list, databases, caches };

// What the command reads of its environment, once, at its entry.
struct restore_settings {
  std::string gateway_token;  // "" when unset
  // PGPASSWORD, which pg_restore inherits, when it is set (even to "").
  std::optional<std::string> pg_password;
  // The directories read when no --dir is given.
  std::vector<std::string> default_dirs;
  // Where downloaded copies are staged: TMPDIR when it is an absolute path.
  std::string staging_dir = "/var/tmp";
  // The environment itself, from which the settings of the store off the
  // host are read (and any malformed one named) when a command needs them.
  environment_lookup environment;
};

// Filled by parse_command_line: the first operand becomes the action, and every later operand is
// kept in `operands`.
struct command_line {
  bool help = false;
  bool version = false;
  command action = command::none;
  std::vector<std::string> operands;  // after the command word
  bool json = false;
  // An unset optional means the option was not given. An empty value is refused as a usage error,
  // so a set value is never empty.
  std::optional<std::string> to, to_file, archive, before;
  // Defaults to 1 without --jobs. parse_jobs keeps any given value between 1 and 64.
  int jobs = 1;
  bool clean = false;
  bool keep_owners = false;
  bool dry_run = false;
  std::vector<std::string> dirs;
  bool offsite = false;  // --from offsite
  // object_version comes from "--version ID" or "--version=ID". A bare --version sets `version`
  // instead.
  std::optional<std::string> identity, object_version, host;
  // What the command read of its environment at its entry.
  restore_settings settings;
};

// The environment is read once here. TMPDIR is honoured only as an absolute path, so staging never
// depends on the working directory.
restore_settings read_restore_settings(const environment_lookup& env) {
  restore_settings settings{.gateway_token = value_or_empty(env, "GATEWAY_TOKEN"),
                            .pg_password = env("PGPASSWORD"),
                            .default_dirs = default_backup_dirs(env),
                            .environment = env};
  // For example, TMPDIR=tmp is ignored and /var/tmp is kept, while TMPDIR=/scratch is used.
  if (const std::optional<std::string> dir = env("TMPDIR"); dir && dir->starts_with('/'))
    settings.staging_dir = *dir;
  return settings;
}

// Accepts only one or two ASCII digits, so no sign, space or overflow reaches the arithmetic. "08"
// gives 8; "0" and "65" fail the range check, and "100" fails on its length.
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
// Options missing from this table are allowed with every command, subject only to the later checks
// for --from offsite and for list.
constexpr option_use command_options[] = {
    {"--json", command::list},
    {"--to", command::databases},
    {"--jobs", command::databases},
    {"--clean", command::databases},
    {"--keep-owners", command::databases},
    {"--to-file", command::caches},
};

// These options take a value, either as the next word or after "=". parse_command_line passes them
// to command_words by index, and hide_connection_strings uses the same set to step over values.
// --version is absent because it has a value only in the joined form.
constexpr std::string_view options_with_value[] = {"--to",     "--to-file",  "--archive",
                                                   "--before", "--jobs",     "--dir",
                                                   "--from",   "--identity", "--host"};

// "--version" alone prints the version; followed by a word that is no
// option, it names the version of an off-host copy. Whether `args[at]` is
// that word.
bool is_version_id(const std::vector<std::string>& args, std::size_t at) {
  // For example, {"--version", "v3"} makes "v3" an ID. In {"--version", "--json"} the second word
  // is not an ID, and neither is an empty word, so a lone --version still prints the version.
  return at > 0 && at < args.size() && args[at - 1] == "--version" && !args[at].empty() &&
         args[at].front() != '-';
}

// `args` with "--version ID" joined into "--version=ID", up to a "--".
std::vector<std::string> joined_version_ids(const std::vector<std::string>& args) {
  // At "--" every later word is copied untouched, so nothing after it is ever joined.
  std::vector<std::string> joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      joined.insert(joined.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // Looks at the following word: when it is an ID, both words become one and the loop steps past
    // it. For example, {"caches", "--version", "abc"} becomes {"caches", "--version=abc"}.
    if (is_version_id(args, i + 1)) {
      joined.push_back("--version=" + args[i + 1]);
      ++i;
      continue;
    }
    joined.push_back(args[i]);
  }
  return joined;
}

// The options that set a flag (`flag`), and those whose value is kept as
// given (`text`).
struct simple_option {
  // Exactly one of `flag` and `text` is set in each row. The pointers to members let one loop set
  // either kind of field of command_line.
  std::string_view name;
  bool command_line::*flag = nullptr;
  std::optional<std::string> command_line::*text = nullptr;
};
// Rows for options that need no parsing of their own. --version, --dir, --from and --jobs are
// handled in separate branches.
constexpr simple_option simple_options[] = {
    {"--help", &command_line::help},
    {"-h", &command_line::help},
    {"--json", &command_line::json},
    {"--clean", &command_line::clean},
    {"--keep-owners", &command_line::keep_owners},
    {"--dry-run", &command_line::dry_run},
    {"--to", nullptr, &command_line::to},
    {"--to-file", nullptr, &command_line::to_file},
    {"--archive", nullptr, &command_line::archive},
    {"--before", nullptr, &command_line::before},
    {"--identity", nullptr, &command_line::identity},
    {"--host", nullptr, &command_line::host},
};

// Fills `line` from `args`; returns the usage error's text, or "".
std::string parse_command_line(const std::vector<std::string>& given_args, command_line* line) {
  // Joining first lets command_words see "--version=ID" as an option with a value, while a lone
  // "--version" stays without one.
  const std::vector<std::string> args = joined_version_ids(given_args);
  // The nine names of options_with_value are passed one by one, so adding a name to that array
  // also needs a matching argument here.
  command_words words(args, {options_with_value[0], options_with_value[1], options_with_value[2],
                             options_with_value[3], options_with_value[4], options_with_value[5],
                             options_with_value[6], options_with_value[7], options_with_value[8]});
  std::vector<std::string> given;  // the options used, by name
  while (const std::optional<command_word> word = words.next()) {
    if (word->operand) {
      // The first operand must be the command word. Every later operand belongs to that command,
      // kind words included.
      if (line->action != command::none) {
        line->operands.push_back(word->text);
        continue;
      }
      const std::optional<command> action = command_of(word->text);
      if (!action) return "unknown command " + printable_id(word->text) + " (see --help)";
      line->action = *action;
      continue;
    }
    // An empty value, as in "--to=", is refused just like a missing one.
    if (word->missing_value || (word->value && word->value->empty())) {
      return "option " + word->name + " needs a value";
    }
    const std::string& name = word->name;
    const simple_option* simple =
        std::find_if(std::begin(simple_options), std::end(simple_options),
                     [&name](const simple_option& o) { return o.name == name; });
    // find_if returns the end on no match. That is turned into null so the branches below test a
    // single pointer.
    if (simple == std::end(simple_options)) simple = nullptr;
    if (simple && simple->flag) {
      // A flag given a value, such as --json=x, is refused rather than ignored.
      if (word->value) return "option " + name + " takes no value";
      line->*simple->flag = true;
    } else if (simple) {
      // A repeated text option keeps its last value.
      line->*simple->text = word->value;
    } else if (name == "--version" && word->value) {
      line->object_version = word->value;
    } else if (name == "--version") {
      line->version = true;
    } else if (name == "--dir") {
      // --dir may be repeated, and each value is appended in order.
      line->dirs.push_back(*word->value);
    } else if (name == "--from") {
      if (*word->value != "offsite") return "option --from takes only offsite";
      line->offsite = true;
    } else if (name == "--jobs") {
      const std::optional<int> jobs = parse_jobs(*word->value);
      if (!jobs) return "option --jobs needs a number from 1 to 64";
      line->jobs = *jobs;
    } else {
      return "unknown option " + printable_id(word->text) + " (see --help)";
    }
    // Every option used is recorded, repeats included, so the per-command checks below can find it
    // by name.
    given.push_back(name);
  }
  // Help and version skip every later check, so --help still prints its text even with a bad
  // combination of options.
  if (line->help || line->version) return "";
  if (line->action == command::none) return "no command: list, databases or caches (see --help)";
  // For example, "list --to x" fails here because --to belongs only to databases.
  for (const option_use& use : command_options) {
    const bool used = std::any_of(given.begin(), given.end(),
                                  [&use](const std::string& name) { return name == use.name; });
    if (used && use.only != line->action) {
      return "option " + std::string(use.name) + " does not belong to this command";
    }
  }
  // Options that only make sense with the off-host copies are refused for local work. --identity
  // and --host are looked up by name among the options given.
  if (!line->offsite) {
    if (line->object_version) return "option --version ID belongs to --from offsite";
    for (const char* name : {"--identity", "--host"}) {
      if (std::find(given.begin(), given.end(), name) != given.end()) {
        return "option " + std::string(name) + " belongs to --from offsite";
      }
    }
  } else if (!line->dirs.empty()) {
    return "options --dir and --from offsite exclude each other";
  }
  // A list takes any number of operands and no restore options, so its checks end here.
  if (line->action == command::list) {
    if (line->archive) return "option --archive belongs to a restore";
    if (line->identity) return "option --identity belongs to a restore";
    if (line->object_version) return "option --version ID belongs to a restore";
    if (line->dry_run) return "option --dry-run belongs to a restore";
    return "";
  }
  // A restore needs exactly one operand, the resource's ID or name.
  if (line->operands.size() != 1) return "name exactly one resource ID or name";
  if (line->archive && line->before) return "options --archive and --before exclude each other";
  if (line->action == command::databases && !line->to) return "option --to is needed";
  if (line->action == command::caches && !line->to_file) return "option --to-file is needed";
  if (line->offsite && !line->identity) return "option --identity is needed with --from offsite";
  // The every-prefix word is only meaningful for a list, which can walk all prefixes; a restore
  // must name one.
  if (line->host && *line->host == every_prefix) {
    return "option --host '*' belongs to a list: name one prefix";
  }
  return "";
}

// Shows "-" when the check found no creation time.
std::string created_text(const entry_check& check) {
  return check.created_at ? created_at_text(*check.created_at) : "-";
}

// Builds one JSON object per line. Name and host are null when the gateway has no record of the
// resource.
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
  // The byte count is printed even when the check failed.
  line += ",\"bytes\":" + std::to_string(check.bytes);
  // A passing check writes a null problem. A failing one leaves the key open, and the problem's
  // text is quoted just below.
  line +=
      check.passed() ? ",\"verified\":true,\"problem\":null" : ",\"verified\":false,\"problem\":";
  if (!check.passed()) append_quoted(check.problem());
  return line + "}\n";
}

// A cell of a table line: its text, padded with spaces to `width` (on the
// left when right-aligned), then `gap` spaces before the next cell.
struct table_cell {
  std::string_view text;
  std::size_t width = 0;
  std::size_t gap = 0;
  bool right_aligned = false;
};

// A cell longer than its width is not cut: the padding becomes 0 and the later columns shift
// right, which is why the last column holds text of any length. For example, "ab" at width 5,
// right-aligned, gives "   ab".
std::string table_row(std::initializer_list<table_cell> cells) {
  std::string line;
  for (const table_cell& cell : cells) {
    const std::size_t pad = cell.text.size() < cell.width ? cell.width - cell.text.size() : 0;
    if (cell.right_aligned) line.append(pad, ' ');
    line += cell.text;
    if (!cell.right_aligned) line.append(pad, ' ');
    line.append(cell.gap, ' ');
  }
  return line + "\n";
}

// One line of the list's table: kind, resource, creation time and size in
// columns, then the check and the path, which may be of any length. The
// check is as wide as its heading at least, so that an archive that passes
// keeps the last column in line.
std::string table_columns(std::string_view kind, std::string_view id, std::string_view name,
                          std::string_view host, std::string_view created, std::string_view size,
                          std::string_view check, std::string_view path) {
  // Fixed widths for every column but the path. The size column is right-aligned and followed by
  // two spaces.
  return table_row({{kind, 9, 1},
                    {id, 45, 1},
                    {name, 16, 1},
                    {host, 15, 1},
                    {created, 30, 1},
                    {size, 14, 2, true},
                    {check, 5, 2},
                    {path}});
}

// Every text taken from an archive or from the gateway goes through printable_id before it is
// printed.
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
  // An unknown kind word, or the empty one, falls back to "resource".
  const std::optional<resource_kind> known = kind_of_text(kind);
  return known ? kind_noun(*known) : "resource";
}

// The kind word that starts `words`, taken off them; nothing when the first
// word names no kind.
std::optional<std::string> take_kind_word(std::vector<std::string>* words) {
  // Only a kind word in first place is taken. In "list 42 databases", "databases" stays an operand
  // to be resolved.
  if (words->empty() || !kind_of_text(words->front())) return std::nullopt;
  std::optional<std::string> kind = words->front();
  words->erase(words->begin());
  return kind;
}

// The kinds' words that the gateway is asked about: `kind` alone, or every
// kind.
std::vector<std::string> kind_words(const std::optional<std::string>& kind) {
  // With no kind, the gateway is asked about every kind, in resource_kinds order.
  if (kind) return {*kind};
  std::vector<std::string> words;
  for (const resource_kind k : resource_kinds) words.emplace_back(kind_text(k));
  return words;
}

// The kind that a restore's command word names.
std::string restored_kind(const command_line& line) {
  // Called only for restores. Anything but databases gives the cache kind.
  return std::string(kind_text(line.action == command::databases ? resource_kind::database
                                                                 : resource_kind::cache));
}

// The IDs of the archives of `kind` (of any kind when empty) in `entries`.
std::vector<std::string> archived_ids(const std::vector<catalog_entry>& entries,
                                      std::string_view kind) {
  // Duplicates are kept, one ID per archive, so a resource with three archives appears three
  // times; callers only test membership.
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
  // A new client is made for each look-up. Its per-call limit is the whole bound, and
  // look_up_resource_names also bounds all of its calls together by the same limit.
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
  // *id is written only when the word resolves; otherwise the caller's value stays as it was.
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
      // For example, the word shop given for databases gives "shop is the name of several
      // databases in the gateway's records: name one by its ID".
      return shown + " is the name of several " + (kind.empty() ? "resources" : shown_kind) +
             " in the gateway's records: name one by its ID";
    case resolution::unknown:
      break;
  }
  // Separates a gateway that failed from one that answered without the name, so the message tells
  // whether the name might still exist.
  if (!names.answered) {
    return "no archive of " + shown_kind + " " + shown +
           ", and names could not be looked up: gateway: " + names.failure;
  }
  return "no archive of " + shown_kind + " " + shown + " and no " +
         std::string(resource_word(kind)) + " of that name in the gateway's records";
}

// The gateway is asked once, for every kind the list can show, before any archive is checked. A
// gateway failure only empties the name and host columns. An operand that cannot be resolved ends
// the list with 1 before any line is printed.
int list_command(const command_line& line, const restore_settings& settings,
                 const std::vector<catalog_entry>& entries, std::FILE* out, std::FILE* err) {
  std::vector<std::string> words = line.operands;
  const std::optional<std::string> kind = take_kind_word(&words);
  const resource_names names = gateway_names(settings, kind_words(kind));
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
  // --before was validated in restore_command_main, so time_stamp_of yields a value here. It is
  // compared as a string with each archive's time stamp.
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
    // Archives whose time stamp is not lexicographically before TIME are left out, the equal one
    // included.
    if (before && entry.time_stamp >= *before) continue;
    opened_archive archive;
    // Each listed archive is checked as it is at listing time. A failed check is shown with its
    // problem, not skipped.
    const entry_check check = check_entry(entry, false, &archive);
    const resource_record* record = names.record_of(kind_text(entry.kind), entry.resource_id);
    const std::string text =
        line.json ? json_line(entry, record, check) : table_line(entry, record, check);
    std::fputs(text.c_str(), out);
    // Flushed after each line, so the slow check of a big archive does not hold back the lines
    // before it.
    std::fflush(out);
  }
  // A failed final flush, such as on a closed pipe, turns an otherwise complete list into exit
  // status 1.
  return std::fflush(out) == 0 ? 0 : 1;
}

// The resource ID that `line`'s operand names among `entries` of `kind`:
// an ID with archives there, or else the name of one in the gateway's
// records, which are asked only then. On a refusal prints why to `err`.
std::optional<std::string> resource_of(const command_line& line, const std::string& kind,
                                       const std::vector<catalog_entry>& entries, std::FILE* err) {
  // The gateway is asked only when the operand is not an archived ID, so a restore by ID never
  // waits on it.
  std::string id = line.operands.front();
  const std::vector<std::string> ids = archived_ids(entries, kind);
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return id;
  const std::string unknown = resolve_or_explain(kind, line.operands.front(), entries,
                                                 gateway_names(line.settings, {kind}), &id);
  if (!unknown.empty()) {
    std::fprintf(err, "%s\n", unknown.c_str());
    return std::nullopt;
  }
  return id;
}

// The request of `line` for resource `id`.
archive_request request_of(const command_line& line, const std::string& kind,
                           const std::string& id) {
  // `kind` is always a restored kind here, so kind_of_text has a value to dereference.
  archive_request request{.kind = *kind_of_text(kind), .resource_id = id, .name = line.archive};
  if (line.before) request.before = time_stamp_of(*line.before);
  return request;
}

// Prints why there is no archive to choose, for the verdicts that select
// none.
void print_no_archive(const command_line& line, const archive_request& request,
                      choice_verdict verdict, std::FILE* err) {
  // For a name given by --archive that was not found, the message names it. Otherwise it names the
  // kind and ID, with a note when --before narrowed the choice.
  if (verdict == choice_verdict::no_such_name) {
    std::fprintf(err, "no archive %s of %s %s\n", printable_id(*request.name).c_str(),
                 std::string(kind_text(request.kind)).c_str(),
                 printable_id(request.resource_id).c_str());
    return;
  }
  std::fprintf(err, "no archive of %s %s%s\n", std::string(kind_text(request.kind)).c_str(),
               printable_id(request.resource_id).c_str(),
               line.before ? " made before that time" : "");
}

// Chooses the archive of `line` among `entries` and checks it, leaving
// `archive` open on its content; on a refusal prints why to `err` and
// returns nothing.
std::optional<archive_choice> choose_local_archive(const command_line& line,
                                                   const std::vector<catalog_entry>& entries,
                                                   opened_archive* archive, std::FILE* err) {
  // Resolves the operand first, so an unknown name is refused before any archive is opened.
  const std::string kind = restored_kind(line);
  const std::optional<std::string> id = resource_of(line, kind, entries, err);
  if (!id) return std::nullopt;
  const archive_request request = request_of(line, kind, *id);
  archive_choice choice = choose_archive(entries, request, archive);
  switch (choice.verdict) {
    case choice_verdict::chosen:
      return choice;
    case choice_verdict::no_such_name:
    case choice_verdict::no_archive:
      print_no_archive(line, request, choice.verdict, err);
      return std::nullopt;
    case choice_verdict::failed:
      break;
  }
  // On a failed verdict, choice.entry is the archive that was wanted and failed. The newest
  // passing archive, if there is one, is only suggested with the --archive that picks it; it is
  // never restored in its place.
  std::fprintf(err, "%s: %s: not restored\n", printable_id(choice.entry->path()).c_str(),
               std::string(choice.check.problem()).c_str());
  if (choice.newest_passing != nullptr) {
    std::fprintf(err, "newest archive that passes: %s (restore it with --archive %s)\n",
                 printable_id(choice.newest_passing->path()).c_str(),
                 printable_id(choice.newest_passing->name).c_str());
  } else {
    std::fprintf(err, "no other archive of %s %s passes its check\n", kind.c_str(),
                 printable_id(id->c_str()).c_str());
  }
  return std::nullopt;
}

// An archive staged for a restore: open on its checked content, from its
// start.
struct staged_archive {
  // Which of the two restore paths built this decides who owns `content`.
  std::string source;  // the archive's path, or where the copy came from
  // Whether the content is a download in an anonymous file, which no
  // command line can name.
  bool downloaded = false;
  // A borrowed descriptor, owned by the opened_archive or staged_copy it came from, which must
  // outlive this value.
  int content = -1;
  unsigned long long bytes = 0;  // as checked
  // The size and SHA-256 that the sidecar records. They are passed to write_snapshot for a cache
  // restore.
  unsigned long long sealed_bytes = 0;
  std::string sealed_sha256;
};

// Keeps a pointer to `target`, so target must outlive the options. The inherited PGPASSWORD is
// passed on for pg_restore's environment.
database_restore_options database_options(const command_line& line, const restore_target& target) {
  return {.target = &target,
          .conninfo = line.to.value_or(""),
          .jobs = line.jobs,
          .clean = line.clean,
          .keep_owners = line.keep_owners,
          .limit = restore_limit,
          .pg_password = line.settings.pg_password};
}

// Prints each line of `text`, its secrets replaced and its bytes escaped.
void print_tool_lines(std::FILE* err, std::string_view text, const secret_filter& secrets) {
  // The secrets are replaced in the whole text before it is split. Empty lines are dropped, and
  // each line is indented by two spaces.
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

// pg_restore's progress goes to `err` only when `err` is a terminal; otherwise null is passed.
int restore_database_from(const command_line& line, const restore_target& target,
                          const staged_archive& staged, std::FILE* out, std::FILE* err) {
  const std::string shown = printable_id(staged.source);
  const database_restore_options options = database_options(line, target);
  const database_restore_result result = restore_database(
      options, staged.content, staged.bytes, isatty(fileno(err)) ? err : nullptr, stop_requested);
  switch (result.end) {
    case database_restore_end::restored:
      std::fprintf(out, "restored %s into the target database in %.1f s\n", shown.c_str(),
                   result.seconds);
      return std::fflush(out) == 0 ? 0 : 1;
    case database_restore_end::not_started:
      std::fprintf(err, "%s\n", result.failure.c_str());
      return 1;
    case database_restore_end::stopped:
      std::fprintf(err,
                   "restore stopped by %s: pg_restore and its workers were ended; the target "
                   "database may hold part of the archive\n",
                   stop_signal_name().c_str());
      return 1;
    case database_restore_end::failed:
      break;
  }
  std::fprintf(err, "%s: restore into the target database failed: %s: %s\n", shown.c_str(),
               pg_restore_program, result.failure.c_str());
  // When said_cut is set, `said` holds only the tail of the output, so the note comes before it.
  if (result.said_cut) std::fputs("  [earlier output left out]\n", err);
  print_tool_lines(err, result.said, pg_restore_secrets(options));
  return 1;
}

int restore_cache_from(const command_line& line, const staged_archive& staged, std::FILE* out,
                       std::FILE* err) {
  // --to-file is always set for caches, as parse_command_line requires it.
  const std::string& path = *line.to_file;
  status written = write_snapshot(staged.content, staged.sealed_bytes, staged.sealed_sha256, path,
                                  stop_requested);
  // A failure after a stop is reported as the stop rather than as the write's own error.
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
               shown.c_str(), staged.bytes, printable_id(staged.source).c_str());
  return std::fflush(out) == 0 ? 0 : 1;
}

// `word` as one word of a shell, on one line: as it is when it holds only
// characters that no shell treats specially, in single quotes when it holds
// no control character, else in $'...' with those written as \xNN.
std::string shell_word(std::string_view word) {
  // A word made only of letters, digits and these marks is printed bare. For example, "host=db
  // port=5432" holds a space and becomes 'host=db port=5432', while "a<TAB>b" becomes $'a\x09b'.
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
    // Inside single quotes, a quote is closed, escaped and reopened, so it's becomes 'it'\''s'.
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

// What a restore of `staged` would do, printed without doing it: the
// pg_restore command with the variables that would carry its secrets (never
// their values), or the snapshot file. Returns 1 when the restore would be
// refused, else 0.
int describe_restore(const command_line& line, const restore_target& target,
                     const staged_archive& staged, std::FILE* out, std::FILE* err) {
  const std::string shown = printable_id(staged.source);
  if (line.action == command::caches) {
    const std::string file = printable_id(*line.to_file);
    struct stat existing {};
    // lstat is used, so a symbolic link at the path counts as existing even when it dangles.
    if (lstat(line.to_file->c_str(), &existing) == 0) {
      std::fprintf(err, "%s: %s: would not be restored\n", file.c_str(),
                   status::from_errno(EEXIST).message().c_str());
      return 1;
    }
    std::fprintf(out, "would write %s (%llu bytes, mode 0600) from %s\n", file.c_str(),
                 staged.bytes, shown.c_str());
  } else {
    // The command is built from the same arguments that the real restore passes to pg_restore.
    std::string command = pg_restore_program;
    for (const std::string& argument : pg_restore_arguments(database_options(line, target))) {
      command += ' ';
      command += shell_word(argument);
    }
    // Every word is quoted so that the line is one line, and one that a
    // shell runs as it stands.
    if (staged.downloaded) {
      // A download has no path a shell could open, so the line names its source instead of a
      // redirect.
      std::fprintf(out, "would run: %s < (the checked download of %s)\n", command.c_str(),
                   printable_id(staged.source).c_str());
    } else {
      std::fprintf(out, "would run: %s < %s\n", command.c_str(), shell_word(staged.source).c_str());
    }
    std::string carried;
    // The password of --to is named ahead of an inherited PGPASSWORD. Only variable names are
    // printed, never values.
    if (target.password) {
      carried += " PGPASSWORD=[secret] (the password of --to)";
    } else if (line.settings.pg_password) {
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

// Restores `staged`, whose size and digest matched what `sealed_by` says
// they are, as `line` asks (or describes the restore, in a dry run).
int restore_staged(const command_line& line, const restore_target& target,
                   const staged_archive& staged, const char* sealed_by, std::FILE* out,
                   std::FILE* err) {
  // What pg_restore reads must be what was checked. An archive that only
  // its owner can write is used as it is, which keeps the restore of a big
  // archive as fast as one read of it and needs no room for a copy; the job
  // writes every archive 0600, so only one changed by hand is refused.
  struct stat content_now {};
  // This mode check is made for databases only; a cache restore instead hands the sealed size and
  // digest to write_snapshot. When fstat fails the archive is refused too, and the zeroed struct
  // prints mode 0000.
  if (line.action == command::databases && (fstat(staged.content, &content_now) != 0 ||
                                            (content_now.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    std::fprintf(err,
                 "%s: others may write it (mode %04o), so what is restored could differ from what "
                 "was checked: not restored\n",
                 printable_id(staged.source).c_str(),
                 static_cast<unsigned>(content_now.st_mode & 07777));
    return 1;
  }
  // The match is printed and flushed before any work starts, so it comes before pg_restore's own
  // output.
  std::fprintf(out, "%s: size and digest match %s%s\n", printable_id(staged.source).c_str(),
               sealed_by, line.action == command::caches ? ", snapshot whole" : "");
  std::fflush(out);
  // A dry run returns describe_restore's status, 1 when the restore would be refused.
  if (line.dry_run) return describe_restore(line, target, staged, out, err);
  return line.action == command::databases ? restore_database_from(line, target, staged, out, err)
                                           : restore_cache_from(line, staged, out, err);
}

// ---- the copies off the host ------------------------------------------------

// The copies under the prefix of `line` (its --host, or the settings'),
// read once at the entry; with their metadata when `read_metadata`. On a
// failure prints why and returns false.
struct offsite_access {
  offsite_store connection;
  std::string prefix;
  remote_catalog catalog;
  // The copies as catalogue entries (the directory is PREFIX/KIND), each
  // resource's newest first, and the copy of each, by index.
  std::vector<catalog_entry> entries;
  // Points into catalog.resources, so catalog must be neither moved nor resized once this is
  // filled; copies[i] belongs to entries[i].
  std::vector<remote_copy*> copies;
};

std::string host_name() {
  char host[256] = {};
  // The length minus one leaves the zeroed last byte in place, so a truncated name stays
  // terminated. On failure the name is empty.
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host;
}

bool open_offsite(const command_line& line, const run_context& ctx, bool read_metadata,
                  offsite_access* access, std::FILE* err) {
  const status read =
      read_offsite_store(line.settings.environment, host_name(), &access->connection);
  if (!read.ok()) {
    std::fprintf(err, "%s\n", read.message().c_str());
    return false;
  }
  // --host overrides the prefix that the store's settings give.
  access->prefix = line.host.value_or(access->connection.prefix);
  // The every-prefix word passes without the prefix check; only a list can reach here with it.
  if (access->prefix != every_prefix && !valid_offsite_prefix(access->prefix)) {
    std::fprintf(err, "option --host: not a key prefix\n");
    return false;
  }
  s3_client client(access->connection.s3);
  const s3_status listed = read_remote_catalog(client, ctx, access->prefix,
                                               {.read_metadata = read_metadata}, &access->catalog);
  if (!listed.ok()) {
    std::fprintf(err, "bucket %s: %s\n", printable_id(access->connection.s3.bucket).c_str(),
                 listed.message().c_str());
    return false;
  }
  // Databases first, as the local catalogue orders them.
  for (const resource_kind kind : resource_kinds) {
    for (remote_resource& resource : access->catalog.resources) {
      if (resource.kind != kind_text(kind)) continue;
      for (remote_copy& copy : resource.copies) {
        archive_name_parts parts;
        if (!parse_archive_name(copy.name, &parts)) continue;
        access->entries.push_back({.dir = copy.prefix + "/" + copy.kind,
                                   .name = copy.name,
                                   .kind = *kind_of_text(copy.kind),
                                   .resource_id = copy.resource_id,
                                   .time_stamp = std::string(parts.time_stamp)});
        access->copies.push_back(&copy);
      }
    }
  }
  return true;
}

// `entry` must point into access.entries, and its index there picks the copy. For example, an
// entry at entries.data() + 3 gives copies[3].
remote_copy* copy_of(const offsite_access& access, const catalog_entry* entry) {
  return access.copies[static_cast<std::size_t>(entry - access.entries.data())];
}

// Whether the receipt and the server agree on the current archive object,
// without reading it: the fixed words of the first disagreement, or "".
std::string receipt_problem(const remote_copy& copy) {
  if (!copy.metadata_read) {
    // A copy whose metadata was not read reports the reader's problem, or a fixed text when none
    // was given.
    return copy.metadata_problem.empty() ? "metadata object missing" : copy.metadata_problem;
  }
  if (!copy.has_archive()) return "archive object missing";
  // The first listed version is taken as the current one.
  const remote_version& current = copy.archive_versions.front();
  if (current.size != copy.metadata.ciphertext_bytes) return "size differs from its receipt";
  // A multipart upload's ETag ends in its number of parts.
  const std::string parts_suffix = "-" + std::to_string(copy.metadata.parts);
  const bool multipart = current.etag.find('-') != std::string::npos;
  if (multipart != (copy.metadata.parts > 0) ||
      (multipart && !current.etag.ends_with(parts_suffix))) {
    return "parts differ from its receipt";
  }
  return "";
}

std::string utc_text(std::int64_t seconds) {
  // Zero or a negative value, meaning no lock, shows "-".
  if (seconds <= 0) return "-";
  const time_t t = static_cast<time_t>(seconds);
  tm fields{};
  if (gmtime_r(&t, &fields) == nullptr) return "-";
  char text[32];
  // 32 bytes hold the 20-character UTC form and its terminator.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

// One line of the off-host list: kind, resource, host prefix, creation time
// and size in columns, then the check, the lock's expiry and the object.
std::string offsite_table_columns(std::string_view kind, std::string_view id, std::string_view host,
                                  std::string_view created, std::string_view size,
                                  std::string_view check, std::string_view locked,
                                  std::string_view object) {
  return table_row({{kind, 9, 1},
                    {id, 45, 1},
                    {host, 16, 1},
                    {created, 30, 1},
                    {size, 14, 2, true},
                    {check, 5, 2},
                    {locked, 20, 2},
                    {object}});
}

// Bounded by ten minutes and ends early on a stop. Unlike a restore, the metadata of every copy is
// read. The gateway is asked only when operands are given.
int list_offsite(const command_line& line, std::FILE* out, std::FILE* err) {
  const run_context ctx = run_context::with_timeout(std::chrono::minutes(10), &stop_requested);
  offsite_access access;
  if (!open_offsite(line, ctx, true, &access, err)) return 1;
  std::vector<std::string> words = line.operands;
  const std::optional<std::string> kind = take_kind_word(&words);
  std::vector<std::string> ids;
  if (!words.empty()) {
    const resource_names names = gateway_names(line.settings, kind_words(kind));
    for (const std::string& word : words) {
      std::string id;
      const std::string unknown =
          resolve_or_explain(kind.value_or(""), word, access.entries, names, &id);
      if (!unknown.empty()) {
        std::fprintf(err, "%s\n", unknown.c_str());
        return 1;
      }
      ids.push_back(id);
    }
  }
  std::optional<std::string> before;
  if (line.before) before = time_stamp_of(*line.before);
  if (!line.json) {
    std::fputs(offsite_table_columns("KIND", "RESOURCE", "HOST", "CREATED", "SIZE", "CHECK",
                                     "LOCKED UNTIL", "OBJECT")
                   .c_str(),
               out);
  }
  for (std::size_t i = 0; i < access.entries.size(); ++i) {
    const catalog_entry& entry = access.entries[i];
    const remote_copy& copy = *access.copies[i];
    const std::string entry_kind(kind_text(entry.kind));
    if (kind && entry_kind != *kind) continue;
    if (!ids.empty() && std::find(ids.begin(), ids.end(), entry.resource_id) == ids.end()) continue;
    if (before && entry.time_stamp >= *before) continue;
    // Checked without downloading: only the object's size and parts against the metadata. An "ok"
    // here does not mean the content was decrypted or hashed.
    const std::string problem = receipt_problem(copy);
    const std::string created =
        copy.metadata_read ? created_at_text(copy.metadata.created_at) : std::string("-");
    const std::string locked = copy.metadata_read ? utc_text(copy.metadata.retain_until) : "-";
    if (line.json) {
      std::string text = "{\"kind\":\"" + entry_kind + "\",\"resource_id\":\"" + entry.resource_id +
                         "\",\"host\":\"" + json_escape(copy.prefix) + "\",\"archive\":\"" +
                         entry.name + "\",\"object\":\"" + json_escape(copy.archive_key) +
                         "\",\"created_at\":";
      // When the metadata was not read, created_at, bytes and retain_until are null.
      text += copy.metadata_read ? "\"" + created + "\"" : std::string("null");
      text += ",\"bytes\":";
      text += copy.metadata_read ? std::to_string(copy.metadata.bytes) : std::string("null");
      text += ",\"retain_until\":";
      text += copy.metadata_read ? std::to_string(copy.metadata.retain_until) : std::string("null");
      text += problem.empty() ? ",\"verified\":true,\"problem\":null}\n"
                              : ",\"verified\":false,\"problem\":\"" + problem + "\"}\n";
      std::fputs(text.c_str(), out);
    } else {
      std::fputs(offsite_table_columns(
                     entry_kind, printable_id(entry.resource_id), printable_id(copy.prefix),
                     created, copy.metadata_read ? std::to_string(copy.metadata.bytes) : "-",
                     problem.empty() ? "ok" : problem, locked, printable_id(copy.archive_key))
                     .c_str(),
                 out);
    }
    std::fflush(out);
  }
  return std::fflush(out) == 0 ? 0 : 1;
}

// Reads the identity file of `line`, which only its owner may read.
bool read_identity(const command_line& line, std::vector<age_identity>* identities,
                   std::FILE* err) {
  const std::string shown = printable_id(*line.identity);
  struct stat file {};
  // lstat does not follow a final symbolic link. A file that is not regular, a link included,
  // skips the mode test and is left to read_age_identity_file.
  if (lstat(line.identity->c_str(), &file) != 0) {
    std::fprintf(err, "%s: %s\n", shown.c_str(), status::from_errno(errno).message().c_str());
    return false;
  }
  // For example, mode 0640 is refused, while 0600 and 0400 pass.
  if (S_ISREG(file.st_mode) && (file.st_mode & 077) != 0) {
    std::fprintf(err, "%s: others may read it (mode %04o); an identity file must be mode 0600\n",
                 shown.c_str(), static_cast<unsigned>(file.st_mode & 07777));
    return false;
  }
  const status read = read_age_identity_file(*line.identity, identities);
  if (!read.ok()) {
    std::fprintf(err, "%s: %s\n", shown.c_str(), read.message().c_str());
    return false;
  }
  return true;
}

// A copy's object, with its version when one was asked for.
std::string object_text(const remote_copy& copy, const std::string& version_id) {
  std::string text = printable_id(copy.archive_key);
  if (!version_id.empty()) text += " version " + printable_id(version_id);
  return text;
}

int restore_offsite(const command_line& line, const restore_target& target, std::FILE* out,
                    std::FILE* err) {
  std::vector<age_identity> identities;
  // The identity is read before any request to the bucket, so a bad identity file fails without
  // network work.
  if (!read_identity(line, &identities, err)) return 1;
  const run_context ctx = run_context::with_timeout(restore_limit, &stop_requested);
  offsite_access access;
  // The catalogue is read without metadata; only the copies that are staged get theirs.
  if (!open_offsite(line, ctx, false, &access, err)) return 1;
  const std::string kind = restored_kind(line);
  const std::optional<std::string> id = resource_of(line, kind, access.entries, err);
  if (!id) return 1;
  const archive_request request = request_of(line, kind, *id);
  const archive_selection selection = select_archive(access.entries, request);
  if (selection.wanted == nullptr) {
    print_no_archive(line, request, selection.verdict, err);
    return 1;
  }
  s3_client client(access.connection.s3);
  remote_copy& wanted = *copy_of(access, selection.wanted);
  const std::string version = line.object_version.value_or("");
  // An asked version must be among the listed versions before anything is downloaded.
  if (!version.empty() &&
      std::none_of(wanted.archive_versions.begin(), wanted.archive_versions.end(),
                   [&version](const remote_version& v) { return v.version_id == version; })) {
    std::fprintf(err, "no version %s of %s\n", printable_id(version).c_str(),
                 printable_id(wanted.archive_key).c_str());
    return 1;
  }
  const std::string dir = line.settings.staging_dir;
  // The result is not checked here. stage_copy refuses a copy without metadata as damaged, with
  // the metadata's problem.
  read_copy_metadata(client, ctx, &wanted);
  staged_copy staged = stage_copy(client, ctx, wanted, version, identities, dir);
  // Tested before the verdict, because a stopped stage_copy reports unavailable and the stop is
  // the clearer message.
  if (stop_requested.load()) {
    std::fprintf(err, "restore stopped by %s: nothing was restored\n", stop_signal_name().c_str());
    return 1;
  }
  if (staged.verdict == copy_verdict::wrong_identity) {
    std::fprintf(err, "%s: a wrong identity: none of its keys opens %s: not restored\n",
                 printable_id(*line.identity).c_str(), object_text(wanted, version).c_str());
    return 1;
  }
  if (staged.verdict == copy_verdict::no_room) {
    std::fprintf(err, "%s: %s\n", object_text(wanted, version).c_str(), staged.problem.c_str());
    return 1;
  }
  if (staged.verdict != copy_verdict::passed) {
    std::fprintf(err, "%s: %s: not restored\n", object_text(wanted, version).c_str(),
                 staged.problem.c_str());
    // Only a damaged copy leads to a search for another one.
    if (staged.verdict != copy_verdict::damaged) return 1;
    // The newest copy that passes: an older version of the same object,
    // then the older archives, each as it is now.
    const std::string current =
        wanted.has_archive() ? wanted.archive_versions.front().version_id : "";
    for (const remote_version& older : wanted.archive_versions) {
      if (stop_requested.load()) break;
      // Skips the version that was just tried: the one asked for, or the current one when none was
      // asked.
      if (older.version_id == (version.empty() ? current : version)) continue;
      if (stage_copy(client, ctx, wanted, older.version_id, identities, dir).verdict ==
          copy_verdict::passed) {
        // An ID that begins with "-" is read as one only after "=".
        const char* joiner = older.version_id.starts_with('-') ? "=" : " ";
        std::fprintf(
            err, "newest copy that passes: %s (restore it with --archive %s --version%s%s)\n",
            object_text(wanted, older.version_id).c_str(), printable_id(wanted.name).c_str(),
            joiner, printable_id(older.version_id).c_str());
        return 1;
      }
    }
    // Every other archive in the pool is read at its current version, with its metadata read
    // first.
    for (const catalog_entry* other : selection.pool) {
      if (stop_requested.load()) break;
      if (other == selection.wanted) continue;
      remote_copy& copy = *copy_of(access, other);
      read_copy_metadata(client, ctx, &copy);
      if (stage_copy(client, ctx, copy, "", identities, dir).verdict == copy_verdict::passed) {
        std::fprintf(err, "newest copy that passes: %s (restore it with --archive %s)\n",
                     printable_id(copy.archive_key).c_str(), printable_id(copy.name).c_str());
        return 1;
      }
    }
    // A stop during the search reports that not every copy was checked.
    if (stop_requested.load()) {
      std::fprintf(err, "restore stopped by %s: the other copies were not all checked\n",
                   stop_signal_name().c_str());
      return 1;
    }
    std::fprintf(err, "no other copy of %s %s passes its check\n", kind.c_str(),
                 printable_id(*id).c_str());
    return 1;
  }
  // staged keeps ownership of the descriptor and lives until this function returns.
  const staged_archive archive{.source = object_text(wanted, version),
                               .downloaded = true,
                               .content = staged.content.get(),
                               .bytes = staged.bytes,
                               .sealed_bytes = wanted.metadata.bytes,
                               .sealed_sha256 = wanted.metadata.sha256};
  return restore_staged(line, target, archive, "its metadata's sidecar", out, err);
}

}  // namespace

// Blanks the value of every --to in argv in place, so the connection string, password included, no
// longer shows in the process's argument list. The arguments must be copied out before this runs.
void hide_connection_strings(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return;
    if (word.starts_with("--to=")) {
      // Keeps "--to=" and zeroes the rest of the word, leaving its length unchanged.
      std::memset(argv[i] + 5, 0, word.size() - 5);
      continue;
    }
    const bool takes_next = std::find(std::begin(options_with_value), std::end(options_with_value),
                                      word) != std::end(options_with_value);
    // The word after any option that takes a value is stepped over, so a value that looks like an
    // option is not treated as one. For example, in "--dir --to" the "--to" is a directory.
    if (!takes_next || i + 1 >= argc) continue;
    ++i;
    if (word == "--to") std::memset(argv[i], 0, std::strlen(argv[i]));
  }
}

int restore_command_main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  command_line line;
  // The settings are read before parsing, so parse_command_line's result carries them.
  line.settings = read_restore_settings(process_environment());
  const std::string usage_error = parse_command_line(args, &line);
  if (!usage_error.empty()) {
    std::fprintf(err, "%s\n", usage_error.c_str());
    return 2;
  }
  if (line.help || line.version) {
    std::fputs(line.help ? usage_text : "managed-backup-restore " MANAGED_BACKUP_VERSION "\n", out);
    return std::fflush(out) == 0 ? 0 : 2;
  }
  // --before is validated once here, so later time_stamp_of calls always yield a value.
  if (line.before && !time_stamp_of(*line.before)) {
    std::fprintf(err,
                 "option --before needs a time: YYYY-MM-DD[THH:MM[:SS[.fraction]]] (UTC), "
                 "with Z or +hh:mm or -hh:mm after a time of day\n");
    return 2;
  }
  restore_target target;
  // The target is parsed before any catalogue is read, and a bad one is a usage error with status
  // 2.
  if (line.to) {
    status parsed = parse_restore_target(*line.to, &target);
    if (!parsed.ok()) {
      std::fprintf(err, "option --to: %s\n", parsed.message().c_str());
      return 2;
    }
  }
  // Both off-host paths catch stop signals before any network work. A local list never catches
  // them.
  if (line.offsite) {
    catch_stop_signals();
    return line.action == command::list ? list_offsite(line, out, err)
                                        : restore_offsite(line, target, out, err);
  }
  // Without --dir, the directories named by the environment are used.
  if (line.dirs.empty()) line.dirs = line.settings.default_dirs;

  std::vector<catalog_entry> entries;
  std::string failed_dir;
  status listed = list_archives(line.dirs, &entries, &failed_dir);
  if (!listed.ok()) {
    std::fprintf(err, "%s: %s\n", printable_id(failed_dir).c_str(), listed.message().c_str());
    return 1;
  }
  if (line.action == command::list) return list_command(line, line.settings, entries, out, err);

  catch_stop_signals();
  opened_archive archive;
  const std::optional<archive_choice> chosen = choose_local_archive(line, entries, &archive, err);
  if (!chosen) return 1;
  // A stop that arrived while the archive was being chosen and checked ends the command before
  // anything is restored.
  if (stop_requested.load()) {
    std::fprintf(err, "restore stopped by %s: nothing was restored\n", stop_signal_name().c_str());
    return 1;
  }
  // `archive` owns the content descriptor and outlives `staged`.
  const staged_archive staged{.source = chosen->entry->path(),
                              .content = archive.content.get(),
                              .bytes = chosen->check.bytes,
                              .sealed_bytes = archive.sidecar.bytes,
                              .sealed_sha256 = std::string(archive.sidecar.sha256)};
  return restore_staged(line, target, staged, "its sidecar", out, err);
}
