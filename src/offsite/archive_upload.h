// One archive's copy off the host: its content streamed through the age
// encryptor into one PUT when the ciphertext fits in a part, or into a
// multipart upload of parts of a fixed size otherwise, a few parts in flight
// at once, each on a client of its own; the part filling is one of them, so
// that memory stays at that many parts whatever the archive's size; then
// locked in COMPLIANCE mode and checked with a HEAD against what was sent.
// Nothing is counted as a copy until the HEAD agrees.
//
// A multipart upload is resumable: its stream's keys are kept in the state
// directory from its start, and an upload that fails for any cause but the
// archive itself is left on the server. The next push encrypts the archive
// again under the same keys, which gives the same ciphertext, sends only the
// parts that the server does not hold with the same size and MD5, and
// completes it. An answer "come back later" (503) is retried a few times
// with a growing pause.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/age_format.h"
#include "common/base/run_context.h"
#include "common/base/s3_client.h"
#include "common/base/status.h"
#include "offsite/upload_state.h"

struct upload_request {
  std::string key;
  int content_fd = -1;  // read from its offset to its end
  // What the content must be, from its sidecar: checked as it is read, and
  // a content that differs is never completed as an object.
  unsigned long long plaintext_bytes = 0;
  std::string plaintext_sha256;
  const std::vector<age_recipient>* recipients = nullptr;
  std::size_t part_bytes = 0;
  // Parts sent at once, each by a client made from `part_options`.
  int parts_in_flight = 1;
  const s3_options* part_options = nullptr;
  s3_object_lock lock;
  // Where a multipart upload keeps its keys; none: an upload that fails is
  // aborted, never resumed.
  const upload_state_store* states = nullptr;
  // The recipients' texts and the time, as the state records them.
  std::string recipients_text;
  std::int64_t now = 0;
  // An upload left by an earlier push for this key, to go on with; its part
  // size replaces `part_bytes`.
  const upload_state* resume = nullptr;
};

struct upload_receipt {
  std::uint64_t ciphertext_bytes = 0;
  std::string ciphertext_sha256;
  std::string etag;
  std::string version_id;
  int parts = 0;  // 0 for a single PUT
  // Parts that a resumed upload found on the server and did not send again.
  int parts_kept = 0;
};

// Uploads, locks and verifies one object as above. A failed multipart
// upload is aborted. Returns the platform's, the encryptor's or the server's
// failure, or "archive differs from its sidecar".
[[nodiscard]] status upload_archive(s3_client& client, const run_context& ctx,
                                    const upload_request& request, upload_receipt* receipt);

// Checks with a HEAD that the current version of `key` is `receipt`'s:
// size, ETag and version, and that it is locked in COMPLIANCE mode until
// `lock.retain_until` or later.
[[nodiscard]] status verify_upload(s3_client& client, const run_context& ctx,
                                   const std::string& key, const upload_receipt& receipt,
                                   const s3_object_lock& lock);
