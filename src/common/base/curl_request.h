// What the HTTP clients share over libcurl's easy interface: owners of its
// handles, and the options every one of their requests is made with.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

using curl_handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using curl_url_handle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using curl_headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using curl_text = std::unique_ptr<char, decltype(&curl_free)>;

// Appends `line` to `list`, which owns the list.
bool append_header(curl_headers& list, const std::string& line);

// The part of `url`, or nullopt when it has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part);

// Sets on `h` what every request is made with: `url` sent as it is (no dot
// segment removed), `protocol` the only one allowed, HTTP/1.1, no proxy
// whatever the environment says, no redirect followed, no signals. False
// when libcurl refuses one of them.
bool set_request_basics(CURL* h, const std::string& url, const char* protocol);

// Sets on `h` the callbacks of a transfer whose state is `t`: the header
// lines go to `on_header`, the body to `on_body`, and the transfer stops as
// soon as the run context `t.ctx` has ended. `t` must outlive the transfer.
// False when libcurl refuses one of them.
template <class Transfer>
bool set_transfer_callbacks(CURL* h, curl_write_callback on_header, curl_write_callback on_body,
                            Transfer& t) {
  // The transfer's time limit covers a deadline; a cancellation has no
  // timer, so it is caught here.
  const curl_xferinfo_callback on_progress = [](void* user, curl_off_t, curl_off_t, curl_off_t,
                                                curl_off_t) -> int {
    return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
  };
  bool ok = true;
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(h, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
  set(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t));
  return ok;
}
