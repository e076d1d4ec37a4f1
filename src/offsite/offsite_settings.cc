#include "offsite_settings.h"

#include <stdlib.h>

#include <charconv>
#include <limits>

namespace {

std::optional<std::string> lookup(const environment_lookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

status missing(const char* name) { return status::error(std::string(name) + " is not set"); }

// A whole decimal number from `low` to `high`, nothing else.
std::optional<unsigned long long> whole_number(std::string_view text, unsigned long long low,
                                               unsigned long long high) {
  unsigned long long value = 0;
  const char* end = text.data() + text.size();
  const auto [at, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || at != end || value < low || value > high) return std::nullopt;
  return value;
}

// A key prefix: segments of letters, digits, ".", "_" and "-" joined by
// single "/", neither beginning nor ending with one, and no segment "." or
// "..", so that every key it makes is a plain path under it.
bool valid_prefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > 200) return false;
  std::size_t start = 0;
  while (start <= prefix.size()) {
    std::size_t slash = prefix.find('/', start);
    if (slash == std::string_view::npos) slash = prefix.size();
    const std::string_view segment = prefix.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (const char c : segment) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
      if (!ok) return false;
    }
    start = slash + 1;
  }
  return true;
}

}  // namespace

environment_lookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

namespace {

// The bucket's settings and the prefix.
status read_connection(const environment_lookup& env, const std::string& host_name,
                       offsite_settings* settings) {
  s3_options& s3 = settings->s3;
  const std::optional<std::string> endpoint = lookup(env, "DRUSVIK_OFFSITE_ENDPOINT");
  if (!endpoint) return missing("DRUSVIK_OFFSITE_ENDPOINT");
  s3.endpoint = *endpoint;
  // The client's own check of the endpoint's form and scheme, with stand-ins
  // for what is read below, so that its verdict concerns the endpoint alone.
  {
    s3_options probe;
    probe.endpoint = s3.endpoint;
    probe.bucket = "probe";
    probe.access_key = "probe";
    probe.secret_key = "probe";
    if (!s3_client(probe).validate().ok()) {
      return status::error(
          "DRUSVIK_OFFSITE_ENDPOINT is not https://host[:port] (http:// only to a loopback "
          "address)");
    }
  }
  if (std::optional<std::string> region = lookup(env, "DRUSVIK_OFFSITE_REGION")) {
    s3.region = *region;
  }
  for (const char c : s3.region) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return status::error("DRUSVIK_OFFSITE_REGION is not a region name");
  }
  const std::optional<std::string> bucket = lookup(env, "DRUSVIK_OFFSITE_BUCKET");
  if (!bucket) return missing("DRUSVIK_OFFSITE_BUCKET");
  s3.bucket = *bucket;
  {
    s3_options probe;
    probe.endpoint = s3.endpoint;
    probe.bucket = s3.bucket;
    probe.access_key = "probe";
    probe.secret_key = "probe";
    if (!s3_client(probe).validate().ok()) {
      return status::error("DRUSVIK_OFFSITE_BUCKET is not a bucket name");
    }
  }
  settings->prefix = lookup(env, "DRUSVIK_OFFSITE_PREFIX").value_or(host_name);
  if (!valid_prefix(settings->prefix)) {
    return status::error(
        "DRUSVIK_OFFSITE_PREFIX is not a key prefix (letters, digits, '.', '_', '-' and single "
        "'/' between them)");
  }
  const std::optional<std::string> access_key = lookup(env, "DRUSVIK_OFFSITE_ACCESS_KEY");
  if (!access_key) return missing("DRUSVIK_OFFSITE_ACCESS_KEY");
  s3.access_key = *access_key;
  const std::optional<std::string> secret_key = lookup(env, "DRUSVIK_OFFSITE_SECRET_KEY");
  if (!secret_key) return missing("DRUSVIK_OFFSITE_SECRET_KEY");
  s3.secret_key = *secret_key;
  if (!s3_client(s3).validate().ok()) {
    return status::error("DRUSVIK_OFFSITE_ACCESS_KEY or DRUSVIK_OFFSITE_SECRET_KEY is malformed");
  }
  s3.ca_file = lookup(env, "DRUSVIK_OFFSITE_CA_FILE").value_or("");
  return {};
}

status read_state_dir(const environment_lookup& env, offsite_settings* settings) {
  settings->state_dir =
      lookup(env, "DRUSVIK_OFFSITE_STATE_DIR").value_or(default_offsite_state_dir);
  if (settings->state_dir.front() != '/') {
    return status::error("DRUSVIK_OFFSITE_STATE_DIR is not an absolute path");
  }
  return {};
}

}  // namespace

status read_offsite_settings(const environment_lookup& env, const std::string& host_name,
                             offsite_settings* settings) {
  for (const char* name : {"DRUSVIK_DB_BACKUP_DIR", "DRUSVIK_CACHE_BACKUP_DIR"}) {
    if (std::optional<std::string> dir = lookup(env, name)) settings->backup_dirs.push_back(*dir);
  }
  if (settings->backup_dirs.empty()) {
    return status::error("neither DRUSVIK_DB_BACKUP_DIR nor DRUSVIK_CACHE_BACKUP_DIR is set");
  }
  RETURN_IF_ERROR(read_connection(env, host_name, settings));

  const std::optional<std::string> recipients = lookup(env, "DRUSVIK_OFFSITE_RECIPIENTS");
  if (!recipients) return missing("DRUSVIK_OFFSITE_RECIPIENTS");
  // The unit's messages name a line and what is wrong with it, never what
  // it holds, and never the file's path.
  const status read = read_age_recipients_file(*recipients, &settings->recipients);
  if (!read.ok()) return status::error("DRUSVIK_OFFSITE_RECIPIENTS: " + read.message());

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
  if (keep) settings->keep = static_cast<unsigned>(*keep);
  if (max_age_days) settings->max_age_days = static_cast<unsigned>(*max_age_days);
  return read_state_dir(env, settings);
}

status read_offsite_reader_settings(const environment_lookup& env, const std::string& host_name,
                                    offsite_settings* settings) {
  RETURN_IF_ERROR(read_connection(env, host_name, settings));
  return read_state_dir(env, settings);
}
