// The integrity check of a cache archive, an RDB snapshot, that needs no
// cache tool: the header ("REDIS" and a four-digit format version), the
// end-of-file opcode 0xff, and, from format version 5 on, the CRC-64 over
// everything before the trailing eight checksum bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The CRC-64 of RDB snapshots (Jones polynomial 0xad93d23594c935a9, bits
// reflected, initial value 0, no final xor) of `size` bytes at `data`,
// continuing from `crc` (0 to start).
std::uint64_t rdb_crc64(std::uint64_t crc, const unsigned char* data, std::size_t size);

// What check_rdb finds.
enum class rdb_verdict {
  whole,
  header_invalid,      // it does not begin with "REDIS" and four digits
  end_marker_missing,  // the byte before the checksum is not 0xff
  checksum_mismatch,   // the stored checksum differs from the one computed
  unreadable,          // a read failed
};

// Reads the snapshot open at `fd` from its start to its end and judges it.
// The end marker is the last byte before format version 5, and the last
// before the eight checksum bytes from then on; a file too short to hold them
// misses it, and so does one that shrinks while it is read. The stored
// checksum is little-endian; zero means the writer had checksums turned off
// and is accepted.
[[nodiscard]] rdb_verdict check_rdb(int fd);

// What `verdict` says of a snapshot, in the fixed words that the commands
// print: "rdb header invalid", "rdb end marker missing", "rdb checksum
// mismatch", "archive unreadable"; empty for a whole snapshot.
std::string_view rdb_verdict_text(rdb_verdict verdict);
