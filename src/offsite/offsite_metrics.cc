/*
 * Builds the text of the push's metrics file: first the run gauges, then per-resource gauges. The
 * per-resource part is a table of rows; each row is written as one gauge header followed by one
 * sample per entry of report.resources. Each sample is labelled with kind and resource_id, and its
 * value is computed from that resource at the push's end time `now`.
 */
#include "offsite/offsite_metrics.h"

#include "common/base/metrics_file.h"

namespace {

constexpr const char* metric_prefix = "drusvik_managed_backup_offsite_";

// Writes one sample line: name "x", labels "{kind=\"a\"}" and value 5 give x{kind="a"} 5.
void append_value(std::string* text, const std::string& name, const std::string& labels,
                  std::int64_t value) {
  *text += name + labels + " " + std::to_string(value) + "\n";
}

}  // namespace

std::string offsite_metrics_content(const push_report& report, bool success, std::int64_t now) {
  const std::string p = metric_prefix;
  std::string text;
  append_run_gauges(
      &text, p,
      {{"last_run_success", "1 when the last push copied every archive, else 0", success ? 1 : 0},
       {"last_run_timestamp_seconds", "when the last push ended", now},
       {"last_success_timestamp_seconds", "when the last push ended, 0 when it failed",
        success ? now : 0},
       {"sent_bytes", "ciphertext bytes sent by the last push",
        static_cast<std::int64_t>(report.bytes_sent)},
       {"sent_objects", "archives copied by the last push",
        static_cast<std::int64_t>(report.sent.size())},
       {"earliest_lock_expiry_timestamp_seconds",
        "when the first lock of a copy off the host runs out, 0 when unknown",
        report.earliest_lock_expiry}});
  struct resource_row {
    const char* name;
    const char* help;
    // Captureless lambdas convert to this pointer, so the rows can form a plain array.
    std::int64_t (*value)(const resource_copies&, std::int64_t now);
  };
  // Every value is computed at the same `now`: with now 5000 and newest_remote 4000, the age is
  // 1000.
  const resource_row resource_rows[] = {
      {"newest_copy_created_timestamp_seconds",
       "creation time of the newest verified copy off the host, 0 when there is none",
       [](const resource_copies& r, std::int64_t) { return r.newest_remote; }},
      {"newest_copy_age_seconds",
       "age of the newest verified copy off the host, absent when there is none",
       [](const resource_copies& r, std::int64_t at) { return at - r.newest_remote; }},
      {"lag_seconds",
       "creation time of the newest sealed archive less that of the newest copy off the host",
       [](const resource_copies& r, std::int64_t) {
         // With newest_local 1000 and newest_remote 400 the lag is 600; a remote copy as new or
         // newer gives 0, never a negative lag.
         return r.newest_local > r.newest_remote ? r.newest_local - r.newest_remote : 0;
       }},
      {"pending_archives", "sealed archives without a verified copy off the host",
       [](const resource_copies& r, std::int64_t) {
         return static_cast<std::int64_t>(r.pending_archives);
       }},
      {"pending_bytes", "bytes of the sealed archives without a verified copy off the host",
       [](const resource_copies& r, std::int64_t) {
         return static_cast<std::int64_t>(r.pending_bytes);
       }},
  };
  for (const resource_row& row : resource_rows) {
    // The header is written before the resource loop, so each metric's header appears even when
    // report.resources is empty.
    append_gauge_header(&text, p + row.name, row.help);
    for (const resource_copies& r : report.resources) {
      // An age of a copy that does not exist would read as 57 years.
      if (std::string_view(row.name) == "newest_copy_age_seconds" && r.newest_remote == 0) {
        continue;
      }
      // Resource IDs have the accepted forms alone (hex digits, "-", braces,
      // "urn:uuid:"), so none needs escaping in a label.
      const std::string labels = "{kind=\"" + r.kind + "\",resource_id=\"" + r.resource_id + "\"}";
      append_value(&text, p + row.name, labels, row.value(r, now));
    }
  }
  return text;
}
