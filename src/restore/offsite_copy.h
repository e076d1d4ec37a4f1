// One off-host copy brought back for a restore: its archive object
// downloaded into an anonymous file (never named, so nothing is left behind
// on any way out), decrypted on the way with the identities, and checked
// against its metadata object's receipt (the plaintext's size and SHA-256
// from the sidecar, the ciphertext's size and SHA-256, and, for a cache
// archive, the snapshot's own checksum) before anything is restored from it.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "common/backup/remote_catalog.h"
#include "common/base/age_format.h"
#include "common/base/run_context.h"
#include "common/base/s3_client.h"
#include "common/base/unique_fd.h"

// What a copy's check found.
enum class copy_verdict {
  passed,
  no_room,         // the staging directory lacks room for the plaintext
  wrong_identity,  // no identity opens the copy
  damaged,         // the copy is not what its receipt says
  unavailable,     // the copy could not be read (the server, the staging file)
};

struct staged_copy {
  copy_verdict verdict = copy_verdict::unavailable;
  // Fixed words of what was found, or the platform's or the server's
  // failure; never a key or a byte of the data.
  std::string problem;
  // Open on the checked plaintext, at its start, when it passed.
  unique_fd content;
  unsigned long long bytes = 0;
};

// Stages `copy`'s archive object (its version `version_id`, the current one
// when empty) in an anonymous file in `staging_dir`, after checking that
// the file system there has room for the plaintext that the receipt names.
// `copy` must carry its metadata (metadata_read); a copy without it is
// refused as damaged with its metadata_problem. Stops with unavailable once
// `ctx` ends.
staged_copy stage_copy(s3_client& client, const run_context& ctx, const remote_copy& copy,
                       const std::string& version_id, const std::vector<age_identity>& identities,
                       const std::string& staging_dir);
