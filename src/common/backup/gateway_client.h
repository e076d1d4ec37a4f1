// The gateway API client: one authenticated HTTP/1.1 exchange per call with
// the gateway on the IPv4 loopback. Each command's entry makes one client
// and passes it on by reference. Every exchange of the job goes through
// api(): the inventories, the completion notices and the snapshot requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backup/service_list.h"
#include "common/base/environment_lookup.h"
#include "common/base/run_context.h"
#include "common/base/status.h"

inline constexpr std::string_view gateway_address = "http://127.0.0.1:18081";
inline constexpr std::chrono::seconds gateway_call_limit{120};

// Gives the bearer token, called once at the start of every call. The
// token's source is the command's: the job reads GATEWAY_TOKEN afresh at
// every call (gateway_token_from_environment), a companion command hands on
// the value that its entry read.
using gateway_token_source = std::function<std::string()>;

// A source that reads GATEWAY_TOKEN through `env` at every call, never
// keeping it; unset reads as empty.
gateway_token_source gateway_token_from_environment(environment_lookup env);

// A source that gives `token` at every call.
gateway_token_source fixed_gateway_token(std::string token);

struct gateway_options {
  // Scheme, host and port; the path of each call is appended unchanged.
  std::string address{gateway_address};
  // Bounds one call from its start to the end of reading the answer's body,
  // redirect hops included.
  std::chrono::milliseconds call_limit{gateway_call_limit};
  // The token of each call; unless given, GATEWAY_TOKEN of the process's
  // environment, read at every call.
  gateway_token_source token = gateway_token_from_environment(process_environment());
};

class gateway_client {
 public:
  explicit gateway_client(gateway_options options = {});
  ~gateway_client();
  gateway_client(const gateway_client&) = delete;
  gateway_client& operator=(const gateway_client&) = delete;

  // One exchange: `method` on the gateway address followed by `path`, with
  // "Authorization: Bearer " and the token that the options' source gives
  // now. With a destination, a 200 answer's first JSON value is read into
  // it; without, the body is not read. Returns ok on status 200 (and a
  // decoded value), "internal API unavailable" when no answer was obtained,
  // "internal API status N" for any other status, or the request's creation
  // error or the decoder's error. After a failure `destination` must not be
  // used.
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
