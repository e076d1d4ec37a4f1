/*
 * Writes and reads the sidecar JSON. The text is built by concatenation, and parse_sidecar accepts
 * only that exact member order through exact_json_reader, then checks the digest and the time.
 * read_sidecar loads the file with a hard size cap and without following links or blocking.
 */
#include "common/backup/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/backup/archive_name.h"
#include "common/base/exact_json_reader.h"
#include "common/base/unique_fd.h"

namespace {

// Only lower-case hexadecimal is accepted, and exactly 64 digits.
bool is_digest_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Parses "created_at" as created_at_text writes it: the text of the time
// read back must be the text itself, which also rejects dates that do not
// exist and fractions with trailing zeros.
bool parse_created_at(std::string_view text, timespec* utc) {
  // Each 'D' must be a digit and every other character must match exactly.
  static constexpr std::string_view form = "DDDD-DD-DDTDD:DD:DD";
  // The shortest acceptable text is the 19-character form plus 'Z'.
  if (text.size() < form.size() + 1 || text.back() != 'Z') return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (form[i] == 'D' ? !digit : text[i] != form[i]) return false;
  }
  // The fraction is whatever lies between the seconds and the final 'Z', possibly nothing.
  std::string_view fraction = text.substr(form.size(), text.size() - form.size() - 1);
  long nanoseconds = 0;
  if (!fraction.empty()) {
    // A dot followed by one to nine digits.
    if (fraction[0] != '.' || fraction.size() < 2 || fraction.size() > 10) return false;
    // Pads missing digits with zeros up to nine, so ".5" gives 500000000 nanoseconds.
    for (std::size_t i = 1; i < 10; ++i) {
      const char c = i < fraction.size() ? fraction[i] : '0';
      if (c < '0' || c > '9') return false;
      nanoseconds = nanoseconds * 10 + (c - '0');
    }
  }
  // The offsets are where year, month, day, hour, minute and second start in the form.
  const timespec parsed{
      .tv_sec = static_cast<time_t>(utc_seconds_of_digits(text, {0, 5, 8, 11, 14, 17})),
      .tv_nsec = nanoseconds};
  // Any difference between the rewritten text and the input rejects it.
  if (created_at_text(parsed) != text) return false;
  *utc = parsed;
  return true;
}

}  // namespace

std::string sidecar_text(const std::string& archive_name, unsigned long long bytes,
                         const std::string& created_at, const std::string& resource_id,
                         const std::string& sha256_hex) {
  return "{\"archive\":\"" + archive_name + "\",\"bytes\":" + std::to_string(bytes) +
         ",\"created_at\":\"" + created_at + "\",\"resource_id\":\"" + resource_id +
         "\",\"sha256\":\"" + sha256_hex + "\"}";
}

bool parse_sidecar(std::string_view text, sidecar_fields* fields) {
  exact_json_reader r(text);
  std::string_view created_at;
  // The checks short-circuit left to right, so the digest and the time are validated only once the
  // whole structure has matched.
  return r.literal("{") && r.member("archive") && r.string(&fields->archive) && r.literal(",") &&
         r.member("bytes") && r.number(&fields->bytes) && r.literal(",") &&
         r.member("created_at") && r.string(&created_at) && r.literal(",") &&
         r.member("resource_id") && r.string(&fields->resource_id) && r.literal(",") &&
         r.member("sha256") && r.string(&fields->sha256) && r.literal("}") && r.at_end() &&
         is_digest_text(fields->sha256) && parse_created_at(created_at, &fields->created_at);
}

sidecar_result read_sidecar(const std::string& path, std::string* text) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO from blocking
  // the open.
  unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // errno is read straight after the failed open, before any other call can change it.
  if (!file.valid()) return errno == ENOENT ? sidecar_result::missing : sidecar_result::unreadable;
  struct stat st {};
  // The type check uses the opened descriptor, so it tests the same file that will be read.
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return sidecar_result::unreadable;
  // The buffer is one byte larger than the limit, so an overlong file is detected by filling it
  // completely.
  char buffer[max_sidecar_bytes + 1];
  std::size_t have = 0;
  while (have < sizeof buffer) {
    ssize_t got = read(file.get(), buffer + have, sizeof buffer - have);
    if (got < 0) {
      // An interrupted read is retried rather than reported as unreadable.
      if (errno == EINTR) continue;
      return sidecar_result::unreadable;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  // Exactly max_sidecar_bytes is still accepted; one byte more is too_long, and text is left
  // untouched.
  if (have > max_sidecar_bytes) return sidecar_result::too_long;
  text->assign(buffer, have);
  return sidecar_result::read;
}
