#include "verify/verifier.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "common/backup/archive_catalog.h"
#include "common/backup/archive_check.h"
#include "common/backup/archive_drill.h"
#include "common/backup/archive_name.h"
#include "common/backup/job_constants.h"
#include "common/backup/sidecar.h"
#include "common/base/file_digest.h"
#include "common/base/metrics_file.h"
#include "common/base/path_join.h"
#include "common/base/posix_helpers.h"
#include "common/base/run_context.h"
#include "common/base/scope_guard.h"
#include "common/base/unique_fd.h"

namespace {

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

// What the check of one entry found, handed back in the listing's order.
struct entry_outcome {
  std::vector<std::string_view> problems;  // in the order found
  bool is_archive = false;
  unsigned long long bytes_hashed = 0;
  // The check stopped at this entry: the restore program could not start.
  status failure;
  // Of an archive that was checked to its end.
  bool note_resource = false;
  archive_name_parts parts;  // views into the listed name
  bool verified = false;
  timespec created_at{};  // the sidecar's, when verified
  unsigned long long sidecar_bytes = 0;
};

// Checks single entries of one listed directory. It holds no state of its
// own between entries, so that several threads may check entries at once.
class entry_checker {
 public:
  entry_checker(const verify_options& options, const backup_listing::directory& dir,
                const timespec& now)
      : options_(options), dir_(dir), now_(now) {}

  entry_outcome check(const std::string& name) const {
    entry_outcome outcome;
    archive_name_parts parts;
    if (parse_archive_name(name, &parts)) {
      check_archive(name, parts, &outcome);
    } else if (has_archive_stem(name, sidecar_suffix)) {
      if (!listed(name.substr(0, name.size() - sidecar_suffix.size()))) {
        outcome.problems.push_back("sidecar without archive");
      }
    } else if (has_archive_stem(name, partial_suffix)) {
      check_partial_file(name, &outcome);
    }
    return outcome;
  }

  std::string path_of(const std::string& name) const { return join_path(dir_.path, name); }

 private:
  static bool has_archive_stem(std::string_view name, std::string_view suffix) {
    archive_name_parts ignored;
    return name.ends_with(suffix) &&
           parse_archive_name(name.substr(0, name.size() - suffix.size()), &ignored);
  }

  bool listed(const std::string& name) const {
    return std::binary_search(dir_.names.begin(), dir_.names.end(), name);
  }

  void check_partial_file(const std::string& name, entry_outcome* outcome) const {
    struct stat entry {};
    // Gone since the listing: its run has ended after all.
    if (lstat(path_of(name).c_str(), &entry) != 0) return;
    if (older_than(entry.st_mtim, now_,
                   std::chrono::duration_cast<std::chrono::seconds>(run_deadline).count())) {
      outcome->problems.push_back("partial file older than the run deadline");
    }
  }

  void check_archive(const std::string& name, const archive_name_parts& parts,
                     entry_outcome* outcome) const {
    outcome->is_archive = true;
    auto report = [outcome](std::string_view check) { outcome->problems.push_back(check); };
    const std::string path = path_of(name);
    opened_archive archive;
    open_archive(path, name, parts, &archive);
    for (const archive_finding finding : archive.findings) report(archive_finding_text(finding));
    // Not known to differ from what was sealed.
    bool content_ok = archive.content.valid();
    const int content = archive.content.get();
    const sidecar_fields& sidecar = archive.sidecar;
    if (content_ok && archive.have_sidecar) {
      file_digest digest;
      if (options_.observer != nullptr) options_.observer->begin_file(content);
      const std::optional<archive_finding> finding =
          compare_with_sidecar(content, sidecar, &digest);
      if (options_.observer != nullptr) options_.observer->end_file(content, digest.bytes);
      outcome->bytes_hashed = digest.bytes;
      if (finding) {
        report(archive_finding_text(*finding));
        content_ok = false;
      }
    }
    if (content_ok && options_.deep) {
      outcome->failure = drill(parts, content, outcome);
      if (!outcome->failure.ok()) return;
    }

    outcome->note_resource = true;
    outcome->parts = parts;
    outcome->verified = outcome->problems.empty();
    if (outcome->verified) {
      outcome->created_at = sidecar.created_at;
      outcome->sidecar_bytes = sidecar.bytes;
    }
  }

  status drill(const archive_name_parts& parts, int content, entry_outcome* outcome) const {
    std::string_view problem;
    RETURN_IF_ERROR(drill_archive(
        parts.extension, content,
        {.restore_program = options_.restore_program, .restore_limit = options_.restore_limit},
        &problem));
    if (!problem.empty()) outcome->problems.push_back(problem);
    return {};
  }

  const verify_options& options_;
  const backup_listing::directory& dir_;
  const timespec now_;
};

// Calls `produce(i)` for every i below `count` on at most `jobs` threads and
// hands each to `consume(i, result)` in the order of i, on the calling
// thread, as soon as it and all before it are done. Once a result `stops` the
// run, no further produce is started and no result after it is consumed;
// produce calls still running are waited for. A produce call that throws
// stops the run too, and what it threw is thrown again on the calling thread
// once every thread has been joined.
template <typename Result, typename Produce, typename Stops, typename Consume>
void in_order_on_threads(std::size_t count, unsigned jobs, Produce produce, Stops stops,
                         Consume consume) {
  std::vector<std::optional<Result>> results(count);
  std::mutex mutex;
  std::condition_variable done;
  std::size_t next = 0;
  bool stopping = false;
  // What a produce call threw (exhausted memory), handed to the calling
  // thread once every thread has been joined.
  std::exception_ptr thrown;
  auto work = [&] {
    std::unique_lock lock(mutex);
    while (!stopping && next < count) {
      const std::size_t i = next++;
      lock.unlock();
      std::optional<Result> result;
      std::exception_ptr failure;
      try {
        result.emplace(produce(i));
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) {
        if (!thrown) thrown = failure;
        stopping = true;
      } else {
        if (stops(*result)) stopping = true;
        results[i] = std::move(result);
      }
      done.notify_all();
    }
  };
  {
    std::vector<std::thread> threads;
    const std::size_t thread_count = std::min<std::size_t>(std::max(jobs, 1u), count);
    // Joined on every way out of this block, the consumer's stop included.
    scope_guard join_threads([&] {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      for (std::thread& thread : threads) thread.join();
    });
    for (std::size_t t = 0; t < thread_count; ++t) threads.emplace_back(work);
    for (std::size_t i = 0; i < count; ++i) {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return results[i].has_value() || thrown || (stopping && i >= next); });
      if (!results[i]) break;
      Result result = std::move(*results[i]);
      results[i].reset();
      lock.unlock();
      consume(i, result);
      if (stops(result)) break;
    }
  }
  if (thrown) std::rethrow_exception(thrown);
}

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
    for (const catalog_entry& archive : archives_among(path, entry.names)) {
      if (archive.bytes && std::binary_search(entry.names.begin(), entry.names.end(),
                                              sidecar_name_of(archive.name))) {
        listing->bytes_to_hash += *archive.bytes;
      }
    }
    listing->directories.push_back(std::move(entry));
  }
  return {};
}

status verify_backups(const backup_listing& listing, const verify_options& options,
                      verify_report* report) {
  // Ordered by the kind's text, as the report and its metrics list them.
  std::map<std::pair<std::string_view, std::string>, resource_state> resources;
  auto note_resource = [&resources](const entry_outcome& outcome) {
    const archive_name_parts& parts = outcome.parts;
    resource_state& state = resources[{kind_text(parts.kind), std::string(parts.id)}];
    if (state.resource_id.empty()) {
      state.kind = parts.kind;
      state.resource_id = parts.id;
    }
    if (state.newest_stamp.empty() || parts.time_stamp > state.newest_stamp) {
      state.newest_stamp = parts.time_stamp;
      state.newest_verified = outcome.verified;
    }
    if (outcome.verified && (!state.has_verified || parts.time_stamp > state.verified_stamp)) {
      state.has_verified = true;
      state.verified_stamp = parts.time_stamp;
      state.verified_created_at = outcome.created_at;
      state.verified_bytes = outcome.sidecar_bytes;
    }
  };
  status result;
  for (const backup_listing::directory& dir : listing.directories) {
    const entry_checker checker(options, dir, wall_clock_now());
    // Entries are checked on several threads, and what each found is told
    // and counted in the listing's order, as one thread would have.
    in_order_on_threads<entry_outcome>(
        dir.names.size(), options.jobs, [&](std::size_t i) { return checker.check(dir.names[i]); },
        [](const entry_outcome& outcome) { return !outcome.failure.ok(); },
        [&](std::size_t i, const entry_outcome& outcome) {
          const std::string& name = dir.names[i];
          if (outcome.is_archive) ++report->archives_checked;
          report->bytes_hashed += outcome.bytes_hashed;
          for (const std::string_view check : outcome.problems) {
            ++report->problems;
            if (options.on_problem) {
              options.on_problem({.path = checker.path_of(name), .check = check});
            }
          }
          if (!outcome.failure.ok()) {
            result = outcome.failure;
          } else if (outcome.note_resource) {
            note_resource(outcome);
          }
        });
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
    return "{kind=\"" + std::string(kind_text(r.kind)) + "\",resource_id=\"" + r.resource_id +
           "\"} ";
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
