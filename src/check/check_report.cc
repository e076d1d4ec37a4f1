/*
 * Turns check rows into output. finish_row scrubs secrets from a row's texts and folds their white
 * space; the other functions render finished rows as an aligned terminal table with a heading and
 * a summary, as one JSON object per line, or as metrics text made of gauges. The name column's
 * width comes from name_column_width over all rows and is then passed in the table_layout used by
 * table_heading and table_line. Verdict counts index arrays by the verdict's integer value, taking
 * ok, warning and failed as 0, 1 and 2.
 */
#include "check/check_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "common/base/metrics_file.h"
#include "common/base/printable_text.h"

namespace {

// Names wider than this push their line's text to the right rather than
// widening every line.
constexpr std::size_t max_name_width = 45;
// Each column is padded to its width plus two spaces of gap; "warning", the longest verdict word,
// fills the 7.
constexpr std::size_t verdict_width = 7;
constexpr std::size_t check_width = 9;

// The white space of the C locale, tested without depending on the current locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Columns on a terminal: every byte that does not continue a UTF-8 sequence.
std::size_t display_width(std::string_view text) {
  // Counts lead bytes only: "é" is the bytes 0xC3 0xA9, and 0xA9 has the top bits 10, so it adds
  // one column.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

// Measures only from `start`, so earlier columns don't count; text already as wide as `width` or
// wider gets no padding, and the next column follows it directly.
void pad_to(std::string* line, std::size_t start, std::size_t width) {
  const std::size_t used = display_width(std::string_view(*line).substr(start));
  if (used < width) line->append(width - used, ' ');
}

// Three decimals, so 1.5 gives "1.500"; NaN and infinities print as 0.000, which keeps the JSON
// valid.
std::string number_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", std::isfinite(value) ? value : 0.0);
  return text;
}

// Strings are quoted and escaped, integers exact, and doubles go through number_text; any other
// alternative prints as null.
std::string json_value_text(const json_value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::string quoted = "\"";
    quoted += json_escape(*text);
    quoted += '"';
    return quoted;
  }
  if (const auto* integer = std::get_if<long long>(&value)) return std::to_string(*integer);
  if (const auto* number = std::get_if<double>(&value)) return number_text(*number);
  return "null";
}

// A label value of the metrics file: escaped for the line, then as the text
// format asks.
std::string label_value(std::string_view text) {
  std::string out;
  // Backslash and quote are escaped after printable_id, so a"b becomes a\"b.
  for (char c : printable_id(text)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Drops leading and trailing white space and turns each inner run into one space: "  a \t\n b  "
// gives "a b". pending is only set once output exists, and a trailing run is never emitted because
// no character follows it.
std::string fold_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  for (char c : text) {
    if (is_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// Registered both as given and folded, because finish_row folds text, and a secret with inner
// white space would then no longer match its original form.
void add_secret(secret_filter* filter, const std::string& secret) {
  filter->add(secret);
  filter->add(fold_space(secret));
}

std::string_view verdict_text(verdict v) {
  switch (v) {
    case verdict::ok:
      return "ok";
    case verdict::warning:
      return "warning";
    case verdict::failed:
      return "failed";
  }
  // Reached only for a value outside the three enumerators, which then reads as failed.
  return "failed";
}

void finish_row(check_row* row, const secret_filter& filter) {
  // Filtered before the folding, which could split a secret's run of white
  // space from it, and after, where a secret's folded form may stand.
  auto scrub = [&filter](const std::string& text) {
    return filter.apply(fold_space(filter.apply(text)));
  };
  row->detail = scrub(row->detail);
  row->cause = scrub(row->cause);
  for (auto& [key, value] : row->fields) {
    auto* text = std::get_if<std::string>(&value);
    // Every string field except "id" is scrubbed; "id" and non-string fields pass unchanged.
    if (text != nullptr && key != "id") *text = scrub(*text);
  }
}

std::size_t name_column_width(std::span<const check_row> rows) {
  // Names of widths 3 and 60 give 45; with no rows the width stays 4, the heading's own width.
  std::size_t width = 4;  // "NAME"
  for (const check_row& row : rows) width = std::max(width, display_width(printable_id(row.name)));
  return std::min(width, max_name_width);
}

std::string table_heading(const table_layout& layout) {
  std::string line = "VERDICT";
  pad_to(&line, 0, verdict_width + 2);
  std::size_t start = line.size();
  line += "CHECK";
  pad_to(&line, start, check_width + 2);
  start = line.size();
  line += "NAME";
  pad_to(&line, start, layout.name_width + 2);
  line += "DETAIL\n";
  return line;
}

std::string table_line(const check_row& row, const table_layout& layout) {
  std::string line;
  const std::string_view word = verdict_text(row.result);
  if (layout.colour) {
    const char* colour = row.result == verdict::ok        ? "\033[32m"
                         : row.result == verdict::warning ? "\033[33m"
                                                          : "\033[1;31m";
    // The escape codes are bytes that display_width would count, so the verdict is padded from the
    // bare word's size instead of by pad_to.
    line += colour + std::string(word) + "\033[0m";
  } else {
    line += word;
  }
  // word.size() is at most 7, so the count never goes below two spaces.
  line.append(verdict_width + 2 - word.size(), ' ');
  std::size_t start = line.size();
  line += printable_id(row.check);
  pad_to(&line, start, check_width + 2);
  start = line.size();
  line += printable_id(row.name);
  pad_to(&line, start, layout.name_width + 2);
  std::string text = row.detail;
  // The cause follows the detail after "; ", or stands alone when there is no detail.
  if (!row.cause.empty()) text += (text.empty() ? "" : "; ") + row.cause;
  line += printable_id(text);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

std::string summary_line(std::span<const check_row> rows) {
  std::size_t counts[3] = {0, 0, 0};
  for (const check_row& row : rows) ++counts[static_cast<int>(row.result)];
  char text[160];
  // For example "5 checks: 3 ok, 1 warning, 1 failed".
  std::snprintf(text, sizeof text, "%zu checks: %zu ok, %zu %s, %zu failed\n", rows.size(),
                counts[0], counts[1], counts[1] == 1 ? "warning" : "warnings", counts[2]);
  return text;
}

std::string json_line(const check_row& row) {
  // An ok row's cause is written as null even when it holds text.
  std::string line =
      "{\"check\":" + json_value_text(row.check) + ",\"name\":" + json_value_text(row.name) +
      ",\"verdict\":\"" + std::string(verdict_text(row.result)) +
      "\",\"detail\":" + json_value_text(row.detail) +
      ",\"cause\":" + (row.result == verdict::ok ? "null" : json_value_text(row.cause)) +
      ",\"seconds\":" + number_text(row.seconds);
  // Field keys are written as they are, without json_escape.
  for (const auto& [key, value] : row.fields) line += ",\"" + key + "\":" + json_value_text(value);
  return line + "}\n";
}

std::string check_metrics_content(std::span<const check_row> rows, const timespec& completed) {
  constexpr std::string_view ready = "drusvik_managed_backup_check_resource_ready";
  constexpr std::string_view by_verdict = "drusvik_managed_backup_check_rows";
  // One sample per resource: a resource listed twice is ready only if both
  // of its rows are.
  using resource = std::pair<std::string_view, std::string>;  // kind's text, ID
  std::map<resource, bool> ready_by_resource;
  std::vector<resource> order;
  std::size_t counts[3] = {0, 0, 0};
  for (const check_row& row : rows) {
    ++counts[static_cast<int>(row.result)];
    if (!row.kind) continue;
    // order keeps the first-seen order of resources, which the map, sorted by kind and ID, would
    // lose.
    auto [place, added] = ready_by_resource.try_emplace({kind_text(*row.kind), row.name}, true);
    if (added) order.push_back(place->first);
    // Warnings leave a resource ready; only a failed row clears it, and once cleared it stays
    // cleared.
    place->second = place->second && row.result != verdict::failed;
  }
  std::string text;
  append_gauge_header(
      &text, ready,
      "Whether the last check reached the resource and found nothing that would fail "
      "its backup (1) or not (0).");
  for (const resource& r : order) {
    text += std::string(ready) + "{kind=\"" + label_value(std::string(r.first)) +
            "\",resource_id=\"" + label_value(r.second) + "\"} " +
            (ready_by_resource[r] ? "1" : "0") + "\n";
  }
  append_gauge_header(&text, by_verdict, "Rows of the last check by their verdict.");
  for (verdict v : {verdict::ok, verdict::warning, verdict::failed}) {
    text += std::string(by_verdict) + "{verdict=\"" + std::string(verdict_text(v)) + "\"} " +
            std::to_string(counts[static_cast<int>(v)]) + "\n";
  }
  append_gauge_header(&text, "drusvik_managed_backup_check_success",
                      "Whether no row of the last check failed (1) or one did (0).");
  // One failed row makes this 0; warnings do not.
  text +=
      std::string("drusvik_managed_backup_check_success ") + (counts[2] == 0 ? "1" : "0") + "\n";
  // Whether another session held the backup lock: only when the lock
  // database answered.
  for (const check_row& row : rows) {
    // Only a lock row whose lock field is "held" or "free" adds the gauge; if several rows
    // qualify, header and sample are written again for each.
    if (row.check != "lock") continue;
    for (const auto& [key, value] : row.fields) {
      const std::string* state = std::get_if<std::string>(&value);
      if (key != "lock" || !state || (*state != "held" && *state != "free")) continue;
      append_gauge_header(&text, "drusvik_managed_backup_check_lock_held",
                          "Whether another session held the backup lock during the last check "
                          "(1) or not (0).");
      text += std::string("drusvik_managed_backup_check_lock_held ") +
              (*state == "held" ? "1" : "0") + "\n";
    }
  }
  append_gauge_header(&text, "drusvik_managed_backup_check_completion_timestamp_seconds",
                      "When the last check ended, in seconds since the epoch.");
  // Whole seconds only; tv_nsec is dropped.
  text += "drusvik_managed_backup_check_completion_timestamp_seconds " +
          std::to_string(completed.tv_sec) + "\n";
  return text;
}
