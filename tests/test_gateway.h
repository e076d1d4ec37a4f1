// A real HTTP/1.1 server on a loopback address for tests: it answers every
// request from a script of canned answers and records exactly what it
// received. It runs on its own thread from construction to destruction.
// A connection stays open for further requests unless the request or the
// answer says "Connection: close" or the answer is a fault.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct recorded_request {
  std::string method;
  std::string target;                                        // the request target exactly as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  // Value of the first header named `name` (case-insensitive), or "" when
  // there is none; has_header() tells the two apart.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct canned_answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;  // send `body` gzip-encoded with Content-Encoding: gzip
  // Faults:
  bool hang = false;                     // accept and read the request, never answer
  bool reset_mid_body = false;           // send the headers and half the body, then reset
  bool truncate_gzip = false;            // cut the gzip stream short (with gzip)
  std::chrono::milliseconds delay{0};    // wait before answering
  bool close_without_answer = false;     // read the request, then close
  bool stall_after_headers = false;      // send the headers, never the body
  std::chrono::milliseconds trickle{0};  // send the body a byte at a time, this far apart
};

// Status 200 with `body`.
inline canned_answer ok_body(std::string body) {
  return canned_answer{.status = 200, .body = std::move(body)};
}

class test_gateway {
 public:
  // Listens on `host`:`port`; port 0 picks a free one.
  explicit test_gateway(const std::string& host = "127.0.0.1", uint16_t port = 0);
  ~test_gateway();
  test_gateway(const test_gateway&) = delete;
  test_gateway& operator=(const test_gateway&) = delete;

  uint16_t port() const;
  // "http://HOST:PORT", for gateway_options::address.
  std::string address() const;

  // Answers requests whose method and target match exactly. Later calls for
  // the same pair replace the earlier answer.
  void on(const std::string& method, const std::string& target, canned_answer answer);
  // Answers a sequence: the n-th matching request gets the n-th answer, the
  // last one repeats.
  void on_sequence(const std::string& method, const std::string& target,
                   std::vector<canned_answer> answers);
  // Answer for requests that match nothing (default: 404 with an empty body).
  void otherwise(canned_answer answer);

  // Every request received so far, in order of arrival.
  std::vector<recorded_request> requests() const;
  void clear_requests();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};
