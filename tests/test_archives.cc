/*
 * Produces test fixtures in the same form as the real code. seal_archive writes the content under
 * the name from form_archive_name, with a sidecar at that path plus ".json" recording the size,
 * created_at text and SHA-256 hex, and sets both files to 0600. age_encrypted runs age_encryptor
 * into a string.
 */
#include "test_archives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/backup/archive_name.h"
#include "common/backup/sidecar.h"
#include "test_util.h"

std::string seal_archive(const std::string& dir, const std::string& id, const timespec& utc,
                         const std::string& content, const std::string& extension) {
  const std::string name = form_archive_name(id, utc, extension);
  const std::string path = dir + "/" + name;
  write_file(path, content);
  write_file(path + ".json",
             sidecar_text(name, content.size(), created_at_text(utc), id, sha256_hex(content)));
  for (const std::string& written : {path, path + ".json"}) {
    EXPECT_EQ(chmod(written.c_str(), 0600), 0) << written;
  }
  return name;
}

std::string age_encrypted(const age_recipient& recipient, const std::string& plaintext) {
  std::string ciphertext;
  // The sink appends every chunk and always reports success, so the ciphertext is the
  // concatenation of all writes; start, write and finish must come in that order.
  age_encryptor encryptor([&ciphertext](std::string_view bytes) {
    ciphertext.append(bytes);
    return status();
  });
  EXPECT_TRUE(encryptor.start({recipient}).ok());
  EXPECT_TRUE(encryptor.write(plaintext).ok());
  EXPECT_TRUE(encryptor.finish().ok());
  return ciphertext;
}
