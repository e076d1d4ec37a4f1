/*
 * Serves canned HTTP/1.1 answers on an IPv4 port so tests can watch and disturb a client. An
 * acceptor thread starts one thread per connection. Each connection thread reads requests, records
 * them, picks an answer by exact (method, target) or else the fallback, and writes it, perhaps
 * with a fault: delay, hang, stall, byte trickle, mid-body reset, truncated gzip or silent close.
 * Routes, fallback, recorded requests and the thread list share one mutex. Every poll also watches
 * one eventfd, so a single write in the destructor wakes and ends all threads before they are
 * joined.
 */
#include "test_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/base/unique_fd.h"

namespace {

// Bounds both the head and the body of one request.
constexpr std::size_t max_request_part = 1 << 20;

// Strings of different lengths are unequal even when one is a prefix of the other.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Only spaces and tabs are stripped; an all-blank value becomes empty.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Unlisted codes still get a non-empty phrase, so the status line keeps its three parts.
std::string reason_phrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// One deflate call with Z_FINISH is enough because `out` is sized by deflateBound; any other
// result than Z_STREAM_END throws.
std::string gzip(const std::string& data) {
  z_stream stream{};
  // 16 added to the window bits asks zlib for the gzip wrapper.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

// One connection's socket and the shared stop signal.
class connection {
 public:
  // `stop_fd` is borrowed; impl owns and closes it.
  connection(unique_fd fd, int stop_fd) : fd_(std::move(fd)), stop_fd_(stop_fd) {}

  // Waits for `fd_` to be ready for `events`. False once the server stops or
  // `timeout_ms` passes.
  bool wait(short events, int timeout_ms = -1) const {
    pollfd fds[2] = {{fd_.get(), events, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      const int n = poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // Stop wins even when the socket is ready too.
      if (fds[1].revents != 0) return false;
      return true;
    }
  }

  // Sleeps for `ms` unless the server stops first; false when it does.
  bool sleep(int ms) const {
    pollfd fds[1] = {{stop_fd_, POLLIN, 0}};
    int n;
    do n = poll(fds, 1, ms);
    while (n < 0 && errno == EINTR);
    // True only when the full timeout passed; a stop or a poll error ends the sleep early.
    return n == 0;
  }

  // Appends what arrives to `buffer_`. False at the end of the stream, on an
  // error, or once the server stops.
  bool receive() {
    if (!wait(POLLIN)) return false;
    char chunk[65536];
    const ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
    // Readiness without data is retried by the caller's loop, not treated as an end.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      if (!wait(POLLOUT)) return false;
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which would
      // kill the test process.
      const ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits until the client closes its side or the server stops, reading and
  // dropping whatever it sends.
  void wait_for_client_to_leave() {
    while (receive()) buffer_.clear();
  }

  // Closes with a reset instead of the orderly end, once what was sent has
  // left the socket (a reset drops data still queued).
  void reset() {
    // Waits up to 2000 times 1 ms for the send queue to drain; an ioctl failure or a stop ends the
    // wait early.
    for (int i = 0; i < 2000; ++i) {
      int queued = 0;
      if (ioctl(fd_.get(), SIOCOUTQ, &queued) != 0 || queued == 0) break;
      if (!sleep(1)) break;
    }
    // Linger on with zero timeout makes the close send RST instead of FIN.
    linger hard{1, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd_.reset();
  }

  // Reads one request. False when the connection ends before a whole one.
  bool read_request(recorded_request& request, bool& keep_alive) {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      // A head still without its blank line after 1 MiB ends the connection.
      if (buffer_.size() > max_request_part || !receive()) return false;
    }
    const std::string head = buffer_.substr(0, head_end);
    // Bytes past the head stay buffered for the body or a pipelined next request.
    buffer_.erase(0, head_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto last_space = request_line.rfind(' ');
    // The target is everything between the first and last space; "GET /a b HTTP/1.1" gives "/a b".
    if (first_space == std::string::npos || last_space == first_space) return false;
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, last_space - first_space - 1);
    const std::string version = request_line.substr(last_space + 1);

    // Header names are kept as sent, and duplicates are kept in order; a line without a colon
    // rejects the whole request.
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      if (colon == std::string::npos) return false;
      request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }

    // Bodies are framed only by Content-Length, and a missing header gives length 0. Checking the
    // bound before each digit keeps the product from overflowing.
    std::size_t length = 0;
    for (char c : request.header("Content-Length")) {
      if (c < '0' || c > '9' || length > max_request_part) return false;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    while (buffer_.size() < length)
      if (!receive()) return false;
    request.body = buffer_.substr(0, length);
    buffer_.erase(0, length);

    // HTTP/1.0 always closes; HTTP/1.1 stays open unless asked to close.
    keep_alive =
        version == "HTTP/1.1" && !equal_ignoring_case(request.header("Connection"), "close");
    return true;
  }

 private:
  unique_fd fd_;
  int stop_fd_;
  std::string buffer_;
};

}  // namespace

// Returns the first match. A missing header and an empty one look alike here, which is why
// has_header exists.
std::string recorded_request::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (equal_ignoring_case(key, name)) return value;
  return {};
}

bool recorded_request::has_header(const std::string& name) const {
  for (const auto& entry : headers)
    if (equal_ignoring_case(entry.first, name)) return true;
  return false;
}

struct test_gateway::impl {
  std::string host;
  uint16_t port = 0;
  unique_fd listener;
  unique_fd stop;  // an eventfd that turns readable once, when stopping
  std::thread acceptor;

  struct route {
    std::vector<canned_answer> answers;
    // The number of requests this route has answered, which picks the next answer.
    std::size_t served = 0;
  };
  // Guards routes, fallback, received and connections; mutable so requests() can lock while const.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, route> routes;
  canned_answer fallback{.status = 404};
  std::vector<recorded_request> received;
  std::vector<std::thread> connections;

  void accept_connections();
  void serve(unique_fd fd);
  canned_answer answer_for(const recorded_request& request);
};

// Port 0 lets the kernel choose, and getsockname reads the real port back. The listener is
// non-blocking, so accept4 after a spurious wakeup fails instead of hanging.
test_gateway::test_gateway(const std::string& host, uint16_t port)
    : impl_(std::make_unique<impl>()) {
  impl_->host = host;
  impl_->stop.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  impl_->listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl_->stop.valid() || !impl_->listener.valid())
    throw std::runtime_error(std::string("test gateway: ") + std::strerror(errno));
  const int on = 1;
  setsockopt(impl_->listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("test gateway: not an IPv4 address: " + host);
  if (bind(impl_->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listener.get(), 64) != 0)
    throw std::runtime_error("test gateway: cannot listen on " + host + ":" + std::to_string(port) +
                             ": " + std::strerror(errno));
  socklen_t size = sizeof addr;
  getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&addr), &size);
  impl_->port = ntohs(addr.sin_port);
  // The acceptor starts last, so it only ever sees a listening socket.
  impl_->acceptor = std::thread([this] { impl_->accept_connections(); });
}

test_gateway::~test_gateway() {
  // The eventfd counter is never read back, so it stays readable and every later poll sees the
  // stop.
  const uint64_t one = 1;
  // Ignoring the result on purpose: an eventfd write of 1 cannot fail here.
  [[maybe_unused]] ssize_t written = write(impl_->stop.get(), &one, sizeof one);
  impl_->acceptor.join();
  // No new connection threads start once the acceptor has ended.
  for (std::thread& t : impl_->connections) t.join();
}

uint16_t test_gateway::port() const { return impl_->port; }

std::string test_gateway::address() const {
  return "http://" + impl_->host + ":" + std::to_string(impl_->port);
}

void test_gateway::on(const std::string& method, const std::string& target, canned_answer answer) {
  on_sequence(method, target, {std::move(answer)});
}

void test_gateway::on_sequence(const std::string& method, const std::string& target,
                               std::vector<canned_answer> answers) {
  std::lock_guard lock(impl_->mutex);
  if (answers.empty()) {
    impl_->routes.erase({method, target});
    return;
  }
  // Replacing a route restarts its sequence at the first answer.
  impl_->routes[{method, target}] = impl::route{std::move(answers), 0};
}

void test_gateway::otherwise(canned_answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(answer);
}

std::vector<recorded_request> test_gateway::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

void test_gateway::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->received.clear();
}

void test_gateway::impl::accept_connections() {
  pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
  for (;;) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A stop ends accepting even while connections are still pending.
    if (n < 0 || fds[1].revents != 0) return;
    unique_fd fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // A failed accept just goes back to polling.
    if (!fd.valid()) continue;
    std::lock_guard lock(mutex);
    // Each thread owns its socket; threads stay in the list until the destructor joins them.
    connections.emplace_back([this, owned = std::make_shared<unique_fd>(std::move(fd))]() mutable {
      serve(std::move(*owned));
    });
  }
}

canned_answer test_gateway::impl::answer_for(const recorded_request& request) {
  std::lock_guard lock(mutex);
  // Every request is recorded, including those that get the fallback.
  received.push_back(request);
  auto found = routes.find({request.method, request.target});
  if (found == routes.end()) return fallback;
  route& r = found->second;
  // The last answer repeats: answers [A, B] serve A, B, B, B. The list is never empty, since
  // on_sequence erases a route instead of storing an empty one.
  const std::size_t index = std::min(r.served, r.answers.size() - 1);
  ++r.served;
  return r.answers[index];
}

void test_gateway::impl::serve(unique_fd fd) {
  connection conn(std::move(fd), stop.get());
  for (;;) {
    recorded_request request;
    bool keep_alive = false;
    if (!conn.read_request(request, keep_alive)) return;
    const canned_answer answer = answer_for(request);

    // The delay comes before any fault; a stop during it drops the connection.
    if (answer.delay.count() > 0 && !conn.sleep(static_cast<int>(answer.delay.count()))) return;
    // A hang sends nothing and drains input until the client or the server gives up.
    if (answer.hang) {
      conn.wait_for_client_to_leave();
      return;
    }
    // Returning destroys `conn`, so the socket closes normally with no reply.
    if (answer.close_without_answer) return;

    std::string body = answer.body;
    if (answer.gzip) {
      body = gzip(body);
      // Half of the compressed bytes are kept, so the header promises gzip but the stream cannot
      // finish.
      if (answer.truncate_gzip) body.resize(body.size() / 2);
    }
    bool has_length = false;
    std::string head =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status) + "\r\n";
    // Answer headers go out verbatim, and one saying "Connection: close" ends keep-alive after
    // this reply.
    for (const auto& [name, value] : answer.headers) {
      head += name + ": " + value + "\r\n";
      if (equal_ignoring_case(name, "Content-Length")) has_length = true;
      if (equal_ignoring_case(name, "Connection") && equal_ignoring_case(value, "close"))
        keep_alive = false;
    }
    if (answer.gzip) head += "Content-Encoding: gzip\r\n";
    const bool bodiless = answer.status == 204 || answer.status == 304;
    // A Content-Length set by the answer wins, even if it disagrees with the body.
    if (!has_length && !bodiless) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    // HEAD keeps the full body's Content-Length but sends no body bytes.
    if (bodiless || request.method == "HEAD") body.clear();

    if (answer.stall_after_headers) {
      if (conn.send_all(head)) conn.wait_for_client_to_leave();
      return;
    }
    // A trickle sends one byte, then sleeps the trickle time, until the body is done.
    if (answer.trickle.count() > 0) {
      if (!conn.send_all(head)) return;
      for (char byte : body) {
        if (!conn.send_all(std::string_view(&byte, 1)) ||
            !conn.sleep(static_cast<int>(answer.trickle.count())))
          return;
      }
      if (!keep_alive) return;
      continue;
    }
    if (answer.reset_mid_body) {
      // Half the body goes out, then the connection is reset.
      if (conn.send_all(head) && conn.send_all(std::string_view(body).substr(0, body.size() / 2)))
        conn.reset();
      return;
    }
    // The normal path: head, then body, then the next request on a kept-alive connection.
    if (!conn.send_all(head) || !conn.send_all(body) || !keep_alive) return;
  }
}
