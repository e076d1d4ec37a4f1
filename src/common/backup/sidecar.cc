#include "common/backup/sidecar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/backup/archive_name.h"
#include "common/base/unique_fd.h"

namespace {

// Reads the exact compact form the archiver writes, one token after
// another; any other spacing, order, member or escape is not that form.
class sidecar_reader {
 public:
  explicit sidecar_reader(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // The characters up to the closing quote, which is consumed; none of the
  // job's values needs an escape, so a backslash or control character is
  // not the job's.
  bool string_value(std::string_view* value) {
    for (std::size_t i = 0; i < rest_.size(); ++i) {
      const auto c = static_cast<unsigned char>(rest_[i]);
      if (c == '"') {
        *value = rest_.substr(0, i);
        rest_.remove_prefix(i + 1);
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  }

  // A JSON integer without sign, fraction or leading zero, that fits.
  bool number_value(unsigned long long* value) {
    std::size_t digits = 0;
    *value = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') {
      const unsigned digit = static_cast<unsigned>(rest_[digits] - '0');
      if (*value > (std::numeric_limits<unsigned long long>::max() - digit) / 10) return false;
      *value = *value * 10 + digit;
      ++digits;
    }
    if (digits == 0 || (digits > 1 && rest_[0] == '0')) return false;
    rest_.remove_prefix(digits);
    return true;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

bool is_digest_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Parses "created_at" as created_at_text writes it: the text of the time
// read back must be the text itself, which also rejects dates that do not
// exist and fractions with trailing zeros.
bool parse_created_at(std::string_view text, timespec* utc) {
  static constexpr std::string_view form = "DDDD-DD-DDTDD:DD:DD";
  if (text.size() < form.size() + 1 || text.back() != 'Z') return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (form[i] == 'D' ? !digit : text[i] != form[i]) return false;
  }
  std::string_view fraction = text.substr(form.size(), text.size() - form.size() - 1);
  long nanoseconds = 0;
  if (!fraction.empty()) {
    if (fraction[0] != '.' || fraction.size() < 2 || fraction.size() > 10) return false;
    for (std::size_t i = 1; i < 10; ++i) {
      const char c = i < fraction.size() ? fraction[i] : '0';
      if (c < '0' || c > '9') return false;
      nanoseconds = nanoseconds * 10 + (c - '0');
    }
  }
  const timespec parsed{
      .tv_sec = static_cast<time_t>(utc_seconds_of_digits(text, {0, 5, 8, 11, 14, 17})),
      .tv_nsec = nanoseconds};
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
  sidecar_reader reader(text);
  std::string_view created_at;
  return reader.literal("{\"archive\":\"") && reader.string_value(&fields->archive) &&
         reader.literal(",\"bytes\":") && reader.number_value(&fields->bytes) &&
         reader.literal(",\"created_at\":\"") && reader.string_value(&created_at) &&
         reader.literal(",\"resource_id\":\"") && reader.string_value(&fields->resource_id) &&
         reader.literal(",\"sha256\":\"") && reader.string_value(&fields->sha256) &&
         reader.literal("}") && reader.at_end() && is_digest_text(fields->sha256) &&
         parse_created_at(created_at, &fields->created_at);
}

sidecar_result read_sidecar(const std::string& path, std::string* text) {
  unique_fd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) return errno == ENOENT ? sidecar_result::missing : sidecar_result::unreadable;
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return sidecar_result::unreadable;
  char buffer[max_sidecar_bytes + 1];
  std::size_t have = 0;
  while (have < sizeof buffer) {
    ssize_t got = read(file.get(), buffer + have, sizeof buffer - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return sidecar_result::unreadable;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > max_sidecar_bytes) return sidecar_result::too_long;
  text->assign(buffer, have);
  return sidecar_result::read;
}
