// Reads the exact compact JSON forms this system writes (the sidecar and the
// metadata of a copy off the host), one token after another: any other
// spacing, order, member or escape is not that form, so nothing general is
// parsed and every call either consumes what it expects or fails.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

class exact_json_reader {
 public:
  explicit exact_json_reader(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  // `"name":`, after the opening brace or a comma.
  bool member(std::string_view name) { return literal("\"") && literal(name) && literal("\":"); }

  // A JSON integer without sign, fraction or leading zero (but "0") that
  // fits in `T`.
  template <typename T>
  bool number(T* value) {
    std::size_t n = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') ++n;
    if (n == 0 || (n > 1 && rest_[0] == '0')) return false;
    const auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + n, *value);
    if (ec != std::errc() || end != rest_.data() + n) return false;
    rest_.remove_prefix(n);
    return true;
  }

  // A quoted string. None of the values written needs an escape, so a
  // backslash or control character is not this system's. The view points
  // into the text read.
  bool string(std::string_view* value) {
    if (!literal("\"")) return false;
    const std::size_t end = rest_.find('"');
    if (end == std::string_view::npos) return false;
    const std::string_view content = rest_.substr(0, end);
    if (std::any_of(content.begin(), content.end(),
                    [](char c) { return c == '\\' || static_cast<unsigned char>(c) < 0x20; })) {
      return false;
    }
    *value = content;
    rest_.remove_prefix(end + 1);
    return true;
  }
  bool string(std::string* value) {
    std::string_view view;
    if (!string(&view)) return false;
    value->assign(view);
    return true;
  }

  // A flat object whose strings hold no escapes, as the sidecar is: the
  // text from its opening to its closing brace.
  bool flat_object(std::string_view* value) {
    if (!rest_.starts_with("{")) return false;
    bool in_string = false;
    for (std::size_t i = 1; i < rest_.size(); ++i) {
      const char c = rest_[i];
      if (c == '"') in_string = !in_string;
      if (!in_string && (c == '{' || c == '[')) return false;
      if (!in_string && c == '}') {
        *value = rest_.substr(0, i + 1);
        rest_.remove_prefix(i + 1);
        return true;
      }
    }
    return false;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};
