#include "offsite_command.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "command_line.h"
#include "metrics_file.h"
#include "offsite_metrics.h"
#include "path_join.h"
#include "posix_helpers.h"
#include "printable_text.h"
#include "push_lock.h"

namespace {

constexpr const char* usage_text =
    "usage: managed-backup-offsite push [--dry-run] [--json] [--textfile DIR]\n"
    "Copies every sealed archive of $DRUSVIK_DB_BACKUP_DIR and $DRUSVIK_CACHE_BACKUP_DIR\n"
    "that has no verified copy yet to the bucket of $DRUSVIK_OFFSITE_ENDPOINT, encrypted\n"
    "to the age recipients of $DRUSVIK_OFFSITE_RECIPIENTS and locked in compliance mode.\n"
    "  --dry-run       print the plan (uploads and locks) and change nothing\n"
    "  --json          print one JSON object of the outcome instead of lines\n"
    "  --textfile DIR  also write DIR/managed-backup-offsite.prom (0644)\n"
    "  --help          print this text\n"
    "  --version       print the version\n"
    "Exit status: 0 every archive copied, 1 a copy or the push failed, 2 usage or\n"
    "settings error.\n";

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

std::string json_text(const push_report& report, const push_outcome& outcome, bool dry_run) {
  std::string j = "{\"dry_run\":" + std::string(dry_run ? "true" : "false");
  j += ",\"refused\":";
  j += outcome.refusal == push_refusal::none ? "null" : "\"" + json_escaped(outcome.cause) + "\"";
  j += ",\"already_copied\":" + std::to_string(report.already_copied);
  j += ",\"sent\":[";
  for (std::size_t i = 0; i < report.sent.size(); ++i) {
    const pushed_archive& a = report.sent[i];
    j += std::string(i ? "," : "") + "{\"kind\":\"" + a.kind + "\",\"archive\":\"" +
         json_escaped(a.name) + "\",\"bytes\":" + std::to_string(a.ciphertext_bytes) +
         ",\"parts\":" + std::to_string(a.parts) + "}";
  }
  j += "],\"planned\":[";
  for (std::size_t i = 0; i < report.planned.size(); ++i) {
    const planned_archive& a = report.planned[i];
    j += std::string(i ? "," : "") + "{\"kind\":\"" + a.kind + "\",\"archive\":\"" +
         json_escaped(a.name) + "\",\"bytes\":" + std::to_string(a.bytes) +
         ",\"retain_until\":" + std::to_string(a.retain_until) + "}";
  }
  j += "],\"pruned\":[";
  for (std::size_t i = 0; i < report.pruned.size(); ++i) {
    const pruned_copy& a = report.pruned[i];
    j += std::string(i ? "," : "") + "{\"kind\":\"" + a.kind + "\",\"archive\":\"" +
         json_escaped(a.name) + "\",\"deleted\":" + (a.deleted ? "true" : "false") + "}";
  }
  j += "],\"failed\":[";
  for (std::size_t i = 0; i < report.failed.size(); ++i) {
    const failed_archive& a = report.failed[i];
    j += std::string(i ? "," : "") + "{\"kind\":\"" + a.kind + "\",\"archive\":\"" +
         json_escaped(a.name) + "\",\"cause\":\"" + json_escaped(a.cause) + "\"}";
  }
  j += "]}\n";
  return j;
}

// "YYYY-MM-DDTHH:MM:SSZ" of `seconds`.
std::string utc_text(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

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
  std::optional<std::string> textfile_dir;
  std::vector<std::string> operands;
  command_words words(args, {"--textfile"});
  while (const std::optional<command_word> word = words.next()) {
    if (word->operand) {
      operands.push_back(word->text);
    } else if (word->text == "--help" || word->text == "-h") {
      help = true;
    } else if (word->text == "--version") {
      version = true;
    } else if (word->text == "--dry-run") {
      options.dry_run = true;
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
  if (help || version) {
    std::fputs(help ? usage_text : "managed-backup-offsite " MANAGED_BACKUP_VERSION "\n", out);
    return std::fflush(out) == 0 ? 0 : 2;
  }
  if (operands.size() != 1 || operands[0] != "push") {
    return fail(2, operands.empty()
                       ? "no command given (see --help)"
                       : "unknown command " + printable_id(operands[0]) + " (see --help)");
  }

  if (textfile_dir) {
    struct stat dir_status {};
    if (stat(textfile_dir->c_str(), &dir_status) != 0) {
      return fail(2, printable_id(*textfile_dir) + ": " + status::from_errno(errno).message());
    }
    if (!S_ISDIR(dir_status.st_mode)) {
      return fail(2, printable_id(*textfile_dir) + ": " + status::from_errno(ENOTDIR).message());
    }
  }

  offsite_settings settings;
  const status read = read_offsite_settings(env, host_name, &settings);
  if (!read.ok()) return fail(2, read.message());

  push_lock lock;
  push_lock_state lock_state = push_lock_state::taken;
  const status locked = lock.take(settings.state_dir, &lock_state);
  if (!locked.ok())
    return fail(1, "push lock in DRUSVIK_OFFSITE_STATE_DIR failed: " + locked.message());
  if (lock_state == push_lock_state::held_elsewhere) {
    std::fputs("push lock held by another push: nothing done\n", out);
    return std::fflush(out) == 0 ? 0 : 1;
  }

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
      const char* verb = !pruned.deleted ? "kept" : options.dry_run ? "would prune" : "pruned";
      std::fprintf(out, "%s %s %s%s\n", verb, pruned.kind.c_str(),
                   printable_id(pruned.name).c_str(), pruned.deleted ? "" : " (still locked)");
    }
  }
  std::fflush(out);
  if (outcome.refusal != push_refusal::none) {
    return fail(1, "push refused: " + printable_id(outcome.cause));
  }
  if (!published) return fail(1, "offsite metrics publication failed");
  for (const failed_archive& failed : report.failed) {
    if (failed.kind.empty()) {
      std::fprintf(err, "%s\n", printable_id(failed.cause).c_str());
    } else {
      std::fprintf(err, "%s %s: %s\n", failed.kind.c_str(), printable_id(failed.name).c_str(),
                   printable_id(failed.cause).c_str());
    }
  }
  std::fflush(err);
  return report.failed.empty() ? 0 : 1;
}
