/*
 * Examines one archive and its sidecar, records each problem found, and compares the opened
 * content with the sidecar. open_archive fills the caller's opened_archive in a fixed order: the
 * entry's type, its permission bits, its owner against the parent directory's owner, the sidecar
 * read and parsed, the sidecar's names matched, and finally the archive opened and confirmed to be
 * the entry examined. check_archive_content runs open_archive, stops at the first finding that
 * concerns the content, then compares size and digest with the sidecar and rewinds the descriptor
 * for the caller.
 */
#include "common/backup/archive_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace {

// archive_finding_text searches this table in order. A finding not listed here gets the words of
// unreadable.
constexpr std::pair<archive_finding, std::string_view> finding_texts[] = {
    {archive_finding::not_regular_file, "not a regular file"},
    {archive_finding::unreadable, "archive unreadable"},
    {archive_finding::permission_bits, "permission bits not 0600"},
    {archive_finding::foreign_owner, "owner is not the directory's owner"},
    {archive_finding::sidecar_missing, "sidecar missing"},
    {archive_finding::sidecar_unreadable, "sidecar unreadable"},
    {archive_finding::sidecar_malformed, "sidecar malformed"},
    {archive_finding::sidecar_other_archive, "sidecar names another archive"},
    {archive_finding::sidecar_other_resource, "sidecar names another resource"},
    {archive_finding::size_differs, "size differs from sidecar"},
    {archive_finding::digest_differs, "digest differs from sidecar"},
};

// The directory that holds `path`, a directory joined with a name.
std::string parent_directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A path with no slash lies in the working directory. A path whose only slash comes first, as in
  // "/x.dump", lies in the root, because cutting before that slash would leave an empty path.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void read_archive_sidecar(const std::string& path, opened_archive* archive) {
  // The sidecar is missing, unreadable, too long or fails to parse in every case but a successful
  // parse. Each of those cases adds a finding and leaves have_sidecar false, so open_archive skips
  // the name matches.
  switch (read_sidecar(path + std::string(sidecar_suffix), &archive->sidecar_text)) {
    case sidecar_result::missing:
      archive->findings.push_back(archive_finding::sidecar_missing);
      return;
    case sidecar_result::unreadable:
      archive->findings.push_back(archive_finding::sidecar_unreadable);
      return;
    case sidecar_result::too_long:
      archive->findings.push_back(archive_finding::sidecar_malformed);
      return;
    case sidecar_result::read:
      archive->have_sidecar = parse_sidecar(archive->sidecar_text, &archive->sidecar);
      if (!archive->have_sidecar) archive->findings.push_back(archive_finding::sidecar_malformed);
      return;
  }
}

}  // namespace

std::string_view archive_finding_text(archive_finding finding) {
  for (const auto& [value, text] : finding_texts) {
    if (value == finding) return text;
  }
  return "archive unreadable";
}

bool finding_concerns_content(archive_finding finding) {
  // Only the permission bits and the owner are excluded, so a check that tolerates those two still
  // refuses an archive whose content is in doubt.
  return finding != archive_finding::permission_bits && finding != archive_finding::foreign_owner;
}

void open_archive(const std::string& path, std::string_view name, const archive_name_parts& parts,
                  opened_archive* archive) {
  // lstat examines a symbolic link as itself, so a link fails the regular-file test below instead
  // of being followed.
  if (lstat(path.c_str(), &archive->entry) != 0) {
    archive->findings.push_back(archive_finding::unreadable);
    return;
  }
  if (!S_ISREG(archive->entry.st_mode)) {
    archive->findings.push_back(archive_finding::not_regular_file);
    return;
  }
  // The mask keeps the setuid, setgid and sticky bits as well as the permission bits, so a mode of
  // 04600 also counts as wrong.
  if ((archive->entry.st_mode & 07777) != 0600) {
    archive->findings.push_back(archive_finding::permission_bits);
  }
  // The job's user owns its backup directories and everything it writes
  // there; a check run as root or as that user expects the same owner.
  struct stat directory {};
  // A parent directory that cannot be stat'ed also gives foreign_owner.
  if (stat(parent_directory(path).c_str(), &directory) != 0 ||
      archive->entry.st_uid != directory.st_uid) {
    archive->findings.push_back(archive_finding::foreign_owner);
  }
  read_archive_sidecar(path, archive);
  if (archive->have_sidecar) {
    if (archive->sidecar.archive != name) {
      archive->findings.push_back(archive_finding::sidecar_other_archive);
    }
    if (archive->sidecar.resource_id != parts.id) {
      archive->findings.push_back(archive_finding::sidecar_other_resource);
    }
  }

  // O_NOFOLLOW refuses a link swapped in after the lstat. O_NONBLOCK keeps the open from waiting
  // on a FIFO put under the name.
  unique_fd content(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // What is read must be the entry examined above, not something put under
  // its name since.
  struct stat opened {};
  if (!content.valid() || fstat(content.get(), &opened) != 0 ||
      opened.st_dev != archive->entry.st_dev || opened.st_ino != archive->entry.st_ino) {
    archive->findings.push_back(archive_finding::unreadable);
    return;
  }
  // content is set only here. An invalid descriptor therefore means the opened file was not
  // confirmed to be the entry examined.
  archive->content = std::move(content);
}

std::optional<archive_finding> compare_with_sidecar(int content, const sidecar_fields& sidecar,
                                                    file_digest* digest) {
  // The size costs nothing to learn; reading a file that cannot match (a
  // sparse one of terabytes, say) would cost its whole length.
  struct stat now {};
  if (fstat(content, &now) != 0) return archive_finding::unreadable;
  if (static_cast<unsigned long long>(now.st_size) != sidecar.bytes) {
    return archive_finding::size_differs;
  }
  if (!digest_file(content, digest)) return archive_finding::unreadable;
  // The count of bytes read is checked again because the file can grow or shrink between the fstat
  // and the end of the read.
  if (digest->bytes != sidecar.bytes) return archive_finding::size_differs;
  if (digest->sha256_hex != sidecar.sha256) return archive_finding::digest_differs;
  return std::nullopt;
}

std::optional<archive_finding> check_archive_content(const std::string& path, std::string_view name,
                                                     const archive_name_parts& parts,
                                                     opened_archive* archive) {
  open_archive(path, name, parts, archive);
  // Every failure in open_archive before this point adds a content finding. Passing this loop
  // therefore means the descriptor is valid and the sidecar parsed, which the comparison below
  // relies on.
  for (const archive_finding finding : archive->findings) {
    if (finding_concerns_content(finding)) return finding;
  }
  file_digest digest;
  if (const auto finding =
          compare_with_sidecar(archive->content.get(), archive->sidecar, &digest)) {
    return finding;
  }
  // digest_file reads to the end, so the descriptor is rewound for the caller. A failed seek
  // rejects the archive even though its digest matched.
  if (lseek(archive->content.get(), 0, SEEK_SET) != 0) return archive_finding::unreadable;
  return std::nullopt;
}
