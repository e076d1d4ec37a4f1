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

#include "archive_check.h"
#include "archive_name.h"
#include "child_process.h"
#include "file_digest.h"
#include "job_constants.h"
#include "metrics_file.h"
#include "path_join.h"
#include "posix_helpers.h"
#include "rdb_check.h"
#include "run_context.h"
#include "sidecar.h"
#include "unique_fd.h"

extern char** environ;

namespace {

// A path that no program can take for an option.
std::string argument_path(const std::string& path) {
  return path.starts_with('/') ? path : "./" + path;
}

std::string seconds_text(const timespec& t) {
  if (t.tv_nsec == 0) return std::to_string(t.tv_sec);
  // Before the epoch the fraction counts towards zero.
  const bool negative = t.tv_sec < 0;
  const long long whole = negative ? -(static_cast<long long>(t.tv_sec) + 1) : t.tv_sec;
  const long fraction = negative ? 1'000'000'000 - t.tv_nsec : t.tv_nsec;
  char digits[16];
  std::snprintf(digits, sizeof digits, "%09ld", fraction);
  std::string text = digits;
  text.erase(text.find_last_not_of('0') + 1);
  return (negative ? "-" : "") + std::to_string(whole) + "." + text;
}

class directory_checker {
 public:
  directory_checker(const verify_options& options, verify_report* report,
                    std::map<std::pair<std::string, std::string>, resource_state>* resources)
      : options_(options), report_(report), resources_(resources) {}

  status check(const backup_listing::directory& dir) {
    dir_ = &dir;
    now_ = wall_clock_now();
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
    if (options_.on_problem) options_.on_problem({.path = path_of(name), .check = check});
  }

  void check_partial_file(const std::string& name) {
    struct stat entry {};
    // Gone since the listing: its run has ended after all.
    if (lstat(path_of(name).c_str(), &entry) != 0) return;
    if (older_than(entry.st_mtim, now_,
                   std::chrono::duration_cast<std::chrono::seconds>(run_deadline).count())) {
      report(name, "partial file older than the run deadline");
    }
  }

  status check_archive(const std::string& name, const archive_name_parts& parts) {
    ++report_->archives_checked;
    problems_of_entry_ = 0;
    const std::string path = path_of(name);
    opened_archive archive;
    open_archive(path, name, parts, &archive);
    for (const archive_finding finding : archive.findings) {
      report(name, archive_finding_text(finding));
    }
    // Not known to differ from what was sealed.
    bool content_ok = archive.content.valid();
    if (content_ok && archive.have_sidecar) {
      file_digest digest;
      if (options_.observer != nullptr) options_.observer->begin_file(archive.content.get());
      const std::optional<archive_finding> finding = compare_with_sidecar(archive, &digest);
      if (options_.observer != nullptr) options_.observer->end_file(digest.bytes);
      report_->bytes_hashed += digest.bytes;
      if (finding) {
        report(name, archive_finding_text(*finding));
        content_ok = false;
      }
    }
    if (content_ok && options_.deep) {
      RETURN_IF_ERROR(drill(name, path, parts, archive.content.get()));
    }

    note_resource(parts, problems_of_entry_ == 0, archive.sidecar);
    return {};
  }

  status drill(const std::string& name, const std::string& path, const archive_name_parts& parts,
               int content) {
    if (parts.extension == ".rdb") {
      const std::string_view problem = rdb_verdict_text(check_rdb(content));
      if (!problem.empty()) report(name, problem);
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
      report(name, "restore drill failed");
    }
    return {};
  }

  void note_resource(const archive_name_parts& parts, bool verified,
                     const sidecar_fields& sidecar) {
    resource_state& state = (*resources_)[{std::string(parts.kind), std::string(parts.id)}];
    if (state.resource_id.empty()) {
      state.kind = parts.kind;
      state.resource_id = parts.id;
    }
    if (state.newest_stamp.empty() || parts.time_stamp > state.newest_stamp) {
      state.newest_stamp = parts.time_stamp;
      state.newest_verified = verified;
    }
    if (verified && (!state.has_verified || parts.time_stamp > state.verified_stamp)) {
      state.has_verified = true;
      state.verified_stamp = parts.time_stamp;
      state.verified_created_at = sidecar.created_at;
      state.verified_bytes = sidecar.bytes;
    }
  }

  const verify_options& options_;
  verify_report* report_;
  std::map<std::pair<std::string, std::string>, resource_state>* resources_;
  const backup_listing::directory* dir_ = nullptr;
  timespec now_{};
  unsigned problems_of_entry_ = 0;
};

}  // namespace

status list_backup_dirs(const std::vector<std::string>& dirs, backup_listing* listing,
                        std::string* failed_dir) {
  seen_directories seen;
  for (const std::string& path : dirs) {
    backup_listing::directory entry{.path = path, .names = {}};
    bool first_listing = false;
    status listed = list_directory_once(path, &seen, &entry.names, &first_listing);
    if (!listed.ok()) {
      *failed_dir = path;
      return listed;
    }
    if (!first_listing) continue;
    for (const std::string& name : entry.names) {
      archive_name_parts parts;
      if (!parse_archive_name(name, &parts)) continue;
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
    if (!result.ok()) break;
  }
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
  append_gauge_header(&text, created,
                      "Creation time (the sidecar's created_at) of the resource's newest archive "
                      "that passed every check.");
  for (const resource_state& r : report.resources) {
    if (!r.has_verified) continue;
    text += std::string(created) + labels(r) + seconds_text(r.verified_created_at) + "\n";
  }
  append_gauge_header(&text, size,
                      "Size of the resource's newest archive that passed every check.");
  for (const resource_state& r : report.resources) {
    if (!r.has_verified) continue;
    text += std::string(size) + labels(r) + std::to_string(r.verified_bytes) + "\n";
  }
  append_gauge_header(&text, newest,
                      "Whether the resource's newest archive passed every check (1) or not (0).");
  for (const resource_state& r : report.resources) {
    text += std::string(newest) + labels(r) + (r.newest_verified ? "1" : "0") + "\n";
  }
  append_gauge_header(
      &text, "drusvik_managed_backup_verify_success",
      "Whether the last check found no problem (1) or found one or could not run (0).");
  text += std::string("drusvik_managed_backup_verify_success ") + (success ? "1" : "0") + "\n";
  append_gauge_header(&text, "drusvik_managed_backup_verify_completion_timestamp_seconds",
                      "When the last check ended, in seconds since the epoch.");
  text += "drusvik_managed_backup_verify_completion_timestamp_seconds " +
          std::to_string(completed.tv_sec) + "\n";
  return text;
}
