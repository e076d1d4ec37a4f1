// The check of one archive against its sidecar, as the verify and restore
// commands make it: the entry is examined without following a link, its
// sidecar read and parsed and its names matched, the archive opened without
// following links or blocking and confirmed to be the entry examined, and
// its content compared with the sidecar, size first and digest second.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backup/archive_name.h"
#include "common/backup/sidecar.h"
#include "common/base/file_digest.h"
#include "common/base/unique_fd.h"

// What a check can find wrong with an archive.
enum class archive_finding {
  not_regular_file,
  unreadable,
  permission_bits,  // not 0600
  foreign_owner,    // not the owner of the directory that holds it
  sidecar_missing,
  sidecar_unreadable,
  sidecar_malformed,  // not the compact object of five members that the job writes
  sidecar_other_archive,
  sidecar_other_resource,
  size_differs,
  digest_differs,
};

// The fixed lower-case words of a finding: "not a regular file", "archive
// unreadable", "permission bits not 0600", "owner is not the directory's owner",
// "sidecar missing", "sidecar unreadable", "sidecar malformed", "sidecar
// names another archive", "sidecar names another resource", "size differs
// from sidecar", "digest differs from sidecar".
std::string_view archive_finding_text(archive_finding finding);

// Whether a finding says that the content may not be what the job sealed;
// the permission bits and the owner say nothing about the content.
bool finding_concerns_content(archive_finding finding);

// One archive opened for its check. It is neither copied nor moved: the
// sidecar's fields point into its own text.
struct opened_archive {
  opened_archive() = default;
  opened_archive(const opened_archive&) = delete;
  opened_archive& operator=(const opened_archive&) = delete;

  std::vector<archive_finding> findings;  // in the order found
  struct stat entry {};                   // as the directory entry was examined
  // The archive, open for reading from its start, when it is the regular
  // file examined; invalid otherwise.
  unique_fd content;
  bool have_sidecar = false;  // `sidecar` holds the parsed sidecar
  std::string sidecar_text;
  sidecar_fields sidecar;
};

// Examines the archive at `path`, whose name `name` has the archive form
// `parts`, and its sidecar, and opens it: everything short of reading its
// content. Fills `archive` with what was found.
void open_archive(const std::string& path, std::string_view name, const archive_name_parts& parts,
                  opened_archive* archive);

// Reads the file open on `content`, positioned at its start, to its end and
// compares it with `sidecar`: its size as fstat gives it first, before
// anything is read, then the bytes read and the digest. Returns the finding
// (unreadable when fstat or a read fails, size_differs, digest_differs), or
// nothing when the content is the one sealed; `digest` receives what was
// read. The descriptor may come from anywhere (a checked directory entry, a
// download, an anonymous file): the checks of a directory entry (its type,
// permission bits and owner) belong to open_archive, not here.
std::optional<archive_finding> compare_with_sidecar(int content, const sidecar_fields& sidecar,
                                                    file_digest* digest);

// The whole check of one archive for a command that uses its content: the
// first finding that concerns the content, or nothing, with the archive left
// open at its start in `archive->content` when nothing was found.
std::optional<archive_finding> check_archive_content(const std::string& path, std::string_view name,
                                                     const archive_name_parts& parts,
                                                     opened_archive* archive);
