#include "common/backup/gateway_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/backup/inventory_reader.h"
#include "common/base/curl_request.h"

namespace {

constexpr int max_requests_per_call = 10;

status unavailable() { return status::error("internal API unavailable"); }

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_sub_delim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// The token characters that may form a method.
bool is_token_char(unsigned char c) {
  return is_unreserved(c) ||
         std::string_view("!#$%&'*+^`|").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 0x0f];
}

// The request target as it goes on the wire, or nullopt when `target` cannot
// be a request target: a control character, or a "%" that does not start an
// escape. A space and bytes outside ASCII cannot appear in a request line, so
// they go out percent-encoded; every other character stays as formed.
std::optional<std::string> form_target(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (is_control(c)) return std::nullopt;
    if (c == '%' && (i + 2 >= target.size() || !is_hex(target[i + 1]) || !is_hex(target[i + 2])))
      return std::nullopt;
    if (c == ' ' || c >= 0x80)
      append_escape(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// "Bearer " and `token`, trimmed of spaces and tabs at both ends.
std::string authorization_value(const std::string& token) {
  std::string value = "Bearer " + token;
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t");
  return value.substr(first, last - first + 1);
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    return c != '\t' && is_control(static_cast<unsigned char>(c));
  });
}

bool is_valid_method(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool is_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::string trim_header_value(std::string_view value) {
  const auto first = value.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = value.find_last_not_of(" \t\r\n");
  return std::string(value.substr(first, last - first + 1));
}

// What one request of a call learns from its answer. The callbacks fill it
// while libcurl runs the transfer.
struct exchange {
  const run_context* ctx = nullptr;
  service_list* destination = nullptr;

  long code = 0;
  std::string location;
  bool headers_complete = false;
  // Set when a callback stopped the transfer because the rest of the answer
  // is not to be read; the answer still counts as obtained.
  bool stopped_on_purpose = false;
  // Present once the headers have told that the body is to be decoded.
  std::optional<inventory_reader> reader;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<exchange*>(user);
  const std::size_t length = size * count;
  // Trailers of a chunked body come through here too; they change nothing.
  if (ex.headers_complete) return length;
  const std::string_view line(data, length);

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers are forgotten.
    ex.code = 0;
    ex.location.clear();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (std::size_t i = space + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9' && ex.code < 1000; ++i)
        ex.code = ex.code * 10 + (line[i] - '0');
    }
    return length;
  }

  if (line == "\r\n" || line == "\n") {
    if (ex.code < 200) return length;  // an interim answer; the final follows
    ex.headers_complete = true;
    if (ex.code == 200 && ex.destination != nullptr) {
      ex.reader.emplace(ex.destination, max_answer_bytes);
      return length;
    }
    // Neither a redirect's body nor that of an answer without destination is
    // read: stop here rather than wait for it.
    ex.stopped_on_purpose = true;
    return 0;
  }

  constexpr std::string_view location_name = "location:";
  if (ex.location.empty() && line.size() >= location_name.size() &&
      strncasecmp(line.data(), location_name.data(), location_name.size()) == 0)
    ex.location = trim_header_value(line.substr(location_name.size()));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<exchange*>(user);
  const std::size_t length = size * count;
  if (!ex.reader ||
      ex.reader->feed(std::string_view(data, length)) != inventory_reader::progress::need_more) {
    // The first value has ended or can no longer be valid: nothing after it
    // is read.
    ex.stopped_on_purpose = true;
    return 0;
  }
  return length;
}

enum class outcome {
  no_answer,    // nothing usable came back
  answered,     // the status line and headers, and the body if it was read
  body_failed,  // the body that was to be decoded could not be read
};

}  // namespace

struct gateway_client::impl {
  gateway_options options;
  curl_handle curl{nullptr, curl_easy_cleanup};
  std::string user_agent;

  // Sends one request of a call and reads its answer into `ex`.
  outcome send(exchange& ex, const std::string& url, const std::string& method,
               const std::optional<std::string>& authorization,
               std::chrono::milliseconds time_left);
};

gateway_token_source gateway_token_from_environment(environment_lookup env) {
  return [env = std::move(env)] { return value_or_empty(env, "GATEWAY_TOKEN"); };
}

gateway_token_source fixed_gateway_token(std::string token) {
  return [token = std::move(token)] { return token; };
}

gateway_client::gateway_client(gateway_options options) : impl_(std::make_unique<impl>()) {
  impl_->options = std::move(options);
  impl_->curl.reset(curl_easy_init());
  // libcurl sends no identification unless told; this is its own name and
  // version in the form it uses for itself.
  impl_->user_agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

gateway_client::~gateway_client() = default;

outcome gateway_client::impl::send(exchange& ex, const std::string& url, const std::string& method,
                                   const std::optional<std::string>& authorization,
                                   std::chrono::milliseconds time_left) {
  CURL* h = curl.get();
  curl_easy_reset(h);

  curl_headers headers(nullptr, curl_slist_free_all);
  // "Name:" removes a header that libcurl would add on its own.
  bool ok = append_header(headers, "Accept:") && append_header(headers, "Expect:");
  if (authorization) ok = ok && append_header(headers, "Authorization: " + *authorization);
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };

  ok = ok && set_request_basics(h, url, "http");
  set(curl_easy_setopt(h, CURLOPT_VERBOSE, 0L));
  set(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip"));
  set(curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str()));
  // libcurl sends a request again by itself only when a reused connection
  // turns out to be closed. A new connection for every request, closed after
  // it, means that no connection is ever reused, so every request reaches the
  // wire at most once: a completion notice or snapshot request never repeats.
  set(curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L));
  set(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
  const auto timeout_ms =
      std::clamp<std::chrono::milliseconds::rep>(time_left.count(), 1, LONG_MAX);
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms)));

  if (method == "GET") {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  } else if (method == "POST") {
    // An empty body declared as such; without a body there is no type.
    set(curl_easy_setopt(h, CURLOPT_POST, 1L));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDS, ""));
    set(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L));
    ok = ok && append_header(headers, "Content-Type:");
  } else {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str()));
  }
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()));
  ok = ok && set_transfer_callbacks(h, on_header, on_body, ex);
  if (!ok) return outcome::no_answer;

  const CURLcode rc = curl_easy_perform(h);
  // The options point into this frame; none may outlive it.
  curl_easy_reset(h);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.stopped_on_purpose))
    return ex.headers_complete ? outcome::answered : outcome::no_answer;
  return ex.reader ? outcome::body_failed : outcome::no_answer;
}

status gateway_client::api(const run_context& ctx, std::string_view method, std::string_view path,
                           service_list* destination) {
  const auto call_deadline = std::chrono::steady_clock::now() + impl_->options.call_limit;

  std::optional<std::string> target = form_target(impl_->options.address + std::string(path));
  if (!target) return status::error("invalid request target");
  if (!is_valid_method(method)) return status::error("invalid request method");
  curl_url_handle url(curl_url(), curl_url_cleanup);
  if (url == nullptr ||
      curl_url_set(url.get(), CURLUPART_URL, target->c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return status::error("invalid request target");
  const std::optional<std::string> gateway_host = url_part(url.get(), CURLUPART_HOST);
  if (!gateway_host) return status::error("invalid request target");

  std::optional<std::string> authorization =
      authorization_value(impl_->options.token ? impl_->options.token() : std::string());
  if (!is_valid_header_value(*authorization)) return unavailable();
  if (ctx.done() || impl_->curl == nullptr) return unavailable();

  std::string current_url = std::move(*target);
  std::string current_method(method);
  for (int sent = 1;; ++sent) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        call_deadline - std::chrono::steady_clock::now());
    if (const auto ctx_left = ctx.remaining())
      left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(*ctx_left));
    if (left <= std::chrono::milliseconds::zero()) return unavailable();

    exchange ex;
    ex.ctx = &ctx;
    ex.destination = destination;
    const outcome result = impl_->send(ex, current_url, current_method, authorization, left);
    if (result == outcome::no_answer) return unavailable();
    if (result == outcome::body_failed) return status::error("internal API answer unreadable");

    if (is_redirect(ex.code) && !ex.location.empty()) {
      if (sent == max_requests_per_call) return unavailable();
      // The Location is resolved against the URL of the request it answers.
      if (curl_url_set(url.get(), CURLUPART_URL, ex.location.c_str(),
                       CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return unavailable();
      std::optional<std::string> next = url_part(url.get(), CURLUPART_URL);
      std::optional<std::string> host = url_part(url.get(), CURLUPART_HOST);
      if (!next || !host) return unavailable();
      // Once the call has left the gateway's host, the token stays behind for
      // the rest of the call, even if a later hop comes back.
      if (strcasecmp(host->c_str(), gateway_host->c_str()) != 0) authorization.reset();
      // Only 307 and 308 repeat the method; the others lead to a GET.
      if (ex.code != 307 && ex.code != 308) current_method = "GET";
      current_url = std::move(*next);
      continue;
    }

    if (ex.code != 200) {
      char text[64];
      std::snprintf(text, sizeof text, "internal API status %ld", ex.code);
      return status::error(text);
    }
    if (destination == nullptr) return {};
    if (!ex.reader) return unavailable();
    return ex.reader->finish();
  }
}

std::string path_segment(std::string_view text) {
  // "." and ".." are dot segments: servers and proxies remove them, and ".."
  // the segment before it too, so either would move the request elsewhere.
  // Escaped, the dots are plain data.
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@')
      out += ch;
    else
      append_escape(out, c);
  }
  return out;
}
