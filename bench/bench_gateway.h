// A minimal, fast gateway for the job benchmarks: plain HTTP/1.1 on a
// loopback address, one connection at a time, one request per connection
// (every answer closes it, as the job expects no reuse). It lists a settable
// inventory of databases and one of secrets pools (both empty at first), no
// caches, and answers 200 to every POST, counting them. It runs on its own thread from construction
// to destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class bench_gateway {
 public:
  // Listens on `host`:`port`; exits the process when that is not possible.
  bench_gateway(const std::string& host, std::uint16_t port);
  ~bench_gateway();
  bench_gateway(const bench_gateway&) = delete;
  bench_gateway& operator=(const bench_gateway&) = delete;

  // The body of GET /v1/gateway/databases from now on.
  void set_databases(std::string body);
  // The body of GET /v1/gateway/secretspool from now on.
  void set_pools(std::string body);
  // POSTs answered since the last reset.
  long notices() const { return notices_.load(); }
  void reset_notices() { notices_.store(0); }

 private:
  void serve();
  void answer(int connection);

  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::shared_ptr<const std::string> databases_;
  std::shared_ptr<const std::string> pools_;
  std::atomic<long> notices_{0};
  std::thread thread_;
};
