// The integrity check of a cache archive, an RDB snapshot, that needs no
// cache tool: the header ("REDIS" and a four-digit format version), the
// end-of-file opcode 0xff, and, from format version 5 on, the CRC-64 over
// everything before the trailing eight checksum bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status.h"

// The CRC-64 of RDB snapshots (Jones polynomial 0xad93d23594c935a9, bits
// reflected, initial value 0, no final xor) of `size` bytes at `data`,
// continuing from `crc` (0 to start).
std::uint64_t rdb_crc64(std::uint64_t crc, const unsigned char* data, std::size_t size);

// Reads the snapshot open at `fd` from its start to its end. Returns ok when
// it is whole: "rdb header invalid" when it does not begin with "REDIS" and
// four digits, "rdb end marker missing" when the byte before the checksum
// (the last byte, before format version 5) is not 0xff, "rdb checksum
// mismatch" when the stored checksum (little-endian) differs from the one
// computed; a stored checksum of zero means the writer had checksums turned
// off and is accepted. A failed read returns the platform's error.
[[nodiscard]] status check_rdb(int fd);
