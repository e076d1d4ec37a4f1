/*
 * Parses the command line of the offsite tool and runs one of its two commands, push or verify,
 * and maps what happened to an exit status: 0 for success, 1 for a failed copy, check or command,
 * 2 for a usage or settings error. Options are first gathered for both commands, and each option
 * that belongs to only one command is also recorded, so that an option given to the other command
 * can be refused. Help and version come before any other check. Verify reads the reader settings
 * and, only when deep, the identity file and its lock. Push reads the full settings and takes its
 * lock, then runs with a callback that prints each archive as it is sent. Both commands then
 * publish metrics, print lines or one JSON object, and list their failures on the error stream.
 */
#include "offsite/offsite_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "common/base/command_line.h"
#include "common/base/metrics_file.h"
#include "common/base/path_join.h"
#include "common/base/posix_helpers.h"
#include "common/base/printable_text.h"
#include "offsite/offsite_metrics.h"
#include "offsite/offsite_verify.h"
#include "offsite/push_lock.h"

namespace {

// The exit statuses listed at the end are the ones offsite_command_main and run_verify_command
// return: 2 from each usage or settings check, 1 from a refusal, a failed publication or a failed
// archive or copy.
constexpr const char* usage_text =
    "usage: managed-backup-offsite push [--dry-run] [--json] [--textfile DIR]\n"
    "       managed-backup-offsite verify [--deep --identity FILE] [--sample N | --all]\n"
    "                                     [--json] [--textfile DIR]\n"
    "push copies every sealed archive of $DRUSVIK_DB_BACKUP_DIR and\n"
    "$DRUSVIK_CACHE_BACKUP_DIR that has no verified copy yet to the bucket of\n"
    "$DRUSVIK_OFFSITE_ENDPOINT, encrypted to the age recipients of\n"
    "$DRUSVIK_OFFSITE_RECIPIENTS and locked in compliance mode.\n"
    "verify checks every copy under $DRUSVIK_OFFSITE_PREFIX against its metadata\n"
    "object with HEAD requests only; with --deep it also downloads, decrypts and\n"
    "drills a share of the copies, so that every copy is read within N runs.\n"
    "  --dry-run        (push) print the plan (uploads and locks) and change nothing\n"
    "  --deep           (verify) also read a sample of the copies through\n"
    "  --identity FILE  (verify) the age identity file, mode 0600, for --deep\n"
    "  --sample N       (verify) read every copy within N runs (default 7)\n"
    "  --all            (verify) read every copy in this run\n"
    "  --json           print one JSON object of the outcome instead of lines\n"
    "  --textfile DIR   also write DIR/managed-backup-offsite.prom (push) or\n"
    "                   DIR/managed-backup-offsite-verify.prom (verify), 0644\n"
    "  --help           print this text\n"
    "  --version        print the version\n"
    "Exit status: 0 every archive copied or every copy whole, 1 a copy, a check or\n"
    "the command failed, 2 usage or settings error.\n";

// A check ends by this, whatever it still has to read.
constexpr auto verify_deadline = std::chrono::hours(12);

// A push ends by this, whatever it still has to send: the next one goes on.
constexpr auto push_deadline = std::chrono::hours(12);

// `text` as a JSON string's content. Causes are printable already; this
// keeps the quote, the backslash and any control character apart.
std::string json_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// `,"name":[…]` with one object an item; `members` writes what stands
// between an object's braces.
template <typename T, typename F>
void append_object_array(std::string* j, std::string_view name, const std::vector<T>& items,
                         F members) {
  *j += ",\"";
  *j += name;
  *j += "\":[";
  // A comma goes before every item but the first, so an empty vector gives `,"name":[]`.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) *j += ',';
    *j += '{' + members(items[i]) + '}';
  }
  *j += ']';
}

// The members that name an archive, first in the objects that stand for one.
std::string archive_members(const std::string& kind, std::string_view name) {
  // Only the name is escaped; the kind is inserted as it stands.
  return "\"kind\":\"" + kind + "\",\"archive\":\"" + json_escaped(name) + "\"";
}

// The "refused" member is null when there is no refusal and the escaped cause otherwise. The four
// arrays always appear, in this order, even when empty, and the object ends with a newline.
std::string json_text(const push_report& report, const push_outcome& outcome, bool dry_run) {
  std::string j = "{\"dry_run\":" + std::string(dry_run ? "true" : "false");
  j += ",\"refused\":";
  j += outcome.refusal == push_refusal::none ? "null" : "\"" + json_escaped(outcome.cause) + "\"";
  j += ",\"already_copied\":" + std::to_string(report.already_copied);
  append_object_array(&j, "sent", report.sent, [](const pushed_archive& a) {
    return archive_members(a.kind, a.name) + ",\"bytes\":" + std::to_string(a.ciphertext_bytes) +
           ",\"parts\":" + std::to_string(a.parts);
  });
  append_object_array(&j, "planned", report.planned, [](const planned_archive& a) {
    return archive_members(a.kind, a.name) + ",\"bytes\":" + std::to_string(a.bytes) +
           ",\"retain_until\":" + std::to_string(a.retain_until);
  });
  append_object_array(&j, "pruned", report.pruned, [](const pruned_copy& a) {
    return archive_members(a.kind, a.name) + ",\"deleted\":" + (a.deleted ? "true" : "false");
  });
  append_object_array(&j, "failed", report.failed, [](const failed_archive& a) {
    return archive_members(a.kind, a.name) + ",\"cause\":\"" + json_escaped(a.cause) + "\"";
  });
  j += "}\n";
  return j;
}

// "YYYY-MM-DDTHH:MM:SSZ" of `seconds`.
std::string utc_text(std::int64_t seconds) {
  // gmtime_r gives the broken-down time in UTC, whatever the local zone. The formatted text is 20
  // characters, so the 32-byte buffer holds it with its terminator.
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string verify_json_text(const offsite_verify_report& report,
                             const offsite_verify_outcome& outcome, bool deep) {
  // "refused" takes the outcome's cause first, then the message that no identity opens the copies.
  // This is the same order in which run_verify_command reports these two failures.
  std::string j = "{\"deep\":" + std::string(deep ? "true" : "false");
  j += ",\"refused\":";
  if (outcome.refusal != offsite_verify_refusal::none) {
    j += "\"" + json_escaped(outcome.cause) + "\"";
  } else if (report.identity_opens_none) {
    j += "\"no identity in the identity file opens the copies read\"";
  } else {
    j += "null";
  }
  j += ",\"copies\":" + std::to_string(report.copies);
  j += ",\"copies_read\":" + std::to_string(report.copies_read);
  j += ",\"bytes_downloaded\":" + std::to_string(report.bytes_downloaded);
  append_object_array(&j, "read", report.read, [](const std::pair<std::string, std::string>& a) {
    return archive_members(a.first, a.second);
  });
  append_object_array(&j, "problems", report.problems, [](const copy_problem& p) {
    return archive_members(p.kind, p.name) + ",\"problem\":\"" + json_escaped(p.problem) + "\"";
  });
  append_object_array(&j, "resources", report.resources, [](const verified_resource& r) {
    return "\"kind\":\"" + r.kind + "\",\"resource_id\":\"" + json_escaped(r.resource_id) +
           "\",\"newest_verified_created\":" + std::to_string(r.newest_verified) +
           ",\"last_deep_check\":" + std::to_string(r.last_deep_check);
  });
  j += "}\n";
  return j;
}

// The identity file of --deep: a regular file of its owner's alone (mode
// 0600 or stricter), never a link; its text is never printed.
status read_identity(const std::string& path, std::vector<age_identity>* identities) {
  // lstat rather than stat, so that a symbolic link is examined as itself and fails the
  // regular-file test instead of being followed.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return status::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return status::error("not a regular file");
  // Any group or other permission bit refuses the file: 0600 and 0400 pass, while 0640 fails.
  if ((st.st_mode & 077) != 0) return status::error("not mode 0600");
  return read_age_identity_file(path, identities);
}

// The verify options as given on the command line. offsite_command_main checks their combinations
// before run_verify_command uses them.
struct verify_words {
  bool deep = false, all = false;
  std::optional<std::string> identity;
  std::optional<unsigned> sample;
};

// Takes the lock that keeps two runs of the command `what` ("push" or
// "verify") apart. Returns the command's exit status when it ends here: 1
// when the lock could not be taken; 0 when another run holds it, which is
// said on `out`. Nothing when this process holds it now.
std::optional<int> take_command_lock(push_lock* lock, const std::string& state_dir,
                                     const char* what, const char* file_name, std::FILE* out,
                                     std::FILE* err) {
  // The state only matters when the take succeeds. Then held_elsewhere ends the command, and any
  // other state lets it go on.
  push_lock_state state = push_lock_state::taken;
  const status locked = lock->take(state_dir, &state, file_name);
  if (!locked.ok()) {
    std::fprintf(err, "%s lock in DRUSVIK_OFFSITE_STATE_DIR failed: %s\n", what,
                 locked.message().c_str());
    std::fflush(err);
    return 1;
  }
  if (state == push_lock_state::held_elsewhere) {
    std::fprintf(out, "%s lock held by another %s: nothing done\n", what, what);
    // Another run holding the lock is not an error: the status is 0, unless writing the message
    // fails.
    return std::fflush(out) == 0 ? 0 : 1;
  }
  return std::nullopt;
}

int run_verify_command(const verify_words& words, bool json,
                       const std::optional<std::string>& textfile_dir,
                       const environment_lookup& env, const std::string& host_name,
                       const wall_clock& clock, std::FILE* out, std::FILE* err,
                       const std::atomic<bool>* stop) {
  auto fail = [err](int code, const std::string& text) {
    std::fprintf(err, "%s\n", text.c_str());
    std::fflush(err);
    return code;
  };
  offsite_settings settings;
  // Verify needs only the reader settings, not the full settings that push reads.
  const status read = read_offsite_reader_settings(env, host_name, &settings);
  if (!read.ok()) return fail(2, read.message());
  offsite_verify_options options;
  options.deep = words.deep;
  // main refuses --all together with --sample, so at most one of these two lines changes
  // sample_runs.
  if (words.all) options.sample_runs = 0;
  if (words.sample) options.sample_runs = *words.sample;
  // main refuses --deep without --identity, so the identity is present here.
  if (words.deep) {
    // The file's path is the operator's own word; its content is a secret.
    const status identity = read_identity(*words.identity, &options.identities);
    if (!identity.ok()) {
      return fail(1, "identity file " + printable_id(*words.identity) + ": " + identity.message());
    }
  }

  // Only the deep check writes to the state directory.
  push_lock lock;
  // Without --deep no lock is taken, so a shallow check can run while a push or a deep check runs.
  if (words.deep) {
    if (const std::optional<int> ended =
            take_command_lock(&lock, settings.state_dir, "verify", verify_lock_name, out, err)) {
      return *ended;
    }
  }

  // The run ends at the deadline or when *stop is set, whichever comes first.
  const run_context ctx = run_context::with_timeout(verify_deadline, stop);
  offsite_verify_report report;
  const std::int64_t started = clock();
  const offsite_verify_outcome outcome =
      run_offsite_verify(settings, ctx, options, started, &report);
  const bool refused = outcome.refusal != offsite_verify_refusal::none;
  // A run that ended by the deadline or by stop is not a success, even when no problem was found
  // among the copies checked.
  const bool success =
      !refused && !report.identity_opens_none && report.problems.empty() && !ctx.done();
  // Metrics are written whenever a directory was given, including on refusal or failure; the
  // success flag tells them apart.
  const bool published =
      !textfile_dir || publish_metrics(join_path(*textfile_dir, offsite_verify_metrics_name),
                                       offsite_verify_metrics_content(report, success, clock()));
  // The JSON object is printed even on refusal. The plain summary lines are printed only when the
  // check was not refused.
  if (json) {
    std::fputs(verify_json_text(report, outcome, options.deep).c_str(), out);
  } else if (!refused) {
    for (const auto& [kind, name] : report.read) {
      std::fprintf(out, "read %s %s\n", kind.c_str(), printable_id(name).c_str());
    }
    std::fprintf(out, "checked %u %s against their receipts, read %u (%llu bytes), %zu %s\n",
                 report.copies, report.copies == 1 ? "copy" : "copies", report.copies_read,
                 static_cast<unsigned long long>(report.bytes_downloaded), report.problems.size(),
                 report.problems.size() == 1 ? "problem" : "problems");
  }
  std::fflush(out);
  // Refusal comes first, then an identity that opens no copy, then failed publication. Each of
  // these returns 1 before any problem is listed.
  if (refused) return fail(1, "verify refused: " + printable_id(outcome.cause));
  if (report.identity_opens_none) {
    return fail(1, "verify refused: no identity in the identity file opens the copies read");
  }
  if (!published) return fail(1, "offsite verify metrics publication failed");
  for (const copy_problem& p : report.problems) {
    std::fprintf(err, "%s %s: %s\n", p.kind.c_str(), printable_id(p.name).c_str(),
                 printable_id(p.problem).c_str());
  }
  if (ctx.done()) std::fputs("verify stopped before every copy was checked\n", err);
  std::fflush(err);
  return success ? 0 : 1;
}

}  // namespace

// Flags and options may come in any order around the single command operand. Every usage error
// returns 2 before any settings are read.
int offsite_command_main(const std::vector<std::string>& args, const environment_lookup& env,
                         const std::string& host_name, const wall_clock& clock, std::FILE* out,
                         std::FILE* err, const std::atomic<bool>* stop) {
  // Before any secret is read.
  make_undumpable();
  auto fail = [err](int code, const std::string& text) {
    std::fprintf(err, "%s\n", text.c_str());
    std::fflush(err);
    return code;
  };

  bool help = false, version = false, json = false;
  push_options options;
  verify_words verify;
  // Only the first misplaced option is named in the error.
  std::vector<std::string> push_only, verify_only;  // options given
  std::optional<std::string> textfile_dir;
  std::vector<std::string> operands;
  // These three option names take a value.
  command_words words(args, {"--textfile", "--identity", "--sample"});
  while (const std::optional<command_word> word = words.next()) {
    if (word->operand) {
      operands.push_back(word->text);
    } else if (word->text == "--help" || word->text == "-h") {
      help = true;
    } else if (word->text == "--version") {
      version = true;
    } else if (word->text == "--dry-run") {
      options.dry_run = true;
      push_only.push_back(word->text);
    } else if (word->text == "--deep") {
      verify.deep = true;
      verify_only.push_back(word->text);
    } else if (word->text == "--all") {
      verify.all = true;
      verify_only.push_back(word->text);
    } else if (word->name == "--identity") {
      // An empty value is refused in the same way as a missing one.
      if (word->missing_value || word->value->empty()) {
        return fail(2, "option --identity needs a file");
      }
      verify.identity = *word->value;
      verify_only.push_back(word->name);
    } else if (word->name == "--sample") {
      unsigned runs = 0;
      // read_job_count accepts only a count from 1 to max_command_jobs, as the message says.
      if (word->missing_value || !read_job_count(*word->value, &runs)) {
        return fail(2, "option --sample needs a number of runs from 1 to " +
                           std::to_string(max_command_jobs));
      }
      verify.sample = runs;
      verify_only.push_back(word->name);
    } else if (word->text == "--json") {
      json = true;
    } else if (word->name == "--textfile") {
      if (word->missing_value || word->value->empty()) {
        return fail(2, "option --textfile needs a directory");
      }
      textfile_dir = *word->value;
    } else {
      return fail(2, "unknown option " + printable_id(word->text) + " (see --help)");
    }
  }
  // Help wins over version. Both are answered before any command is needed, and a failed write of
  // the text gives 2.
  if (help || version) {
    std::fputs(help ? usage_text : "managed-backup-offsite " MANAGED_BACKUP_VERSION "\n", out);
    return std::fflush(out) == 0 ? 0 : 2;
  }
  // Exactly one operand is allowed, and it must name a command.
  if (operands.empty()) return fail(2, "no command given (see --help)");
  if (operands[0] != "push" && operands[0] != "verify") {
    return fail(2, "unknown command " + printable_id(operands[0]) + " (see --help)");
  }
  if (operands.size() > 1) {
    return fail(2, "unexpected operand " + printable_id(operands[1]) + " (see --help)");
  }
  const bool verifying = operands[0] == "verify";
  // The options recorded for the other command are the ones that do not belong here.
  const std::vector<std::string>& misplaced = verifying ? push_only : verify_only;
  if (!misplaced.empty()) {
    return fail(
        2, "option " + misplaced.front() + " is not one of " + operands[0] + "'s (see --help)");
  }
  if (verifying) {
    // --deep and --identity need each other, and --sample or --all needs --deep.
    if (verify.deep && !verify.identity) return fail(2, "option --deep needs --identity FILE");
    if (verify.identity && !verify.deep) return fail(2, "option --identity needs --deep");
    if ((verify.sample || verify.all) && !verify.deep) {
      return fail(2,
                  std::string("option ") + (verify.all ? "--all" : "--sample") + " needs --deep");
    }
    if (verify.sample && verify.all)
      return fail(2, "options --sample and --all exclude each other");
  }

  // The textfile directory is checked before settings are read or a lock is taken, so a bad
  // directory is a usage error and nothing runs. Only existence and type are checked here; whether
  // the directory is writable is not.
  if (textfile_dir) {
    struct stat dir_status {};
    if (stat(textfile_dir->c_str(), &dir_status) != 0) {
      return fail(2, printable_id(*textfile_dir) + ": " + status::from_errno(errno).message());
    }
    if (!S_ISDIR(dir_status.st_mode)) {
      return fail(2, printable_id(*textfile_dir) + ": " + status::from_errno(ENOTDIR).message());
    }
  }

  if (verifying) {
    return run_verify_command(verify, json, textfile_dir, env, host_name, clock, out, err, stop);
  }

  // Push needs the full settings, and a settings failure is a usage error (2).
  offsite_settings settings;
  const status read = read_offsite_settings(env, host_name, &settings);
  if (!read.ok()) return fail(2, read.message());

  push_lock lock;
  if (const std::optional<int> ended =
          take_command_lock(&lock, settings.state_dir, "push", push_lock_name, out, err)) {
    return *ended;
  }

  // An upload cut off by the deadline is left for the next push to go on with.
  const run_context ctx = run_context::with_timeout(push_deadline, stop);
  push_report report;
  const push_outcome outcome = run_push(
      settings, ctx, clock, options,
      [out, json](const pushed_archive& sent) {
        if (json) return;
        std::fprintf(out, "sent %s %s (%llu bytes)\n", sent.kind.c_str(),
                     printable_id(sent.name).c_str(),
                     static_cast<unsigned long long>(sent.ciphertext_bytes));
        std::fflush(out);
      },
      &report);
  // Success needs no refusal and no failed archive.
  const bool success = outcome.refusal == push_refusal::none && report.failed.empty();
  // A dry run changes nothing, the metrics file included.
  const bool published = !textfile_dir || options.dry_run ||
                         publish_metrics(join_path(*textfile_dir, offsite_metrics_name),
                                         offsite_metrics_content(report, success, clock()));
  if (json) {
    std::fputs(json_text(report, outcome, options.dry_run).c_str(), out);
  } else {
    for (const planned_archive& planned : report.planned) {
      std::fprintf(out, "would send %s %s (%llu bytes), locked until %s\n", planned.kind.c_str(),
                   printable_id(planned.name).c_str(), planned.bytes,
                   utc_text(planned.retain_until).c_str());
    }
    // Failed deletes are among the failures below.
    for (const pruned_copy& pruned : report.pruned) {
      if (!pruned.cause.empty()) continue;
      // Each copy gets one of three words. A copy that was not deleted is "kept" and marked still
      // locked. A deleted copy is "would prune" in a dry run and "pruned" otherwise.
      const char* verb = !pruned.deleted ? "kept" : options.dry_run ? "would prune" : "pruned";
      std::fprintf(out, "%s %s %s%s\n", verb, pruned.kind.c_str(),
                   printable_id(pruned.name).c_str(), pruned.deleted ? "" : " (still locked)");
    }
  }
  std::fflush(out);
  // The refusal is reported only after the report has been printed, so the JSON object or the plan
  // still reaches the output stream.
  if (outcome.refusal != push_refusal::none) {
    return fail(1, "push refused: " + printable_id(outcome.cause));
  }
  if (!published) return fail(1, "offsite metrics publication failed");
  for (const failed_archive& failed : report.failed) {
    // A failure with an empty kind belongs to no single archive, so only its cause is printed.
    if (failed.kind.empty()) {
      std::fprintf(err, "%s\n", printable_id(failed.cause).c_str());
    } else {
      std::fprintf(err, "%s %s: %s\n", failed.kind.c_str(), printable_id(failed.name).c_str(),
                   printable_id(failed.cause).c_str());
    }
  }
  std::fflush(err);
  // A metrics failure has already returned 1, so only the failed archives decide the status here.
  return report.failed.empty() ? 0 : 1;
}
