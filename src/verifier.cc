/*
 * Checks that backup archives are still what the job sealed, and renders the findings as metrics.
 * list_backup_dirs reads each directory once, even when it is given twice by different paths. It
 * sorts the names and sums the sizes of archives that have a sidecar. verify_backups passes each
 * listed directory to one directory_checker. For each archive the checker checks its type, mode
 * and owner, reads and strictly parses its sidecar, and reopens the file to confirm it is the
 * entry it examined. It then compares size and SHA-256 against the sidecar and, when asked, drills
 * a restore. Results gather per resource, keyed by kind and id, and verify_metrics_content turns
 * the report into gauges in the Prometheus text format.
 */
#include "verifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "archiver.h"
#include "child_process.h"
#include "file_digest.h"
#include "managed_backup.h"
#include "path_join.h"
#include "rdb_check.h"
#include "run_context.h"
#include "unique_fd.h"

extern char** environ;

namespace {

// A sidecar's name is its archive's name plus this suffix; a partial file uses the name plus the
// other.
constexpr std::string_view sidecar_suffix = ".json";
constexpr std::string_view partial_suffix = ".partial";
// The job's sidecars are about 200 bytes; anything much longer is not one.
constexpr std::size_t max_sidecar_bytes = 4096;

// Lets unique_ptr close a directory stream with closedir.
struct dir_closer {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The five members of a sidecar, in the job's order.
struct sidecar_fields {
  // The string views point into the parsed text, so the fields are used only while that text
  // lives; in check_archive, sidecar_text outlives sidecar.
  std::string_view archive;
  unsigned long long bytes = 0;
  timespec created_at{};
  std::string_view resource_id;
  std::string_view sha256;
};

// Reads the exact compact form the archiver writes, one token after
// another; any other spacing, order, member or escape is not that form.
class sidecar_reader {
 public:
  explicit sidecar_reader(std::string_view text) : rest_(text) {}

  // Consumes the text only when it matches; on a mismatch the reader is left where it was.
  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // The characters up to the closing quote, which is consumed; none of the
  // job's values needs an escape, so a backslash or control character is
  // not the job's.
  bool string_value(std::string_view* value) {
    for (std::size_t i = 0; i < rest_.size(); ++i) {
      const auto c = static_cast<unsigned char>(rest_[i]);
      if (c == '"') {
        *value = rest_.substr(0, i);
        rest_.remove_prefix(i + 1);
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
    }
    // Running out of text before a closing quote fails.
    return false;
  }

  // A JSON integer without sign, fraction or leading zero, that fits.
  bool number_value(unsigned long long* value) {
    std::size_t digits = 0;
    *value = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') {
      const unsigned digit = static_cast<unsigned>(rest_[digits] - '0');
      // Rejects a digit that would take the value past the maximum. With the maximum
      // 18446744073709551615 and a value of 1844674407370955161, digit 5 passes, since (max − 5) /
      // 10 equals the value, and gives the maximum. Digit 6 fails, since (max − 6) / 10 is one
      // less.
      if (*value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return false;
      *value = *value * 10 + digit;
      ++digits;
    }
    // "0" is accepted, but "01" and an empty number are not.
    if (digits == 0 || (digits > 1 && rest_[0] == '0')) return false;
    rest_.remove_prefix(digits);
    return true;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Exactly 64 lowercase hexadecimal characters; uppercase digits are refused.
bool is_digest_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Parses "created_at" as created_at_text writes it: the text of the time
// read back must be the text itself, which also rejects dates that do not
// exist and fractions with trailing zeros.
bool parse_created_at(std::string_view text, timespec* utc) {
  // Each D must be a digit; every other character must match itself. The year occupies positions
  // 0–3, the month 5–6, the day 8–9, the hour 11–12, the minutes 14–15 and the seconds 17–18.
  static constexpr std::string_view form = "DDDD-DD-DDTDD:DD:DD";
  // At least one character beyond the form is needed, for the closing Z.
  if (text.size() < form.size() + 1 || text.back() != 'Z') return false;
  auto number = [&](std::size_t at, std::size_t length) {
    int n = 0;
    for (std::size_t i = at; i < at + length; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (form[i] == 'D' ? !digit : text[i] != form[i]) return false;
  }
  std::string_view fraction = text.substr(form.size(), text.size() - form.size() - 1);
  long nanoseconds = 0;
  if (!fraction.empty()) {
    // A fraction is a dot followed by one to nine digits.
    if (fraction[0] != '.' || fraction.size() < 2 || fraction.size() > 10) return false;
    // Shorter fractions are padded with zeros to nine digits, so ".5" becomes 500000000
    // nanoseconds.
    for (std::size_t i = 1; i < 10; ++i) {
      const char c = i < fraction.size() ? fraction[i] : '0';
      if (c < '0' || c > '9') return false;
      nanoseconds = nanoseconds * 10 + (c - '0');
    }
  }
  tm fields{};
  fields.tm_year = number(0, 4) - 1900;
  fields.tm_mon = number(5, 2) - 1;
  fields.tm_mday = number(8, 2);
  fields.tm_hour = number(11, 2);
  fields.tm_min = number(14, 2);
  fields.tm_sec = number(17, 2);
  // timegm reads the fields as UTC. It normalizes an impossible day into another date, whose text
  // then fails the comparison below.
  const timespec parsed{.tv_sec = timegm(&fields), .tv_nsec = nanoseconds};
  if (created_at_text(parsed) != text) return false;
  *utc = parsed;
  return true;
}

bool parse_sidecar(std::string_view text, sidecar_fields* fields) {
  sidecar_reader reader(text);
  std::string_view created_at;
  // The members must come in this one order with no spaces. The digest and the time are checked
  // only after the whole text has been consumed.
  return reader.literal("{\"archive\":\"") && reader.string_value(&fields->archive) &&
         reader.literal(",\"bytes\":") && reader.number_value(&fields->bytes) &&
         reader.literal(",\"created_at\":\"") && reader.string_value(&created_at) &&
         reader.literal(",\"resource_id\":\"") && reader.string_value(&fields->resource_id) &&
         reader.literal(",\"sha256\":\"") && reader.string_value(&fields->sha256) &&
         reader.literal("}") && reader.at_end() && is_digest_text(fields->sha256) &&
         parse_created_at(created_at, &fields->created_at);
}

enum class sidecar_result { read, missing, unreadable, too_long };

// A link at the sidecar's path is not the job's sidecar, whatever it points
// at, and a FIFO or device there is never waited on.
sidecar_result read_sidecar(const std::string& path, std::string* text) {
  unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // Only a name that does not exist counts as missing. A symbolic link, refused by O_NOFOLLOW, and
  // every other error count as unreadable.
  if (!file.valid()) return errno == ENOENT ? sidecar_result::missing : sidecar_result::unreadable;
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return sidecar_result::unreadable;
  // One byte more than the limit: a file that fills the whole buffer has more than
  // max_sidecar_bytes and is reported as too long, without the rest being read.
  char buffer[max_sidecar_bytes + 1];
  std::size_t have = 0;
  while (have < sizeof buffer) {
    ssize_t got = read(file.get(), buffer + have, sizeof buffer - have);
    if (got < 0) {
      // A read interrupted by a signal is retried rather than counted as a failure.
      if (errno == EINTR) continue;
      return sidecar_result::unreadable;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > max_sidecar_bytes) return sidecar_result::too_long;
  text->assign(buffer, have);
  return sidecar_result::read;
}

// Whether `then`, at `now`, lies more than `age` in the past.
bool older_than(const timespec& then, const timespec& now, std::chrono::seconds age) {
  const auto age_seconds = static_cast<time_t>(age.count());
  // When adding the age would overflow time_t, the time is treated as not older.
  if (then.tv_sec > std::numeric_limits<time_t>::max() - age_seconds) return false;
  const time_t limit = then.tv_sec + age_seconds;
  if (now.tv_sec != limit) return now.tv_sec > limit;
  // With then at 100.5 s and an age of 3600 s, the limit is 3700 s. A now of 3700.4 s is not
  // older, while 3700.6 s is.
  return now.tv_nsec > then.tv_nsec;
}

// A path that no program can take for an option.
std::string argument_path(const std::string& path) {
  // "-x" becomes "./-x", which no program can take for an option; an absolute path already starts
  // with "/".
  return path.starts_with('/') ? path : "./" + path;
}

std::string seconds_text(const timespec& t) {
  if (t.tv_nsec == 0) return std::to_string(t.tv_sec);
  // Before the epoch the fraction counts towards zero.
  const bool negative = t.tv_sec < 0;
  // Example: tv_sec −2 with tv_nsec 250000000 is −1.75 s. whole becomes 1 and fraction 750000000,
  // which is trimmed to "75", giving "-1.75".
  const long long whole = negative ? -(static_cast<long long>(t.tv_sec) + 1) : t.tv_sec;
  const long fraction = negative ? 1'000'000'000 - t.tv_nsec : t.tv_nsec;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09ld", fraction);
  std::string text = digits;
  // The fraction is never zero here, so at least one digit remains after trimming.
  text.erase(text.find_last_not_of('0') + 1);
  return (negative ? "-" : "") + std::to_string(whole) + "." + text;
}

// Keeps the state of the directory being checked (its listing and the moment its check began) and
// a count of the problems reported since the current archive's check began. report() updates that
// count together with the report's totals.
class directory_checker {
 public:
  directory_checker(const verify_options& options, verify_report* report,
                    std::map<std::pair<std::string, std::string>, resource_state>* resources)
      : options_(options), report_(report), resources_(resources) {}

  status check(const backup_listing::directory& dir) {
    dir_ = &dir;
    // Taken once per directory, so every partial file in it is measured against the same moment.
    clock_gettime(CLOCK_REALTIME, &now_);
    // The names arrive sorted from list_backup_dirs; listed() depends on that for its binary
    // search.
    for (const std::string& name : dir.names) {
      archive_name_parts parts;
      if (parse_archive_name(name, &parts)) {
        RETURN_IF_ERROR(check_archive(name, parts));
      } else if (has_archive_stem(name, sidecar_suffix)) {
        if (!listed(name.substr(0, name.size() - sidecar_suffix.size()))) {
          report(name, "sidecar without archive");
        }
      } else if (has_archive_stem(name, partial_suffix)) {
        check_partial_file(name);
      }
    }
    return {};
  }

 private:
  static bool has_archive_stem(std::string_view name, std::string_view suffix) {
    archive_name_parts ignored;
    return name.ends_with(suffix) &&
           parse_archive_name(name.substr(0, name.size() - suffix.size()), &ignored);
  }

  bool listed(const std::string& name) const {
    return std::binary_search(dir_->names.begin(), dir_->names.end(), name);
  }

  std::string path_of(const std::string& name) const { return join_path(dir_->path, name); }

  void report(const std::string& name, std::string_view check) {
    ++report_->problems;
    ++problems_of_entry_;
    // on_problem is optional; the counts are updated either way.
    if (options_.on_problem) options_.on_problem({.path = path_of(name), .check = check});
  }

  void check_partial_file(const std::string& name) {
    struct stat entry {};
    // Gone since the listing: its run has ended after all.
    if (lstat(path_of(name).c_str(), &entry) != 0) return;
    // lstat gives the entry's own time, even when it is a link.
    if (older_than(entry.st_mtim, now_, run_deadline)) {
      report(name, "partial file older than the run deadline");
    }
  }

  status check_archive(const std::string& name, const archive_name_parts& parts) {
    ++report_->archives_checked;
    problems_of_entry_ = 0;
    const std::string path = path_of(name);
    bool content_ok = true;  // not known to differ from what was sealed
    std::string sidecar_text;
    sidecar_fields sidecar;
    bool have_sidecar = false;

    struct stat entry {};
    // lstat, so a symbolic link under the archive's name is reported as not a regular file and
    // never followed.
    if (lstat(path.c_str(), &entry) != 0) {
      report(name, "archive unreadable");
      content_ok = false;
    } else if (!S_ISREG(entry.st_mode)) {
      report(name, "not a regular file");
      content_ok = false;
    } else {
      // Masked with 07777, so setuid, setgid and sticky bits also count. A mode or owner problem
      // still allows hashing, but the archive is then not counted as verified.
      if ((entry.st_mode & 07777) != 0600) report(name, "permission bits not 0600");
      if (entry.st_uid != geteuid()) report(name, "owner is not the checking user");

      switch (read_sidecar(path + std::string(sidecar_suffix), &sidecar_text)) {
        case sidecar_result::missing:
          report(name, "sidecar missing");
          break;
        case sidecar_result::unreadable:
          report(name, "sidecar unreadable");
          break;
        // A sidecar over the size limit is reported the same way as one that does not parse.
        case sidecar_result::too_long:
          report(name, "sidecar malformed");
          break;
        case sidecar_result::read:
          have_sidecar = parse_sidecar(sidecar_text, &sidecar);
          if (!have_sidecar) report(name, "sidecar malformed");
          break;
      }
      if (have_sidecar) {
        if (sidecar.archive != name) report(name, "sidecar names another archive");
        if (sidecar.resource_id != parts.id) report(name, "sidecar names another resource");
      }
    }

    unique_fd content;
    if (content_ok) {
      // O_NONBLOCK keeps the open from waiting if a FIFO now stands under the name.
      content.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      // What is read must be the entry examined above, not something put
      // under its name since.
      struct stat opened {};
      if (!content.valid() || fstat(content.get(), &opened) != 0 ||
          opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino) {
        report(name, "archive unreadable");
        content_ok = false;
      }
    }
    // Without a parsed sidecar there is nothing to compare against, so the content is not read.
    if (content_ok && have_sidecar) {
      file_digest digest;
      if (options_.observer != nullptr) options_.observer->begin_file(content.get());
      const bool read = digest_file(content.get(), &digest);
      if (options_.observer != nullptr) options_.observer->end_file(digest.bytes);
      // Counted even when the read fails partway, so the total is what was actually hashed.
      report_->bytes_hashed += digest.bytes;
      if (!read) {
        report(name, "archive unreadable");
        content_ok = false;
      } else if (digest.bytes != sidecar.bytes) {
        report(name, "size differs from sidecar");
        content_ok = false;
      } else if (digest.sha256_hex != sidecar.sha256) {
        report(name, "digest differs from sidecar");
        content_ok = false;
      }
    }
    // A failure to run the drill at all ends the whole verification, while a failed drill is only
    // a problem of this archive.
    if (content_ok && options_.deep) RETURN_IF_ERROR(drill(name, path, parts, content.get()));

    // Verified means that no problem at all was reported for this archive, including those found
    // by the drill.
    note_resource(parts, problems_of_entry_ == 0, sidecar);
    return {};
  }

  status drill(const std::string& name, const std::string& path, const archive_name_parts& parts,
               int content) {
    if (parts.extension == ".rdb") {
      switch (check_rdb(content)) {
        // Each verdict other than whole becomes one problem of the archive.
        case rdb_verdict::whole:
          break;
        case rdb_verdict::header_invalid:
          report(name, "rdb header invalid");
          break;
        case rdb_verdict::end_marker_missing:
          report(name, "rdb end marker missing");
          break;
        case rdb_verdict::checksum_mismatch:
          report(name, "rdb checksum mismatch");
          break;
        case rdb_verdict::unreadable:
          report(name, "archive unreadable");
          break;
      }
      return {};
    }
    // Written to the null device, the whole archive is read and decoded;
    // a listing of its table of contents would pass one cut short.
    child_process restore;
    RETURN_IF_ERROR(restore.start({.program = options_.restore_program,
                                   .arguments = {"-f", "/dev/null", argument_path(path)},
                                   .environment = merge_environment(environ, {})}));
    // Bounded, so that a hung restore program, or one that meets a FIFO put
    // under the archive's name since it was checked, cannot hold the check.
    if (!restore.wait(run_context::with_timeout(options_.restore_limit)).ok()) {
      // Any result of wait that is not ok is reported this way.
      report(name, "restore drill failed");
    }
    return {};
  }

  void note_resource(const archive_name_parts& parts, bool verified,
                     const sidecar_fields& sidecar) {
    resource_state& state = (*resources_)[{std::string(parts.kind), std::string(parts.id)}];
    // The first archive of a resource fills in its kind and id.
    if (state.resource_id.empty()) {
      state.kind = parts.kind;
      state.resource_id = parts.id;
    }
    // Stamps are compared as strings. A later archive with an equal stamp changes nothing, so the
    // first one seen keeps the newest_verified result.
    if (state.newest_stamp.empty() || parts.time_stamp > state.newest_stamp) {
      state.newest_stamp = parts.time_stamp;
      state.newest_verified = verified;
    }
    // Tracks the newest archive that passed, which may be older than the newest archive.
    if (verified && (!state.has_verified || parts.time_stamp > state.verified_stamp)) {
      state.has_verified = true;
      state.verified_stamp = parts.time_stamp;
      state.verified_created_at = sidecar.created_at;
      state.verified_bytes = sidecar.bytes;
    }
  }

  // A reference: the caller's options must outlive the checker.
  const verify_options& options_;
  verify_report* report_;
  std::map<std::pair<std::string, std::string>, resource_state>* resources_;
  const backup_listing::directory* dir_ = nullptr;
  timespec now_{};
  unsigned problems_of_entry_ = 0;
};

// Writes the HELP and TYPE lines that go before a gauge's samples.
void add_metric(std::string* text, std::string_view name, std::string_view help) {
  *text += "# HELP ";
  *text += name;
  *text += ' ';
  *text += help;
  *text += "\n# TYPE ";
  *text += name;
  *text += " gauge\n";
}

}  // namespace

status list_backup_dirs(const std::vector<std::string>& dirs, backup_listing* listing,
                        std::string* failed_dir) {
  // Device and inode pairs, so the same directory given twice, even by different paths, is listed
  // once.
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string& path : dirs) {
    std::unique_ptr<DIR, dir_closer> dir(opendir(path.c_str()));
    struct stat dir_status {};
    if (!dir || fstat(dirfd(dir.get()), &dir_status) != 0) {
      *failed_dir = path;
      // Stops at the first directory that cannot be opened or examined, naming it in failed_dir.
      return status::from_errno(errno);
    }
    if (!seen.insert({dir_status.st_dev, dir_status.st_ino}).second) continue;
    backup_listing::directory entry{.path = path, .names = {}};
    for (;;) {
      // readdir returns null both at the end and on an error; errno, cleared first, tells the two
      // apart.
      errno = 0;
      const dirent* found = readdir(dir.get());
      if (found == nullptr) {
        if (errno != 0) {
          *failed_dir = path;
          return status::from_errno(errno);
        }
        break;
      }
      const std::string_view name = found->d_name;
      if (name != "." && name != "..") entry.names.emplace_back(name);
    }
    // Sorted so that the binary searches here and in directory_checker work.
    std::sort(entry.names.begin(), entry.names.end());
    for (const std::string& name : entry.names) {
      archive_name_parts parts;
      if (!parse_archive_name(name, &parts)) continue;
      // Only an archive with a sidecar next to it adds to bytes_to_hash, and only when it is a
      // regular file.
      if (!std::binary_search(entry.names.begin(), entry.names.end(),
                              name + std::string(sidecar_suffix))) {
        continue;
      }
      struct stat archive_status {};
      if (lstat(join_path(path, name).c_str(), &archive_status) == 0 &&
          S_ISREG(archive_status.st_mode)) {
        listing->bytes_to_hash += static_cast<unsigned long long>(archive_status.st_size);
      }
    }
    listing->directories.push_back(std::move(entry));
  }
  return {};
}

status verify_backups(const backup_listing& listing, const verify_options& options,
                      verify_report* report) {
  std::map<std::pair<std::string, std::string>, resource_state> resources;
  directory_checker checker(options, report, &resources);
  status result;
  for (const backup_listing::directory& dir : listing.directories) {
    result = checker.check(dir);
    // Stops at the first directory whose check fails, but the resources gathered so far still
    // reach the report.
    if (!result.ok()) break;
  }
  // Map order, so the resources come out sorted by kind, then by id.
  for (auto& [key, state] : resources) report->resources.push_back(std::move(state));
  return result;
}

std::string verify_metrics_content(const verify_report& report, bool success,
                                   const timespec& completed) {
  constexpr std::string_view created =
      "drusvik_managed_backup_verify_newest_verified_archive_created_timestamp_seconds";
  constexpr std::string_view size =
      "drusvik_managed_backup_verify_newest_verified_archive_size_bytes";
  constexpr std::string_view newest = "drusvik_managed_backup_verify_newest_archive_verified";
  auto labels = [](const resource_state& r) {
    // Kinds and accepted IDs hold no character that a label value escapes.
    return "{kind=\"" + r.kind + "\",resource_id=\"" + r.resource_id + "\"} ";
  };
  std::string text;
  add_metric(&text, created,
             "Creation time (the sidecar's created_at) of the resource's newest archive "
             "that passed every check.");
  for (const resource_state& r : report.resources) {
    // A resource with no verified archive has no sample in this gauge or the size gauge, but still
    // appears in the newest-archive gauge.
    if (!r.has_verified) continue;
    text += std::string(created) + labels(r) + seconds_text(r.verified_created_at) + "\n";
  }
  add_metric(&text, size, "Size of the resource's newest archive that passed every check.");
  for (const resource_state& r : report.resources) {
    if (!r.has_verified) continue;
    text += std::string(size) + labels(r) + std::to_string(r.verified_bytes) + "\n";
  }
  add_metric(&text, newest,
             "Whether the resource's newest archive passed every check (1) or not (0).");
  for (const resource_state& r : report.resources) {
    text += std::string(newest) + labels(r) + (r.newest_verified ? "1" : "0") + "\n";
  }
  add_metric(&text, "drusvik_managed_backup_verify_success",
             "Whether the last check found no problem (1) or found one or could not run (0).");
  text += std::string("drusvik_managed_backup_verify_success ") + (success ? "1" : "0") + "\n";
  add_metric(&text, "drusvik_managed_backup_verify_completion_timestamp_seconds",
             "When the last check ended, in seconds since the epoch.");
  // Whole seconds only; any fraction of the completion time is dropped.
  text += "drusvik_managed_backup_verify_completion_timestamp_seconds " +
          std::to_string(completed.tv_sec) + "\n";
  return text;
}
