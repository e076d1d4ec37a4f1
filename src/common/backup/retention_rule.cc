/*
 * Applies the retention rule to one resource's listing: entries are sorted by name, the highest
 * `keep` are dropped from view, and each remaining entry with a known status is deleted if older
 * than max_age.
 */
#include "common/backup/retention_rule.h"

#include <algorithm>

#include "common/base/posix_helpers.h"

std::size_t retention_candidate_count(std::size_t count, const retention_limits& limits) {
  return count > limits.keep ? count - limits.keep : 0;
}

std::vector<std::string> retention_decision(std::span<const retention_entry> entries,
                                            const retention_limits& limits) {
  std::vector<const retention_entry*> in_order;
  in_order.reserve(entries.size());
  for (const retention_entry& entry : entries) in_order.push_back(&entry);
  // Byte order of the names is the order of their time stamps.
  std::sort(in_order.begin(), in_order.end(),
            [](const retention_entry* a, const retention_entry* b) { return a->name < b->name; });
  // Keeps only the lowest names. For example, five entries with keep 2 leave the three lowest
  // names to examine.
  in_order.resize(retention_candidate_count(in_order.size(), limits));

  std::vector<std::string> doomed;
  for (const retention_entry* entry : in_order) {
    // Entries without status were already counted in the truncation above, so they use up a
    // candidate slot without ever being deleted.
    if (!entry->status.has_value()) continue;
    if (older_than(entry->status->modified, entry->status->now,
                   static_cast<time_t>(limits.max_age.count()))) {
      doomed.push_back(entry->name);
    }
  }
  return doomed;
}
