// What an interrupted multipart upload needs to go on at the next push,
// kept in the state directory's "uploads" folder, one file an upload, owner
// only (0600 in a 0700 folder), written whole or not at all.
//
// The age stream of an archive is encrypted under a random file key, so the
// parts already on the server can be kept only if the rest of the stream is
// encrypted under the same key and header again: the file holds both. The
// file key opens that one object. Keeping it here gives nothing to whoever
// can read the state directory (root or the push's own user) that they do
// not already have: the plaintext archive lies beside it in the backup
// directory. It is removed as soon as the upload completes or is aborted,
// and it is never printed.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/base/age_format.h"
#include "common/base/status.h"

struct upload_state {
  std::string key;
  std::string upload_id;
  std::size_t part_bytes = 0;
  // What the archive must still be, from its sidecar.
  std::string plaintext_sha256;
  // The recipients' texts, comma-separated: the stream is theirs only.
  std::string recipients;
  // When the upload was started, by the push's clock.
  std::int64_t started = 0;
  age_stream_keys keys;
};

class upload_state_store {
 public:
  explicit upload_state_store(std::string state_dir) : state_dir_(std::move(state_dir)) {}

  // Writes `state` in place of any earlier one for its key.
  [[nodiscard]] status save(const upload_state& state) const;
  // `*found` false and ok when there is none; a file that is not one of
  // ours, or not readable as one, fails.
  [[nodiscard]] status load(const std::string& key, upload_state* state, bool* found) const;
  // Ignoring failures on purpose: a file left behind is removed by the next
  // push's keep_only().
  void remove(const std::string& key) const;
  // Removes the file of every key but `keys`.
  void keep_only(const std::set<std::string>& keys) const;

 private:
  std::string state_dir_;
};
