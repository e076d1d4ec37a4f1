/*
 * Helpers over libcurl's easy interface: growing an owned header list, copying one part of a
 * parsed URL, and setting the fixed options of a request.
 */
#include "common/base/curl_request.h"

bool append_header(curl_headers& list, const std::string& line) {
  // curl_slist_append returns the list's head, which is a new node only when the list was empty,
  // so ownership is taken only then.
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  if (list == nullptr) list.reset(head);
  return true;
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  // The owner frees the text with curl_free when the function returns, after the copy into the
  // returned string has been made.
  curl_text owner(text, curl_free);
  return std::string(text);
}

bool set_request_basics(CURL* h, const std::string& url, const char* protocol) {
  bool ok = true;
  // ok becomes false at the first refused option, and every later option is still tried.
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocol));
  set(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
  set(curl_easy_setopt(h, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(h, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  return ok;
}
