#include "bench_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string head(int code, const char* reason, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

}  // namespace

bench_gateway::bench_gateway(const std::string& host, std::uint16_t port)
    : databases_(std::make_shared<const std::string>("[]")),
      pools_(std::make_shared<const std::string>("[]")) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 1024) != 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    std::perror("bench gateway");
    std::exit(1);
  }
  thread_ = std::thread([this] { serve(); });
}

bench_gateway::~bench_gateway() {
  (void)!write(stop_pipe_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
}

void bench_gateway::set_databases(std::string body) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lock(mutex_);
  databases_ = std::move(shared);
}

void bench_gateway::set_pools(std::string body) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lock(mutex_);
  pools_ = std::move(shared);
}

void bench_gateway::serve() {
  for (;;) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) continue;
    if (watched[1].revents != 0) return;
    int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    int one = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    answer(connection);
    close(connection);
  }
}

void bench_gateway::answer(int connection) {
  // Requests carry no body (the job's POSTs are empty), so the request ends
  // with its headers.
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd watched{connection, POLLIN, 0};
    if (poll(&watched, 1, 5000) <= 0) return;
    ssize_t n = recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const std::string_view line(request.data(), request.find("\r\n"));
  const bool databases = line.starts_with("GET /v1/gateway/databases ");
  if (databases || line.starts_with("GET /v1/gateway/secretspool ")) {
    std::shared_ptr<const std::string> body;
    {
      std::lock_guard lock(mutex_);
      body = databases ? databases_ : pools_;
    }
    if (send_all(connection, head(200, "OK", body->size()))) send_all(connection, *body);
  } else if (line.starts_with("GET /v1/gateway/caches ")) {
    send_all(connection, head(200, "OK", 2) + "[]");
  } else if (line.starts_with("POST /v1/gateway/")) {
    notices_.fetch_add(1);
    send_all(connection, head(200, "OK", 0));
  } else {
    send_all(connection, head(404, "Not Found", 0));
  }
  // Lets the client read the whole answer before the close.
  shutdown(connection, SHUT_WR);
}
