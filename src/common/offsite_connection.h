// Where the off-host copies are: the connection settings of the bucket and
// the key prefix under which one host's copies lie, read once at a
// command's entry from DRUSVIK_OFFSITE_ENDPOINT, _REGION, _BUCKET, _PREFIX,
// _ACCESS_KEY, _SECRET_KEY and _CA_FILE. Both the push and the restore read
// them: a host that restores has only these and an identity. A missing or
// malformed setting is refused with a message that names the variable and
// never its value; no message carries a key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "s3_client.h"
#include "status.h"

// Looks up one environment variable; nothing when it is unset. Empty counts
// as unset.
using environment_lookup = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
environment_lookup process_environment();

struct offsite_connection {
  // Endpoint, region, bucket, keys and CA file.
  s3_options s3;
  // The key prefix without a trailing "/": the host name unless set.
  std::string prefix;
};

// A key prefix: segments of letters, digits, ".", "_" and "-" joined by
// single "/", neither beginning nor ending with one, and no segment "." or
// "..", so that every key it makes is a plain path under it.
bool valid_offsite_prefix(std::string_view prefix);

// Reads the connection settings through `env`; `host_name` is the default
// prefix. Fails with "NAME ..." naming the first variable that is missing or
// malformed, never quoting its value.
[[nodiscard]] status read_offsite_connection(const environment_lookup& env,
                                             const std::string& host_name,
                                             offsite_connection* connection);
