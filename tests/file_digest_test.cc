// digest_file against OpenSSL's one-shot digest of the same bytes, from the
// current offset to the end, in chunk sizes that do and do not divide the
// length.
#include "common/base/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "common/base/unique_fd.h"
#include "test_util.h"

namespace {

// Each case fills a file with pseudo-random bytes from the fixed seed 3, seeks to an offset,
// digests from there in the given chunk size, and compares the byte count and the SHA-256 hex with
// sha256_hex of the same suffix. For example, 100'000 bytes from offset 5 must report 99'995
// bytes, and the empty file must report 0 bytes.
TEST(DigestFileTest, MatchesOneShotDigestFromOffsetToEnd) {
  scoped_temp_dir dir;
  std::mt19937_64 random(3);
  struct case_t {
    std::size_t bytes, offset, chunk;
  } cases[] = {
      {0, 0, digest_chunk_bytes},         {1, 0, digest_chunk_bytes},
      {100'000, 5, digest_chunk_bytes},   {3 * 1024 * 1024 + 123, 0, digest_chunk_bytes},
      {3 * 1024 * 1024 + 123, 777, 1000},  // many chunks, a ragged end
      {(1 << 20) + 4096, 4096, 4096},      // chunks that divide what is left
  };
  for (const case_t& c : cases) {
    std::string content(c.bytes, '\0');
    // The fixed seed gives each case the same content on every run, so a failure can be
    // reproduced.
    for (char& ch : content) ch = static_cast<char>(random());
    const std::string path = dir.path() + "/f";
    {
      unique_fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      ASSERT_TRUE(out.valid());
      ASSERT_EQ(write(out.get(), content.data(), content.size()), static_cast<ssize_t>(c.bytes));
    }
    unique_fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // digest_file starts at the descriptor's current position. Checking the seek's result keeps a
    // failed seek from passing as a digest of the whole file.
    ASSERT_EQ(lseek(in.get(), static_cast<off_t>(c.offset), SEEK_SET),
              static_cast<off_t>(c.offset));
    file_digest result;
    ASSERT_TRUE(digest_file(in.get(), &result, c.chunk))
        << "bytes " << c.bytes << " offset " << c.offset << " chunk " << c.chunk;
    EXPECT_EQ(result.bytes, c.bytes - c.offset) << "bytes " << c.bytes << " offset " << c.offset;
    EXPECT_EQ(result.sha256_hex, sha256_hex(std::string_view(content).substr(c.offset)))
        << "bytes " << c.bytes << " offset " << c.offset << " chunk " << c.chunk;
  }
}

TEST(DigestFileTest, FailsOnUnreadableDescriptor) {
  scoped_temp_dir dir;
  const std::string path = dir.path() + "/f";
  // One size is 10 bytes and the other is 2 MiB, so the failure is checked on a tiny file and on
  // one spanning megabytes.
  for (std::size_t bytes : {std::size_t{10}, std::size_t{2} << 20}) {
    {
      unique_fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      // ftruncate gives the file its length without writing data, so fstat sees a nonzero size.
      ASSERT_EQ(ftruncate(out.get(), static_cast<off_t>(bytes)), 0);
    }
    // Opened for writing only: fstat works, every read fails.
    unique_fd write_only(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    file_digest result;
    EXPECT_FALSE(digest_file(write_only.get(), &result)) << "bytes " << bytes;
  }
}

TEST(DigestFileTest, StopsOnceTheContextEnds) {
  // A sparse file whose digest takes many seconds: only the stop ends the
  // reading early.
  scoped_temp_dir dir;
  const std::string path = dir.path() + "/sparse";
  // 16 << 30 is 16 GiB. Reading that many zeros takes far longer than the 200 ms before the stop
  // is set.
  constexpr off_t size = off_t{16} << 30;
  {
    unique_fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_EQ(ftruncate(out.get(), size), 0);
  }
  unique_fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in.valid());
  std::atomic<bool> stop{false};
  // The one-minute timeout lies well beyond the stop, so a false result here comes from the stop
  // flag that the context watches.
  run_context ctx = run_context::with_timeout(std::chrono::minutes(1), &stop);
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(true);
  });
  const auto started = std::chrono::steady_clock::now();
  file_digest result;
  // Right after the stop, digest_file must return false. result.bytes must lie strictly between 0
  // and the size, which shows that reading began and then ended early.
  EXPECT_FALSE(digest_file(in.get(), &result, digest_chunk_bytes, ctx));
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  EXPECT_GT(result.bytes, 0u);
  EXPECT_LT(result.bytes, static_cast<unsigned long long>(size));
  // The figure subtracts the 200 ms sleep, leaving roughly the time between setting the flag and
  // the return.
  std::printf("digest stopped %.1f ms after the stop was requested\n",
              std::chrono::duration<double, std::milli>(took).count() - 200);
}

}  // namespace
