#include "common/backup/rdb_check.h"

#include <isa-l/crc64.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "common/base/file_digest.h"

namespace {

constexpr std::size_t header_bytes = 9;    // "REDIS" and four digits
constexpr std::size_t checksum_bytes = 8;  // from format version 5 on
constexpr int first_checksummed_version = 5;

// Reads exactly `size` bytes at `offset`; false on a read error or an early
// end of file.
bool read_at(int fd, unsigned char* buffer, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t got = pread(fd, buffer, size, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      errno = 0;
      return false;
    }
    buffer += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

rdb_verdict read_error() {
  // An early end of file: the file shrank while it was read.
  return errno == 0 ? rdb_verdict::end_marker_missing : rdb_verdict::unreadable;
}

}  // namespace

std::uint64_t rdb_crc64(std::uint64_t crc, const unsigned char* data, std::size_t size) {
  // ISA-L's function of this polynomial, folding with carry-less
  // multiplication where the processor has it, inverts the value on the way
  // in and out; this CRC has neither inversion, so both are undone here.
  return ~crc64_jones_refl(~crc, data, size);
}

rdb_verdict check_rdb(int fd) {
  struct stat file_status {};
  if (fstat(fd, &file_status) != 0) return rdb_verdict::unreadable;
  const auto size = static_cast<std::size_t>(file_status.st_size);

  std::array<unsigned char, header_bytes> header{};
  if (size < header_bytes + 1) return rdb_verdict::header_invalid;
  if (!read_at(fd, header.data(), header.size(), 0)) return read_error();
  static constexpr std::string_view magic = "REDIS";
  int version = 0;
  for (std::size_t i = 0; i < header_bytes; ++i) {
    if (i < magic.size()) {
      if (header[i] != static_cast<unsigned char>(magic[i])) return rdb_verdict::header_invalid;
    } else {
      if (header[i] < '0' || header[i] > '9') return rdb_verdict::header_invalid;
      version = version * 10 + (header[i] - '0');
    }
  }

  const bool has_checksum = version >= first_checksummed_version;
  if (has_checksum && size < header_bytes + 1 + checksum_bytes) {
    return rdb_verdict::end_marker_missing;
  }
  // Everything up to and including the end-of-file opcode is checksummed.
  const std::size_t covered = has_checksum ? size - checksum_bytes : size;
  unsigned char end_marker = 0;
  if (!read_at(fd, &end_marker, 1, static_cast<off_t>(covered - 1))) return read_error();
  if (end_marker != 0xff) return rdb_verdict::end_marker_missing;
  if (!has_checksum) return rdb_verdict::whole;

  std::array<unsigned char, checksum_bytes> stored_bytes{};
  if (!read_at(fd, stored_bytes.data(), stored_bytes.size(), static_cast<off_t>(covered))) {
    return read_error();
  }
  std::uint64_t stored = 0;
  for (std::size_t i = checksum_bytes; i-- > 0;) stored = (stored << 8) | stored_bytes[i];
  if (stored == 0) return rdb_verdict::whole;

  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(digest_chunk_bytes);
  std::uint64_t crc = 0;
  for (std::size_t offset = 0; offset < covered;) {
    const std::size_t want = std::min(digest_chunk_bytes, covered - offset);
    if (!read_at(fd, buffer.get(), want, static_cast<off_t>(offset))) return read_error();
    crc = rdb_crc64(crc, buffer.get(), want);
    offset += want;
  }
  return crc == stored ? rdb_verdict::whole : rdb_verdict::checksum_mismatch;
}

std::string_view rdb_verdict_text(rdb_verdict verdict) {
  static constexpr std::pair<rdb_verdict, std::string_view> texts[] = {
      {rdb_verdict::header_invalid, "rdb header invalid"},
      {rdb_verdict::end_marker_missing, "rdb end marker missing"},
      {rdb_verdict::checksum_mismatch, "rdb checksum mismatch"},
      {rdb_verdict::unreadable, "archive unreadable"},
  };
  for (const auto& [value, text] : texts) {
    if (value == verdict) return text;
  }
  return {};
}
