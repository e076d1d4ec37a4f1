/*
 * Exercises the offsite command end to end against a local S3 test server. It covers settings and
 * usage checks, the push lock, encrypted and Object-Locked pushes with their JSON receipts and
 * metrics, pruning, the remote catalogue, shallow and deep verify, and multipart uploads that
 * resume after a stop. Most tests go through run_command, which calls offsite_command_main
 * in-process with an env_map, the host "host-a", a clock pinned at fixed_now and temporary files
 * for stdout and stderr; others call run_push directly with adjusted offsite_settings.
 * OffsiteFixture gives each test its own backup, key and state directories, a fresh age identity,
 * and settings naming a bucket of its own, which the test must create with make_bucket before
 * pushing. The failures are injected by three helpers: refusing_proxy answers chosen requests with
 * 503, counting_proxy counts the bytes the server sends back, and on_parts_stored runs an action
 * once the server holds enough parts of an upload.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backup/archive_name.h"
#include "common/backup/rdb_check.h"
#include "common/backup/remote_catalog.h"
#include "common/backup/sidecar.h"
#include "common/base/age_format.h"
#include "common/base/posix_helpers.h"
#include "common/base/s3_client.h"
#include "common/base/scope_guard.h"
#include "offsite/offsite_command.h"
#include "offsite/offsite_push.h"
#include "offsite/offsite_settings.h"
#include "offsite/offsite_verify.h"
#include "offsite/push_lock.h"
#include "offsite/upload_state.h"
#include "test_archives.h"
#include "test_bucket.h"
#include "test_s3_server.h"
#include "test_servers.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// What one in-process run of the command left: its exit status and everything it wrote to standard
// output and error, which most tests compare as whole strings.
struct command_result {
  int exit_status = -1;
  std::string out, err;
};

// Every run_command and most run_push calls read this clock, so expected retention is plain
// arithmetic: an archive created at 1'799'990'000, plus 36 days of 86'400 seconds, is locked until
// 1'803'100'400.
constexpr std::time_t fixed_now = 1'800'000'000;  // 2027-01-15

// Runs the command in-process rather than as a child. The environment is reached only through
// lookup_in, the host name is "host-a" (which the settings test shows becomes the default prefix),
// and the clock always returns fixed_now.
command_result run_command(const std::vector<std::string>& args, const env_map& env) {
  // Two temporary files take the command's output, so a test sees exactly the bytes written; they
  // are read back after the command returns.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  command_result r;
  r.exit_status = offsite_command_main(
      args, lookup_in(env), "host-a", [] { return fixed_now; }, out, err);
  r.out = read_stream(out);
  r.err = read_stream(err);
  return r;
}

// Settings of a push in parts of the smallest size S3 takes, from `env`.
offsite_settings in_smallest_parts(const env_map& env) {
  offsite_settings settings;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the enclosing function
  // and so work only in functions returning void.
  EXPECT_TRUE(read_offsite_settings(lookup_in(env), "host-a", &settings).ok());
  // The smallest part size makes archives of a few MiB go up in parts: the tests below assert
  // three parts for 11 MiB of plaintext and four parts for four_parts.
  settings.part_bytes = min_offsite_part_bytes;
  return settings;
}

// ---- helpers for the faults ---------------------------------------------------

// A loopback HTTP proxy in front of the test server: it answers 503
// SlowDown to every request whose request line `refuse` picks, and passes
// every other one on, one upstream connection a request.
class refusing_proxy {
 public:
  // The proxy is usable once the constructor returns: the listener is bound and listening before
  // the acceptor thread starts, so a client can connect at once through endpoint().
  explicit refusing_proxy(std::function<bool(const std::string& request_line)> refuse)
      : refuse_(std::move(refuse)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port zero in the zeroed address lets the kernel choose a free port; getsockname then reads
    // back which one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      // On failure the acceptor never starts and port_ stays 0; the destructor's joinable check
      // then skips the join.
      ADD_FAILURE() << "proxy could not listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Teardown order matters. The acceptor stops first, so no new worker or fd is added while
  // clients_ is walked. Each client socket is then shut down, so a worker blocked in recv returns
  // at once instead of after its 30-second timeout. Only after that are the workers joined.
  ~refusing_proxy() {
    stop_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const int fd : clients_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    close(listener_);
  }
  // The URL a client uses in place of the test server's endpoint; every request sent to it is
  // either refused here or relayed.
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many requests have been answered 503 so far, counted across all worker threads.
  int refused() const { return refused_.load(); }

 private:
  // A buffered reader over one socket. fill appends whatever one recv returns, up to 64 KiB. until
  // and exact take what they need from the front of the buffer and leave any surplus, such as the
  // start of the next request, for the next call. Each returns false at end of stream, on error,
  // or once the receive timeout passes.
  struct conn {
    int fd;
    std::string buffer;
    bool fill() {
      char chunk[65536];
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    // Stores everything up to and including `end`, so a request head keeps the blank line that
    // ends it.
    bool until(const std::string& end, std::string* out) {
      std::size_t at;
      while ((at = buffer.find(end)) == std::string::npos) {
        if (!fill()) return false;
      }
      *out = buffer.substr(0, at + end.size());
      buffer.erase(0, at + end.size());
      return true;
    }
    // Stores exactly n bytes, reading more until the buffer holds them; n of 0 succeeds at once
    // with an empty string.
    bool exact(std::size_t n, std::string* out) {
      while (buffer.size() < n) {
        if (!fill()) return false;
      }
      *out = buffer.substr(0, n);
      buffer.erase(0, n);
      return true;
    }
  };

  // Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed peer
  // into an error return instead of SIGPIPE, which would end the whole test process.
  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The value of header `name` in `head`, empty when it has none.
  static std::string header(const std::string& head, const char* name) {
    // The search starts at the first line break, so the request or status line is never taken for
    // a header.
    std::size_t at = head.find("\r\n");
    // Each pass reads the line after the break at `at`. For a head ending in a blank line, the
    // last pass finds an empty line; the break after it sits at head.size() - 2, which ends the
    // loop.
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      const std::size_t colon = line.find(':');
      // Names match without regard to case, and the first match wins. For "Content-Length: 42" the
      // value starts at the first non-space after the colon, giving "42".
      if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name) == 0) {
        const std::size_t v = line.find_first_not_of(' ', colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
      }
      at = end;
    }
    return {};
  }

  // Reads one answer from `up` into `out`, as it came.
  static bool relay_answer(conn& up, const std::string& method, std::string* out) {
    std::string head;
    if (!up.until("\r\n\r\n", &head)) return false;
    *out = head;
    // The status code follows the nine characters of "HTTP/1.1 ": for "HTTP/1.1 503 Service
    // Unavailable", atoi reads 503.
    const int code = std::atoi(head.c_str() + 9);
    // Responses to HEAD, and those with status 204 or 304, carry no body whatever their headers
    // say; trying to read one would wait for bytes that never come.
    if (method == "HEAD" || code == 204 || code == 304) return true;
    if (strcasecmp(header(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
      // Each chunk passes through as it came: its hexadecimal size line, then that many bytes and
      // the line break after them. The zero-size chunk, with its closing line break, ends the
      // body.
      for (;;) {
        std::string size_line, data;
        if (!up.until("\r\n", &size_line)) return false;
        const std::size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
        if (!up.exact(size + 2, &data)) return false;
        *out += size_line + data;
        if (size == 0) return true;
      }
    }
    // Otherwise the body is Content-Length bytes. With no such header the empty value parses to 0,
    // and the head alone is the answer.
    std::string body;
    if (!up.exact(std::strtoull(header(head, "Content-Length").c_str(), nullptr, 10), &body)) {
      return false;
    }
    *out += body;
    return true;
  }

  // Serves one client connection, on its own worker thread, for as long as the client sends
  // requests. Each request is read whole first, so refusal is decided from the request line alone
  // and a relayed request reaches upstream unchanged.
  void serve(int fd) {
    timeval limit{30, 0};
    // With this timeout, a worker whose client goes idle without closing its connection ends
    // within 30 seconds instead of waiting forever.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    conn client{fd, {}};
    for (;;) {
      std::string head, body;
      if (!client.until("\r\n\r\n", &head)) break;
      // The body is Content-Length bytes, or none when that header is absent.
      if (!client.exact(std::strtoull(header(head, "Content-Length").c_str(), nullptr, 10),
                        &body)) {
        break;
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      // The predicate sees only the request line: method, path with query, and protocol. The tests
      // pick out part uploads by the "partNumber=" in it.
      if (refuse_(line)) {
        ++refused_;
        const std::string error =
            "<?xml version=\"1.0\"?><Error><Code>SlowDown</Code>"
            "<Message>Please reduce your request rate.</Message></Error>";
        // A refused request still gets a complete response with its own Content-Length, so the
        // client can read it and reuse the connection; continue then waits for the next request on
        // it.
        if (!send_all(fd,
                      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/xml\r\n"
                      "Content-Length: " +
                          std::to_string(error.size()) + "\r\n\r\n" + error)) {
          break;
        }
        continue;
      }
      // Each relayed request gets a fresh upstream connection, closed once its answer is relayed,
      // so nothing carries over from one request to the next upstream.
      const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setsockopt(upstream, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The fixed loopback port the proxy relays to; counting_proxy below uses the same one.
      a.sin_port = htons(57480);
      conn up{upstream, {}};
      std::string answer;
      // The chain stops at the first step that fails, and any failure drops the client connection.
      const bool relayed = connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                           send_all(upstream, head + body) &&
                           relay_answer(up, line.substr(0, line.find(' ')), &answer) &&
                           send_all(fd, answer);
      close(upstream);
      if (!relayed) break;
    }
    // Shutdown rather than close: the fd stays listed in clients_, and the destructor shuts it
    // down again before joining.
    shutdown(fd, SHUT_RDWR);
  }

  // Polls with a 100 ms timeout so that stop_ is seen within about that long, and the destructor's
  // join of this thread never waits on a blocked accept.
  void accept_loop() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // clients_ and workers_ change under mutex_, which the destructor also takes while walking
      // clients_.
      std::lock_guard<std::mutex> hold(mutex_);
      clients_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Called on the worker threads, possibly several at once, so a predicate with state must
  // tolerate that, as the tests' atomic counters do.
  std::function<bool(const std::string&)> refuse_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;  // closed by the proxy's end, never before
  // One thread per accepted connection, joined only in the destructor.
  std::vector<std::thread> workers_;
};

// Calls `act` once the server holds at least `parts` parts of an upload of
// `client`'s bucket, polling; gives up after a minute.
class on_parts_stored {
 public:
  // Starts watching at once on its own thread. `act` runs on that thread, at most once,
  // concurrently with whatever the test does meanwhile. The destructor sets quit_ and joins, so
  // leaving the watcher's scope waits for any `act` that has begun.
  on_parts_stored(const s3_options& options, int parts, std::function<void()> act)
      : thread_([options, parts, act = std::move(act), this] {
          s3_client client(options);
          // The 60-second deadline and quit_ each end the loop, so the watcher gives up on its own
          // if the parts never appear.
          const run_context ctx = run_context::with_timeout(60s, &quit_);
          while (!ctx.done()) {
            // Lists every open upload in the bucket and counts each one's parts; the first upload
            // with at least `parts` parts triggers `act`. Polling every 20 ms limits how many more
            // parts can land before act runs.
            const auto uploads = client.list_multipart_uploads(ctx, "");
            for (const s3_upload_entry& u : uploads.value) {
              const auto listed = client.list_parts(ctx, u.key, u.upload_id);
              if (listed.ok() && static_cast<int>(listed.value.size()) >= parts) {
                act();
                return;
              }
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~on_parts_stored() {
    quit_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// Runs the script named by RGW_SCRIPT with `action` and discards its output. A non-zero exit fails
// the test through ASSERT_EQ, which is allowed here because the function returns void.
void run_rgw_script(const char* action) {
  const std::string command = std::string("bash ") + RGW_SCRIPT + " " + action + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << action;
}

// A backup directory, a state directory, an identity with its recipients
// file, and the settings of the test server with a bucket of its own.
class OffsiteFixture : public ::testing::Test {
 protected:
  // Builds everything a push needs except the bucket itself, which each test creates through
  // make_bucket, with or without Object Lock.
  void SetUp() override {
    ASSERT_TRUE(generate_age_identity(&identity_).ok());
    write_file(keys_.file("identity"), age_identity_text(identity_) + "\n");
    // The recipients file opens with a comment line, so every push here also reads past comments
    // in it.
    write_file(keys_.file("recipients"), "# the restore key, kept off the host\n" +
                                             age_recipient_text(identity_.recipient()) + "\n");
    // The state directory must already exist and is made owner-only; the lock and the kept upload
    // files go inside it.
    ASSERT_EQ(mkdir(state_.file("offsite").c_str(), 0700), 0);
    // A fresh bucket name for each test keeps tests from seeing each other's copies and uploads on
    // the shared server.
    env_ = test_bucket::store_settings(test_bucket::fresh_name("mb-offsite"));
    env_["DRUSVIK_DB_BACKUP_DIR"] = backups_.path();
    env_["DRUSVIK_OFFSITE_RECIPIENTS"] = keys_.file("recipients");
    env_["DRUSVIK_OFFSITE_STATE_DIR"] = state_.file("offsite");
  }

  // Options for a client that talks to the bucket directly, apart from the command, to inspect
  // what a push left or to plant objects.
  s3_options server_options() const {
    return test_bucket::options(env_.at("DRUSVIK_OFFSITE_BUCKET"));
  }

  void make_bucket(bool object_lock) {
    test_bucket::make(ctx_, env_.at("DRUSVIK_OFFSITE_BUCKET"), object_lock);
  }

  // Seals `content` as the job would: an archive of `id` at `utc`, 0600,
  // with its sidecar. Returns its name.
  std::string seal(const std::string& id, const timespec& utc, const std::string& content,
                   const std::string& extension = ".dump") {
    return seal_archive(backups_.path(), id, utc, content, extension);
  }

  std::string get(const std::string& key) {
    return test_bucket::read(ctx_, env_.at("DRUSVIK_OFFSITE_BUCKET"), key);
  }

  // Decrypts `ciphertext` with the stock age tool and the identity file.
  std::string decrypt_with_age(const std::string& ciphertext) {
    // The ciphertext goes through a file because the age tool is handed file paths for both the
    // input and the identity.
    write_file(keys_.file("object.age"), ciphertext);
    const piped_child child =
        spawn_piped({"age", "-d", "-i", keys_.file("identity"), keys_.file("object.age")},
                    {"PATH=/usr/bin:/bin"}, "/dev/null", true);
    EXPECT_GT(child.pid, 0);
    std::string out, err;
    // Both pipes are drained until closed before waitpid, so the child never blocks on a full pipe
    // while this side waits for it to exit.
    read_until_closed(child.out_fd, child.err_fd, &out, &err);
    int wait_status = 0;
    waitpid(child.pid, &wait_status, 0);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << err;
    return out;
  }

  // Lists current keys across the whole bucket, so each pushed archive counts twice: its .age
  // object and its .age.json receipt.
  std::vector<std::string> remote_keys() {
    s3_client client(server_options());
    const auto listed = client.list_objects(ctx_, "");
    EXPECT_TRUE(listed.ok()) << listed.status.message();
    std::vector<std::string> keys;
    for (const auto& e : listed.value) keys.push_back(e.key);
    return keys;
  }

  scoped_temp_dir backups_, keys_, state_;
  age_identity identity_;
  env_map env_;
  // One deadline for all of the fixture's own requests across the whole test.
  run_context ctx_ = run_context::with_timeout(120s);
};

// ---- settings ---------------------------------------------------------------

using OffsiteSettingsTest = OffsiteFixture;

TEST_F(OffsiteSettingsTest, DefaultsApplyAndEveryVariableIsRead) {
  offsite_settings s;
  // Unset so that the default state directory shows.
  env_.erase("DRUSVIK_OFFSITE_STATE_DIR");
  ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &s).ok());
  // With no cache directory set, only the database backup directory is read.
  EXPECT_EQ(s.backup_dirs, std::vector<std::string>{backups_.path()});
  EXPECT_EQ(s.s3.region, "us-east-1");
  EXPECT_EQ(s.prefix, "host-a");
  EXPECT_EQ(s.keep, 7u);
  EXPECT_EQ(s.max_age_days, 35u);
  EXPECT_EQ(s.state_dir, "/var/lib/managed-backup/offsite");
  EXPECT_FALSE(s.max_rate);
  ASSERT_EQ(s.recipients.size(), 1u);
  EXPECT_EQ(s.recipients[0], identity_.recipient());
  EXPECT_TRUE(s.s3.ca_file.empty());

  // Every optional variable is set at once, to show that each one is read.
  env_map all = env_;
  all["DRUSVIK_CACHE_BACKUP_DIR"] = "/srv/caches";
  all["DRUSVIK_OFFSITE_REGION"] = "eu-west-2";
  all["DRUSVIK_OFFSITE_PREFIX"] = "fleet/host-b";
  all["DRUSVIK_OFFSITE_CA_FILE"] = "/etc/ca.pem";
  all["DRUSVIK_OFFSITE_KEEP"] = "3";
  all["DRUSVIK_OFFSITE_MAX_AGE_DAYS"] = "90";
  all["DRUSVIK_OFFSITE_MAX_RATE"] = "1048576";
  all["DRUSVIK_OFFSITE_STATE_DIR"] = "/run/offsite";
  offsite_settings t;
  ASSERT_TRUE(read_offsite_settings(lookup_in(all), "host-a", &t).ok());
  // The cache directory comes after the database directory.
  EXPECT_EQ(t.backup_dirs, (std::vector<std::string>{backups_.path(), "/srv/caches"}));
  EXPECT_EQ(t.s3.region, "eu-west-2");
  EXPECT_EQ(t.prefix, "fleet/host-b");
  EXPECT_EQ(t.s3.ca_file, "/etc/ca.pem");
  EXPECT_EQ(t.keep, 3u);
  EXPECT_EQ(t.max_age_days, 90u);
  EXPECT_EQ(t.max_rate.value_or(0), 1048576u);
  EXPECT_EQ(t.state_dir, "/run/offsite");

  // Plain HTTP is for the loopback alone.
  for (const char* endpoint : {"http://127.0.0.1:57480", "http://127.9.8.7", "http://localhost:1",
                               "http://[::1]:57480", "https://s3.example.org"}) {
    // Each endpoint here must be accepted: any 127.x.y.z address, localhost or [::1] over HTTP, or
    // HTTPS to any host.
    env_map e = env_;
    e["DRUSVIK_OFFSITE_ENDPOINT"] = endpoint;
    offsite_settings u;
    EXPECT_TRUE(read_offsite_settings(lookup_in(e), "host-a", &u).ok()) << endpoint;
  }
}

TEST_F(OffsiteSettingsTest, AMissingOrMalformedSettingNamesItsVariableNeverItsValue) {
  // Three recipients files that must each be refused: one holds an identity instead of recipients,
  // one has nothing but a comment and a blank line, and one has a second line that is no key. That
  // last line carries the word secretword, which must never be echoed.
  write_file(keys_.file("with-identity"), age_identity_text(identity_) + "\n");
  write_file(keys_.file("empty"), "# nothing but a comment\n\n");
  write_file(keys_.file("garbage"),
             age_recipient_text(identity_.recipient()) + "\nnot-a-key-secretword\n");
  struct row {
    const char* variable;
    std::optional<std::string> value;  // nothing: unset
  };
  // Each row sets or unsets one variable and leaves the others valid, so the refusal can only come
  // from that variable.
  const std::vector<row> rows = {
      {"DRUSVIK_OFFSITE_ENDPOINT", std::nullopt},
      {"DRUSVIK_OFFSITE_ENDPOINT", "http://s3.example.org"},
      {"DRUSVIK_OFFSITE_ENDPOINT", "http://128.0.0.1"},
      {"DRUSVIK_OFFSITE_ENDPOINT", "ftp://127.0.0.1"},
      {"DRUSVIK_OFFSITE_ENDPOINT", "https://s3.example.org/path"},
      {"DRUSVIK_OFFSITE_BUCKET", std::nullopt},
      {"DRUSVIK_OFFSITE_BUCKET", "Not_A_Bucket"},
      {"DRUSVIK_OFFSITE_ACCESS_KEY", ""},
      {"DRUSVIK_OFFSITE_SECRET_KEY", std::nullopt},
      {"DRUSVIK_OFFSITE_RECIPIENTS", std::nullopt},
      {"DRUSVIK_OFFSITE_RECIPIENTS", keys_.file("missing")},
      {"DRUSVIK_OFFSITE_RECIPIENTS", keys_.file("with-identity")},
      {"DRUSVIK_OFFSITE_RECIPIENTS", keys_.file("empty")},
      {"DRUSVIK_OFFSITE_RECIPIENTS", keys_.file("garbage")},
      {"DRUSVIK_OFFSITE_PREFIX", "host-a/"},
      {"DRUSVIK_OFFSITE_PREFIX", "../other"},
      {"DRUSVIK_OFFSITE_REGION", "us east"},
      {"DRUSVIK_OFFSITE_KEEP", "0"},
      {"DRUSVIK_OFFSITE_KEEP", "70000"},
      {"DRUSVIK_OFFSITE_KEEP", "7days"},
      {"DRUSVIK_OFFSITE_MAX_AGE_DAYS", "-1"},
      {"DRUSVIK_OFFSITE_MAX_RATE", "fast"},
      {"DRUSVIK_OFFSITE_STATE_DIR", "relative/dir"},
  };
  for (const row& r : rows) {
    env_map e = env_;
    // A value replaces the variable; an empty optional removes it.
    if (r.value) {
      e[r.variable] = *r.value;
    } else {
      e.erase(r.variable);
    }
    const command_result got = run_command({"push"}, e);
    const std::string label = std::string(r.variable) + "=" + r.value.value_or("(unset)");
    EXPECT_EQ(got.exit_status, 2) << label;
    EXPECT_EQ(got.out, "") << label;
    // Position 0: the message begins with the variable's name.
    EXPECT_EQ(got.err.find(r.variable), 0u) << label << ": " << got.err;
    // Exactly one line of error, whatever the cause.
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << label << ": " << got.err;
    // A value of a character or two may stand in any message by chance.
    if (r.value && r.value->size() > 2) {
      EXPECT_EQ(got.err.find(*r.value), std::string::npos) << label << ": " << got.err;
    }
    // None of the secrets within reach may leak: the planted word, an age identity's prefix, or
    // the test server's secret key.
    EXPECT_EQ(got.err.find("secretword"), std::string::npos) << label;
    EXPECT_EQ(got.err.find("AGE-SECRET-KEY"), std::string::npos) << label;
    EXPECT_EQ(got.err.find(test_s3_server::secret_key), std::string::npos) << label;
  }
  // Neither backup directory.
  env_map e = env_;
  // With this unset and no cache directory either, there is no backup directory at all. The
  // message must name the database variable, though not necessarily first.
  e.erase("DRUSVIK_DB_BACKUP_DIR");
  const command_result got = run_command({"push"}, e);
  EXPECT_EQ(got.exit_status, 2);
  EXPECT_NE(got.err.find("DRUSVIK_DB_BACKUP_DIR"), std::string::npos) << got.err;
}

TEST_F(OffsiteSettingsTest, HelpVersionAndUsageErrors) {
  // Help and version need no settings: both run with an empty environment and exit 0.
  const command_result help = run_command({"--help"}, {});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(
      help.out.find("usage: managed-backup-offsite push [--dry-run] [--json] [--textfile DIR]\n"),
      0u)
      << help.out;
  const command_result version = run_command({"--version"}, {});
  EXPECT_EQ(version.exit_status, 0);
  // MANAGED_BACKUP_VERSION_TEXT is a string literal, joined with the text around it at compile
  // time.
  EXPECT_EQ(version.out, "managed-backup-offsite " MANAGED_BACKUP_VERSION_TEXT "\n");
  // No command, an unknown command, an extra operand and an unknown option each end with status 2
  // and a one-line message.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"pull"}, {"push", "extra"}, {"push", "--fast"}}) {
    const command_result got = run_command(args, env_);
    EXPECT_EQ(got.exit_status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
  }
}

// ---- the push lock ----------------------------------------------------------

using OffsitePushLockTest = OffsiteFixture;

TEST_F(OffsitePushLockTest, ASecondPushFindsItHeldAndDoesNothing) {
  make_bucket(true);
  seal("5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d", {1'799'990'000, 0}, "archive");
  push_lock first;
  // Seeded with the other value, so the next assertion shows that take() set the state.
  push_lock_state state = push_lock_state::held_elsewhere;
  ASSERT_TRUE(first.take(state_.file("offsite"), &state).ok());
  ASSERT_EQ(state, push_lock_state::taken);
  // The lock file is created owner-only.
  EXPECT_EQ(file_mode(state_.file("offsite/push.lock")), 0600u);

  // Finding the lock held is not a failure: status 0, one line on stdout, nothing on stderr and
  // nothing sent.
  const command_result held = run_command({"push"}, env_);
  EXPECT_EQ(held.exit_status, 0) << held.err;
  EXPECT_EQ(held.out, "push lock held by another push: nothing done\n");
  EXPECT_EQ(held.err, "");
  EXPECT_TRUE(remote_keys().empty());

  // Released with its owner.
  first = push_lock();
  // With the lock free, the same push goes ahead and sends one archive and its receipt.
  const command_result free = run_command({"push"}, env_);
  EXPECT_EQ(free.exit_status, 0) << free.err;
  EXPECT_EQ(remote_keys().size(), 2u);
}

TEST_F(OffsitePushLockTest, NeverFollowsALinkOrWaitsOnAFifo) {
  // A dangling link where the lock file belongs, pointing into the key directory.
  ASSERT_EQ(symlink(keys_.file("target").c_str(), state_.file("offsite/push.lock").c_str()), 0);
  const command_result linked = run_command({"push"}, env_);
  EXPECT_EQ(linked.exit_status, 1);
  // The error names the state directory's variable rather than its path.
  EXPECT_NE(linked.err.find("DRUSVIK_OFFSITE_STATE_DIR"), std::string::npos) << linked.err;
  // The target was never created, so opening the lock did not go through the link.
  EXPECT_EQ(access(keys_.file("target").c_str(), F_OK), -1);

  ASSERT_EQ(unlink(state_.file("offsite/push.lock").c_str()), 0);
  // Opening a FIFO can block until its other end is opened; the push must instead report it as not
  // a regular file and return.
  ASSERT_EQ(mkfifo(state_.file("offsite/push.lock").c_str(), 0600), 0);
  const command_result fifo = run_command({"push"}, env_);
  EXPECT_EQ(fifo.exit_status, 1);
  EXPECT_NE(fifo.err.find("not a regular file"), std::string::npos) << fifo.err;

  // A state directory that does not exist is a failure too; the lambda builds a copy of the
  // settings that points at it.
  const command_result missing_dir = run_command({"push"}, [&] {
    env_map e = env_;
    e["DRUSVIK_OFFSITE_STATE_DIR"] = state_.file("absent");
    return e;
  }());
  EXPECT_EQ(missing_dir.exit_status, 1);
}

// ---- the push against the S3 server -----------------------------------------

using OffsitePushTest = OffsiteFixture;

// Resource IDs for two databases; archive names begin with them.
constexpr const char* db_a = "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* db_b = "0b8e4f6a-7c2d-4e91-a3b5-c6d7e8f90a1b";

TEST_F(OffsitePushTest, CopiesNewestFirstEncryptedLockedAndDescribedOnce) {
  make_bucket(true);
  const timespec old_time{1'799'000'000, 5}, new_time{1'799'990'000, 0};
  const std::string a_old = seal(db_a, old_time, patterned(1000, 1));
  const std::string a_new = seal(db_a, new_time, patterned(70'000, 2));
  const std::string b_new = seal(db_b, {1'799'980'000, 0}, patterned(10, 3));
  // Not sealed yet: no sidecar.
  write_file(backups_.file(std::string(db_b) + "-20270114-000000.000000000.dump"), "partial");
  // The file has the owner-only mode of a sealed archive, so only its missing sidecar sets it
  // apart.
  chmod(backups_.file(std::string(db_b) + "-20270114-000000.000000000.dump").c_str(), 0600);

  const command_result first = run_command({"push"}, env_);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The newest archive of every resource before any older one.
  std::vector<std::string> lines;
  // Splits stdout into lines; anything after the last line break would be dropped.
  for (std::size_t at = 0, end; (end = first.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(first.out.substr(at, end - at));
  // Three sends, ordered newest first across resources too: a_new at 1'799'990'000, b_new at
  // 1'799'980'000, then a_old at 1'799'000'000.
  ASSERT_EQ(lines.size(), 3u) << first.out;
  EXPECT_EQ(lines[0].find("sent databases " + a_new + " ("), 0u) << lines[0];
  EXPECT_EQ(lines[1].find("sent databases " + b_new + " ("), 0u) << lines[1];
  EXPECT_EQ(lines[2].find("sent databases " + a_old + " ("), 0u) << lines[2];

  // Three archives, each an .age object plus an .age.json receipt, make six keys; the unsealed
  // file added none.
  EXPECT_EQ(remote_keys().size(), 6u);
  const std::string key = "host-a/databases/" + a_new + ".age";
  const std::string ciphertext = get(key);
  // Every ciphertext begins with the age v1 header line.
  EXPECT_EQ(ciphertext.find("age-encryption.org/v1\n"), 0u);
  EXPECT_EQ(decrypt_with_age(ciphertext), read_file(backups_.file(a_new)));

  // Locked in compliance mode until creation + 35 days + 1 day, and the
  // old archive's lock, which would lie in the past, a day from now.
  s3_client client(server_options());
  const auto head = client.head_object(ctx_, key);
  ASSERT_TRUE(head.ok()) << head.status.message();
  EXPECT_EQ(head.value.lock.mode, s3_lock_mode::compliance);
  // 1'799'990'000 + 36 × 86'400 = 1'799'990'000 + 3'110'400 = 1'803'100'400.
  EXPECT_EQ(head.value.lock.retain_until, new_time.tv_sec + 36 * 86400);
  // Deleting that exact version is refused while the compliance lock holds.
  EXPECT_EQ(client.delete_object(ctx_, key, head.value.version_id).kind(), s3_error_kind::locked);
  // Receipts are locked as well; this checks the older archive's receipt.
  const auto old_head = client.head_object(ctx_, "host-a/databases/" + a_old + ".age.json");
  ASSERT_TRUE(old_head.ok()) << old_head.status.message();
  EXPECT_EQ(old_head.value.lock.mode, s3_lock_mode::compliance);
  // Here the value is max(1'799'000'000 + 3'110'400, 1'800'000'000 + 86'400) = max(1'802'110'400,
  // 1'800'086'400) = 1'802'110'400. The floor of a day past the push applies only when creation
  // plus 36 days is earlier.
  EXPECT_EQ(old_head.value.lock.retain_until,
            std::max<std::int64_t>(old_time.tv_sec + 36 * 86400, fixed_now + 86400));

  // The metadata object carries the sidecar and what was sent.
  const std::string metadata = get("host-a/databases/" + a_new + ".age.json");
  // The sidecar's text appears in the receipt unchanged.
  EXPECT_NE(metadata.find(read_file(backups_.file(a_new + ".json"))), std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find("\"ciphertext_bytes\":" + std::to_string(ciphertext.size())),
            std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find("\"ciphertext_sha256\":\"" + sha256_hex(ciphertext) + "\""),
            std::string::npos)
      << metadata;
  // The receipt names the recipients the ciphertext was made for.
  EXPECT_NE(metadata.find(age_recipient_text(identity_.recipient())), std::string::npos);

  // A second push finds every copy and sends nothing.
  const command_result second = run_command({"push"}, env_);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  // Archives that are already copied print nothing.
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(remote_keys().size(), 6u);
}

TEST_F(OffsitePushTest, LargeArchivesGoInPartsAndStayDecryptable) {
  make_bucket(true);
  // 11 MiB in the smallest parts makes three parts, as asserted below.
  const std::string content = patterned(11u << 20, 7);
  const std::string name = seal(db_a, {1'799'990'000, 0}, content);
  // One part at a time, a slot used again, and every part at once.
  for (const int in_flight : {1, 2, 3}) {
    SCOPED_TRACE("parts in flight: " + std::to_string(in_flight));
    offsite_settings settings = in_smallest_parts(env_);
    settings.parts_in_flight = in_flight;
    // Each round gets a prefix of its own, so no round finds an earlier round's copy and skips the
    // send.
    settings.prefix = "host-a/" + std::to_string(in_flight);
    push_report report;
    const push_outcome outcome = run_push(
        settings, ctx_, [] { return fixed_now; }, {}, [](const pushed_archive&) {}, &report);
    ASSERT_EQ(outcome.refusal, push_refusal::none) << outcome.cause;
    ASSERT_TRUE(report.failed.empty()) << report.failed[0].cause;
    ASSERT_EQ(report.sent.size(), 1u);
    EXPECT_EQ(report.sent[0].parts, 3);

    const std::string key = settings.prefix + "/databases/" + name + ".age";
    s3_client client(server_options());
    const auto head = client.head_object(ctx_, key);
    ASSERT_TRUE(head.ok()) << head.status.message();
    // A multipart upload's ETag ends in a dash and the part count, unlike the ETag of a single
    // PUT.
    EXPECT_NE(head.value.etag.find("-3"), std::string::npos) << head.value.etag;
    EXPECT_EQ(head.value.lock.mode, s3_lock_mode::compliance);
    EXPECT_EQ(client.delete_object(ctx_, key, head.value.version_id).kind(), s3_error_kind::locked);
    const std::string ciphertext = get(key);
    // The stored object is exactly as long as the push reported sending.
    EXPECT_EQ(ciphertext.size(), report.sent[0].ciphertext_bytes);
    EXPECT_TRUE(decrypt_with_age(ciphertext) == content);
    // No upload is left behind.
    const auto uploads = client.list_multipart_uploads(ctx_, "");
    ASSERT_TRUE(uploads.ok());
    EXPECT_TRUE(uploads.value.empty());
  }
}

TEST_F(OffsitePushTest, RefusesABucketWithoutObjectLockAndWritesNothing) {
  // No Object Lock on the bucket: the push must refuse before writing anything.
  make_bucket(false);
  seal(db_a, {1'799'990'000, 0}, "archive");
  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_NE(got.err.find("Object Lock"), std::string::npos) << got.err;
  EXPECT_TRUE(remote_keys().empty());
}

TEST_F(OffsitePushTest, AnArchiveThatDiffersFromItsSidecarIsNeverACopy) {
  make_bucket(true);
  const std::string small = seal(db_a, {1'799'990'000, 0}, "archive");
  // The same seven bytes of length as "archive" but different content, so the sidecar's digest no
  // longer matches.
  write_file(backups_.file(small), "archivX");
  const std::string large = seal(db_b, {1'799'990'000, 0}, patterned(6u << 20, 9));
  // Same size, last byte changed: found only at the end of the multipart upload.
  std::string damaged = read_file(backups_.file(large));
  // XOR with 1 changes one bit and keeps the length.
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  write_file(backups_.file(large), damaged);

  offsite_settings settings = in_smallest_parts(env_);
  push_report report;
  const push_outcome outcome = run_push(
      settings, ctx_, [] { return fixed_now; }, {}, [](const pushed_archive&) {}, &report);
  ASSERT_EQ(outcome.refusal, push_refusal::none) << outcome.cause;
  EXPECT_TRUE(report.sent.empty());
  ASSERT_EQ(report.failed.size(), 2u);
  for (const failed_archive& f : report.failed) {
    EXPECT_EQ(f.cause, "archive differs from its sidecar") << f.name;
  }
  // Neither archive counts as sent, and the large one's multipart upload was aborted rather than
  // completed.
  EXPECT_TRUE(remote_keys().empty());
  s3_client client(server_options());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  EXPECT_TRUE(uploads.value.empty());

  // Through the command, the same failures give status 1 and one stderr line per archive, in the
  // form "databases NAME: cause".
  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_NE(got.err.find("databases " + small + ": archive differs from its sidecar\n"),
            std::string::npos)
      << got.err;
}

TEST_F(OffsitePushTest, WrongCredentialsFailWithoutTheSecret) {
  make_bucket(true);
  seal(db_a, {1'799'990'000, 0}, "archive");
  // A wrong secret that must never appear in any message.
  env_["DRUSVIK_OFFSITE_SECRET_KEY"] = "wrong-secret-key-that-must-not-show";
  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  // Refused before anything is sent, with a message beginning "push refused: ".
  EXPECT_EQ(got.err.find("push refused: "), 0u) << got.err;
  EXPECT_EQ(got.err.find("wrong-secret-key"), std::string::npos) << got.err;
  EXPECT_TRUE(remote_keys().empty());
}

TEST_F(OffsitePushTest, AbortsUploadsThatAnEarlierPushLeftBehind) {
  make_bucket(true);
  s3_client client(server_options());
  // An upload under this host's prefix, as a push stopped before completing would leave it.
  const auto left = client.create_multipart_upload(ctx_, "host-a/databases/stale.age");
  ASSERT_TRUE(left.ok()) << left.status.message();
  // Another host's upload under its own prefix is not this push's.
  const auto other = client.create_multipart_upload(ctx_, "host-b/databases/busy.age");
  ASSERT_TRUE(other.ok()) << other.status.message();
  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 0) << got.err;
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok()) << uploads.status.message();
  // Only this host's stale upload was aborted; the other host's remains.
  ASSERT_EQ(uploads.value.size(), 1u);
  EXPECT_EQ(uploads.value[0].key, "host-b/databases/busy.age");
}

TEST_F(OffsitePushTest, DryRunPrintsThePlanAndChangesNothing) {
  make_bucket(true);
  const std::string name = seal(db_a, {1'799'990'000, 0}, "archive");
  s3_client client(server_options());
  // A stale upload that a real push would abort; the dry run must leave it.
  ASSERT_TRUE(client.create_multipart_upload(ctx_, "host-a/databases/stale.age").ok());
  ASSERT_EQ(mkdir(state_.file("textfile").c_str(), 0755), 0);

  const command_result plan =
      run_command({"push", "--dry-run", "--textfile", state_.file("textfile")}, env_);
  EXPECT_EQ(plan.exit_status, 0) << plan.err;
  // Locked until creation + 35 days + 1 day.
  EXPECT_EQ(plan.out,
            "would send databases " + name + " (7 bytes), locked until 2027-02-20T05:13:20Z\n");
  // Nothing is uploaded, no metrics file is written, and the stale upload stays open.
  EXPECT_TRUE(remote_keys().empty());
  EXPECT_TRUE(list_dir(state_.file("textfile")).empty());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  EXPECT_EQ(uploads.value.size(), 1u);

  const command_result json = run_command({"push", "--dry-run", "--json"}, env_);
  EXPECT_EQ(json.exit_status, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["dry_run"], true);
  ASSERT_EQ(parsed["planned"].size(), 1u);
  EXPECT_EQ(parsed["planned"][0]["archive"], name);
  // The JSON plan carries the same retention as a number: 1'799'990'000 + 3'110'400 =
  // 1'803'100'400.
  EXPECT_EQ(parsed["planned"][0]["retain_until"], 1'799'990'000 + 36 * 86400);
  EXPECT_TRUE(parsed["sent"].empty());
}

TEST_F(OffsitePushTest, JsonAndMetricsTellWhatWasSentAndWhatIsPending) {
  make_bucket(true);
  const timespec older{1'799'900'000, 0}, newer{1'799'990'000, 0};
  const std::string copied = seal(db_a, older, "first");
  // The first push copies `copied`, so the next one finds it already sent.
  ASSERT_EQ(run_command({"push"}, env_).exit_status, 0);
  const std::string fresh = seal(db_a, newer, "second");
  const std::string damaged = seal(db_b, newer, "third");
  // Rewritten after sealing at the same length, so it no longer matches its sidecar and must fail.
  write_file(backups_.file(damaged), "thirX");
  ASSERT_EQ(mkdir(state_.file("textfile").c_str(), 0755), 0);

  const command_result got =
      run_command({"push", "--json", "--textfile", state_.file("textfile")}, env_);
  // One failure makes the whole run fail, even alongside a send that succeeded.
  EXPECT_EQ(got.exit_status, 1);
  const auto parsed = nlohmann::json::parse(got.out);
  EXPECT_EQ(parsed["already_copied"], 1);
  ASSERT_EQ(parsed["sent"].size(), 1u);
  EXPECT_EQ(parsed["sent"][0]["archive"], fresh);
  ASSERT_EQ(parsed["failed"].size(), 1u);
  EXPECT_EQ(parsed["failed"][0]["cause"], "archive differs from its sidecar");

  // Written to the --textfile directory.
  const std::string metrics = read_file(state_.file("textfile/managed-backup-offsite.prom"));
  const std::string a = "{kind=\"databases\",resource_id=\"" + std::string(db_a) + "\"}";
  const std::string b = "{kind=\"databases\",resource_id=\"" + std::string(db_b) + "\"}";
  // Each line must appear verbatim. Worked values: the earliest lock is max(1'799'900'000 +
  // 3'110'400, 1'800'086'400) = 1'803'010'400. db_a's newest copy is 1'800'000'000 − 1'799'990'000
  // = 10'000 seconds old, with lag 0. db_b, which has no copy, shows created 0 and a lag of
  // 1'799'990'000, its pending archive's creation time, and one pending archive of five bytes,
  // "thirX".
  for (const std::string& line : {
           std::string("drusvik_managed_backup_offsite_last_run_success 0\n"),
           std::string("drusvik_managed_backup_offsite_last_success_timestamp_seconds 0\n"),
           std::string("drusvik_managed_backup_offsite_sent_objects 1\n"),
           // The oldest copy, created at `older`, locked a day past the push.
           "drusvik_managed_backup_offsite_earliest_lock_expiry_timestamp_seconds " +
               std::to_string(
                   std::max<std::int64_t>(older.tv_sec + 36 * 86400, fixed_now + 86400)) +
               "\n",
           "drusvik_managed_backup_offsite_newest_copy_created_timestamp_seconds" + a +
               " 1799990000\n",
           "drusvik_managed_backup_offsite_newest_copy_age_seconds" + a + " " +
               std::to_string(fixed_now - newer.tv_sec) + "\n",
           "drusvik_managed_backup_offsite_lag_seconds" + a + " 0\n",
           "drusvik_managed_backup_offsite_newest_copy_created_timestamp_seconds" + b + " 0\n",
           "drusvik_managed_backup_offsite_lag_seconds" + b + " 1799990000\n",
           "drusvik_managed_backup_offsite_pending_archives" + b + " 1\n",
           "drusvik_managed_backup_offsite_pending_bytes" + b + " 5\n",
       }) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  // A resource with no copy has no copy age at all, rather than an age measured from zero.
  EXPECT_EQ(metrics.find("newest_copy_age_seconds" + b), std::string::npos) << metrics;
}

TEST_F(OffsitePushTest, PrunesOldVerifiedCopiesBeyondTheNewestKeepButNeverALockedOne) {
  make_bucket(true);
  // Keep the two newest copies of each resource.
  env_["DRUSVIK_OFFSITE_KEEP"] = "2";
  s3_client client(server_options());
  // Copies of earlier pushes whose locks have run out, as objects without a
  // lock, one still locked, and an archive object without its receipt.
  auto remote_copy = [&](std::time_t created, bool locked, bool receipt) {
    // The archive name that sealing db_a at `created` would give.
    const std::string name = std::string(db_a) + "-" + archive_time_stamp({created, 0}) + ".dump";
    const std::string base = "host-a/databases/" + name;
    s3_object_lock lock;
    if (locked)
      lock = {s3_lock_mode::compliance, static_cast<std::int64_t>(std::time(nullptr)) + 86400};
    EXPECT_TRUE(
        client.put_object(ctx_, base + ".age", s3_payload::of("old ciphertext"), lock).ok());
    // Without a receipt the copy is a bare archive object.
    if (receipt) {
      EXPECT_TRUE(client.put_object(ctx_, base + ".age.json", s3_payload::of("{}"), lock).ok());
    }
    return name;
  };
  // From newest to oldest: fresh (still local), kept, older, locked, oldest; orphan is the oldest
  // object but has no receipt. With keep 2, fresh and kept stay, and the three after them are
  // pruned, newest first.
  const std::string oldest = remote_copy(1'700'000'000, false, true);
  const std::string locked = remote_copy(1'705'000'000, true, true);
  const std::string older = remote_copy(1'710'000'000, false, true);
  const std::string kept = remote_copy(1'720'000'000, false, true);
  const std::string orphan = remote_copy(1'690'000'000, false, false);
  const std::string fresh = seal(db_a, {1'799'990'000, 0}, "newest");

  // The dry run lists the locked copy among the prunes; only the real push reports it kept as
  // still locked.
  const command_result plan = run_command({"push", "--dry-run"}, env_);
  EXPECT_EQ(plan.exit_status, 0) << plan.err;
  EXPECT_EQ(plan.out, "would send databases " + fresh +
                          " (6 bytes), locked until 2027-02-20T05:13:20Z\n"
                          "would prune databases " +
                          older + "\nwould prune databases " + locked + "\nwould prune databases " +
                          oldest + "\n");
  const std::size_t before = remote_keys().size();
  // Four copies with receipts make eight keys, plus the orphan's one: nine.
  EXPECT_EQ(before, 9u);

  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 0) << got.err;
  EXPECT_NE(got.out.find("kept databases " + locked + " (still locked)\n"), std::string::npos)
      << got.out;
  EXPECT_NE(got.out.find("pruned databases " + older + "\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("pruned databases " + oldest + "\n"), std::string::npos) << got.out;
  const std::vector<std::string> keys = remote_keys();
  auto has = [&keys](const std::string& name, const char* suffix) {
    return std::find(keys.begin(), keys.end(), "host-a/databases/" + name + suffix) != keys.end();
  };
  EXPECT_TRUE(has(fresh, ".age") && has(fresh, ".age.json"));
  EXPECT_TRUE(has(kept, ".age") && has(kept, ".age.json"));
  EXPECT_TRUE(has(locked, ".age") && has(locked, ".age.json"));
  // The copy without a receipt is left alone.
  EXPECT_TRUE(has(orphan, ".age"));
  EXPECT_FALSE(has(older, ".age") || has(older, ".age.json"));
  EXPECT_FALSE(has(oldest, ".age") || has(oldest, ".age.json"));
  // Every version is gone, not hidden behind a delete marker.
  const auto versions = client.list_object_versions(ctx_, "host-a/databases/" + oldest);
  ASSERT_TRUE(versions.ok());
  EXPECT_TRUE(versions.value.empty());
}

TEST_F(OffsitePushTest, AStoppedPushLeavesNoHalfCopyAndRecordsAFailure) {
  make_bucket(true);
  // `first` is the newer archive and only five bytes, so it goes first; `second`, at 6 MiB, would
  // go in parts.
  const std::string first = seal(db_a, {1'799'990'000, 0}, "first");
  const std::string second = seal(db_b, {1'799'980'000, 0}, patterned(6u << 20, 4));
  offsite_settings settings = in_smallest_parts(env_);
  // The push's run_context ends once stop is set, as a signal handler would end it.
  std::atomic<bool> stop{false};
  const run_context ctx = run_context::with_timeout(120s, &stop);
  push_report report;
  // The stop arrives once the first archive is copied, as a signal would.
  const push_outcome outcome = run_push(
      settings, ctx, [] { return fixed_now; }, {},
      [&stop](const pushed_archive&) { stop.store(true); }, &report);
  ASSERT_EQ(outcome.refusal, push_refusal::none) << outcome.cause;
  ASSERT_EQ(report.sent.size(), 1u);
  EXPECT_EQ(report.sent[0].name, first);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].name, second);
  // The archive not yet started fails with "push stopped", and no upload of it is left open.
  EXPECT_EQ(report.failed[0].cause, "push stopped");
  // Only the first archive's object and receipt.
  EXPECT_EQ(remote_keys().size(), 2u);
  s3_client client(server_options());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  EXPECT_TRUE(uploads.value.empty());
}

TEST_F(OffsitePushTest, TlsNeedsTheConfiguredCaAndASkewedClockIsNamed) {
  make_bucket(true);
  seal(db_a, {1'799'990'000, 0}, "archive");
  // The test server's HTTPS endpoint, whose certificate comes from a test CA.
  env_["DRUSVIK_OFFSITE_ENDPOINT"] = test_s3_server::https_endpoint;
  // The test CA is not among the system's.
  const command_result untrusted = run_command({"push"}, env_);
  EXPECT_EQ(untrusted.exit_status, 1);
  EXPECT_EQ(untrusted.err.find("push refused: "), 0u) << untrusted.err;
  EXPECT_TRUE(remote_keys().empty());
  env_["DRUSVIK_OFFSITE_CA_FILE"] = test_s3_server::ca_file;
  const command_result trusted = run_command({"push"}, env_);
  EXPECT_EQ(trusted.exit_status, 0) << trusted.err;
  EXPECT_EQ(remote_keys().size(), 2u);

  seal(db_b, {1'799'990'000, 0}, "archive");
  offsite_settings settings;
  ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &settings).ok());
  // The S3 client signs with a time an hour behind the real clock; the push reports this as
  // unreachable, with the clock named in the cause.
  settings.s3.clock = [] { return std::time(nullptr) - 3600; };
  push_report report;
  const push_outcome outcome = run_push(
      settings, ctx_, [] { return fixed_now; }, {}, [](const pushed_archive&) {}, &report);
  EXPECT_EQ(outcome.refusal, push_refusal::remote_unreachable);
  EXPECT_NE(outcome.cause.find("clock"), std::string::npos) << outcome.cause;
  EXPECT_EQ(remote_keys().size(), 2u);
}

// ---- the remote catalogue ---------------------------------------------------

TEST(OffsiteMetadataTest, ParsesWhatThePushWritesAndNamesTheFirstWrongMember) {
  // Two recipients, so a list of more than one is parsed back in order.
  age_identity one, two;
  ASSERT_TRUE(generate_age_identity(&one).ok());
  ASSERT_TRUE(generate_age_identity(&two).ok());
  const std::string name = std::string(db_a) + "-20270115-080000.000000000.dump";
  // Digests of 64 lowercase hex characters, built from a repeated letter.
  const std::string digest(64, 'a'), cipher_digest(64, 'b');
  const std::string sidecar =
      sidecar_text(name, 1234, created_at_text({1'800'000'000, 0}), db_a, digest);
  // The receipt a push would write, with parts 0 and retain_until 1'803_110'400.
  const std::string good =
      metadata_text("databases", sidecar, 5678, cipher_digest, {one.recipient(), two.recipient()},
                    16 << 20, 0, 1'803'110'400);
  remote_metadata m;
  std::string problem;
  ASSERT_TRUE(parse_metadata(good, &m, &problem)) << problem << "\n" << good;
  EXPECT_EQ(m.kind, "databases");
  EXPECT_EQ(m.sidecar_text, sidecar);
  EXPECT_EQ(m.archive, name);
  EXPECT_EQ(m.bytes, 1234u);
  EXPECT_EQ(m.created_at.tv_sec, 1'800'000'000);
  EXPECT_EQ(m.resource_id, db_a);
  EXPECT_EQ(m.sha256, digest);
  EXPECT_EQ(m.ciphertext_bytes, 5678u);
  EXPECT_EQ(m.ciphertext_sha256, cipher_digest);
  EXPECT_EQ(m.recipients, (std::vector<age_recipient>{one.recipient(), two.recipient()}));
  EXPECT_EQ(m.part_bytes, 16u << 20);
  EXPECT_EQ(m.parts, 0);
  EXPECT_EQ(m.retain_until, 1'803'110'400);

  // Replaces the first occurrence of `from`; the EXPECT makes sure it occurs, so no case silently
  // tests the good text.
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string first_recipient = age_recipient_text(one.recipient());
  struct bad_case {
    std::string text;
    std::string problem;
  };
  // Each case breaks one member and names the problem the parser must report. The kind "caches"
  // with a .dump archive fails in the sidecar check. Numbers must be bare JSON integers without
  // leading zeros, and digests must be 64 lowercase characters. An empty recipient list fails, as
  // does a retain_until of twenty nines, beyond 2^64 − 1. Anything but the exact compact text is
  // refused, even one added space or a trailing line break.
  const bad_case cases[] = {
      {"", "format"},
      {replaced("\"format\":1", "\"format\":2"), "format"},
      {replaced("\"format\":1,", ""), "format"},
      {replaced("\"databases\"", "\"secrets\""), "kind"},
      {replaced("\"databases\"", "\"caches\""), "sidecar"},  // a .dump is no cache
      {replaced(sidecar, "{}"), "sidecar"},
      {replaced("\"bytes\":1234", "\"bytes\":-1"), "sidecar"},
      {replaced(db_a, "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4e"), "sidecar"},  // another resource
      {replaced("\"ciphertext_bytes\":5678", "\"ciphertext_bytes\":\"5678\""), "ciphertext_bytes"},
      {replaced("\"ciphertext_bytes\":5678", "\"ciphertext_bytes\":05678"), "ciphertext_bytes"},
      {replaced("\"ciphertext_bytes\":5678,", ""), "ciphertext_bytes"},
      {replaced(cipher_digest, cipher_digest.substr(1)), "ciphertext_sha256"},
      {replaced(cipher_digest, std::string(64, 'B')), "ciphertext_sha256"},
      {replaced(first_recipient, first_recipient.substr(0, 20)), "recipients"},
      {replaced(first_recipient, "AGE-SECRET-KEY-1"), "recipients"},
      {replaced(",\"" + age_recipient_text(two.recipient()) + "\"", ",\"\""), "recipients"},
      {metadata_text("databases", sidecar, 5678, cipher_digest, {}, 16 << 20, 0, 1), "recipients"},
      {replaced("\"part_bytes\":16777216", "\"part_bytes\":0"), "part_bytes"},
      {replaced("\"parts\":0", "\"parts\":x"), "parts"},
      {replaced("\"retain_until\":1803110400", "\"retain_until\":99999999999999999999"),
       "retain_until"},
      {good.substr(0, good.size() - 1), "trailing text"},
      {good + "\n", "trailing text"},
      {replaced("{\"format\"", "{ \"format\""), "format"},
  };
  // Every failure is reported as "metadata malformed: " followed by the member's name.
  for (const bad_case& c : cases) {
    remote_metadata parsed;
    std::string why;
    EXPECT_FALSE(parse_metadata(c.text, &parsed, &why)) << c.text;
    EXPECT_EQ(why, "metadata malformed: " + c.problem) << c.text;
  }
}

using OffsiteCatalogTest = OffsiteFixture;

// Two job hosts push into one bucket, under prefixes where one is the
// other's beginning, for the same resource ID: each push prunes only its
// own prefix's copies, and the catalogue of every prefix holds both.
TEST_F(OffsiteCatalogTest, TwoHostsShareABucketAndEachPrunesOnlyItsOwnPrefix) {
  make_bucket(true);
  // Each prefix keeps only its newest copy.
  env_["DRUSVIK_OFFSITE_KEEP"] = "1";
  s3_client client(server_options());
  // Copies of earlier pushes whose locks have run out, as objects without a
  // lock.
  auto plant = [&](const std::string& prefix, std::time_t created) {
    const std::string name = std::string(db_a) + "-" + archive_time_stamp({created, 0}) + ".dump";
    const std::string base = prefix + "/databases/" + name;
    // Unlocked objects with "{}" as the receipt: deletable, and not metadata a push writes.
    EXPECT_TRUE(client.put_object(ctx_, base + ".age", s3_payload::of("old ciphertext")).ok());
    EXPECT_TRUE(client.put_object(ctx_, base + ".age.json", s3_payload::of("{}")).ok());
    return name;
  };
  const std::string a_old = plant("host-a", 1'700'000'000);
  // "host-a" is the start of "host-a2", so matching on a plain string prefix would mix the two
  // hosts' keys.
  const std::string other_old = plant("host-a2", 1'700'000'100);
  const std::string other_older = plant("host-a2", 1'690'000'000);
  // An object outside any prefix-and-kind layout, which the catalogue must report as foreign.
  ASSERT_TRUE(client.put_object(ctx_, "stray-top-level-object", s3_payload::of("x")).ok());
  const std::string fresh = seal(db_a, {1'799'990'000, 0}, "newest of host a");

  const command_result a = run_command({"push"}, env_);
  ASSERT_EQ(a.exit_status, 0) << a.err;
  EXPECT_EQ(a.out.find("sent databases " + fresh), 0u) << a.out;
  EXPECT_NE(a.out.find("pruned databases " + a_old + "\n"), std::string::npos) << a.out;
  // host-a's push neither prunes nor mentions host-a2's copies.
  EXPECT_EQ(a.out.find(other_old), std::string::npos) << a.out;
  EXPECT_EQ(a.out.find(other_older), std::string::npos) << a.out;

  remote_catalog every;
  // every_prefix asks for all prefixes at once; read_metadata fetches and parses each receipt.
  ASSERT_TRUE(
      read_remote_catalog(client, ctx_, every_prefix, {.read_metadata = true}, &every).ok());
  // Two resources, host-a's first and host-a2's second.
  ASSERT_EQ(every.resources.size(), 2u);
  const remote_resource& host_a = every.resources[0];
  const remote_resource& host_a2 = every.resources[1];
  EXPECT_EQ(host_a.prefix, "host-a");
  EXPECT_EQ(host_a.kind, "databases");
  EXPECT_EQ(host_a.resource_id, db_a);
  ASSERT_EQ(host_a.copies.size(), 1u);
  const remote_copy& copy = host_a.copies[0];
  EXPECT_EQ(copy.name, fresh);
  EXPECT_EQ(copy.archive_key, "host-a/databases/" + fresh + ".age");
  EXPECT_EQ(copy.metadata_key, "host-a/databases/" + fresh + ".age.json");
  ASSERT_TRUE(copy.metadata_read) << copy.metadata_problem;
  const std::string ciphertext = get(copy.archive_key);
  EXPECT_EQ(copy.metadata.ciphertext_bytes, ciphertext.size());
  EXPECT_EQ(copy.metadata.ciphertext_sha256, sha256_hex(ciphertext));
  EXPECT_EQ(copy.metadata.sha256, sha256_hex("newest of host a"));
  EXPECT_EQ(copy.metadata.recipients, std::vector<age_recipient>{identity_.recipient()});
  ASSERT_EQ(copy.archive_versions.size(), 1u);
  const auto head = client.head_object(ctx_, copy.archive_key);
  ASSERT_TRUE(head.ok());
  // One archive version: the one the push wrote.
  EXPECT_EQ(copy.archive_versions[0].version_id, head.value.version_id);
  EXPECT_EQ(copy.archive_versions[0].size, ciphertext.size());
  // The receipt's retain_until matches the lock the server holds.
  EXPECT_EQ(copy.metadata.retain_until, head.value.lock.retain_until);
  // The other host's copies, newest first, untouched; their receipts are
  // no metadata the push writes.
  EXPECT_EQ(host_a2.prefix, "host-a2");
  ASSERT_EQ(host_a2.copies.size(), 2u);
  EXPECT_EQ(host_a2.copies[0].name, other_old);
  EXPECT_EQ(host_a2.copies[1].name, other_older);
  EXPECT_FALSE(host_a2.copies[0].metadata_read);
  // A "{}" receipt fails on its first member, format.
  EXPECT_EQ(host_a2.copies[0].metadata_problem, "metadata malformed: format");
  EXPECT_EQ(every.foreign_keys, std::vector<std::string>{"stray-top-level-object"});

  // One prefix's catalogue holds that prefix alone.
  remote_catalog only_a;
  // Without read_metadata, receipts are listed but not parsed, so metadata_read stays false.
  ASSERT_TRUE(read_remote_catalog(client, ctx_, "host-a", {}, &only_a).ok());
  ASSERT_EQ(only_a.resources.size(), 1u);
  EXPECT_EQ(only_a.resources[0].prefix, "host-a");
  EXPECT_FALSE(only_a.resources[0].copies[0].metadata_read);

  // The second host prunes its own older copy and leaves the first's.
  env_["DRUSVIK_OFFSITE_PREFIX"] = "host-a2";
  const command_result a2 = run_command({"push"}, env_);
  ASSERT_EQ(a2.exit_status, 0) << a2.err;
  // The same local archive goes up again under host-a2, and both older host-a2 copies are pruned
  // to keep one.
  EXPECT_NE(a2.out.find("sent databases " + fresh), std::string::npos) << a2.out;
  EXPECT_NE(a2.out.find("pruned databases " + other_old + "\n"), std::string::npos) << a2.out;
  EXPECT_NE(a2.out.find("pruned databases " + other_older + "\n"), std::string::npos) << a2.out;
  remote_catalog after;
  ASSERT_TRUE(read_remote_catalog(client, ctx_, every_prefix, {}, &after).ok());
  ASSERT_EQ(after.resources.size(), 2u);
  for (const remote_resource& r : after.resources) {
    ASSERT_EQ(r.copies.size(), 1u) << r.prefix;
    EXPECT_EQ(r.copies[0].name, fresh) << r.prefix;
  }
}

// A key deleted without a version (a delete marker on top) is no copy; an
// archive object without its receipt is listed as such.
TEST_F(OffsiteCatalogTest, ADeleteMarkerHidesAKeyAndAnArchiveWithoutReceiptIsListed) {
  make_bucket(true);
  s3_client client(server_options());
  // A cache archive, .rdb, under the caches kind.
  const std::string name =
      std::string(db_b) + "-" + archive_time_stamp({1'799'000'000, 0}) + ".rdb";
  const std::string base = "host-a/caches/" + name;
  ASSERT_TRUE(client.put_object(ctx_, base + ".age", s3_payload::of("first")).ok());
  // Two versions of the archive object: "first" at 5 bytes, then "second" at 6.
  ASSERT_TRUE(client.put_object(ctx_, base + ".age", s3_payload::of("second")).ok());
  ASSERT_TRUE(client.put_object(ctx_, base + ".age.json", s3_payload::of("{}")).ok());
  // A delete without a version ID only adds a delete marker in a versioned bucket; the receipt's
  // version remains beneath it.
  ASSERT_TRUE(client.delete_object(ctx_, base + ".age.json").ok());
  remote_catalog catalog;
  ASSERT_TRUE(read_remote_catalog(client, ctx_, "host-a", {.read_metadata = true}, &catalog).ok());
  ASSERT_EQ(catalog.resources.size(), 1u);
  ASSERT_EQ(catalog.resources[0].copies.size(), 1u);
  const remote_copy& copy = catalog.resources[0].copies[0];
  EXPECT_EQ(copy.kind, "caches");
  // Hidden behind the marker, the receipt no longer counts, and the copy records that its receipt
  // was deleted.
  EXPECT_FALSE(copy.has_metadata());
  EXPECT_TRUE(copy.metadata_deleted);
  EXPECT_FALSE(copy.archive_deleted);
  ASSERT_EQ(copy.archive_versions.size(), 2u);
  EXPECT_EQ(copy.archive_versions[0].size, 6u);  // the current one first
  EXPECT_EQ(copy.archive_versions[1].size, 5u);
  EXPECT_FALSE(copy.metadata_read);
}

// ---- verify -----------------------------------------------------------------

// A TCP relay on the loopback in front of the S3 server that counts the
// bytes the server sends back, so that a test sees what a command received.
class counting_proxy {
 public:
  // Listens on a port the kernel picks and relays on one thread; each accepted client gets its own
  // connection to the server.
  counting_proxy() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 16), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    relay_ = std::thread([this] { run(); });
  }
  // stop_ ends run() within one 50 ms poll; run() closes its open pairs before returning, and the
  // listener is closed last.
  ~counting_proxy() {
    stop_ = true;
    relay_.join();
    close(listener_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Bytes received from the server over every connection so far; the relay thread adds to it while
  // the test reads it.
  std::uint64_t received() const { return received_; }

 private:
  void run() {
    // Each pair is an accepted client and the server connection opened for it.
    std::vector<std::pair<int, int>> pairs;  // (client, server)
    char buffer[65536];
    while (!stop_) {
      // The poll set is rebuilt each round: the listener at index 0, then pair i's client at 1 +
      // 2i and its server at 2 + 2i. Pair 1, for instance, uses indices 3 and 4.
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [c, u] : pairs) {
        fds.push_back({c, POLLIN, 0});
        fds.push_back({u, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      // The pairs that were polled; one accepted below waits for the next poll.
      const std::size_t polled = pairs.size();
      if (fds[0].revents & POLLIN) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(57480);
        // A pair is kept only if the server connection succeeds; otherwise both sockets are closed
        // and the client sees its connection end.
        if (client >= 0 && connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          pairs.emplace_back(client, server);
        } else {
          if (client >= 0) close(client);
          close(server);
        }
      }
      // The next round's pairs start with any just accepted, which had no poll entry this round.
      std::vector<std::pair<int, int>> open(pairs.begin() + static_cast<std::ptrdiff_t>(polled),
                                            pairs.end());
      for (std::size_t i = 0; i < polled; ++i) {
        bool closed = false;
        for (const bool from_server : {false, true}) {
          const pollfd& f = fds[1 + 2 * i + (from_server ? 1 : 0)];
          // A hang-up or error also leads to a read, which then returns 0 or fails, and the pair
          // is closed.
          if (closed || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          // Data from the server goes to the client, and data from the client goes to the server.
          const int to = from_server ? pairs[i].first : pairs[i].second;
          const ssize_t n = read(f.fd, buffer, sizeof buffer);
          // A closed or failed side ends the whole pair; the other direction is not read this
          // round.
          if (n <= 0 || !write_all(to, std::string_view(buffer, n)).ok()) {
            closed = true;
            continue;
          }
          // Only server-to-client bytes count: what the command downloaded.
          if (from_server) received_ += static_cast<std::uint64_t>(n);
        }
        if (closed) {
          close(pairs[i].first);
          close(pairs[i].second);
        } else {
          open.push_back(pairs[i]);
        }
      }
      pairs = std::move(open);
    }
    for (const auto& [c, u] : pairs) {
      close(c);
      close(u);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread relay_;
};

// A cache snapshot that check_rdb passes, or, with `bad_checksum`, one whose
// stored checksum is wrong.
std::string rdb_snapshot(const std::string& payload, bool bad_checksum = false) {
  // A version header, the payload and the end byte 0xFF; a CRC-64 over all three follows.
  std::string rdb = "REDIS0009" + payload + "\xff";
  std::uint64_t crc = rdb_crc64(0, reinterpret_cast<const unsigned char*>(rdb.data()), rdb.size());
  // Flipping its lowest bit gives a checksum that no longer matches.
  if (bad_checksum) crc ^= 1;
  // The checksum is appended as eight bytes, lowest byte first.
  for (int i = 0; i < 8; ++i) rdb.push_back(static_cast<char>(crc >> (8 * i)));
  return rdb;
}

// A custom-format dump of the test server's sample database, by pg_dump.
std::string sample_database_dump() {
  // pg_dump -Fc writes the custom format. The password reaches the child through PGPASSWORD in its
  // environment rather than on the command line.
  const piped_child child = spawn_piped(
      {"/usr/bin/pg_dump", "-Fc", "-h", test_servers::pg_host, "-p", test_servers::pg_port, "-U",
       test_servers::pg_app_user, test_servers::pg_sample_db},
      {std::string("PGPASSWORD=") + test_servers::pg_app_password});
  std::string out, err;
  // Output is drained from both pipes before waitpid, so a dump larger than a pipe's buffer cannot
  // stall the child.
  read_until_closed(child.out_fd, child.err_fd, &out, &err);
  int wait_status = 0;
  waitpid(child.pid, &wait_status, 0);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << err;
  return out;
}

// Resource IDs for two caches.
constexpr const char* cache_c = "c1a2b3c4-d5e6-4f70-8a9b-0c1d2e3f4a5b";
constexpr const char* cache_d = "d1a2b3c4-d5e6-4f70-8a9b-0c1d2e3f4a5b";

class OffsiteVerifyTest : public OffsiteFixture {
 protected:
  // The settings that verify needs alone: no backup directory, no
  // recipients.
  env_map reader_env() const {
    env_map env = env_;
    env.erase("DRUSVIK_DB_BACKUP_DIR");
    env.erase("DRUSVIK_OFFSITE_RECIPIENTS");
    return env;
  }
  command_result verify(std::vector<std::string> args, const env_map& env) {
    // The verify subcommand goes first, followed by the options.
    args.insert(args.begin(), "verify");
    return run_command(args, env);
  }
  void push() {
    const command_result pushed = run_command({"push"}, env_);
    // An ASSERT here ends only push(); the calling test goes on, and its own checks then fail.
    ASSERT_EQ(pushed.exit_status, 0) << pushed.err;
  }
  // Puts `body` as a new version of `key` with the lock of its current one.
  void put_locked(s3_client& client, const std::string& key, const std::string& body) {
    const auto head = client.head_object(ctx_, key);
    ASSERT_TRUE(head.ok()) << head.status.message();
    // The new version carries the current version's mode and retain-until time, so a planted
    // version is as locked as the push's own.
    const auto put = client.put_object(ctx_, key, s3_payload::of(body), head.value.lock);
    ASSERT_TRUE(put.ok()) << put.status.message();
  }
  std::string identity_file() {
    // The identity file must be owner-only; verify refuses any other mode, as a later test shows.
    chmod(keys_.file("identity").c_str(), 0600);
    return keys_.file("identity");
  }
};

TEST_F(OffsiteVerifyTest, WithoutDeepReadsNoArchiveBodyAndFindsWhatWasPlanted) {
  make_bucket(true);
  // Four archives of 1 MiB each: two databases and two caches.
  const std::string a = seal(db_a, {1'799'990'000, 0}, patterned(1 << 20, 11));
  const std::string b = seal(db_b, {1'799'990'000, 0}, patterned(1 << 20, 12));
  const std::string c = seal(cache_c, {1'799'990'000, 0}, patterned(1 << 20, 13), ".rdb");
  const std::string d = seal(cache_d, {1'799'990'000, 0}, patterned(1 << 20, 14), ".rdb");
  push();

  counting_proxy proxy;
  env_map env = reader_env();
  // Verify goes through the counting relay, so the test sees how many bytes came back.
  env["DRUSVIK_OFFSITE_ENDPOINT"] = proxy.endpoint();
  const command_result clean = verify({}, env);
  EXPECT_EQ(clean.exit_status, 0) << clean.err;
  // Four copies checked against their receipts, none read.
  EXPECT_EQ(clean.out, "checked 4 copies against their receipts, read 0 (0 bytes), 0 problems\n");
  EXPECT_EQ(clean.err, "");
  // Four archive objects of a MiB each: not one body came back.
  EXPECT_LT(proxy.received(), 64u * 1024) << proxy.received();

  // Damage planted on the server: a flipped byte in a new version, an
  // object cut short in a new version, a receipt deleted (a delete marker
  // is all that the host's credentials can add).
  s3_client client(server_options());
  std::string flipped = get("host-a/databases/" + a + ".age");
  // One bit flipped in the middle; the size is unchanged.
  flipped[flipped.size() / 2] ^= 0x01;
  put_locked(client, "host-a/databases/" + a + ".age", flipped);
  const std::string whole_b = get("host-a/databases/" + b + ".age");
  // Half the ciphertext, as a new locked version.
  put_locked(client, "host-a/databases/" + b + ".age", whole_b.substr(0, whole_b.size() / 2));
  // Only a delete marker; the receipt's version remains below it.
  ASSERT_TRUE(client.delete_object(ctx_, "host-a/caches/" + c + ".age.json").ok());
  // Counting starts from here, so the next run's bytes are measured alone.
  const std::uint64_t before = proxy.received();

  const command_result damaged = verify({"--json"}, env);
  EXPECT_EQ(damaged.exit_status, 1) << damaged.err;
  EXPECT_LT(proxy.received() - before, 64u * 1024);
  const nlohmann::json j = nlohmann::json::parse(damaged.out);
  EXPECT_EQ(j["copies"], 4);
  EXPECT_EQ(j["copies_read"], 0);
  std::map<std::string, std::string> problems;
  // One entry per archive, keyed by name.
  for (const auto& p : j["problems"]) problems[p["archive"]] = p["problem"];
  EXPECT_EQ(problems, (std::map<std::string, std::string>{
                          {a, "archive object written after its receipt"},
                          {b, "archive object size differs from its receipt"},
                          {c, "metadata object deleted"},
                      }));
  for (const auto& r : j["resources"]) {
    // Only cache_d's copy passed, so only it has a newest verified creation time; the others
    // report 0.
    EXPECT_EQ(r["newest_verified_created"], r["resource_id"] == cache_d ? 1'799'990'000 : 0) << r;
  }
}

// What only a download finds: damage that came with a receipt rewritten to
// match it, so that every check by HEAD passes. Each plant is on a copy of
// its own; the deep check of all of them names each one's damage.
TEST_F(OffsiteVerifyTest, DeepFindsDamageThatTheReceiptsCannotShow) {
  make_bucket(true);
  std::vector<std::string> names;
  for (unsigned i = 0; i < 5; ++i) {
    // IDs ending in 0 to 4 make five resources.
    const std::string id = "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4" + std::to_string(i);
    // Snapshots of about 150'000 bytes span more than two 64 KiB chunks of age payload, so cutting
    // after the first chunk leaves chunks missing.
    names.push_back(seal(id, {1'799'990'000, 0}, rdb_snapshot(patterned(150'000, 20 + i)), ".rdb"));
  }
  push();
  s3_client client(server_options());
  // A new version of the archive object and then of its receipt, as the
  // push writes both, with the receipt's ciphertext fields of the new one.
  auto plant = [&](const std::string& name, const std::string& ciphertext) {
    const std::string base = "host-a/caches/" + name;
    // The archive first, then the receipt, so the receipt is the newer of the two, as after a
    // push.
    put_locked(client, base + ".age", ciphertext);
    remote_metadata m;
    std::string problem;
    ASSERT_TRUE(parse_metadata(get(base + ".age.json"), &m, &problem)) << problem;
    // A receipt matching the new ciphertext's size and digest, so every check by HEAD passes.
    put_locked(client, base + ".age.json",
               metadata_text("caches", m.sidecar_text, ciphertext.size(), sha256_hex(ciphertext),
                             m.recipients, m.part_bytes, 0, m.retain_until));
  };
  auto encrypted = [&](const std::string& plaintext) {
    // A valid ciphertext of other content for the one recipient.
    return age_encrypted(identity_.recipient(), plaintext);
  };
  // names[0] is left whole; its header is used only to locate the payload.
  const std::string ciphertext = get("host-a/caches/" + names[0] + ".age");
  // The header ends with its MAC line; the payload is a 16-byte nonce and
  // chunks of 64 KiB and a 16-byte tag each.
  const std::size_t mac_line = ciphertext.find("\n--- ");
  ASSERT_NE(mac_line, std::string::npos);
  // Past the line break that ends the MAC line, and past the 16-byte nonce: the offset of the
  // first chunk.
  const std::size_t payload = ciphertext.find('\n', mac_line + 1) + 1 + 16;
  std::string flipped = get("host-a/caches/" + names[1] + ".age");
  // A bit flipped 100 bytes into the first chunk.
  flipped[payload + 100] ^= 0x04;
  const std::string at_chunk_end =
      get("host-a/caches/" + names[2] + ".age").substr(0, payload + 65536 + 16);
  struct plant_case {
    std::string name;
    std::string ciphertext;
    std::string problem;
  };
  // The three plants; names[0] and names[4] stay whole.
  const std::vector<plant_case> cases = {
      {names[1], flipped, "age payload damaged: a chunk fails authentication"},
      {names[2], at_chunk_end, "age payload truncated: no final chunk"},
      {names[3], encrypted(rdb_snapshot(patterned(150'000, 99))), "digest differs from sidecar"},
  };
  for (const plant_case& c : cases) plant(c.name, c.ciphertext);

  // The receipts match the planted ciphertexts, so without --deep every check passes.
  const command_result shallow = verify({}, reader_env());
  EXPECT_EQ(shallow.exit_status, 0) << shallow.err;
  const command_result deep =
      verify({"--deep", "--identity", identity_file(), "--all"}, reader_env());
  EXPECT_EQ(deep.exit_status, 1);
  for (const plant_case& c : cases) {
    EXPECT_NE(deep.err.find("caches " + c.name + ": " + c.problem + "\n"), std::string::npos)
        << c.problem << "\n"
        << deep.err;
  }
  // One line per planted problem, and none for the whole copies.
  EXPECT_EQ(std::count(deep.err.begin(), deep.err.end(), '\n'), 3) << deep.err;
  EXPECT_NE(deep.out.find("checked 5 copies against their receipts, read 5 ("), std::string::npos)
      << deep.out;
}

TEST_F(OffsiteVerifyTest, DeepReadsEveryCopyWithinTheRunsAndDrillsEachArchive) {
  make_bucket(true);
  const std::string dump = sample_database_dump();
  // The custom format starts with these five bytes.
  ASSERT_EQ(dump.substr(0, 5), "PGDMP");
  const std::string good_db = seal(db_a, {1'799'990'000, 0}, dump);
  // Sealed whole from what was damaged before: only the drill can tell.
  const std::string bad_db = seal(db_b, {1'799'990'000, 0}, dump.substr(0, dump.size() / 2));
  const std::string good_cache = seal(cache_c, {1'799'990'000, 0}, rdb_snapshot("abc"), ".rdb");
  // The same payload as good_cache, but with its stored checksum wrong.
  const std::string bad_cache =
      seal(cache_d, {1'799'990'000, 0}, rdb_snapshot("abc", true), ".rdb");
  push();

  const std::string identity = identity_file();
  const std::string textfile = state_.file("textfile");
  ASSERT_EQ(mkdir(textfile.c_str(), 0755), 0);
  std::set<std::string> read;
  std::vector<std::set<std::string>> read_by_run;
  std::string err;
  // Three runs of --sample 2 over four copies; each run reads two.
  for (int run = 0; run < 3; ++run) {
    const command_result r = verify(
        {"--deep", "--identity", identity, "--sample", "2", "--json", "--textfile", textfile},
        reader_env());
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["copies_read"], 2) << r.out;
    read_by_run.emplace_back();
    // The archive names this run read.
    for (const auto& copy : j["read"]) read_by_run.back().insert(copy["archive"]);
    // The third run is only compared with the first; its reads are not added to `read`.
    if (run == 2) break;
    // insert's second is false for a repeat, so no copy may be read twice across the first two
    // runs.
    for (const auto& copy : j["read"]) EXPECT_TRUE(read.insert(copy["archive"]).second) << copy;
    for (const auto& p : j["problems"])
      err += std::string(p["archive"]) + ": " + std::string(p["problem"]) + "\n";
  }
  // Two runs of half each read every copy once; the third starts over.
  EXPECT_EQ(read, (std::set<std::string>{good_db, bad_db, good_cache, bad_cache}));
  // The cursor wraps: after all four copies are read, the third run reads the same two as the
  // first.
  EXPECT_EQ(read_by_run[2], read_by_run[0]);
  EXPECT_NE(err.find(bad_db + ": restore drill failed\n"), std::string::npos) << err;
  EXPECT_NE(err.find(bad_cache + ": rdb checksum mismatch\n"), std::string::npos) << err;
  // Exactly the two planted problems, once each.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;

  // The metrics keep each resource's last deep check across runs.
  const std::string metrics = read_file(textfile + "/managed-backup-offsite-verify.prom");
  const std::string p = "drusvik_managed_backup_offsite_verify_";
  // The file was written by the third run, which read only two copies, yet all four resources must
  // hold a value: fixed_now for a resource whose copy passed, 0 for one whose copy failed.
  for (const auto& [id, kind, passed] :
       std::vector<std::tuple<std::string, std::string, bool>>{{db_a, "databases", true},
                                                               {db_b, "databases", false},
                                                               {cache_c, "caches", true},
                                                               {cache_d, "caches", false}}) {
    const std::string labels = "{kind=\"" + kind + "\",resource_id=\"" + id + "\"} ";
    EXPECT_NE(metrics.find(p + "last_deep_check_timestamp_seconds" + labels +
                           (passed ? std::to_string(fixed_now) : "0") + "\n"),
              std::string::npos)
        << id << "\n"
        << metrics;
  }
  EXPECT_NE(metrics.find(p + "success 0\n"), std::string::npos) << metrics;
}

// A copy sent in parts: its ETag is the multipart form with the receipt's
// number of parts, and it reads back whole.
TEST_F(OffsiteVerifyTest, ACopyInPartsPassesBothChecks) {
  make_bucket(true);
  const std::string name =
      seal(cache_c, {1'799'990'000, 0}, rdb_snapshot(patterned(11u << 20, 8)), ".rdb");
  offsite_settings settings = in_smallest_parts(env_);
  push_report report;
  const push_outcome outcome = run_push(
      settings, ctx_, [] { return fixed_now; }, {}, [](const pushed_archive&) {}, &report);
  ASSERT_EQ(outcome.refusal, push_refusal::none) << outcome.cause;
  ASSERT_EQ(report.sent.size(), 1u);
  ASSERT_EQ(report.sent[0].parts, 3);

  const command_result shallow = verify({}, reader_env());
  EXPECT_EQ(shallow.exit_status, 0) << shallow.err;
  const command_result deep = verify({"--deep", "--identity", identity_file()}, reader_env());
  EXPECT_EQ(deep.exit_status, 0) << deep.err;
  // A deep run prints one line per copy read, then the summary with the ciphertext bytes read.
  EXPECT_EQ(deep.out, "read caches " + name + "\nchecked 1 copy against their receipts, read 1 (" +
                          std::to_string(report.sent[0].ciphertext_bytes) +
                          " bytes), 0 problems\n");
}

TEST_F(OffsiteVerifyTest, AWrongIdentityOrAnOpenIdentityFileIsRefusedInOneLine) {
  make_bucket(true);
  seal(cache_c, {1'799'990'000, 0}, rdb_snapshot("abc"), ".rdb");
  seal(cache_d, {1'799'990'000, 0}, rdb_snapshot("def"), ".rdb");
  push();
  age_identity other;
  ASSERT_TRUE(generate_age_identity(&other).ok());
  const std::string other_file = keys_.file("other-identity");
  write_file(other_file, age_identity_text(other) + "\n");
  chmod(other_file.c_str(), 0600);
  // An identity that opens none of the copies: one refusal line and status 1.
  const command_result wrong = verify({"--deep", "--identity", other_file, "--all"}, reader_env());
  EXPECT_EQ(wrong.exit_status, 1);
  EXPECT_EQ(wrong.err, "verify refused: no identity in the identity file opens the copies read\n");
  EXPECT_EQ(wrong.out.find(age_identity_text(other)), std::string::npos);
  // The cursor stays where it was: the right identity reads the same copies.
  EXPECT_FALSE(std::filesystem::exists(state_.file("offsite/verify-state")));

  // The same file, made readable by others, is refused before any copy is read.
  chmod(other_file.c_str(), 0644);
  const command_result open = verify({"--deep", "--identity", other_file}, reader_env());
  EXPECT_EQ(open.exit_status, 1);
  EXPECT_EQ(open.err, "identity file " + other_file + ": not mode 0600\n");
  EXPECT_EQ(open.out, "");

  const command_result right =
      verify({"--deep", "--identity", identity_file(), "--all"}, reader_env());
  EXPECT_EQ(right.exit_status, 0) << right.err;
  EXPECT_EQ(right.err, "");
  // None of the three runs' output contains an identity's secret prefix.
  for (const command_result* r : {&wrong, &open, &right}) {
    EXPECT_EQ((r->out + r->err).find("AGE-SECRET-KEY-"), std::string::npos);
  }
}

TEST_F(OffsiteVerifyTest, WrongCredentialsAreOneLineAndADeepCheckUnderWayKeepsASecondOut) {
  make_bucket(true);
  seal(cache_c, {1'799'990'000, 0}, rdb_snapshot("abc"), ".rdb");
  push();
  const std::string textfile = state_.file("textfile");
  ASSERT_EQ(mkdir(textfile.c_str(), 0755), 0);
  env_map wrong = reader_env();
  // A wrong secret, which must not appear in the refusal.
  wrong["DRUSVIK_OFFSITE_SECRET_KEY"] = "not-the-secret-key-of-the-test-user";
  const command_result refused = verify({"--textfile", textfile}, wrong);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err.find("verify refused: "), 0u) << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_EQ(refused.err.find(wrong["DRUSVIK_OFFSITE_SECRET_KEY"]), std::string::npos);
  EXPECT_EQ(refused.out, "");
  // Even a refused run writes its metrics file, marked as failed.
  const std::string metrics = read_file(textfile + "/managed-backup-offsite-verify.prom");
  EXPECT_NE(metrics.find("drusvik_managed_backup_offsite_verify_success 0\n"), std::string::npos)
      << metrics;

  push_lock other;
  push_lock_state state = push_lock_state::held_elsewhere;
  // Takes the verify lock, whose name differs from the push lock's, as another deep verify would.
  ASSERT_TRUE(other.take(state_.file("offsite"), &state, verify_lock_name).ok());
  ASSERT_EQ(state, push_lock_state::taken);
  const command_result held = verify({"--deep", "--identity", identity_file()}, reader_env());
  // A held lock is not a failure.
  EXPECT_EQ(held.exit_status, 0) << held.err;
  EXPECT_EQ(held.out, "verify lock held by another verify: nothing done\n");
  EXPECT_FALSE(std::filesystem::exists(state_.file("offsite/verify-state")));
  // The check against the receipts writes nothing there and takes no lock.
  const command_result shallow = verify({}, reader_env());
  EXPECT_EQ(shallow.exit_status, 0) << shallow.err;
  EXPECT_EQ(shallow.out, "checked 1 copy against their receipts, read 0 (0 bytes), 0 problems\n");
  // Releases the verify lock by replacing its holder.
  other = push_lock();

  // A link or a FIFO put where the cursor is kept is neither followed nor
  // waited on.
  const std::string cursor = state_.file("offsite/verify-state");
  // The file the link points at, whose content must survive.
  write_file(keys_.file("elsewhere"), "cursor x\n");
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    if (fifo) {
      ASSERT_EQ(mkfifo(cursor.c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink(keys_.file("elsewhere").c_str(), cursor.c_str()), 0);
    }
    const command_result r = verify({"--deep", "--identity", identity_file()}, reader_env());
    EXPECT_EQ(r.exit_status, 1);
    // The refusal names the path through its variable, not its real value.
    EXPECT_EQ(r.err.find("verify refused: DRUSVIK_OFFSITE_STATE_DIR/verify-state: "), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(read_file(keys_.file("elsewhere")), "cursor x\n");
    // Cleared for the next round.
    ASSERT_EQ(unlink(cursor.c_str()), 0);
  }
}

TEST_F(OffsiteVerifyTest, UsageErrorsNameTheirOption) {
  const std::string identity = identity_file();
  // Each bad combination with the exact message it must print; the messages show that --sample
  // takes 1 to 256.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"verify", "--deep"}, "option --deep needs --identity FILE\n"},
      {{"verify", "--identity", identity}, "option --identity needs --deep\n"},
      {{"verify", "--all"}, "option --all needs --deep\n"},
      {{"verify", "--deep", "--identity", identity, "--all", "--sample", "3"},
       "options --sample and --all exclude each other\n"},
      {{"verify", "--deep", "--identity", identity, "--sample", "0"},
       "option --sample needs a number of runs from 1 to 256\n"},
      {{"verify", "--dry-run"}, "option --dry-run is not one of verify's (see --help)\n"},
      {{"push", "--deep"}, "option --deep is not one of push's (see --help)\n"},
      {{"verify", "extra"}, "unexpected operand extra (see --help)\n"},
  };
  for (const auto& [args, expected] : cases) {
    const command_result r = run_command(args, reader_env());
    // Status 2 for every usage error.
    EXPECT_EQ(r.exit_status, 2) << args.back();
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
  }
  env_map no_bucket = reader_env();
  no_bucket.erase("DRUSVIK_OFFSITE_BUCKET");
  const command_result r = run_command({"verify"}, no_bucket);
  EXPECT_EQ(r.exit_status, 2);
  // Without a bucket, verify cannot start.
  EXPECT_EQ(r.err, "DRUSVIK_OFFSITE_BUCKET is not set\n");
}

}  // namespace

// ---- resumed uploads and faults ---------------------------------------------

namespace {

using OffsiteResumeTest = OffsiteFixture;

// Three smallest parts plus 12'345 bytes more, which spill into a fourth part, as the tests
// assert.
constexpr std::size_t four_parts = 3 * min_offsite_part_bytes + 12345;

// The same, one part in flight at a time.
offsite_settings part_settings(const env_map& env) {
  offsite_settings settings = in_smallest_parts(env);
  // One part at a time, so a stop lands between parts.
  settings.parts_in_flight = 1;
  return settings;
}

// Runs a push with a clock fixed at `now` and no callback. A refusal fails the test; failures of
// single archives are left in the report.
push_report push_with(const offsite_settings& settings, const run_context& ctx,
                      std::time_t now = fixed_now) {
  push_report report;
  const push_outcome outcome = run_push(
      settings, ctx, [now] { return now; }, {}, [](const pushed_archive&) {}, &report);
  EXPECT_EQ(outcome.refusal, push_refusal::none) << outcome.cause;
  return report;
}

}  // namespace

// The first push stops once the server holds a part; what the next push
// finds decides whether it goes on with the upload or sends anew.
TEST_F(OffsiteResumeTest, AnInterruptedUploadGoesOnFromThePartsSentOrIsAbortedWhenStale) {
  // some: at least one part kept and nothing aborted. none: no part kept and the old upload
  // aborted. any: neither count is checked.
  enum class parts_kept { some, none, any };
  struct resume_case {
    const char* what;
    std::function<void(offsite_settings&, std::time_t&)> between;
    parts_kept kept;
  };
  // Each case changes something between a stopped push and the next one.
  const std::vector<resume_case> cases = {
      {"nothing changed", [](auto&, auto&) {}, parts_kept::some},
      {"kept past the bound", [](auto&, std::time_t& now) { now += stale_upload_seconds + 60; },
       parts_kept::none},
      {"recipients changed",
       [](offsite_settings& s, auto&) {
         // An added recipient; the kept keys were made for the old recipients alone.
         age_identity other;
         ASSERT_TRUE(generate_age_identity(&other).ok());
         s.recipients.push_back(other.recipient());
       },
       parts_kept::none},
      {"keys lost",
       [this](auto&, auto&) {
         // Removing the kept files loses the keys the upload was encrypted with.
         for (const std::string& f : list_dir(state_.file("offsite/uploads"))) {
           ASSERT_EQ(unlink(state_.file("offsite/uploads/" + f).c_str()), 0);
         }
       },
       parts_kept::none},
      // Sent again, not kept: only a part the same as what is sent is kept.
      {"a part on the server differs",
       [this](auto&, auto&) {
         s3_client client(server_options());
         const auto uploads = client.list_multipart_uploads(ctx_, "");
         ASSERT_EQ(uploads.value.size(), 1u);
         // Part 1 is replaced with other bytes of the same size.
         const std::string junk = patterned(min_offsite_part_bytes, 99);
         ASSERT_TRUE(client
                         .upload_part(ctx_, uploads.value[0].key, uploads.value[0].upload_id, 1,
                                      s3_payload::of(junk))
                         .ok());
       },
       parts_kept::any},
  };
  for (const resume_case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh bucket for each case, so no case sees the previous case's upload or copy.
    env_["DRUSVIK_OFFSITE_BUCKET"] = test_bucket::fresh_name("mb-offsite");
    make_bucket(true);
    const std::string content = patterned(four_parts, 5);
    const std::string name = seal(db_a, {1'799'990'000, 0}, content);
    offsite_settings settings = part_settings(env_);
    settings.max_rate = 20u << 20;  // a part in about a quarter of a second
    std::atomic<bool> stop{false};
    {
      // Stops the push once the server holds one part; leaving this scope joins the watcher after
      // the push returns.
      const on_parts_stored watcher(server_options(), 1, [&stop] { stop.store(true); });
      const push_report first = push_with(settings, run_context::with_timeout(120s, &stop));
      // The stopped archive is a failure, not a copy.
      ASSERT_EQ(first.failed.size(), 1u);
      EXPECT_TRUE(first.sent.empty());
    }
    // No copy yet; the upload and its keys, owner-only, are kept.
    EXPECT_TRUE(remote_keys().empty());
    const std::vector<std::string> kept = list_dir(state_.file("offsite/uploads"));
    ASSERT_EQ(kept.size(), 1u);
    // The upload's kept state is owner-only: the directory at 0700 and its file at 0600.
    EXPECT_EQ(file_mode(state_.file("offsite/uploads")) & 0777, 0700u);
    EXPECT_EQ(file_mode(state_.file("offsite/uploads/" + kept[0])) & 0777, 0600u);

    std::time_t now = fixed_now;
    // Full speed for the second push.
    settings.max_rate.reset();
    c.between(settings, now);
    const push_report second = push_with(settings, ctx_, now);
    ASSERT_EQ(second.sent.size(), 1u);
    EXPECT_TRUE(second.failed.empty()) << second.failed[0].cause;
    // Four parts, however many of them were kept.
    EXPECT_EQ(second.sent[0].parts, 4);
    if (c.kept == parts_kept::some) {
      EXPECT_GE(second.sent[0].parts_kept, 1);
      EXPECT_EQ(second.stale_uploads_aborted, 0u);
    } else if (c.kept == parts_kept::none) {
      EXPECT_EQ(second.sent[0].parts_kept, 0);
      EXPECT_EQ(second.stale_uploads_aborted, 1u);
    }
    const std::string ciphertext = get("host-a/databases/" + name + ".age");
    EXPECT_EQ(ciphertext.size(), second.sent[0].ciphertext_bytes);
    EXPECT_TRUE(decrypt_with_age(ciphertext) == content);
    // Nothing is left: no upload, no keys.
    s3_client client(server_options());
    const auto uploads = client.list_multipart_uploads(ctx_, "");
    ASSERT_TRUE(uploads.ok());
    EXPECT_TRUE(uploads.value.empty());
    // The kept file is removed once the upload completes.
    EXPECT_TRUE(list_dir(state_.file("offsite/uploads")).empty());
  }
}

TEST_F(OffsiteResumeTest, TheServerStoppedMidUploadIsGoneOnWithOnceBack) {
  make_bucket(true);
  const std::string content = patterned(four_parts, 6);
  const std::string name = seal(db_a, {1'799'990'000, 0}, content);
  offsite_settings settings = part_settings(env_);
  settings.max_rate = 20u << 20;
  // A short connect timeout, so the push gives up quickly while the gateway is down.
  settings.s3.connect_timeout = 2s;
  {
    bool stopped = false;
    // Declared before the watcher, so destroyed after it: the watcher thread has been joined
    // before `stopped` is read and the gateway restarted, even if an assertion leaves the block
    // early.
    const scope_guard restart([&stopped] {
      if (stopped) run_rgw_script("start-gateway");
    });
    // Stops the gateway once one part is stored, so the push can no longer reach the server.
    const on_parts_stored watcher(server_options(), 1, [&stopped] {
      run_rgw_script("stop-gateway");
      stopped = true;
    });
    const push_report first = push_with(settings, ctx_);
    // The archive, and the pruning's listing after it.
    ASSERT_FALSE(first.failed.empty());
    EXPECT_EQ(first.failed[0].name, name);
    EXPECT_NE(first.failed[0].cause.find("unreachable"), std::string::npos)
        << first.failed[0].cause;
  }
  settings.max_rate.reset();
  const push_report second = push_with(settings, ctx_);
  ASSERT_EQ(second.sent.size(), 1u);
  // The parts stored before the stop are kept.
  EXPECT_GE(second.sent[0].parts_kept, 1);
  EXPECT_TRUE(decrypt_with_age(get("host-a/databases/" + name + ".age")) == content);
}

// 503 answers: a few are waited out; a server that keeps answering so leaves
// the upload for the next push, which goes on with it.
TEST_F(OffsiteResumeTest, SlowDownAnswersAreRetriedAndThenLeftForTheNextPush) {
  make_bucket(true);
  const std::string content = patterned(four_parts, 7);
  const std::string name = seal(db_a, {1'799'990'000, 0}, content);
  offsite_settings settings = part_settings(env_);
  std::atomic<int> part_requests{0};
  {
    // Every other part request answered 503.
    refusing_proxy proxy([&part_requests](const std::string& line) {
      // Odd-numbered part requests are refused, so each part's first try gets a 503 and its retry
      // gets through.
      if (line.find("partNumber=") != std::string::npos) return ++part_requests % 2 == 1;
      return false;
    });
    settings.s3.endpoint = proxy.endpoint();
    const push_report report = push_with(settings, ctx_);
    ASSERT_EQ(report.sent.size(), 1u);
    EXPECT_TRUE(report.failed.empty()) << report.failed[0].cause;
    // Four parts, each refused once.
    EXPECT_GE(proxy.refused(), 4);
  }
  EXPECT_TRUE(decrypt_with_age(get("host-a/databases/" + name + ".age")) == content);

  const std::string second = seal(db_b, {1'799'990'000, 0}, content);
  {
    // The second part and every one after it refused.
    std::atomic<int> parts{0};
    refusing_proxy proxy([&parts](const std::string& line) {
      // The first part request passes and every later one is refused, however often it is retried,
      // so the retries run out.
      return line.find("partNumber=") != std::string::npos && ++parts > 1;
    });
    settings.s3.endpoint = proxy.endpoint();
    const push_report report = push_with(settings, ctx_);
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_NE(report.failed[0].cause.find("HTTP 503 SlowDown"), std::string::npos)
        << report.failed[0].cause;
  }
  // Straight to the server again; the upload left by the refused push is found and resumed.
  settings.s3.endpoint = test_s3_server::http_endpoint;
  const push_report report = push_with(settings, ctx_);
  ASSERT_EQ(report.sent.size(), 1u);
  EXPECT_EQ(report.sent[0].name, second);
  // Only the first part had been stored.
  EXPECT_EQ(report.sent[0].parts_kept, 1);
}

TEST_F(OffsiteResumeTest, MaxRateBoundsTheWholePush) {
  make_bucket(true);
  seal(db_a, {1'799'990'000, 0}, patterned(four_parts, 8));
  seal(db_b, {1'799'990'000, 0}, patterned(100'000, 9));
  // 6 MiB a second across the whole push.
  constexpr unsigned long long rate = 6u << 20;
  env_["DRUSVIK_OFFSITE_MAX_RATE"] = std::to_string(rate);
  offsite_settings settings = part_settings(env_);
  // Three parts in flight share the one bound.
  settings.parts_in_flight = 3;
  const auto started = std::chrono::steady_clock::now();
  const push_report report = push_with(settings, ctx_);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(report.sent.size(), 2u);
  // Bytes sent divided by the wall time of the whole push.
  const double measured = static_cast<double>(report.bytes_sent) / seconds;
  // Unbounded, the loopback server takes this in a fraction of a second.
  EXPECT_LE(measured, 1.5 * rate) << report.bytes_sent << " bytes in " << seconds << " s";
}

// The state directory full: an upload whose keys cannot be kept is not
// started at all, and a small archive still goes in one PUT.
TEST_F(OffsiteResumeTest, AFullStateDirectoryStopsOnlyTheUploadsThatNeedIt) {
  make_bucket(true);
  const std::string dir = state_.file("offsite");
  // Mounting needs the privilege to do so; without it the test is skipped.
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "no tmpfs mount here";
  }
  // A lazy unmount on leaving, which succeeds even while something still holds a file open there.
  const scope_guard unmount([&dir] { umount2(dir.c_str(), MNT_DETACH); });
  {
    // Filled to the last byte.
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    // Writes until a write fails, typically with ENOSPC.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  const std::string large = seal(db_a, {1'799'990'000, 0}, patterned(four_parts, 10));
  const std::string small = seal(db_b, {1'799'990'000, 0}, "small");
  // The large archive needs kept upload state; the small one goes in a single PUT and needs none.
  const push_report report = push_with(part_settings(env_), ctx_);
  ASSERT_EQ(report.sent.size(), 1u);
  EXPECT_EQ(report.sent[0].name, small);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].name, large);
  // The cause carries the system's text for ENOSPC.
  EXPECT_EQ(report.failed[0].cause, "upload state not kept: No space left on device");
  s3_client client(server_options());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  // The upload was never started, so none is left open.
  EXPECT_TRUE(uploads.value.empty());
  EXPECT_EQ(remote_keys().size(), 2u);
}

// A stop by signal mid-upload: the push fails and says so in its metrics,
// nothing counts as a copy, and the next push goes on with the upload.
TEST_F(OffsiteResumeTest, SigtermMidUploadLeavesItResumableAndTheMetricsFailed) {
  make_bucket(true);
  // 40 MiB and 7 bytes at 16 MiB a second take about 2.5 seconds, which leaves time for the signal
  // after the first part.
  const std::string content = patterned((40u << 20) + 7, 11);
  const std::string name = seal(db_a, {1'799'990'000, 0}, content);
  ASSERT_EQ(mkdir(state_.file("textfile").c_str(), 0755), 0);
  env_["DRUSVIK_OFFSITE_MAX_RATE"] = std::to_string(16u << 20);
  // The child gets a plain PATH, host-a's prefix and the fixture's settings.
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "DRUSVIK_OFFSITE_PREFIX=host-a"};
  for (const auto& [k, v] : env_) environment.push_back(k + "=" + v);
  const piped_child child =
      spawn_piped({OFFSITE_EXECUTABLE, "push", "--textfile", state_.file("textfile")}, environment);
  ASSERT_GT(child.pid, 0);
  std::string out, err;
  {
    // SIGTERM once one part is stored.
    const on_parts_stored watcher(server_options(), 1, [pid = child.pid] { kill(pid, SIGTERM); });
    // Reads until the child closes its pipes, which happens when it exits.
    read_until_closed(child.out_fd, child.err_fd, &out, &err);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child.pid, &wait_status, 0), child.pid);
  // The child exited with a status rather than being killed by the signal: the command handles
  // SIGTERM and ends the run itself.
  ASSERT_TRUE(WIFEXITED(wait_status)) << err;
  EXPECT_EQ(WEXITSTATUS(wait_status), 1) << err;
  const std::string metrics = read_file(state_.file("textfile/managed-backup-offsite.prom"));
  EXPECT_NE(metrics.find("drusvik_managed_backup_offsite_last_run_success 0\n"), std::string::npos)
      << metrics;
  EXPECT_TRUE(remote_keys().empty());
  s3_client client(server_options());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  // The stopped upload stays open for the next push.
  EXPECT_EQ(uploads.value.size(), 1u);

  // The next push, by the same clock as the one stopped.
  env_.erase("DRUSVIK_OFFSITE_MAX_RATE");
  offsite_settings settings;
  ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &settings).ok());
  // The real clock, as the child used.
  const push_report next = push_with(settings, ctx_, std::time(nullptr));
  ASSERT_EQ(next.sent.size(), 1u);
  EXPECT_GE(next.sent[0].parts_kept, 1);
  EXPECT_TRUE(decrypt_with_age(get("host-a/databases/" + name + ".age")) == content);
  EXPECT_TRUE(client.list_multipart_uploads(ctx_, "").value.empty());
  EXPECT_TRUE(client.list_multipart_uploads(ctx_, "").value.empty());
}

// The kept keys are written and read only through names that the push
// made: a link in their place is never followed, a FIFO never waited on.
TEST_F(OffsiteResumeTest, KeptKeysRoundTripAndNeverFollowALinkOrWaitOnAFifo) {
  // A store over the state directory; its files go in the uploads subdirectory.
  const upload_state_store store(state_.file("offsite"));
  upload_state state;
  state.key = "host-a/databases/x.dump.age";
  state.upload_id = "2~upload";
  state.part_bytes = min_offsite_part_bytes;
  state.plaintext_sha256 = std::string(64, 'a');
  state.recipients = age_recipient_text(identity_.recipient());
  state.started = fixed_now;
  state.keys.header = "age-encryption.org/v1\n...";
  state.keys.file_key[3] = 7;

  // uploads is made a link to the key directory.
  ASSERT_EQ(symlink(keys_.path().c_str(), state_.file("offsite/uploads").c_str()), 0);
  EXPECT_FALSE(store.save(state).ok());
  // The key directory still holds only its identity and recipients files, so nothing was written
  // through the link.
  EXPECT_EQ(list_dir(keys_.path()).size(), 2u);
  ASSERT_EQ(unlink(state_.file("offsite/uploads").c_str()), 0);

  // With the link gone, the store makes the real directory and saves.
  ASSERT_TRUE(store.save(state).ok());
  upload_state back;
  bool found = false;
  ASSERT_TRUE(store.load(state.key, &back, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(back.upload_id, state.upload_id);
  EXPECT_EQ(back.part_bytes, state.part_bytes);
  EXPECT_EQ(back.recipients, state.recipients);
  EXPECT_EQ(back.started, state.started);
  EXPECT_EQ(back.keys.header, state.keys.header);
  EXPECT_EQ(back.keys.file_key, state.keys.file_key);
  // An absent key is not an error: load succeeds with found set to false.
  ASSERT_TRUE(store.load("host-a/databases/other.age", &back, &found).ok());
  EXPECT_FALSE(found);

  // Each key's file is named by the hex SHA-256 of the object key, followed by .upload.
  const std::string file = state_.file("offsite/uploads/" + sha256_hex(state.key) + ".upload");
  EXPECT_EQ(file_mode(file) & 0777, 0600u);
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  // A FIFO in its place fails the load without waiting for a writer.
  EXPECT_FALSE(store.load(state.key, &back, &found).ok());
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink(keys_.file("identity").c_str(), file.c_str()), 0);
  // A link to the identity file fails too, so that file's content is never read as state.
  EXPECT_FALSE(store.load(state.key, &back, &found).ok());
  // Cleared with every other key's file.
  store.keep_only({});
  EXPECT_TRUE(list_dir(state_.file("offsite/uploads")).empty());
}
