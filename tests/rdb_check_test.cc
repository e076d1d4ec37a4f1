#include "common/backup/rdb_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/base/unique_fd.h"
#include "test_util.h"

namespace {

using namespace std::string_literals;

std::uint64_t crc_of(const std::string& data) {
  return rdb_crc64(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// `body` followed by the end-of-file opcode and its CRC-64, little-endian.
std::string sealed_snapshot(const std::string& body) {
  std::string covered = body + '\xff';
  std::uint64_t crc = crc_of(covered);
  for (int i = 0; i < 8; ++i) covered += static_cast<char>((crc >> (8 * i)) & 0xff);
  return covered;
}

// The same CRC one bit at a time, straight from its definition: slow, and
// independent of how the check computes it.
std::uint64_t bitwise_crc64(std::uint64_t crc, const unsigned char* data, std::size_t size) {
  constexpr std::uint64_t reflected_polynomial = 0x95ac9329ac4bc9b5;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ ((crc & 1) != 0 ? reflected_polynomial : 0);
  }
  return crc;
}

TEST(RdbCrc64Test, AgreesWithTheDefinitionAtEverySizeAndAlignment) {
  // Sizes around the word and block boundaries of table-driven and folding
  // methods, and one past a mebibyte.
  static constexpr std::size_t sizes[] = {
      0,  1,  7,   8,   9,   15,  16,  17,  31,   32,   33,   63,
      64, 65, 127, 128, 129, 255, 256, 257, 4095, 4096, 4097, (std::size_t{1} << 20) + 3};
  std::mt19937_64 random(42);
  std::vector<unsigned char> data((std::size_t{1} << 20) + 3 + 8);
  for (auto& byte : data) byte = static_cast<unsigned char>(random());
  for (const std::size_t size : sizes) {
    // An unaligned start, too, and a running value that is not zero.
    for (const std::size_t start : {std::size_t{0}, std::size_t{3}}) {
      for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{0x0123456789abcdef}}) {
        EXPECT_EQ(rdb_crc64(seed, data.data() + start, size),
                  bitwise_crc64(seed, data.data() + start, size))
            << "size " << size << ", start " << start << ", seed " << seed;
      }
    }
  }
  const std::vector<unsigned char> ones(4096 + 5, 0xff);
  EXPECT_EQ(rdb_crc64(0, ones.data(), ones.size()), bitwise_crc64(0, ones.data(), ones.size()));
}

TEST(RdbCrc64Test, MatchesTheCheckValueAndContinuesAcrossPieces) {
  // The catalogued check value of this CRC over "123456789".
  EXPECT_EQ(crc_of("123456789"), 0xe9c6d914c4b8d9caull);
  EXPECT_EQ(crc_of(""), 0u);
  const std::string text =
      "REDIS0011\xfa\x09redis-ver\x05"
      "7.2.4\xff";
  for (std::size_t split = 0; split <= text.size(); ++split) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    EXPECT_EQ(rdb_crc64(rdb_crc64(0, bytes, split), bytes + split, text.size() - split),
              crc_of(text))
        << split;
  }
}

TEST(RdbCheckTest, JudgesCraftedSnapshots) {
  const std::string body =
      "REDIS0010\xfa\x09redis-ver\x06"
      "7.0.15\xfe\x00\xfb\x01\x00\x00\x01"
      "a\x01"
      "b"s;
  std::string wrong_crc = sealed_snapshot(body);
  wrong_crc[wrong_crc.size() - 3] ^= 0x01;
  // Larger than the pieces the check reads, and not a multiple of them.
  std::string large_body = "REDIS0011";
  std::mt19937_64 random(9);
  while (large_body.size() < (std::size_t{3} << 20) + 5) {
    large_body += static_cast<char>(random() % 255);  // never the end marker
  }
  const std::string large = sealed_snapshot(large_body);
  std::string large_wrong_byte = large;
  large_wrong_byte[(std::size_t{5} << 19) + 1] ^= 0x40;
  const struct {
    const char* what;
    std::string content;
    rdb_verdict expected;
  } cases[] = {
      {"sealed", sealed_snapshot(body), rdb_verdict::whole},
      {"checksum turned off", body + '\xff' + std::string(8, '\0'), rdb_verdict::whole},
      {"format 4, no checksum", "REDIS0004\xfe\x00\xff"s, rdb_verdict::whole},
      {"format 4 cut short", "REDIS0004\xfe\x00"s, rdb_verdict::end_marker_missing},
      {"wrong checksum", wrong_crc, rdb_verdict::checksum_mismatch},
      {"large, sealed", large, rdb_verdict::whole},
      {"large, a byte changed inside", large_wrong_byte, rdb_verdict::checksum_mismatch},
      {"checksum cut short", sealed_snapshot(body).substr(0, body.size() + 5),
       rdb_verdict::end_marker_missing},
      {"empty", "", rdb_verdict::header_invalid},
      {"header only", "REDIS0010", rdb_verdict::header_invalid},
      {"other magic", "RADIS0004\xff", rdb_verdict::header_invalid},
      {"version not digits", "REDIS00x4\xff", rdb_verdict::header_invalid},
  };
  scoped_temp_dir dir;
  for (const auto& c : cases) {
    write_file(dir.file("snapshot.rdb"), c.content);
    unique_fd fd(open(dir.file("snapshot.rdb").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(check_rdb(fd.get()), c.expected) << c.what;
  }
}

// A directory opens for reading, but its bytes cannot be read. With an entry
// in it, its size passes the size check on every file system.
TEST(RdbCheckTest, FailedReadIsUnreadable) {
  scoped_temp_dir dir;
  write_file(dir.file("snapshot.rdb"), "REDIS0004\xff");
  unique_fd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(check_rdb(fd.get()), rdb_verdict::unreadable);
}

}  // namespace
