// The archive name: ID "-" time stamp extension, as the job seals an archive
// and as every command that reads the backup directories finds one. Beside
// an archive stand its sidecar (the name followed by ".json") and, while the
// dump tool writes, its partial file (followed by ".partial").
#pragma once

#include <time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/backup/resource_kind.h"

inline constexpr std::string_view sidecar_suffix = ".json";
inline constexpr std::string_view partial_suffix = ".partial";

// Whether `id` is in one of the accepted forms of a resource identifier: the
// canonical UUID text (8-4-4-4-12 hexadecimal digits of either letter case),
// that text in "{" "}", that text after "urn:uuid:" in any letter case, or 32
// hexadecimal digits without separators.
bool valid_resource_id(std::string_view id);

// The parts of an archive name as archive() forms it: ID, "-", time stamp,
// extension. The views point into the name that was split.
struct archive_name_parts {
  std::string_view id;                           // accepted by valid_resource_id
  std::string_view time_stamp;                   // the 25 characters of archive_time_stamp's form
  resource_kind kind = resource_kind::database;  // of the extension
  std::string_view extension;                    // ".dump" or ".rdb"
};

// Splits `name` when it has the archive form: an ID that valid_resource_id
// accepts, "-", 25 characters of the form "DDDDDDDD-DDDDDD.DDDDDDDDD" (D a
// digit) and the extension of one of default_dump_tools(). Returns false and
// leaves `parts` unspecified for every other name; the values of the time
// stamp's fields are not examined, only its form.
[[nodiscard]] bool parse_archive_name(std::string_view name, archive_name_parts* parts);

// The archive name of the resource `id` sealed at `utc`: `id`, "-",
// archive_time_stamp(utc) and `extension`, exactly as given. The name that
// parse_archive_name splits and that retention counts.
std::string form_archive_name(std::string_view id, const timespec& utc, std::string_view extension);

// The sidecar's name or path of the archive named or found at `archive`: it
// followed by sidecar_suffix.
std::string sidecar_name_of(std::string_view archive);

// Whether `name` is ID "-" ... extension: the entries that retention counts
// as archives of the resource `id`.
bool names_archive_of(std::string_view name, std::string_view id, std::string_view extension);

// The archive name's time stamp of `utc`: "YYYYMMDD-HHMMSS." and nine digits
// of nanoseconds, always 25 characters.
std::string archive_time_stamp(const timespec& utc);

// The creation time that an archive name's time stamp gives, in whole
// seconds since the epoch; 0 for a name without the archive form.
std::int64_t archive_name_time(std::string_view name);

// The seconds since the epoch of the UTC time written in `text` as decimal
// digits: its year of four digits at at[0], then its month, day, hour, minute
// and second of two digits each at at[1] to at[5]. Every place must hold
// digits; the values are not examined.
std::int64_t utc_seconds_of_digits(std::string_view text, const std::array<std::size_t, 6>& at);

// The sidecar's "created_at" text of `utc`: RFC 3339 with "T" and "Z", the
// fraction of the second without trailing zeros and without a dot when the
// nanoseconds are zero.
std::string created_at_text(const timespec& utc);
