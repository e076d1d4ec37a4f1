/*
 * Stores unique non-empty secrets longest first and returns text with each occurrence replaced by
 * a marker.
 */
#include "secret_filter.h"

#include <algorithm>
#include <utility>

namespace {

constexpr std::string_view redacted = "[secret]";

}  // namespace

void secret_filter::add(std::string secret) {
  if (secret.empty()) return;
  if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  secrets_.push_back(std::move(secret));
  // Longest first, so a shorter secret cannot split a longer one containing it.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string secret_filter::apply(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    // Resuming after the inserted marker keeps a secret found inside it from matching again.
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + redacted.size())) {
      out.replace(at, secret.size(), redacted);
    }
  }
  return out;
}
