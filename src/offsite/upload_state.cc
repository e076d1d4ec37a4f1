/*
 * Saves, loads and prunes per-upload state files in the "uploads" folder of the state directory.
 * Each file is named by the SHA-256 of its upload's key and holds eight "field value" lines, with
 * binary fields in hex. save writes a temporary ".new" file and renames it over the old one, load
 * parses and checks it, and keep_only deletes the files of keys no longer wanted. Every operation
 * first goes through open_folder, which refuses a folder not owned by this user or open to group
 * or others.
 */
#include "offsite/upload_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <span>
#include <string_view>

#include "common/base/posix_helpers.h"
#include "common/base/printable_text.h"
#include "common/base/unique_fd.h"

namespace {

constexpr const char* folder_name = "uploads";
// Names ending in this, or in this plus ".new", are the only ones keep_only may delete.
constexpr std::string_view file_suffix = ".upload";
// Far past one header for the longest recipients file, in hexadecimal.
constexpr std::size_t max_state_file_bytes = 4u << 20;

// The file of `key`: its SHA-256, so that no key text becomes a path.
std::string file_name_of(const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Returns an empty name when the digest fails, which save turns into "digest failed".
  if (EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  // SHA-256 gives 32 bytes, so a name is 64 hex characters followed by ".upload".
  return hex_text(std::span<const unsigned char>(digest, n)) + std::string(file_suffix);
}

std::string hex_of(std::string_view bytes) {
  return hex_text(std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

bool from_hex(std::string_view text, std::string* out) {
  // Each byte is two hex digits, so an odd length cannot be decoded; for example "4a" gives the
  // single byte 0x4a.
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // The parse must consume both digits, so a pair like "4z", where only "4" parses, is refused.
    if (ec != std::errc() || end != text.data() + i + 2) return false;
    out->push_back(static_cast<char>(value));
  }
  return true;
}

// Opens the folder, making it first when `make`.
status open_folder(const std::string& state_dir, bool make, unique_fd* folder) {
  unique_fd dir(open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return status::from_errno(errno);
  // EEXIST is accepted so later saves reuse the folder; load, remove and keep_only pass make as
  // false and never create it.
  if (make && mkdirat(dir.get(), folder_name, 0700) != 0 && errno != EEXIST) {
    return status::from_errno(errno);
  }
  // O_NOFOLLOW refuses a symbolic link put at the folder's name.
  unique_fd fd(openat(dir.get(), folder_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return status::from_errno(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return status::from_errno(errno);
  // The owner must be the effective user and no group or other bit may be set: 0700 passes, 0750
  // fails.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return status::error("upload state folder is not this user's own");
  }
  *folder = std::move(fd);
  return {};
}

}  // namespace

status upload_state_store::save(const upload_state& state) const {
  unique_fd folder;
  RETURN_IF_ERROR(open_folder(state_dir_, true, &folder));
  const std::string name = file_name_of(state.key);
  if (name.empty()) return status::error("digest failed");
  // load accepts the lines in any order but splits on newlines, so plaintext_sha256, written
  // unencoded, must hold none.
  std::string text =
      "key " + hex_of(state.key) + "\nupload_id " + hex_of(state.upload_id) + "\npart_bytes " +
      std::to_string(state.part_bytes) + "\nplaintext_sha256 " + state.plaintext_sha256 +
      "\nrecipients " + hex_of(state.recipients) + "\nstarted " + std::to_string(state.started) +
      "\nheader " + hex_of(state.keys.header) + "\nfile_key " +
      hex_of(std::string_view(reinterpret_cast<const char*>(state.keys.file_key.data()),
                              state.keys.file_key.size())) +
      "\n";
  // The text holds the file key in hex; the destructor cleanses it on every return path out of
  // save.
  struct wipe {
    std::string& text;
    ~wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe_text{text};
  const std::string temporary = name + ".new";
  (void)unlinkat(folder.get(), temporary.c_str(), 0);
  unique_fd fd(openat(folder.get(), temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return status::from_errno(errno);
  status written = write_all(fd.get(), text);
  if (written.ok() && fsync(fd.get()) != 0) written = status::from_errno(errno);
  // The close result is checked too, since a deferred write error can surface only there.
  if (written.ok()) written = fd.close();
  // The rename replaces any earlier file for the key in one step, so a reader finds either the old
  // file or the whole new one.
  if (written.ok() && renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
    written = status::from_errno(errno);
  }
  if (!written.ok()) {
    (void)unlinkat(folder.get(), temporary.c_str(), 0);
    return written;
  }
  // Flushing the folder makes the rename itself last through a crash.
  if (fsync(folder.get()) != 0) return status::from_errno(errno);
  return {};
}

status upload_state_store::load(const std::string& key, upload_state* state, bool* found) const {
  *found = false;
  unique_fd folder;
  const status opened = open_folder(state_dir_, false, &folder);
  // A missing state directory or folder means there is no saved state, not an error.
  if (!opened.ok()) return errno == ENOENT ? status() : opened;
  const std::string name = file_name_of(key);
  // O_NONBLOCK: a FIFO put in the folder is never waited on.
  unique_fd fd(openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // No file for this key leaves *found false and returns ok.
  if (!fd.valid()) return errno == ENOENT ? status() : status::from_errno(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return status::from_errno(errno);
  RETURN_IF_ERROR(check_file_of_its_own(st));
  // The size is checked before allocating, so a large file cannot force a large buffer.
  if (static_cast<std::size_t>(st.st_size) > max_state_file_bytes) {
    return status::error("upload state file too long");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  struct wipe {
    std::string& text;
    ~wipe() { OPENSSL_cleanse(text.data(), text.size()); }
  } wipe_text{text};
  std::size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status::from_errno(errno);
    // A file that shrank since fstat ends the loop early; the resize below keeps only what was
    // read.
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);

  upload_state s;
  std::string file_key;
  unsigned seen = 0;
  bool ok = true;
  std::string_view rest = text;
  while (ok && !rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Every line, the last included, must end in a newline; a truncated final line makes the whole
    // file unreadable.
    if (end == std::string_view::npos) {
      ok = false;
      break;
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      ok = false;
      break;
    }
    const std::string_view field = line.substr(0, space), value = line.substr(space + 1);
    auto number = [&value](auto* out) {
      const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), *out);
      return ec == std::errc() && p == value.data() + value.size();
    };
    // seen counts each parsed line; the check below wants eight, the number save writes.
    ++seen;
    if (field == "key")
      ok = from_hex(value, &s.key);
    else if (field == "upload_id")
      ok = from_hex(value, &s.upload_id);
    else if (field == "part_bytes")
      ok = number(&s.part_bytes);
    else if (field == "plaintext_sha256")
      s.plaintext_sha256 = std::string(value);
    else if (field == "recipients")
      ok = from_hex(value, &s.recipients);
    else if (field == "started")
      ok = number(&s.started);
    else if (field == "header")
      ok = from_hex(value, &s.keys.header);
    else if (field == "file_key")
      ok = from_hex(value, &file_key) && file_key.size() == 16;
    else
      ok = false;
  }
  if (ok && file_key.size() == 16) {
    std::copy(file_key.begin(), file_key.end(), s.keys.file_key.begin());
  }
  // The decoded key is wiped whether or not parsing succeeded.
  OPENSSL_cleanse(file_key.data(), file_key.size());
  // Besides the line count, the stored key must equal the one asked for, the upload id must be
  // non-empty and the part size non-zero.
  if (!ok || seen != 8 || s.key != key || s.upload_id.empty() || s.part_bytes == 0) {
    return status::error("upload state file unreadable");
  }
  *state = std::move(s);
  *found = true;
  return {};
}

void upload_state_store::remove(const std::string& key) const {
  unique_fd folder;
  // A folder that cannot be opened leaves nothing to remove.
  if (!open_folder(state_dir_, false, &folder).ok()) return;
  (void)unlinkat(folder.get(), file_name_of(key).c_str(), 0);
}

void upload_state_store::keep_only(const std::set<std::string>& keys) const {
  unique_fd folder;
  if (!open_folder(state_dir_, false, &folder).ok()) return;
  std::set<std::string> kept;
  // Comparison is by file name, since the folder holds only digests of keys.
  for (const std::string& key : keys) kept.insert(file_name_of(key));
  // fdopendir takes ownership of the descriptor it is given, so a duplicate is handed over and
  // folder keeps its own for unlinkat.
  const int listing_fd = dup(folder.get());
  if (listing_fd < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(listing_fd), closedir);
  if (!listing) {
    // When fdopendir fails, the duplicate is still this function's to close.
    close(listing_fd);
    return;
  }
  // Names are gathered first and removed only after the listing, so unlinking does not disturb
  // readdir.
  std::set<std::string> gone;
  while (const dirent* e = readdir(listing.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const bool ours =
        name.ends_with(file_suffix) || name.ends_with(std::string(file_suffix) + ".new");
    // Leftover ".new" files always go, since kept holds only final names; names with neither
    // suffix are left alone.
    if (ours && kept.count(name) == 0) gone.insert(name);
  }
  for (const std::string& name : gone) (void)unlinkat(folder.get(), name.c_str(), 0);
}
