// The sidecar: the compact JSON object of five members that the job writes
// beside each archive ({"archive":…,"bytes":…,"created_at":…,
// "resource_id":…,"sha256":…}), and its reading back by the commands that
// check or restore an archive.
#pragma once

#include <time.h>

#include <string>
#include <string_view>

// The job's sidecars are about 200 bytes; anything much longer is not one.
inline constexpr std::size_t max_sidecar_bytes = 4096;

// The five members of a sidecar, in the job's order. The views point into
// the text that was parsed.
struct sidecar_fields {
  std::string_view archive;
  unsigned long long bytes = 0;
  timespec created_at{};
  std::string_view resource_id;
  std::string_view sha256;
};

// The sidecar text of an archive. Every value is an archive name, an
// accepted resource ID, a time text, a number or hexadecimal digits, so none
// needs escaping.
std::string sidecar_text(const std::string& archive_name, unsigned long long bytes,
                         const std::string& created_at, const std::string& resource_id,
                         const std::string& sha256_hex);

// Parses the exact compact form that sidecar_text writes, with a "created_at"
// that created_at_text would write and 64 lower-case hexadecimal digits of
// digest; any other spacing, order, member or escape is not that form and
// gives false, with `fields` unspecified.
[[nodiscard]] bool parse_sidecar(std::string_view text, sidecar_fields* fields);

enum class sidecar_result { read, missing, unreadable, too_long };

// Reads the sidecar at `path` into `text`: missing when there is no entry,
// unreadable when it cannot be opened or read or is not a regular file (a
// link there is not the job's sidecar, whatever it points at, and a FIFO or
// device there is never waited on), too_long past max_sidecar_bytes.
sidecar_result read_sidecar(const std::string& path, std::string* text);
