// The settings of the object store off the host that every command reaching
// it reads alike (the push, and the check's rows on the store): where it is,
// which bucket and prefix, the host's keys and the age recipients. Read from
// an environment through a lookup, so that each command passes its own; a
// missing or malformed setting is refused with a message that names the
// variable and never its value.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/base/age_format.h"
#include "common/base/environment_lookup.h"
#include "common/base/s3_client.h"
#include "common/base/status.h"

// Where the copies go.
struct offsite_store {
  // Endpoint, region, bucket, keys and CA file.
  s3_options s3;
  // The key prefix without a trailing "/": the host name unless set.
  std::string prefix;
};

// A key prefix: segments of letters, digits, ".", "_" and "-" joined by
// single "/", neither beginning nor ending with one, and no segment "." or
// "..", so that every key it makes is a plain path under it.
bool valid_offsite_prefix(std::string_view prefix);

// Whether `env` names a store at all: DRUSVIK_OFFSITE_ENDPOINT or any other
// setting of the store is set. A host without one keeps no copies off it.
bool offsite_store_named(const environment_lookup& env);

// Reads DRUSVIK_OFFSITE_ENDPOINT, _REGION, _BUCKET, _PREFIX (default
// `host_name`), _ACCESS_KEY, _SECRET_KEY and _CA_FILE into `store`. Fails
// with "NAME ..." naming the first variable that is missing or malformed.
[[nodiscard]] status read_offsite_store(const environment_lookup& env, const std::string& host_name,
                                        offsite_store* store);

// Reads the file that DRUSVIK_OFFSITE_RECIPIENTS names. Fails with
// "DRUSVIK_OFFSITE_RECIPIENTS ..." naming the line and what is wrong with
// it, never what it holds nor the file's path.
[[nodiscard]] status read_offsite_recipients(const environment_lookup& env,
                                             std::vector<age_recipient>* recipients);
