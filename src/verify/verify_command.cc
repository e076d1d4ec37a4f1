/*
 * Runs the read-only verify command from parsed arguments to exit status. parse_command_line fills
 * a command_line, the --textfile directory is checked, and without DIR operands the default backup
 * directories are used; list_backup_dirs then lists them and verify_backups checks them. Problems
 * are printed as verify_backups reports them, through a progress_line when err is a terminal and
 * enough bytes are to be hashed, so that problem lines and the redrawn progress text do not mix.
 * Every run that gets as far as listing publishes a metrics file when --textfile is given, with
 * success 0 when listing or the check failed, and returns 0, 1 or 2.
 */
#include "verify/verify_command.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/backup/dump_tools.h"
#include "common/base/command_line.h"
#include "common/base/metrics_file.h"
#include "common/base/path_join.h"
#include "common/base/posix_helpers.h"
#include "common/base/printable_text.h"
#include "common/base/status.h"
#include "common/base/terminal_line.h"
#include "verify/verifier.h"

namespace {

constexpr const char* usage_text =
    "usage: managed-backup-verify [--deep] [--textfile DIR] [--jobs N] [DIR ...]\n"
    "Checks every archive in each DIR (default: $DRUSVIK_DB_BACKUP_DIR and\n"
    "$DRUSVIK_CACHE_BACKUP_DIR, or when neither is set the packaged\n"
    "/var/backups/managed-backup/databases and /var/backups/managed-backup/caches)\n"
    "against its sidecar, its mode 0600 and its owner (the directory's),\n"
    "and reports lone sidecars and partial files older than 45 minutes.\n"
    "Nothing is changed.\n"
    "  --deep          also read each .dump through with pg_restore -f /dev/null\n"
    "                  and check each .rdb's header, end marker and CRC-64\n"
    "  --textfile DIR  also write DIR/managed-backup-verify.prom (0644)\n"
    "  --jobs N        archives checked at once (default: the number of cores);\n"
    "                  the output is the same for every N\n"
    "  --help          print this text\n"
    "  --version       print the version\n"
    "Exit status: 0 no problem found, 1 problems found, 2 usage or input error.\n";

// clamp turns that zero into one job and caps a machine with more cores at max_command_jobs.
unsigned default_verify_jobs() {
  // Zero when the platform cannot tell.
  return std::clamp(std::thread::hardware_concurrency(), 1u, max_command_jobs);
}

struct command_line {
  bool help = false;
  bool version = false;
  bool deep = false;
  std::optional<std::string> textfile_dir;
  // Filled in when the command_line is made, so a later --jobs simply overwrites it.
  unsigned jobs = default_verify_jobs();
  std::vector<std::string> dirs;
};

// Fills `line` from `args`; returns the usage error's text, or "".
std::string parse_command_line(const std::vector<std::string>& args, command_line* line) {
  // Names the two options that take a value, so that a missing value shows as missing_value
  // instead of the next word being read as an option.
  command_words words(args, {"--textfile", "--jobs"});
  while (const std::optional<command_word> word = words.next()) {
    if (word->operand) {
      line->dirs.push_back(word->text);
    } else if (word->text == "--help" || word->text == "-h") {
      line->help = true;
    } else if (word->text == "--version") {
      line->version = true;
    } else if (word->text == "--deep") {
      line->deep = true;
    } else if (word->name == "--textfile") {
      if (word->missing_value) return "option --textfile needs a directory";
      line->textfile_dir = *word->value;
    } else if (word->name == "--jobs") {
      // Both a missing value and one that read_job_count refuses give the same usage text, and
      // `line->jobs` is used only when this returns "".
      if (word->missing_value || !read_job_count(*word->value, &line->jobs))
        return "option --jobs takes a whole number from 1 to 256";
    } else {
      // Any other word that is not an operand, a short option other than -h included, ends parsing
      // with the first unknown one.
      return "unknown option " + word->text + " (see --help)";
    }
  }
  // Checked after the loop because an empty value is present, not missing, and would otherwise
  // join an empty directory with the metrics name.
  if (line->textfile_dir && line->textfile_dir->empty())
    return "option --textfile needs a directory";
  return "";
}

// The progress line on a terminal: bytes hashed of the total and the rate,
// redrawn by a thread of its own from the positions of the files being
// hashed, so that the hashing itself runs exactly as in the job.
class progress_line final : public hash_observer {
 public:
  // line_ is declared last, so it is made after total_ and start_ and before its redraw can read
  // them, and it is destroyed first.
  progress_line(std::FILE* terminal, unsigned long long total)
      : total_(total),
        start_(std::chrono::steady_clock::now()),
        line_(terminal, [this] { return text_locked(); }) {}
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;

  // Called from the checking threads; locked keeps hashing_ consistent with a redraw running at
  // the same time.
  void begin_file(int fd) override {
    line_.locked([&] { hashing_.push_back(fd); });
  }
  void end_file(int fd, unsigned long long bytes) override {
    line_.locked([&] {
      // Removing the descriptor and adding its bytes under one lock means a redraw never counts a
      // file both by its offset and in done_.
      std::erase(hashing_, fd);
      done_ += bytes;
    });
  }

  // Goes through line_, so a problem line is written whole rather than into the middle of the
  // progress text.
  void print(std::FILE* out, const std::string& line) { line_.print(out, line); }
  void finish() { line_.finish(); }

 private:
  // Runs with line_'s lock held. Example: done_ at 100 MiB and two files read to 30 MiB and 10 MiB
  // give 140 MiB; after 7 seconds that is 20 MiB/s, and `>> 20` rounds the shown MiB down.
  std::string text_locked() const {
    unsigned long long done = done_;
    for (const int fd : hashing_) {
      // The offset of a descriptor that a digest is reading: digest_file
      // reads with read(), which advances it.
      off_t at = lseek(fd, 0, SEEK_CUR);
      // lseek returns -1 on failure, and 0 adds nothing, so only a positive offset is counted.
      if (at > 0) done += static_cast<unsigned long long>(at);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    constexpr double mib = 1024.0 * 1024.0;
    // On a redraw at the very start no time has passed yet, and the rate shows as 0 instead of
    // dividing by zero.
    const double rate = seconds > 0 ? static_cast<double>(done) / mib / seconds : 0.0;
    char text[128];
    std::snprintf(text, sizeof text, "hashed %llu MiB of %llu MiB, %.0f MiB/s", done >> 20,
                  total_ >> 20, rate);
    return text;
  }

  const unsigned long long total_;
  const std::chrono::steady_clock::time_point start_;
  std::vector<int> hashing_;  // the descriptors being hashed now
  unsigned long long done_ = 0;
  // Last: its thread reads the members above.
  terminal_line line_;
};

}  // namespace

int verify_command_main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  // Returns 2 so that every caller can return its result as the exit status.
  auto input_error = [err](const std::string& text) {
    std::fprintf(err, "%s\n", text.c_str());
    return 2;
  };

  command_line line;
  const std::string usage_error = parse_command_line(args, &line);
  if (!usage_error.empty()) return input_error(usage_error);
  if (line.help || line.version) {
    std::fputs(line.help ? usage_text : "managed-backup-verify " MANAGED_BACKUP_VERSION "\n", out);
    // An output that cannot be flushed, a full disk or a closed pipe, makes even --help fail with
    // 2.
    return std::fflush(out) == 0 ? 0 : 2;
  }
  // Checked before any directory is listed, so that a wrong --textfile fails at once instead of
  // after a long check; stat follows links, so a link to a directory is accepted.
  if (line.textfile_dir) {
    struct stat dir_status {};
    if (stat(line.textfile_dir->c_str(), &dir_status) != 0) {
      return input_error(*line.textfile_dir + ": " + status::from_errno(errno).message());
    }
    if (!S_ISDIR(dir_status.st_mode)) {
      return input_error(*line.textfile_dir + ": " + status::from_errno(ENOTDIR).message());
    }
  }
  // The command's one setting from its environment, read here.
  if (line.dirs.empty()) line.dirs = default_backup_dirs(process_environment());

  // Every outcome of a check is published, so that a check that could not
  // run shows as failed rather than as an old file.
  auto publish = [&line](const verify_report& report, bool success) {
    // Without --textfile there is nothing to publish, which counts as success.
    if (!line.textfile_dir) return true;
    return publish_metrics(join_path(*line.textfile_dir, verify_metrics_name),
                           verify_metrics_content(report, success, wall_clock_now()));
  };

  backup_listing listing;
  std::string failed_dir;
  status listed = list_backup_dirs(line.dirs, &listing, &failed_dir);
  if (!listed.ok()) {
    (void)publish({}, false);
    return input_error(printable_id(failed_dir) + ": " + listed.message());
  }

  std::optional<progress_line> progress;
  // Both conditions hold only for a terminal on err and more than progress_threshold_bytes to
  // hash.
  if (isatty(fileno(err)) && listing.bytes_to_hash > progress_threshold_bytes) {
    progress.emplace(err, listing.bytes_to_hash);
  }
  verify_options options{.deep = line.deep};
  options.jobs = line.jobs;
  // Points into the optional, which lives until this function returns and so outlasts
  // verify_backups.
  options.observer = progress ? &*progress : nullptr;
  // Called on this thread in the listing's order; without a progress line each line is flushed at
  // once so it shows while the check goes on.
  options.on_problem = [&](const verify_problem& problem) {
    const std::string text = printable_id(problem.path) + ": " + std::string(problem.check) + "\n";
    if (progress) {
      progress->print(out, text);
    } else {
      std::fputs(text.c_str(), out);
      std::fflush(out);
    }
  };
  verify_report report;
  status checked = verify_backups(listing, options, &report);
  // Ends the progress line before the summary or the error is written.
  if (progress) progress->finish();
  if (!checked.ok()) {
    (void)publish(report, false);
    // The only failure verify_backups returns is the restore program that could not be started, so
    // its path is what the error names.
    return input_error(options.restore_program + ": " + checked.message());
  }

  std::fprintf(out, "%llu archives checked, %llu problem%s, %llu bytes hashed\n",
               report.archives_checked, report.problems, report.problems == 1 ? "" : "s",
               report.bytes_hashed);
  std::fflush(out);
  // A failed publication turns an exit status of 0 or 1 into 2.
  if (!publish(report, report.problems == 0))
    return input_error("verify metrics publication failed");
  return report.problems == 0 ? 0 : 1;
}
