/*
 * Builds the archive catalog from directory listings and chooses from it. Each listed name that
 * has the archive form becomes an entry. Entries are sorted by kind, resource ID and time stamp,
 * newest first. list_archives merges several directories, and directory_store keeps one kind.
 * select_archive narrows the entries to one kind and resource, optionally to those stamped before
 * a given time stamp, then picks by name or takes the newest. choose_archive checks that pick and,
 * when it fails, looks for the newest other archive in the pool that passes. time_stamp_of turns a
 * typed date or time into the name's time stamp form for the "before" comparison.
 */
#include "common/backup/archive_catalog.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/backup/archive_name.h"
#include "common/base/path_join.h"
#include "common/base/posix_helpers.h"

namespace {

bool catalog_order(const catalog_entry& a, const catalog_entry& b) {
  // Databases first, as the job archives them.
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.resource_id != b.resource_id) return a.resource_id < b.resource_id;
  // Time stamps are compared as strings, the greater first.
  return a.time_stamp > b.time_stamp;
}

// Reads `count` decimal digits from the front of `text`.
std::optional<int> take_digits(std::string_view* text, std::size_t count) {
  // Fails and leaves text untouched when fewer than count characters remain or one is not a digit.
  // For example, "1234x" with count 4 gives 1234 and leaves "x".
  if (text->size() < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  text->remove_prefix(count);
  return value;
}

bool take_char(std::string_view* text, char c) {
  if (text->empty() || text->front() != c) return false;
  text->remove_prefix(1);
  return true;
}

}  // namespace

std::string catalog_entry::path() const { return join_path(dir, name); }

// Entries are appended in list_archives' order, and the path of a directory that failed is kept in
// failed_dir_.
status directory_store::list(resource_kind kind, std::vector<catalog_entry>* entries) {
  std::vector<catalog_entry> all;
  RETURN_IF_ERROR(list_archives(dirs_, &all, &failed_dir_));
  for (catalog_entry& entry : all) {
    if (entry.kind == kind) entries->push_back(std::move(entry));
  }
  return {};
}

std::vector<catalog_entry> archives_among(const std::string& dir,
                                          std::span<const std::string> names) {
  std::vector<catalog_entry> entries;
  for (const std::string& name : names) {
    archive_name_parts parts;
    // Names without the archive form are skipped silently.
    if (!parse_archive_name(name, &parts)) continue;
    catalog_entry& entry =
        entries.emplace_back(catalog_entry{.dir = dir,
                                           .name = name,
                                           .kind = parts.kind,
                                           .resource_id = std::string(parts.id),
                                           .time_stamp = std::string(parts.time_stamp)});
    // Never through a link: only what the listing named.
    struct stat st {};
    // bytes is set only when lstat finds a regular file; for a link or anything else it stays as
    // the entry was built.
    if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      entry.bytes = static_cast<unsigned long long>(st.st_size);
    }
  }
  std::sort(entries.begin(), entries.end(), catalog_order);
  return entries;
}

status list_archives(const std::vector<std::string>& dirs, std::vector<catalog_entry>* entries,
                     std::string* failed_dir) {
  seen_directories seen;
  std::vector<catalog_entry> found;
  for (const std::string& path : dirs) {
    std::vector<std::string> names;
    bool first_listing = false;
    status listed = list_directory_once(path, &seen, &names, &first_listing);
    // The first directory that fails stops the whole listing, and entries is untouched because
    // nothing has been appended yet.
    if (!listed.ok()) {
      *failed_dir = path;
      return listed;
    }
    for (catalog_entry& entry : archives_among(path, names)) found.push_back(std::move(entry));
  }
  // Sorted again across all directories, since each archives_among sort covers only one. The
  // results are appended after whatever entries already holds.
  std::sort(found.begin(), found.end(), catalog_order);
  for (catalog_entry& entry : found) entries->push_back(std::move(entry));
  return {};
}

std::string_view entry_check::problem() const {
  // A content finding takes precedence over the snapshot verdict.
  if (finding) return archive_finding_text(*finding);
  return rdb_verdict_text(snapshot);
}

entry_check check_entry(const catalog_entry& entry, bool check_snapshot, opened_archive* archive) {
  archive_name_parts parts;
  (void)parse_archive_name(entry.name, &parts);
  entry_check result;
  result.finding = check_archive_content(entry.path(), entry.name, parts, archive);
  if (archive->have_sidecar) result.created_at = archive->sidecar.created_at;
  // The size is that of what was opened, from the archive's own stat, not the listing's lstat.
  result.bytes = static_cast<unsigned long long>(archive->entry.st_size);
  // The snapshot check runs only for a cache archive whose content passed, and it reads the
  // content left open.
  if (!result.finding && check_snapshot && entry.kind == resource_kind::cache) {
    result.snapshot = check_rdb(archive->content.get());
  }
  return result;
}

archive_selection select_archive(const std::vector<catalog_entry>& entries,
                                 const archive_request& request) {
  archive_selection selection;
  for (const catalog_entry& entry : entries) {
    if (entry.kind != request.kind || entry.resource_id != request.resource_id) continue;
    // before is exclusive: an archive stamped exactly at it is left out.
    if (request.before && entry.time_stamp >= *request.before) continue;
    // The pool keeps the catalog order, so its front is the newest of this kind and resource.
    selection.pool.push_back(&entry);
  }
  if (request.name) {
    const auto named = std::find_if(
        selection.pool.begin(), selection.pool.end(),
        [&request](const catalog_entry* entry) { return entry->name == *request.name; });
    // A name that exists but is not older than before also counts as no such name.
    if (named == selection.pool.end()) {
      selection.verdict = choice_verdict::no_such_name;
      return selection;
    }
    selection.wanted = *named;
  } else if (!selection.pool.empty()) {
    selection.wanted = selection.pool.front();
  } else {
    selection.verdict = choice_verdict::no_archive;
    return selection;
  }
  selection.verdict = choice_verdict::chosen;
  return selection;
}

archive_choice choose_archive(const std::vector<catalog_entry>& entries,
                              const archive_request& request, opened_archive* archive) {
  const archive_selection selection = select_archive(entries, request);
  archive_choice choice;
  choice.verdict = selection.verdict;
  // With no pick, select_archive's verdict stands and nothing is checked.
  if (selection.wanted == nullptr) return choice;
  choice.entry = selection.wanted;
  choice.check = check_entry(*selection.wanted, true, archive);
  if (choice.check.passed()) return choice;
  choice.verdict = choice_verdict::failed;
  // Walks the pool newest first and stops at the first archive that passes. Each one is checked
  // through its own opened_archive, so the caller's archive is not reused for them.
  for (const catalog_entry* other : selection.pool) {
    if (other == selection.wanted) continue;
    opened_archive other_archive;
    if (check_entry(*other, true, &other_archive).passed()) {
      choice.newest_passing = other;
      break;
    }
  }
  return choice;
}

std::optional<std::string> time_stamp_of(std::string_view text) {
  // The offset from UTC, in seconds east: "Z", "+hh:mm" or "-hh:mm" at the
  // end of a text with a time of day.
  long offset_seconds = 0;
  if (text.ends_with('Z')) {
    text.remove_suffix(1);
  } else if (text.size() > 16 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-')) {
    std::string_view offset = text.substr(text.size() - 6);
    const bool east = offset.front() == '+';
    offset.remove_prefix(1);
    const auto hours = take_digits(&offset, 2);
    if (!hours || !take_char(&offset, ':')) return std::nullopt;
    const auto minutes = take_digits(&offset, 2);
    if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    // For example, "-05:30" gives -19800, and subtracting it below turns the local time into UTC.
    offset_seconds = (east ? 1 : -1) * (*hours * 3600L + *minutes * 60L);
    text.remove_suffix(6);
  }
  tm fields{};
  const auto year = take_digits(&text, 4);
  if (!year || !take_char(&text, '-')) return std::nullopt;
  const auto month = take_digits(&text, 2);
  if (!month || !take_char(&text, '-')) return std::nullopt;
  const auto day = take_digits(&text, 2);
  if (!day) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  long nanoseconds = 0;
  // A date alone means midnight UTC.
  if (!text.empty()) {
    if (!take_char(&text, 'T') && !take_char(&text, ' ')) return std::nullopt;
    const auto h = take_digits(&text, 2);
    if (!h || !take_char(&text, ':')) return std::nullopt;
    const auto m = take_digits(&text, 2);
    if (!m) return std::nullopt;
    hour = *h;
    minute = *m;
    if (take_char(&text, ':')) {
      const auto s = take_digits(&text, 2);
      if (!s) return std::nullopt;
      second = *s;
      if (take_char(&text, '.')) {
        // Takes one to nine fraction digits, each worth scale after the division. For example,
        // ".25" gives 2×100000000 + 5×10000000 = 250000000 nanoseconds.
        if (text.empty() || text.size() > 9) return std::nullopt;
        long scale = 1'000'000'000;
        for (const char c : text) {
          if (c < '0' || c > '9') return std::nullopt;
          scale /= 10;
          nanoseconds += (c - '0') * scale;
        }
        text = {};
      }
    }
    if (!text.empty()) return std::nullopt;
  }
  fields.tm_year = *year - 1900;
  fields.tm_mon = *month - 1;
  fields.tm_mday = *day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  const time_t seconds = timegm(&fields);
  // timegm carries a field past its range into the next; a date that
  // exists comes back unchanged.
  tm back{};
  // For example, a 31st of the fourth month comes back as the 1st of the fifth and is refused; an
  // hour of 24 or a second of 60 is refused the same way.
  if (gmtime_r(&seconds, &back) == nullptr || back.tm_year != *year - 1900 ||
      back.tm_mon != *month - 1 || back.tm_mday != *day || back.tm_hour != hour ||
      back.tm_min != minute || back.tm_sec != second) {
    return std::nullopt;
  }
  // The offset is applied only after that check, so the fields checked are the ones as written.
  return archive_time_stamp(timespec{seconds - offset_seconds, nanoseconds});
}
