// The content check on a descriptor that no directory entry stands behind:
// an anonymous file, as a download is staged, gets the same verdicts as an
// archive in a backup directory.
#include "common/backup/archive_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/base/unique_fd.h"
#include "test_util.h"

namespace {

constexpr std::string_view sealed = "abc";
// SHA-256 of "abc" (FIPS 180-2, appendix B.1).
constexpr std::string_view sealed_sha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

unique_fd anonymous_file(std::string_view content) {
  unique_fd fd(memfd_create("staged", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

TEST(ArchiveCheckTest, ComparesStagedContentWithTheSidecarSizeFirst) {
  struct content_case {
    const char* title;
    std::string content;
    unsigned long long sidecar_bytes;
    std::optional<archive_finding> finding;
    unsigned long long bytes_read;
  };
  const content_case cases[] = {
      {"the sealed content", std::string(sealed), sealed.size(), std::nullopt, sealed.size()},
      {"one byte changed", "abd", sealed.size(), archive_finding::digest_differs, sealed.size()},
      // Nothing is read when the size already differs.
      {"one byte more", "abcd", sealed.size(), archive_finding::size_differs, 0},
      {"a sidecar of more bytes", std::string(sealed), 1ull << 40, archive_finding::size_differs,
       0},
      {"empty", "", sealed.size(), archive_finding::size_differs, 0},
  };
  for (const content_case& c : cases) {
    unique_fd fd = anonymous_file(c.content);
    const sidecar_fields sidecar{.bytes = c.sidecar_bytes, .sha256 = sealed_sha256};
    file_digest digest;
    EXPECT_EQ(compare_with_sidecar(fd.get(), sidecar, &digest), c.finding) << c.title;
    EXPECT_EQ(digest.bytes, c.bytes_read) << c.title;
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(c.bytes_read)) << c.title;
    if (!c.finding) {
      EXPECT_EQ(digest.sha256_hex, sealed_sha256) << c.title;
    }
  }
}

TEST(ArchiveCheckTest, ADescriptorThatCannotBeReadIsUnreadable) {
  scoped_temp_dir dir;
  unique_fd directory(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  struct stat st {};
  ASSERT_EQ(fstat(directory.get(), &st), 0);
  // The size agrees, so that the read is tried.
  const sidecar_fields sidecar{.bytes = static_cast<unsigned long long>(st.st_size),
                               .sha256 = sealed_sha256};
  file_digest digest;
  EXPECT_EQ(compare_with_sidecar(directory.get(), sidecar, &digest), archive_finding::unreadable);
  EXPECT_EQ(compare_with_sidecar(-1, sidecar, &digest), archive_finding::unreadable);
}

}  // namespace
