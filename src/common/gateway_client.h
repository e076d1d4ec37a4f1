// The gateway API client: one authenticated HTTP/1.1 exchange per call with
// the gateway on the IPv4 loopback. Each command's entry makes one client
// and passes it on by reference. Every exchange of the job goes through
// api(): the inventories, the completion notices and the snapshot requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "run_context.h"
#include "service_list.h"
#include "status.h"

inline constexpr std::string_view gateway_address = "http://127.0.0.1:18081";
inline constexpr std::chrono::seconds gateway_call_limit{120};

struct gateway_options {
  // Scheme, host and port; the path of each call is appended unchanged.
  std::string address{gateway_address};
  // Bounds one call from its start to the end of reading the answer's body,
  // redirect hops included.
  std::chrono::milliseconds call_limit{gateway_call_limit};
};

class gateway_client {
 public:
  explicit gateway_client(gateway_options options = {});
  ~gateway_client();
  gateway_client(const gateway_client&) = delete;
  gateway_client& operator=(const gateway_client&) = delete;

  // One exchange: `method` on the gateway address followed by `path`, with
  // "Authorization: Bearer " and the current GATEWAY_TOKEN. With a
  // destination, a 200 answer's first JSON value is read into it; without,
  // the body is not read. Returns ok on status 200 (and a decoded value),
  // "internal API unavailable" when no answer was obtained, "internal API
  // status N" for any other status, or the request's creation error or the
  // decoder's error. After a failure `destination` must not be used.
  status api(const run_context& ctx, std::string_view method, std::string_view path,
             service_list* destination);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// `text` percent-encoded as one path segment: every byte other than an
// unreserved character, a sub-delimiter, ":" or "@" becomes %XX, so that no
// identifier can add a segment, a query or a fragment.
std::string path_segment(std::string_view text);
