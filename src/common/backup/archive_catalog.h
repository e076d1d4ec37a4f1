// The catalogue of archives: every entry with the archive form, per kind and
// resource newest first, as each command reads the backup directories (the
// restore command chooses from it, the off-host copy sends it, the verify
// command checks it, the check command sizes it), behind a store that a
// second home of the archives can implement; and the check that an archive
// must pass before anything is restored from it.
#pragma once

#include <time.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/backup/archive_check.h"
#include "common/backup/rdb_check.h"
#include "common/backup/resource_kind.h"
#include "common/base/status.h"

// What a sidecar holds of its archive, for a store that has it at hand when
// it lists (a directory store reads no sidecar while it lists).
struct catalog_sidecar {
  unsigned long long bytes = 0;
  timespec created_at{};
  std::string sha256;
};

// One archive of a store.
struct catalog_entry {
  std::string dir;                               // where it was found: the directory as given
  std::string name;                              // has the archive form
  resource_kind kind = resource_kind::database;  // of the extension
  std::string resource_id;
  std::string time_stamp;  // of the name
  // Its size, when known: a directory store gives it for a regular file.
  std::optional<unsigned long long> bytes;
  // The sidecar's fields, when the store read them with the listing (the
  // directory store does not: check_entry reads the sidecar beside the
  // archive it checks).
  std::optional<catalog_sidecar> sidecar;

  std::string path() const;
};

// Where archives are kept, as the commands read them.
class archive_store {
 public:
  virtual ~archive_store() = default;

  // Appends the archives of `kind` to `entries`, by resource ID and newest
  // first. Returns ok, or the store's error with nothing appended.
  [[nodiscard]] virtual status list(resource_kind kind, std::vector<catalog_entry>* entries) = 0;
};

// The archives of backup directories on this host.
class directory_store final : public archive_store {
 public:
  explicit directory_store(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {}

  // As list_archives over the store's directories, of `kind` only; the path
  // of a directory that could not be listed is failed_dir() afterwards.
  [[nodiscard]] status list(resource_kind kind, std::vector<catalog_entry>* entries) override;
  const std::string& failed_dir() const { return failed_dir_; }

 private:
  std::vector<std::string> dirs_;
  std::string failed_dir_;
};

// The archives among `names`, entry names of the directory `dir`: each name
// with the archive form, with the size that lstat gives for a regular file
// (none for anything else or an entry gone since), in catalogue order.
std::vector<catalog_entry> archives_among(const std::string& dir,
                                          std::span<const std::string> names);

// Lists the archives in `dirs`, each directory once (one reached by two paths
// under the first path), ordered by kind (databases first), resource ID, and
// time stamp, newest first. Returns the platform's error for the first
// directory that cannot be opened or read, with its path in `failed_dir`.
[[nodiscard]] status list_archives(const std::vector<std::string>& dirs,
                                   std::vector<catalog_entry>* entries, std::string* failed_dir);

// What the check of one archive found: the content compared with the sidecar
// and, for a cache archive when asked, the snapshot's own integrity check.
struct entry_check {
  std::optional<archive_finding> finding;  // the first that concerns the content
  rdb_verdict snapshot = rdb_verdict::whole;
  std::optional<timespec> created_at;  // the sidecar's, when it could be read
  unsigned long long bytes = 0;        // the archive's size as examined

  bool passed() const { return !finding && snapshot == rdb_verdict::whole; }
  // The fixed words of the first failure, empty when it passed.
  std::string_view problem() const;
};

// Checks `entry`, with the snapshot check for a cache archive when
// `check_snapshot`. `archive` is left open on the content when it passed.
entry_check check_entry(const catalog_entry& entry, bool check_snapshot, opened_archive* archive);

// Which archive of one resource a restore asks for: the one of that name,
// or the newest (made before a time stamp, when one is given).
struct archive_request {
  resource_kind kind = resource_kind::database;
  std::string resource_id;
  std::optional<std::string> name;
  std::optional<std::string> before;  // an archive name's time stamp
};

enum class choice_verdict {
  chosen,        // the entry asked for passed its check
  no_such_name,  // no archive of that name among the resource's
  no_archive,    // the resource has no archive (made before that time)
  failed,        // the entry asked for failed its check
};

// The archives of `request`'s resource in `entries` (made before its time
// stamp, when it has one), newest first, and the one it asks for among
// them; nothing is opened. `wanted` is null for the verdicts no_such_name
// and no_archive.
struct archive_selection {
  choice_verdict verdict = choice_verdict::no_archive;
  const catalog_entry* wanted = nullptr;
  std::vector<const catalog_entry*> pool;
};
archive_selection select_archive(const std::vector<catalog_entry>& entries,
                                 const archive_request& request);

// The choice of a restore: the entry asked for with its check (the
// snapshot's too, for a cache archive), and, when it failed, the newest
// other archive of the pool that passes, if any.
struct archive_choice {
  choice_verdict verdict = choice_verdict::no_archive;
  const catalog_entry* entry = nullptr;
  entry_check check;
  const catalog_entry* newest_passing = nullptr;
};

// Selects and checks the archive of `request`; `archive` is left open on
// its content when the verdict is chosen.
archive_choice choose_archive(const std::vector<catalog_entry>& entries,
                              const archive_request& request, opened_archive* archive);

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.fraction]]" or the same with a space
// for the "T", in UTC or, with a time of day, followed by "Z" (UTC) or by an
// offset "+hh:mm" or "-hh:mm" from UTC (RFC 3339), as the archive name's
// time stamp of that instant; nothing for any other text or a date that does
// not exist.
std::optional<std::string> time_stamp_of(std::string_view text);
