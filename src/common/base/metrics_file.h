// Publishing a Prometheus text file for node exporter's textfile collector:
// the job's run-status file and the verify and check commands' files all go
// into place the same way, so that a scrape never sees half a file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// Writes `content` to `path` + ".tmp" and closes it; when that succeeded,
// sets it to 0644 and renames it onto `path`. Returns whether the file was
// published: false when the open, the write, the close or the rename failed,
// or when the temporary path holds anything but a regular file without
// other names (it is neither followed nor changed); the outcome of the
// permission change is ignored. After a failed rename the temporary file
// holds the new content. Processes that publish at the same moment take
// turns on the temporary file, where the file system has flock.
bool publish_metrics(const std::string& path, const std::string& content);

// Appends the "# HELP" and "# TYPE … gauge" lines of the metric `name`.
void append_gauge_header(std::string* text, std::string_view name, std::string_view help);

// A gauge with one sample without labels: a figure of the last run as a
// whole. The name is the part after the file's prefix.
struct run_gauge {
  std::string_view name;
  std::string_view help;
  std::int64_t value = 0;
};

// Appends each gauge's header lines and its sample, `prefix` before its name.
void append_run_gauges(std::string* text, std::string_view prefix,
                       std::initializer_list<run_gauge> gauges);
