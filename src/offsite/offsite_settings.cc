/*
 * Reads managed-backup-offsite's environment into an offsite_settings, in a fixed order: the
 * backup directories, the store connection and prefix, the recipients, three bounded numbers and
 * the state directory. Each step returns the first failing status at once, so a failure leaves
 * `settings` partly filled. The reader variant takes only the connection and the state directory.
 * Every lookup goes through `lookup`, so a variable set to an empty string counts as unset.
 */
#include "offsite/offsite_settings.h"

#include <charconv>
#include <limits>

namespace {

// An empty value is treated as unset, so "" falls back to the default or counts as missing, never
// as a value.
std::optional<std::string> lookup(const environment_lookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// A whole decimal number from `low` to `high`, nothing else.
std::optional<unsigned long long> whole_number(std::string_view text, unsigned long long low,
                                               unsigned long long high) {
  // from_chars takes no sign or leading space. `at != end` refuses trailing text such as "7d", and
  // overflow comes back as an error, so "0" or "99999999999999999999" for the keep both fail.
  unsigned long long value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || value < low || value > high) return std::nullopt;
  return value;
}

// The store and the prefix, as every command that reaches the store reads them.
status read_connection(const environment_lookup& env, const std::string& host_name,
                       offsite_settings* settings) {
  offsite_store store;
  RETURN_IF_ERROR(read_offsite_store(env, host_name, &store));
  settings->s3 = std::move(store.s3);
  settings->prefix = std::move(store.prefix);
  return {};
}

status read_state_dir(const environment_lookup& env, offsite_settings* settings) {
  settings->state_dir =
      lookup(env, "DRUSVIK_OFFSITE_STATE_DIR").value_or(default_offsite_state_dir);
  // The value is never empty here: `lookup` drops empty values and the default starts with '/'. A
  // relative path such as "var/offsite" is refused.
  if (settings->state_dir.front() != '/') {
    return status::error("DRUSVIK_OFFSITE_STATE_DIR is not an absolute path");
  }
  return {};
}

}  // namespace

status read_offsite_settings(const environment_lookup& env, const std::string& host_name,
                             offsite_settings* settings) {
  // Both may be set; the database directory comes first.
  for (const char* name : {"DRUSVIK_DB_BACKUP_DIR", "DRUSVIK_CACHE_BACKUP_DIR"}) {
    if (std::optional<std::string> dir = lookup(env, name)) settings->backup_dirs.push_back(*dir);
  }
  if (settings->backup_dirs.empty()) {
    return status::error("neither DRUSVIK_DB_BACKUP_DIR nor DRUSVIK_CACHE_BACKUP_DIR is set");
  }

  RETURN_IF_ERROR(read_connection(env, host_name, settings));
  RETURN_IF_ERROR(read_offsite_recipients(env, &settings->recipients));

  struct number_setting {
    const char* name;
    unsigned long long low, high;
    const char* wanted;
  };
  constexpr number_setting keep_row{"DRUSVIK_OFFSITE_KEEP", 1, 10'000, "from 1 to 10000"};
  constexpr number_setting age_row{"DRUSVIK_OFFSITE_MAX_AGE_DAYS", 1, 36'500, "from 1 to 36500"};
  constexpr number_setting rate_row{"DRUSVIK_OFFSITE_MAX_RATE", 1024,
                                    std::numeric_limits<long long>::max(),
                                    "of bytes a second, at least 1024"};
  // An unset variable leaves `*value` as it was: nullopt for the locals, and the prior value for
  // max_rate. A set but malformed one fails with the variable's name and its allowed range, never
  // its text.
  auto number = [&env](const number_setting& row,
                       std::optional<unsigned long long>* value) -> status {
    const std::optional<std::string> text = lookup(env, row.name);
    if (!text) return {};
    *value = whole_number(*text, row.low, row.high);
    if (!*value)
      return status::error(std::string(row.name) + " is not a whole number " + row.wanted);
    return {};
  };
  std::optional<unsigned long long> keep, max_age_days;
  RETURN_IF_ERROR(number(keep_row, &keep));
  RETURN_IF_ERROR(number(age_row, &max_age_days));
  RETURN_IF_ERROR(number(rate_row, &settings->max_rate));
  // The casts cannot truncate: the bounds above stop at 10000 and 36500.
  if (keep) settings->keep = static_cast<unsigned>(*keep);
  if (max_age_days) settings->max_age_days = static_cast<unsigned>(*max_age_days);
  return read_state_dir(env, settings);
}

status read_offsite_reader_settings(const environment_lookup& env, const std::string& host_name,
                                    offsite_settings* settings) {
  RETURN_IF_ERROR(read_connection(env, host_name, settings));
  return read_state_dir(env, settings);
}
