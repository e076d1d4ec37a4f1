/*
 * Forms archive names, splits them, and reads their time stamps. parse_archive_name tries each
 * dump tool's extension, checks the 25-character stamp form before it, then the "-" and the
 * resource ID. archive_time_stamp and created_at_text render fields from gmtime_r, and
 * utc_seconds_of_digits turns stamp digits back into seconds through timegm.
 */
#include "common/backup/archive_name.h"

#include <cstdio>

#include "common/backup/dump_tools.h"

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_hex_digits(std::string_view text) {
  for (char c : text) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

// Positions 8, 13, 18 and 23 hold the hyphens of the 8-4-4-4-12 layout. Every other position must
// be a hexadecimal digit of either case.
bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// Only ASCII letters are folded to lower case, which is enough for the "urn:uuid:" prefix.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

tm utc_fields(const timespec& utc) {
  tm fields{};
  gmtime_r(&utc.tv_sec, &fields);
  return fields;
}

}  // namespace

bool valid_resource_id(std::string_view id) {
  // The length alone picks the form to check: 36 is bare, 38 is braced, 45 carries the 9-character
  // "urn:uuid:" prefix, and 32 is plain hexadecimal digits.
  switch (id.size()) {
    case 36:
      return is_canonical_uuid(id);
    case 38:
      return id.front() == '{' && id.back() == '}' && is_canonical_uuid(id.substr(1, 36));
    case 45:
      return equal_ignoring_ascii_case(id.substr(0, 9), "urn:uuid:") &&
             is_canonical_uuid(id.substr(9));
    case 32:
      return all_hex_digits(id);
    default:
      return false;
  }
}

bool parse_archive_name(std::string_view name, archive_name_parts* parts) {
  static constexpr std::string_view stamp_form = "DDDDDDDD-DDDDDD.DDDDDDDDD";
  // The first extension the name ends with decides the outcome. Once an extension matches, any
  // failed check returns false without trying the remaining tools.
  for (const dump_tool& tool : default_dump_tools()) {
    if (!name.ends_with(tool.extension)) continue;
    std::string_view rest = name.substr(0, name.size() - tool.extension.size());
    // At least one character must precede the stamp, to hold the "-". With exactly 26 characters
    // the ID left over is empty, and valid_resource_id rejects it.
    if (rest.size() < stamp_form.size() + 1) return false;
    const std::string_view stamp = rest.substr(rest.size() - stamp_form.size());
    for (std::size_t i = 0; i < stamp_form.size(); ++i) {
      const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
      if (stamp_form[i] == 'D' ? !digit : stamp[i] != stamp_form[i]) return false;
    }
    rest.remove_suffix(stamp_form.size());
    if (rest.back() != '-') return false;
    rest.remove_suffix(1);
    if (!valid_resource_id(rest)) return false;
    *parts = {.id = rest, .time_stamp = stamp, .kind = tool.kind, .extension = tool.extension};
    return true;
  }
  return false;
}

std::string form_archive_name(std::string_view id, const timespec& utc,
                              std::string_view extension) {
  std::string name(id);
  name += '-';
  name += archive_time_stamp(utc);
  name += extension;
  return name;
}

std::string sidecar_name_of(std::string_view archive) {
  std::string name(archive);
  name += sidecar_suffix;
  return name;
}

bool names_archive_of(std::string_view name, std::string_view id, std::string_view extension) {
  // The length test guards name[id.size()]: a name equal to id would otherwise be indexed past its
  // end.
  return name.size() >= id.size() + 1 + extension.size() && name.starts_with(id) &&
         name[id.size()] == '-' && name.ends_with(extension);
}

std::string archive_time_stamp(const timespec& utc) {
  tm f = utc_fields(utc);
  char text[64];
  // %09ld pads the nanoseconds to nine digits, so 5 ns gives ".000000005". With a four-digit year
  // the stamp is 25 characters long.
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d.%09ld", f.tm_year + 1900,
                f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, utc.tv_nsec);
  return text;
}

std::string created_at_text(const timespec& utc) {
  tm f = utc_fields(utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1,
                f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
  std::string result = text;
  if (utc.tv_nsec != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09ld", utc.tv_nsec);
    std::string digits = fraction;
    // Trailing zeros are cut, so 500000000 ns gives ".5". The nanoseconds are nonzero here, so at
    // least one digit stays after the dot.
    digits.erase(digits.find_last_not_of('0') + 1);
    result += digits;
  }
  result += 'Z';
  return result;
}

std::int64_t archive_name_time(std::string_view name) {
  archive_name_parts parts;
  if (!parse_archive_name(name, &parts)) return 0;
  // "YYYYMMDD-HHMMSS.NNNNNNNNN"; the form is checked, the digits are digits.
  return utc_seconds_of_digits(parts.time_stamp, {0, 4, 6, 9, 11, 13});
}

std::int64_t utc_seconds_of_digits(std::string_view text, const std::array<std::size_t, 6>& at) {
  auto digits = [text](std::size_t from, std::size_t count) {
    int value = 0;
    // Nothing here checks bounds or digits. The caller must pass positions of digits inside text.
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  tm utc{};
  utc.tm_year = digits(at[0], 4) - 1900;
  utc.tm_mon = digits(at[1], 2) - 1;
  utc.tm_mday = digits(at[2], 2);
  utc.tm_hour = digits(at[3], 2);
  utc.tm_min = digits(at[4], 2);
  utc.tm_sec = digits(at[5], 2);
  // timegm normalizes fields that are out of range, so a month written as 13 rolls into the next
  // year instead of failing.
  return static_cast<std::int64_t>(timegm(&utc));
}
