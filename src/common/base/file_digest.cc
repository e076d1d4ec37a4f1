/*
 * Hashes what remains of a descriptor with OpenSSL's EVP SHA-256 and counts its bytes, reusing one
 * chunk buffer. It stops at end of file, at a read or digest error, or when the run context has
 * ended.
 */
#include "common/base/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>

#include "common/base/printable_text.h"

bool digest_file(int fd, file_digest* result, std::size_t chunk_bytes, const run_context& ctx) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return false;
  // Advice only; the read is correct without it.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunk_bytes);
  // Reset here so that a reused result is not added to; after a false return it holds the bytes
  // read before the failure.
  result->bytes = 0;
  for (;;) {
    if (ctx.done()) return false;
    // With chunk_bytes 0 the first read returns 0, so the result is the digest of no bytes.
    ssize_t got = read(fd, buffer.get(), chunk_bytes);
    if (got < 0) {
      // continue goes back to the top of the loop, so ctx is checked again before the read is
      // retried.
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got)) != 1) {
      return false;
    }
    result->bytes += static_cast<unsigned long long>(got);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), value.data(), &length) != 1) return false;
  // length is 32 for SHA-256, which gives the 64 hexadecimal digits.
  result->sha256_hex = hex_text(std::span<const unsigned char>(value.data(), length));
  return true;
}
