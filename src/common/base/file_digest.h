// The SHA-256 digest and length of a file's content, read once from its
// current offset to its end in fixed-size chunks, so that memory use does not
// depend on the file's size.
#pragma once

#include <cstddef>
#include <string>

#include "common/base/run_context.h"

// Measured over a page-cached 1 GiB file: reading alone levels off from
// 64 KiB to 512 KiB and drops at 4 KiB and at 1 MiB, and with the digest
// every size from 16 KiB up is within noise, bound by SHA-256 itself.
inline constexpr std::size_t digest_chunk_bytes = std::size_t{64} * 1024;

struct file_digest {
  unsigned long long bytes = 0;
  std::string sha256_hex;  // 64 lower-case hexadecimal digits
};

// Streams `fd` to its end through SHA-256 with one buffer of `chunk_bytes`.
// Returns false when a read or the digest fails, or when `ctx` has ended
// (looked at before every chunk).
[[nodiscard]] bool digest_file(int fd, file_digest* result,
                               std::size_t chunk_bytes = digest_chunk_bytes,
                               const run_context& ctx = run_context::background());
