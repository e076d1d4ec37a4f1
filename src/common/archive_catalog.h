// The archives of the backup directories, as the restore command chooses
// from them and the off-host copy sends them: every entry with the archive
// form, per kind and resource newest first, the choice of one by name, by
// time or as the newest, and the check that an archive must pass before
// anything is restored from it.
#pragma once

#include <time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_check.h"
#include "rdb_check.h"
#include "status.h"

struct catalog_entry {
  std::string dir;   // as given
  std::string name;  // has the archive form
  std::string kind;  // "databases" or "caches", from the extension
  std::string resource_id;
  std::string time_stamp;  // of the name

  std::string path() const;
};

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

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.fraction]]" or the same with a space
// for the "T", in UTC or, with a time of day, followed by "Z" (UTC) or by an
// offset "+hh:mm" or "-hh:mm" from UTC (RFC 3339), as the archive name's
// time stamp of that instant; nothing for any other text or a date that does
// not exist.
std::optional<std::string> time_stamp_of(std::string_view text);
