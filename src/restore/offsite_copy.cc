/*
 * Downloads one off-host archive version into an anonymous file in the staging directory,
 * decrypting as it streams, and returns it as a staged_copy with a verdict. The get_object
 * callback hashes the ciphertext and feeds the decryptor, whose sink hashes the plaintext and
 * writes it to the file. Afterwards both lengths and digests are compared with the receipt, and a
 * cache archive is also checked as an RDB snapshot. A refusal returns a fresh staged_copy, so a
 * partly written staged file goes away with its descriptor.
 */
#include "restore/offsite_copy.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "common/backup/rdb_check.h"
#include "common/backup/resource_kind.h"
#include "common/base/posix_helpers.h"
#include "common/base/printable_text.h"
#include "common/base/running_digest.h"

namespace {

// Builds a staged_copy that carries only a verdict and its reason, with no content descriptor.
staged_copy refusal(copy_verdict verdict, std::string problem) {
  staged_copy staged;
  staged.verdict = verdict;
  staged.problem = std::move(problem);
  return staged;
}

}  // namespace

staged_copy stage_copy(s3_client& client, const run_context& ctx, const remote_copy& copy,
                       const std::string& version_id, const std::vector<age_identity>& identities,
                       const std::string& staging_dir) {
  // The receipt is needed first, because its sizes and digests are what the download is checked
  // against.
  if (!copy.metadata_read) {
    return refusal(copy_verdict::damaged, copy.metadata_problem.empty() ? "metadata object missing"
                                                                        : copy.metadata_problem);
  }
  if (!copy.has_archive()) return refusal(copy_verdict::damaged, "archive object missing");
  const remote_metadata& receipt = copy.metadata;

  // O_PATH opens the directory only as an anchor, and O_NOFOLLOW refuses a link at its name.
  unique_fd dir(open(staging_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    return refusal(copy_verdict::unavailable,
                   printable_id(staging_dir) + ": " + status::from_errno(errno).message());
  }
  // Room for the whole plaintext before a byte is downloaded.
  struct statvfs room {};
  // The directory is opened for reading through the anchor; this one descriptor serves both the
  // free-space query and the O_TMPFILE open.
  unique_fd probe(openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!probe.valid() || fstatvfs(probe.get(), &room) != 0) {
    return refusal(copy_verdict::unavailable,
                   printable_id(staging_dir) + ": " + status::from_errno(errno).message());
  }
  // f_bavail counts blocks available to unprivileged users in units of f_frsize, so 1000 blocks of
  // 4096 bytes give 4096000 bytes.
  const unsigned long long free_bytes = static_cast<unsigned long long>(room.f_bavail) *
                                        static_cast<unsigned long long>(room.f_frsize);
  // Only the plaintext is staged, so receipt.bytes, not the ciphertext size, is what must fit.
  if (free_bytes < receipt.bytes) {
    return refusal(copy_verdict::no_room, printable_id(staging_dir) + " has " +
                                              std::to_string(free_bytes) +
                                              " bytes free, the archive needs " +
                                              std::to_string(receipt.bytes) + ": not downloaded");
  }
  staged_copy staged;
  // Anonymous: it has no name to be left behind under, and no other process
  // can open it by one.
  staged.content.reset(
      openat(probe.get(), ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!staged.content.valid()) {
    return refusal(copy_verdict::unavailable,
                   printable_id(staging_dir) + ": " + status::from_errno(errno).message());
  }

  running_digest plain_digest(EVP_sha256()), cipher_digest(EVP_sha256());
  unsigned long long plain_bytes = 0, cipher_bytes = 0;
  bool too_long = false;
  status write_failed;
  const int fd = staged.content.get();
  age_decryptor decryptor(identities, [&](std::string_view plaintext) -> status {
    // Refusing before the write keeps the file from growing past the receipt's size, and too_long
    // tells this case apart from other sink errors.
    if (plain_bytes + plaintext.size() > receipt.bytes) {
      too_long = true;
      return status::error("longer than its receipt");
    }
    plain_digest.update(plaintext);
    plain_bytes += plaintext.size();
    status written = write_all(fd, plaintext);
    // A write error travels through the decryptor and get_object, so it is kept here to be
    // reported as a local failure, not as damage.
    if (!written.ok()) write_failed = written;
    return written;
  });
  status decrypted;
  const auto got = client.get_object(
      ctx, copy.archive_key,
      [&](std::string_view ciphertext) -> status {
        cipher_digest.update(ciphertext);
        cipher_bytes += ciphertext.size();
        // The decryptor's result is kept so a decryption failure can be told apart from a
        // transport failure in got.
        decrypted = decryptor.write(ciphertext);
        return decrypted;
      },
      version_id);
  // finish runs only when the whole object arrived and every piece decrypted.
  if (decrypted.ok() && got.ok()) decrypted = decryptor.finish();

  // Causes are checked in order: a wrong identity first, then the size limit and local write
  // errors, which surface as sink faults, before any other decryptor fault.
  if (decryptor.fault() == age_fault::no_identity_matches) {
    return refusal(copy_verdict::wrong_identity, "no identity of the file opens it");
  }
  if (too_long) return refusal(copy_verdict::damaged, "plaintext longer than its receipt");
  if (!write_failed.ok()) {
    return refusal(copy_verdict::unavailable,
                   "staging file in " + printable_id(staging_dir) + ": " + write_failed.message());
  }
  if (decryptor.fault() != age_fault::none && decryptor.fault() != age_fault::sink) {
    return refusal(copy_verdict::damaged, std::string(age_fault_text(decryptor.fault())));
  }
  if (!got.ok()) {
    // A missing object or version counts as damage to the copy; any other transport error means it
    // could not be reached now.
    return refusal(got.status.kind() == s3_error_kind::not_found ? copy_verdict::damaged
                                                                 : copy_verdict::unavailable,
                   got.status.message());
  }
  if (!decrypted.ok()) return refusal(copy_verdict::damaged, decrypted.message());
  // Both digests cover every byte passed on, so they also catch an object that differs from its
  // receipt and still decrypts.
  if (cipher_bytes != receipt.ciphertext_bytes ||
      cipher_digest.hex() != receipt.ciphertext_sha256) {
    return refusal(copy_verdict::damaged, "ciphertext differs from its receipt");
  }
  if (plain_bytes != receipt.bytes || plain_digest.hex() != receipt.sha256) {
    return refusal(copy_verdict::damaged, "plaintext differs from its receipt's sidecar");
  }
  if (kind_of_text(receipt.kind) == resource_kind::cache) {
    // Only cache archives are RDB snapshots; database archives get no content check here.
    const rdb_verdict snapshot = check_rdb(fd);
    if (snapshot != rdb_verdict::whole) {
      return refusal(copy_verdict::damaged, std::string(rdb_verdict_text(snapshot)));
    }
  }
  // Writing left the offset at the end, so it is reset to the start for the caller.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    return refusal(copy_verdict::unavailable, status::from_errno(errno).message());
  }
  staged.verdict = copy_verdict::passed;
  staged.bytes = plain_bytes;
  return staged;
}
