#include "offsite_command.h"

#include <chrono>

#include "command_line.h"
#include "posix_helpers.h"
#include "printable_text.h"
#include "push_lock.h"

namespace {

constexpr const char* usage_text =
    "usage: managed-backup-offsite push\n"
    "Copies every sealed archive of $DRUSVIK_DB_BACKUP_DIR and $DRUSVIK_CACHE_BACKUP_DIR\n"
    "that has no verified copy yet to the bucket of $DRUSVIK_OFFSITE_ENDPOINT, encrypted\n"
    "to the age recipients of $DRUSVIK_OFFSITE_RECIPIENTS and locked in compliance mode.\n"
    "  --help     print this text\n"
    "  --version  print the version\n"
    "Exit status: 0 every archive copied, 1 a copy or the push failed, 2 usage or\n"
    "settings error.\n";

// A push ends by this, whatever it still has to send: the next one goes on.
constexpr auto push_deadline = std::chrono::hours(12);

}  // namespace

int offsite_command_main(const std::vector<std::string>& args, const environment_lookup& env,
                         const std::string& host_name, const wall_clock& clock, std::FILE* out,
                         std::FILE* err) {
  // Before any secret is read.
  make_undumpable();
  auto fail = [err](int code, const std::string& text) {
    std::fprintf(err, "%s\n", text.c_str());
    std::fflush(err);
    return code;
  };

  bool help = false, version = false;
  std::vector<std::string> operands;
  command_words words(args, {});
  while (const std::optional<command_word> word = words.next()) {
    if (word->operand) {
      operands.push_back(word->text);
    } else if (word->text == "--help" || word->text == "-h") {
      help = true;
    } else if (word->text == "--version") {
      version = true;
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

  const run_context ctx = run_context::with_timeout(push_deadline);
  push_report report;
  const push_outcome outcome = run_push(
      settings, ctx, clock,
      [out](const pushed_archive& sent) {
        std::fprintf(out, "sent %s %s (%llu bytes)\n", sent.kind.c_str(),
                     printable_id(sent.name).c_str(),
                     static_cast<unsigned long long>(sent.ciphertext_bytes));
        std::fflush(out);
      },
      &report);
  if (outcome.refusal != push_refusal::none) {
    return fail(1, "push refused: " + printable_id(outcome.cause));
  }
  for (const failed_archive& failed : report.failed) {
    std::fprintf(err, "%s %s: %s\n", failed.kind.c_str(), printable_id(failed.name).c_str(),
                 printable_id(failed.cause).c_str());
  }
  std::fflush(err);
  return report.failed.empty() ? 0 : 1;
}
