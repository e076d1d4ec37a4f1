/*
 * Reads the settings of the off-host store from an environment lookup, one variable at a time in a
 * fixed order. It stops at the first missing or malformed one, with a message that names only the
 * variable. Empty values count as unset throughout. The endpoint and the bucket are judged by
 * running the S3 client's own validate on a partly filled option set, so each error points at the
 * setting just added; the keys are judged last, on the full set. The recipients file is read
 * separately, and its errors get the variable's name in front.
 */
#include "common/backup/offsite_store.h"

#include <stdlib.h>

namespace {

// Treats a variable that is set but empty like an unset one, so every presence test and value_or
// default sees "" as missing; for example, a PREFIX set to "" falls back to the host name.
std::optional<std::string> lookup(const environment_lookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Builds the message from the variable's name alone, so a setting's value never appears in an
// error.
status missing(const char* name) { return status::error(std::string(name) + " is not set"); }

// A key prefix: segments of letters, digits, ".", "_" and "-" joined by
// single "/", neither beginning nor ending with one, and no segment "." or
// "..", so that every key it makes is a plain path under it.
bool valid_prefix_text(std::string_view prefix) {
  // Refuses empty text and anything over 200 bytes. The loop walks the segments between slashes.
  // When no '/' remains, slash is set to size, so start passes size only after the last segment.
  // For "a/", the second pass takes substr(2, 0), which is empty, and fails. For "a//b" the middle
  // segment is empty, and for "/a" the first one is.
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

bool valid_offsite_prefix(std::string_view prefix) { return valid_prefix_text(prefix); }

bool offsite_store_named(const environment_lookup& env) {
  for (const char* name :
       {"DRUSVIK_OFFSITE_ENDPOINT", "DRUSVIK_OFFSITE_BUCKET", "DRUSVIK_OFFSITE_ACCESS_KEY",
        "DRUSVIK_OFFSITE_SECRET_KEY", "DRUSVIK_OFFSITE_RECIPIENTS"}) {
    // Any one of these five settings being non-empty counts as naming a store; REGION, PREFIX or
    // CA_FILE set alone does not.
    if (lookup(env, name)) return true;
  }
  return false;
}

status read_offsite_store(const environment_lookup& env, const std::string& host_name,
                          offsite_store* store) {
  // Fields are written into *store as they are read, so after a failure it may hold the settings
  // read before the bad one.
  s3_options& s3 = store->s3;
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
  // REGION is optional: when unset, s3.region keeps the value store->s3 already held, and the
  // character check below still applies to it; an empty region passes.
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
    // The endpoint already passed the first probe, so a failure of this one is put down to the
    // bucket.
    s3_options probe;
    probe.endpoint = s3.endpoint;
    probe.bucket = s3.bucket;
    probe.access_key = "probe";
    probe.secret_key = "probe";
    if (!s3_client(probe).validate().ok()) {
      return status::error("DRUSVIK_OFFSITE_BUCKET is not a bucket name");
    }
  }
  // Falls back to the host name when PREFIX is unset or empty, and the host name must then pass
  // the same prefix rule; for example, a host name containing a space fails here.
  store->prefix = lookup(env, "DRUSVIK_OFFSITE_PREFIX").value_or(host_name);
  if (!valid_offsite_prefix(store->prefix)) {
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
  // Endpoint and bucket have already passed, so a failure of the full option set is put down to
  // the two keys.
  if (!s3_client(s3).validate().ok()) {
    return status::error("DRUSVIK_OFFSITE_ACCESS_KEY or DRUSVIK_OFFSITE_SECRET_KEY is malformed");
  }
  // An unset or empty CA file leaves ca_file empty.
  s3.ca_file = lookup(env, "DRUSVIK_OFFSITE_CA_FILE").value_or("");
  return {};
}

status read_offsite_recipients(const environment_lookup& env,
                               std::vector<age_recipient>* recipients) {
  const std::optional<std::string> path = lookup(env, "DRUSVIK_OFFSITE_RECIPIENTS");
  if (!path) return missing("DRUSVIK_OFFSITE_RECIPIENTS");
  // The unit's messages name a line and what is wrong with it, never what
  // it holds, and never the file's path.
  const status read = read_age_recipients_file(*path, recipients);
  // Puts the variable's name in front of the unit's message and adds nothing more, so the path
  // never appears.
  if (!read.ok()) return status::error("DRUSVIK_OFFSITE_RECIPIENTS: " + read.message());
  return {};
}
