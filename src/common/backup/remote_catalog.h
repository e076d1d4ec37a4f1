// The copies off the host as the bucket describes them: the metadata
// objects that the push writes beside each archive object, and the
// catalogue of the copies read from a listing of the bucket.
//
// Remote layout, under PREFIX/ (one prefix per pushing host, so that a
// fleet shares a bucket): KIND/NAME.age (the archive's ciphertext) and
// KIND/NAME.age.json (its metadata, plain JSON that holds no secret), KIND
// "databases" or "caches" and NAME the archive's name. A copy counts once
// its metadata object exists: the push writes it only after its archive
// object was verified.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/age_format.h"
#include "common/base/run_context.h"
#include "common/base/s3_client.h"

inline constexpr std::string_view remote_archive_suffix = ".age";
inline constexpr std::string_view remote_metadata_suffix = ".age.json";
// The push's metadata objects are well under a kilobyte per recipient; a
// larger object at a metadata key is not one of them and is not read.
inline constexpr std::size_t max_metadata_bytes = std::size_t{64} * 1024;

// The metadata object's text for an archive: the sidecar's own compact
// object, the ciphertext's size and SHA-256, the recipients, the part size,
// the number of parts (0 for a single PUT) and the lock's retain-until.
std::string metadata_text(const std::string& kind, const std::string& sidecar_text,
                          std::uint64_t ciphertext_bytes, const std::string& ciphertext_sha256,
                          const std::vector<age_recipient>& recipients, std::size_t part_bytes,
                          int parts, std::int64_t retain_until);

// A metadata object read back.
struct remote_metadata {
  std::string kind;
  // The sidecar's fields, copied out of the text.
  std::string sidecar_text;
  std::string archive;
  unsigned long long bytes = 0;  // of the plaintext
  timespec created_at{};
  std::string resource_id;
  std::string sha256;  // of the plaintext
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::vector<age_recipient> recipients;
  std::uint64_t part_bytes = 0;
  int parts = 0;
  std::int64_t retain_until = 0;
};

// Parses the exact form that metadata_text writes, with a sidecar that
// parse_sidecar accepts, a kind of "databases" or "caches", 64 lower-case
// hexadecimal digits of ciphertext digest and valid recipient texts. Any
// other form gives false with the first member found wrong in `problem`
// ("metadata malformed: ciphertext_sha256"), `metadata` unspecified.
[[nodiscard]] bool parse_metadata(std::string_view text, remote_metadata* metadata,
                                  std::string* problem);

// One version of an object, as the bucket lists it.
struct remote_version {
  std::string version_id;
  std::uint64_t size = 0;
  std::string etag;
  std::string last_modified;  // ISO 8601 as the server wrote it
};

// One copy: an archive object, its metadata object, or both.
struct remote_copy {
  std::string prefix;  // the host prefix, without "/"
  std::string kind;
  std::string resource_id;
  std::string name;          // the archive's name
  std::int64_t created = 0;  // the name's time, in seconds
  std::string archive_key;
  std::string metadata_key;
  // The live versions of each key, the current one first and older ones
  // after it, newest first; empty when the key has no live version (never
  // written, or its current version is a delete marker).
  std::vector<remote_version> archive_versions;
  std::vector<remote_version> metadata_versions;
  // The key's current version is a delete marker: it was deleted.
  bool archive_deleted = false;
  bool metadata_deleted = false;
  // Whether the metadata was read (only when asked) and what it says.
  bool metadata_read = false;
  remote_metadata metadata;
  std::string metadata_problem;  // why it could not be read or parsed

  bool has_archive() const { return !archive_versions.empty(); }
  bool has_metadata() const { return !metadata_versions.empty(); }
};

// One resource's copies under one prefix, newest first.
struct remote_resource {
  std::string prefix;
  std::string kind;
  std::string resource_id;
  std::vector<remote_copy> copies;
};

struct remote_catalog {
  // Ordered by prefix, kind and resource ID.
  std::vector<remote_resource> resources;
  // Keys under the prefixes that are no copy's (another name form, another
  // kind); listed so that a check can report them, never touched.
  std::vector<std::string> foreign_keys;
};

// Reads which prefixes to list: "*" for every one in the bucket (the first
// path segment of each key), otherwise that one.
inline constexpr std::string_view every_prefix = "*";

struct remote_catalog_options {
  // Also GET and parse each copy's current metadata object; a failure
  // there is the copy's metadata_problem, not the catalogue's.
  bool read_metadata = false;
};

// Lists the versions under `prefix` (or every prefix) and gathers them into
// `catalog`. Fails only when the listing fails.
[[nodiscard]] s3_status read_remote_catalog(s3_client& client, const run_context& ctx,
                                            std::string_view prefix,
                                            const remote_catalog_options& options,
                                            remote_catalog* catalog);

// Reads one copy's current metadata object into it.
void read_copy_metadata(s3_client& client, const run_context& ctx, remote_copy* copy);
