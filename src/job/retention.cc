#include "job/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/backup/archive_name.h"
#include "common/base/path_join.h"
#include "common/base/posix_helpers.h"
#include "common/base/unique_fd.h"

namespace {

// The matching entries' names, or none when the directory cannot be read to
// its end. The names come from the one directory lister that the catalogue
// reads too, matched by the job's own rule rather than the archive form; an
// entry is examined by nobody here.
std::vector<std::string> list_archives(const std::string& backup_dir, std::string_view id,
                                       std::string_view extension) {
  unique_fd dir;
  std::vector<std::string> names;
  if (!open_directory(backup_dir, &dir).ok() || !list_entry_names(dir.get(), &names).ok()) {
    return {};
  }
  std::erase_if(names,
                [&](const std::string& name) { return !names_archive_of(name, id, extension); });
  return names;
}

}  // namespace

void prune(const std::string& backup_dir, std::string_view id, std::string_view extension) {
  std::vector<std::string> names = list_archives(backup_dir, id, extension);
  std::sort(names.begin(), names.end());
  const std::size_t candidates = retention_candidate_count(names.size(), job_retention_limits);

  std::vector<retention_entry> entries;
  entries.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    retention_entry& entry = entries.emplace_back(retention_entry{.name = std::move(names[i])});
    // The highest names are never examined.
    if (i >= candidates) continue;
    struct stat entry_status {};
    // An entry that vanished or cannot be examined is left to a later run.
    // The status follows links; the clock is read afresh for each entry,
    // right after its status, and its age is measured from that reading.
    if (stat(join_path(backup_dir, entry.name).c_str(), &entry_status) != 0) continue;
    entry.status = retention_status{.modified = entry_status.st_mtim, .now = wall_clock_now()};
  }

  for (const std::string& name : retention_decision(entries, job_retention_limits)) {
    const std::string path = join_path(backup_dir, name);
    // Failures are ignored on purpose: what is not deleted now stays a
    // candidate of later runs, and the sidecar goes even if the archive
    // could not.
    unlink(path.c_str());
    unlink(sidecar_name_of(path).c_str());
  }
}
