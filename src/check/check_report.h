// The rows of managed-backup-check and how they are shown: an aligned table
// for people, one JSON object per line for scripts, and a Prometheus text
// file for alerts. Every text that came from outside (a server's message, a
// tool's output) passes the secret filter before it is shown, and every
// identifier is escaped as the job escapes it.
#pragma once

#include <time.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/backup/resource_kind.h"
#include "common/base/printable_text.h"
#include "common/base/secret_filter.h"

enum class verdict { ok, warning, failed };

// "ok", "warning" or "failed".
std::string_view verdict_text(verdict v);

// A value of a row's own JSON fields: null, a string, an integer or a number.
using json_value = std::variant<std::monostate, std::string, long long, double>;

struct check_row {
  std::string check;  // "lock", "gateway", "directory", "tool", "database", "cache",
                      // "secrets" or "resource"
  std::string name;   // which one: a path, a variable, an ID
  verdict result = verdict::ok;
  std::string detail;  // what was found
  std::string cause;   // why the row is not ok, in the words of whoever said so
  double seconds = 0;  // how long its probe took
  // The fields of its check, in a fixed order for each check.
  std::vector<std::pair<std::string, json_value>> fields;
  // For the rows of databases and caches: their kind.
  std::optional<resource_kind> kind;
};

// `text` with every run of white space (line breaks included) folded into
// one space, and none at its ends.
std::string fold_space(std::string_view text);

// Adds `secret` to `filter`, and its form folded as fold_space() folds it.
void add_secret(secret_filter* filter, const std::string& secret);

// Makes `row` ready to be shown: folds every run of white space (line
// breaks of a server's message included) in its detail, cause and string
// fields into one space, and passes them through `filter` both before and
// after the folding. The check, the name and the "id" field are left as
// they are.
void finish_row(check_row* row, const secret_filter& filter);

struct table_layout {
  std::size_t name_width = 0;  // the name column's width
  bool colour = false;         // colour the verdict (a terminal without NO_COLOR)
};

// The table's name column: as wide as the widest name, within bounds.
std::size_t name_column_width(std::span<const check_row> rows);
// The table's heading line and one row's line, each ending in a newline.
std::string table_heading(const table_layout& layout);
std::string table_line(const check_row& row, const table_layout& layout);
// "N checks: N ok, N warnings, N failed", ending in a newline.
std::string summary_line(std::span<const check_row> rows);

// One row as a compact JSON object on one line, ending in a newline. Its
// members: "check", "name", "verdict", "detail", "cause" (null when the row
// is ok), "seconds", then the check's own fields.
std::string json_line(const check_row& row);

// The text file for the metrics collector: per database and cache whether
// the check found it ready for a backup, the rows by verdict, whether none
// failed and when the check ended.
std::string check_metrics_content(std::span<const check_row> rows, const timespec& completed);
