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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "age_format.h"
#include "archive_name.h"
#include "offsite_command.h"
#include "offsite_push.h"
#include "offsite_settings.h"
#include "push_lock.h"
#include "s3_client.h"
#include "scope_guard.h"
#include "sidecar.h"
#include "test_s3_server.h"
#include "test_util.h"
#include "upload_state.h"

namespace {

using namespace std::chrono_literals;

using env_map = std::map<std::string, std::string>;

environment_lookup lookup_in(const env_map& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A bucket name that no other case of this run uses.
std::string fresh_bucket_name() {
  static std::mt19937_64 random(std::random_device{}());
  static int counter = 0;
  return "mb-offsite-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(random() % 1'000'000);
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 random(seed);
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

struct command_result {
  int exit_status = -1;
  std::string out, err;
};

std::string read_stream(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

constexpr std::time_t fixed_now = 1'800'000'000;  // 2027-01-15

command_result run_command(const std::vector<std::string>& args, const env_map& env) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  command_result r;
  r.exit_status = offsite_command_main(
      args, lookup_in(env), "host-a", [] { return fixed_now; }, out, err);
  r.out = read_stream(out);
  r.err = read_stream(err);
  return r;
}

// ---- helpers for the faults ---------------------------------------------------

// A loopback HTTP proxy in front of the test server: it answers 503
// SlowDown to every request whose request line `refuse` picks, and passes
// every other one on, one upstream connection a request.
class refusing_proxy {
 public:
  explicit refusing_proxy(std::function<bool(const std::string& request_line)> refuse)
      : refuse_(std::move(refuse)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "proxy could not listen";
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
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
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int refused() const { return refused_.load(); }

 private:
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
    bool until(const std::string& end, std::string* out) {
      std::size_t at;
      while ((at = buffer.find(end)) == std::string::npos) {
        if (!fill()) return false;
      }
      *out = buffer.substr(0, at + end.size());
      buffer.erase(0, at + end.size());
      return true;
    }
    bool exact(std::size_t n, std::string* out) {
      while (buffer.size() < n) {
        if (!fill()) return false;
      }
      *out = buffer.substr(0, n);
      buffer.erase(0, n);
      return true;
    }
  };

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
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t end = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, end - at - 2);
      const std::size_t colon = line.find(':');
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
    const int code = std::atoi(head.c_str() + 9);
    if (method == "HEAD" || code == 204 || code == 304) return true;
    if (strcasecmp(header(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
      for (;;) {
        std::string size_line, data;
        if (!up.until("\r\n", &size_line)) return false;
        const std::size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
        if (!up.exact(size + 2, &data)) return false;
        *out += size_line + data;
        if (size == 0) return true;
      }
    }
    std::string body;
    if (!up.exact(std::strtoull(header(head, "Content-Length").c_str(), nullptr, 10), &body)) {
      return false;
    }
    *out += body;
    return true;
  }

  void serve(int fd) {
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    conn client{fd, {}};
    for (;;) {
      std::string head, body;
      if (!client.until("\r\n\r\n", &head)) break;
      if (!client.exact(std::strtoull(header(head, "Content-Length").c_str(), nullptr, 10),
                        &body)) {
        break;
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      if (refuse_(line)) {
        ++refused_;
        const std::string error =
            "<?xml version=\"1.0\"?><Error><Code>SlowDown</Code>"
            "<Message>Please reduce your request rate.</Message></Error>";
        if (!send_all(fd,
                      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/xml\r\n"
                      "Content-Length: " +
                          std::to_string(error.size()) + "\r\n\r\n" + error)) {
          break;
        }
        continue;
      }
      const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      setsockopt(upstream, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(57480);
      conn up{upstream, {}};
      std::string answer;
      const bool relayed = connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                           send_all(upstream, head + body) &&
                           relay_answer(up, line.substr(0, line.find(' ')), &answer) &&
                           send_all(fd, answer);
      close(upstream);
      if (!relayed) break;
    }
    shutdown(fd, SHUT_RDWR);
  }

  void accept_loop() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> hold(mutex_);
      clients_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  std::function<bool(const std::string&)> refuse_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;  // closed by the proxy's end, never before
  std::vector<std::thread> workers_;
};

// Calls `act` once the server holds at least `parts` parts of an upload of
// `client`'s bucket, polling; gives up after a minute.
class on_parts_stored {
 public:
  on_parts_stored(const s3_options& options, int parts, std::function<void()> act)
      : thread_([options, parts, act = std::move(act), this] {
          s3_client client(options);
          const run_context ctx = run_context::with_timeout(60s, &quit_);
          while (!ctx.done()) {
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

void run_rgw_script(const char* action) {
  const std::string command = std::string("bash ") + RGW_SCRIPT + " " + action + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << action;
}

// A backup directory, a state directory, an identity with its recipients
// file, and the settings of the test server with a bucket of its own.
class OffsiteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(generate_age_identity(&identity_).ok());
    write_file(keys_.file("identity"), age_identity_text(identity_) + "\n");
    write_file(keys_.file("recipients"), "# the restore key, kept off the host\n" +
                                             age_recipient_text(identity_.recipient()) + "\n");
    ASSERT_EQ(mkdir(state_.file("offsite").c_str(), 0700), 0);
    env_ = {{"DRUSVIK_DB_BACKUP_DIR", backups_.path()},
            {"DRUSVIK_OFFSITE_ENDPOINT", test_s3_server::http_endpoint},
            {"DRUSVIK_OFFSITE_BUCKET", fresh_bucket_name()},
            {"DRUSVIK_OFFSITE_ACCESS_KEY", test_s3_server::access_key},
            {"DRUSVIK_OFFSITE_SECRET_KEY", test_s3_server::secret_key},
            {"DRUSVIK_OFFSITE_RECIPIENTS", keys_.file("recipients")},
            {"DRUSVIK_OFFSITE_STATE_DIR", state_.file("offsite")}};
  }

  s3_options server_options() const {
    s3_options o;
    o.endpoint = test_s3_server::http_endpoint;
    o.region = test_s3_server::region;
    o.bucket = env_.at("DRUSVIK_OFFSITE_BUCKET");
    o.access_key = test_s3_server::access_key;
    o.secret_key = test_s3_server::secret_key;
    return o;
  }

  void make_bucket(bool object_lock) {
    s3_client client(server_options());
    const s3_status made = client.create_bucket(ctx_, object_lock);
    ASSERT_TRUE(made.ok()) << made.message();
  }

  // Seals `content` as the job would: an archive of `id` at `utc`, 0600,
  // with its sidecar. Returns its name.
  std::string seal(const std::string& id, const timespec& utc, const std::string& content,
                   const std::string& extension = ".dump") {
    const std::string name = id + "-" + archive_time_stamp(utc) + extension;
    write_file(backups_.file(name), content);
    chmod(backups_.file(name).c_str(), 0600);
    write_file(backups_.file(name + ".json"),
               sidecar_text(name, content.size(), created_at_text(utc), id, sha256_hex(content)));
    chmod(backups_.file(name + ".json").c_str(), 0600);
    return name;
  }

  std::string get(const std::string& key) {
    s3_client client(server_options());
    std::string body;
    const auto got = client.get_object(ctx_, key, [&body](std::string_view piece) {
      body.append(piece);
      return status();
    });
    EXPECT_TRUE(got.ok()) << key << ": " << got.status.message();
    return body;
  }

  // Decrypts `ciphertext` with the stock age tool and the identity file.
  std::string decrypt_with_age(const std::string& ciphertext) {
    write_file(keys_.file("object.age"), ciphertext);
    const piped_child child =
        spawn_piped({"age", "-d", "-i", keys_.file("identity"), keys_.file("object.age")},
                    {"PATH=/usr/bin:/bin"}, "/dev/null", true);
    EXPECT_GT(child.pid, 0);
    std::string out, err;
    read_until_closed(child.out_fd, child.err_fd, &out, &err);
    int wait_status = 0;
    waitpid(child.pid, &wait_status, 0);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << err;
    return out;
  }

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
  run_context ctx_ = run_context::with_timeout(120s);
};

// ---- settings ---------------------------------------------------------------

using OffsiteSettings = OffsiteFixture;

TEST_F(OffsiteSettings, DefaultsApplyAndEveryVariableIsRead) {
  offsite_settings s;
  env_.erase("DRUSVIK_OFFSITE_STATE_DIR");
  ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &s).ok());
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
    env_map e = env_;
    e["DRUSVIK_OFFSITE_ENDPOINT"] = endpoint;
    offsite_settings u;
    EXPECT_TRUE(read_offsite_settings(lookup_in(e), "host-a", &u).ok()) << endpoint;
  }
}

TEST_F(OffsiteSettings, AMissingOrMalformedSettingNamesItsVariableNeverItsValue) {
  write_file(keys_.file("with-identity"), age_identity_text(identity_) + "\n");
  write_file(keys_.file("empty"), "# nothing but a comment\n\n");
  write_file(keys_.file("garbage"),
             age_recipient_text(identity_.recipient()) + "\nnot-a-key-secretword\n");
  struct row {
    const char* variable;
    std::optional<std::string> value;  // nothing: unset
  };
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
    if (r.value) {
      e[r.variable] = *r.value;
    } else {
      e.erase(r.variable);
    }
    const command_result got = run_command({"push"}, e);
    const std::string label = std::string(r.variable) + "=" + r.value.value_or("(unset)");
    EXPECT_EQ(got.exit_status, 2) << label;
    EXPECT_EQ(got.out, "") << label;
    EXPECT_EQ(got.err.find(r.variable), 0u) << label << ": " << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << label << ": " << got.err;
    // A value of a character or two may stand in any message by chance.
    if (r.value && r.value->size() > 2) {
      EXPECT_EQ(got.err.find(*r.value), std::string::npos) << label << ": " << got.err;
    }
    EXPECT_EQ(got.err.find("secretword"), std::string::npos) << label;
    EXPECT_EQ(got.err.find("AGE-SECRET-KEY"), std::string::npos) << label;
    EXPECT_EQ(got.err.find(test_s3_server::secret_key), std::string::npos) << label;
  }
  // Neither backup directory.
  env_map e = env_;
  e.erase("DRUSVIK_DB_BACKUP_DIR");
  const command_result got = run_command({"push"}, e);
  EXPECT_EQ(got.exit_status, 2);
  EXPECT_NE(got.err.find("DRUSVIK_DB_BACKUP_DIR"), std::string::npos) << got.err;
}

TEST_F(OffsiteSettings, HelpVersionAndUsageErrors) {
  const command_result help = run_command({"--help"}, {});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(
      help.out.find("usage: managed-backup-offsite push [--dry-run] [--json] [--textfile DIR]\n"),
      0u)
      << help.out;
  const command_result version = run_command({"--version"}, {});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "managed-backup-offsite " MANAGED_BACKUP_VERSION_TEXT "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"pull"}, {"push", "extra"}, {"push", "--fast"}}) {
    const command_result got = run_command(args, env_);
    EXPECT_EQ(got.exit_status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
  }
}

// ---- the push lock ----------------------------------------------------------

using OffsitePushLock = OffsiteFixture;

TEST_F(OffsitePushLock, ASecondPushFindsItHeldAndDoesNothing) {
  make_bucket(true);
  seal("5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d", {1'799'990'000, 0}, "archive");
  push_lock first;
  push_lock_state state = push_lock_state::held_elsewhere;
  ASSERT_TRUE(first.take(state_.file("offsite"), &state).ok());
  ASSERT_EQ(state, push_lock_state::taken);
  EXPECT_EQ(file_mode(state_.file("offsite/push.lock")), 0600u);

  const command_result held = run_command({"push"}, env_);
  EXPECT_EQ(held.exit_status, 0) << held.err;
  EXPECT_EQ(held.out, "push lock held by another push: nothing done\n");
  EXPECT_EQ(held.err, "");
  EXPECT_TRUE(remote_keys().empty());

  // Released with its owner.
  first = push_lock();
  const command_result free = run_command({"push"}, env_);
  EXPECT_EQ(free.exit_status, 0) << free.err;
  EXPECT_EQ(remote_keys().size(), 2u);
}

TEST_F(OffsitePushLock, NeverFollowsALinkOrWaitsOnAFifo) {
  ASSERT_EQ(symlink(keys_.file("target").c_str(), state_.file("offsite/push.lock").c_str()), 0);
  const command_result linked = run_command({"push"}, env_);
  EXPECT_EQ(linked.exit_status, 1);
  EXPECT_NE(linked.err.find("DRUSVIK_OFFSITE_STATE_DIR"), std::string::npos) << linked.err;
  EXPECT_EQ(access(keys_.file("target").c_str(), F_OK), -1);

  ASSERT_EQ(unlink(state_.file("offsite/push.lock").c_str()), 0);
  ASSERT_EQ(mkfifo(state_.file("offsite/push.lock").c_str(), 0600), 0);
  const command_result fifo = run_command({"push"}, env_);
  EXPECT_EQ(fifo.exit_status, 1);
  EXPECT_NE(fifo.err.find("not a regular file"), std::string::npos) << fifo.err;

  const command_result missing_dir = run_command({"push"}, [&] {
    env_map e = env_;
    e["DRUSVIK_OFFSITE_STATE_DIR"] = state_.file("absent");
    return e;
  }());
  EXPECT_EQ(missing_dir.exit_status, 1);
}

// ---- the push against the S3 server -----------------------------------------

using OffsitePush = OffsiteFixture;

constexpr const char* db_a = "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* db_b = "0b8e4f6a-7c2d-4e91-a3b5-c6d7e8f90a1b";

TEST_F(OffsitePush, CopiesNewestFirstEncryptedLockedAndDescribedOnce) {
  make_bucket(true);
  const timespec old_time{1'799'000'000, 5}, new_time{1'799'990'000, 0};
  const std::string a_old = seal(db_a, old_time, patterned(1000, 1));
  const std::string a_new = seal(db_a, new_time, patterned(70'000, 2));
  const std::string b_new = seal(db_b, {1'799'980'000, 0}, patterned(10, 3));
  // Not sealed yet: no sidecar.
  write_file(backups_.file(std::string(db_b) + "-20270114-000000.000000000.dump"), "partial");
  chmod(backups_.file(std::string(db_b) + "-20270114-000000.000000000.dump").c_str(), 0600);

  const command_result first = run_command({"push"}, env_);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The newest archive of every resource before any older one.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = first.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(first.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 3u) << first.out;
  EXPECT_EQ(lines[0].find("sent databases " + a_new + " ("), 0u) << lines[0];
  EXPECT_EQ(lines[1].find("sent databases " + b_new + " ("), 0u) << lines[1];
  EXPECT_EQ(lines[2].find("sent databases " + a_old + " ("), 0u) << lines[2];

  EXPECT_EQ(remote_keys().size(), 6u);
  const std::string key = "host-a/databases/" + a_new + ".age";
  const std::string ciphertext = get(key);
  EXPECT_EQ(ciphertext.find("age-encryption.org/v1\n"), 0u);
  EXPECT_EQ(decrypt_with_age(ciphertext), read_file(backups_.file(a_new)));

  // Locked in compliance mode until creation + 35 days + 1 day, and the
  // old archive's lock, which would lie in the past, a day from now.
  s3_client client(server_options());
  const auto head = client.head_object(ctx_, key);
  ASSERT_TRUE(head.ok()) << head.status.message();
  EXPECT_EQ(head.value.lock.mode, s3_lock_mode::compliance);
  EXPECT_EQ(head.value.lock.retain_until, new_time.tv_sec + 36 * 86400);
  EXPECT_EQ(client.delete_object(ctx_, key, head.value.version_id).kind(), s3_error_kind::locked);
  const auto old_head = client.head_object(ctx_, "host-a/databases/" + a_old + ".age.json");
  ASSERT_TRUE(old_head.ok()) << old_head.status.message();
  EXPECT_EQ(old_head.value.lock.mode, s3_lock_mode::compliance);
  EXPECT_EQ(old_head.value.lock.retain_until,
            std::max<std::int64_t>(old_time.tv_sec + 36 * 86400, fixed_now + 86400));

  // The metadata object carries the sidecar and what was sent.
  const std::string metadata = get("host-a/databases/" + a_new + ".age.json");
  EXPECT_NE(metadata.find(read_file(backups_.file(a_new + ".json"))), std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find("\"ciphertext_bytes\":" + std::to_string(ciphertext.size())),
            std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find("\"ciphertext_sha256\":\"" + sha256_hex(ciphertext) + "\""),
            std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find(age_recipient_text(identity_.recipient())), std::string::npos);

  // A second push finds every copy and sends nothing.
  const command_result second = run_command({"push"}, env_);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(remote_keys().size(), 6u);
}

TEST_F(OffsitePush, LargeArchivesGoInPartsAndStayDecryptable) {
  make_bucket(true);
  const std::string content = patterned(11u << 20, 7);
  const std::string name = seal(db_a, {1'799'990'000, 0}, content);
  // One part at a time, a slot used again, and every part at once.
  for (const int in_flight : {1, 2, 3}) {
    SCOPED_TRACE("parts in flight: " + std::to_string(in_flight));
    offsite_settings settings;
    ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &settings).ok());
    settings.part_bytes = min_offsite_part_bytes;
    settings.parts_in_flight = in_flight;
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
    EXPECT_NE(head.value.etag.find("-3"), std::string::npos) << head.value.etag;
    EXPECT_EQ(head.value.lock.mode, s3_lock_mode::compliance);
    EXPECT_EQ(client.delete_object(ctx_, key, head.value.version_id).kind(), s3_error_kind::locked);
    const std::string ciphertext = get(key);
    EXPECT_EQ(ciphertext.size(), report.sent[0].ciphertext_bytes);
    EXPECT_TRUE(decrypt_with_age(ciphertext) == content);
    // No upload is left behind.
    const auto uploads = client.list_multipart_uploads(ctx_, "");
    ASSERT_TRUE(uploads.ok());
    EXPECT_TRUE(uploads.value.empty());
  }
}

TEST_F(OffsitePush, RefusesABucketWithoutObjectLockAndWritesNothing) {
  make_bucket(false);
  seal(db_a, {1'799'990'000, 0}, "archive");
  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_NE(got.err.find("Object Lock"), std::string::npos) << got.err;
  EXPECT_TRUE(remote_keys().empty());
}

TEST_F(OffsitePush, AnArchiveThatDiffersFromItsSidecarIsNeverACopy) {
  make_bucket(true);
  const std::string small = seal(db_a, {1'799'990'000, 0}, "archive");
  write_file(backups_.file(small), "archivX");
  const std::string large = seal(db_b, {1'799'990'000, 0}, patterned(6u << 20, 9));
  // Same size, last byte changed: found only at the end of the multipart upload.
  std::string damaged = read_file(backups_.file(large));
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  write_file(backups_.file(large), damaged);

  offsite_settings settings;
  ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &settings).ok());
  settings.part_bytes = min_offsite_part_bytes;
  push_report report;
  const push_outcome outcome = run_push(
      settings, ctx_, [] { return fixed_now; }, {}, [](const pushed_archive&) {}, &report);
  ASSERT_EQ(outcome.refusal, push_refusal::none) << outcome.cause;
  EXPECT_TRUE(report.sent.empty());
  ASSERT_EQ(report.failed.size(), 2u);
  for (const failed_archive& f : report.failed) {
    EXPECT_EQ(f.cause, "archive differs from its sidecar") << f.name;
  }
  EXPECT_TRUE(remote_keys().empty());
  s3_client client(server_options());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  EXPECT_TRUE(uploads.value.empty());

  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_NE(got.err.find("databases " + small + ": archive differs from its sidecar\n"),
            std::string::npos)
      << got.err;
}

TEST_F(OffsitePush, WrongCredentialsFailWithoutTheSecret) {
  make_bucket(true);
  seal(db_a, {1'799'990'000, 0}, "archive");
  env_["DRUSVIK_OFFSITE_SECRET_KEY"] = "wrong-secret-key-that-must-not-show";
  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err.find("push refused: "), 0u) << got.err;
  EXPECT_EQ(got.err.find("wrong-secret-key"), std::string::npos) << got.err;
  EXPECT_TRUE(remote_keys().empty());
}

TEST_F(OffsitePush, AbortsUploadsThatAnEarlierPushLeftBehind) {
  make_bucket(true);
  s3_client client(server_options());
  const auto left = client.create_multipart_upload(ctx_, "host-a/databases/stale.age");
  ASSERT_TRUE(left.ok()) << left.status.message();
  // Another host's upload under its own prefix is not this push's.
  const auto other = client.create_multipart_upload(ctx_, "host-b/databases/busy.age");
  ASSERT_TRUE(other.ok()) << other.status.message();
  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 0) << got.err;
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok()) << uploads.status.message();
  ASSERT_EQ(uploads.value.size(), 1u);
  EXPECT_EQ(uploads.value[0].key, "host-b/databases/busy.age");
}

TEST_F(OffsitePush, DryRunPrintsThePlanAndChangesNothing) {
  make_bucket(true);
  const std::string name = seal(db_a, {1'799'990'000, 0}, "archive");
  s3_client client(server_options());
  ASSERT_TRUE(client.create_multipart_upload(ctx_, "host-a/databases/stale.age").ok());
  ASSERT_EQ(mkdir(state_.file("textfile").c_str(), 0755), 0);

  const command_result plan =
      run_command({"push", "--dry-run", "--textfile", state_.file("textfile")}, env_);
  EXPECT_EQ(plan.exit_status, 0) << plan.err;
  // Locked until creation + 35 days + 1 day.
  EXPECT_EQ(plan.out,
            "would send databases " + name + " (7 bytes), locked until 2027-02-20T05:13:20Z\n");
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
  EXPECT_EQ(parsed["planned"][0]["retain_until"], 1'799'990'000 + 36 * 86400);
  EXPECT_TRUE(parsed["sent"].empty());
}

TEST_F(OffsitePush, JsonAndMetricsTellWhatWasSentAndWhatIsPending) {
  make_bucket(true);
  const timespec older{1'799'900'000, 0}, newer{1'799'990'000, 0};
  const std::string copied = seal(db_a, older, "first");
  ASSERT_EQ(run_command({"push"}, env_).exit_status, 0);
  const std::string fresh = seal(db_a, newer, "second");
  const std::string damaged = seal(db_b, newer, "third");
  write_file(backups_.file(damaged), "thirX");
  ASSERT_EQ(mkdir(state_.file("textfile").c_str(), 0755), 0);

  const command_result got =
      run_command({"push", "--json", "--textfile", state_.file("textfile")}, env_);
  EXPECT_EQ(got.exit_status, 1);
  const auto parsed = nlohmann::json::parse(got.out);
  EXPECT_EQ(parsed["already_copied"], 1);
  ASSERT_EQ(parsed["sent"].size(), 1u);
  EXPECT_EQ(parsed["sent"][0]["archive"], fresh);
  ASSERT_EQ(parsed["failed"].size(), 1u);
  EXPECT_EQ(parsed["failed"][0]["cause"], "archive differs from its sidecar");

  const std::string metrics = read_file(state_.file("textfile/managed-backup-offsite.prom"));
  const std::string a = "{kind=\"databases\",resource_id=\"" + std::string(db_a) + "\"}";
  const std::string b = "{kind=\"databases\",resource_id=\"" + std::string(db_b) + "\"}";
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
  EXPECT_EQ(metrics.find("newest_copy_age_seconds" + b), std::string::npos) << metrics;
}

TEST_F(OffsitePush, PrunesOldVerifiedCopiesBeyondTheNewestKeepButNeverALockedOne) {
  make_bucket(true);
  env_["DRUSVIK_OFFSITE_KEEP"] = "2";
  s3_client client(server_options());
  // Copies of earlier pushes whose locks have run out, as objects without a
  // lock, one still locked, and an archive object without its receipt.
  auto remote_copy = [&](std::time_t created, bool locked, bool receipt) {
    const std::string name = std::string(db_a) + "-" + archive_time_stamp({created, 0}) + ".dump";
    const std::string base = "host-a/databases/" + name;
    s3_object_lock lock;
    if (locked)
      lock = {s3_lock_mode::compliance, static_cast<std::int64_t>(std::time(nullptr)) + 86400};
    EXPECT_TRUE(
        client.put_object(ctx_, base + ".age", s3_payload::of("old ciphertext"), lock).ok());
    if (receipt) {
      EXPECT_TRUE(client.put_object(ctx_, base + ".age.json", s3_payload::of("{}"), lock).ok());
    }
    return name;
  };
  const std::string oldest = remote_copy(1'700'000'000, false, true);
  const std::string locked = remote_copy(1'705'000'000, true, true);
  const std::string older = remote_copy(1'710'000'000, false, true);
  const std::string kept = remote_copy(1'720'000'000, false, true);
  const std::string orphan = remote_copy(1'690'000'000, false, false);
  const std::string fresh = seal(db_a, {1'799'990'000, 0}, "newest");

  const command_result plan = run_command({"push", "--dry-run"}, env_);
  EXPECT_EQ(plan.exit_status, 0) << plan.err;
  EXPECT_EQ(plan.out, "would send databases " + fresh +
                          " (6 bytes), locked until 2027-02-20T05:13:20Z\n"
                          "would prune databases " +
                          older + "\nwould prune databases " + locked + "\nwould prune databases " +
                          oldest + "\n");
  const std::size_t before = remote_keys().size();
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
  EXPECT_TRUE(has(orphan, ".age"));
  EXPECT_FALSE(has(older, ".age") || has(older, ".age.json"));
  EXPECT_FALSE(has(oldest, ".age") || has(oldest, ".age.json"));
  // Every version is gone, not hidden behind a delete marker.
  const auto versions = client.list_object_versions(ctx_, "host-a/databases/" + oldest);
  ASSERT_TRUE(versions.ok());
  EXPECT_TRUE(versions.value.empty());
}

TEST_F(OffsitePush, AStoppedPushLeavesNoHalfCopyAndRecordsAFailure) {
  make_bucket(true);
  const std::string first = seal(db_a, {1'799'990'000, 0}, "first");
  const std::string second = seal(db_b, {1'799'980'000, 0}, patterned(6u << 20, 4));
  offsite_settings settings;
  ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &settings).ok());
  settings.part_bytes = min_offsite_part_bytes;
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
  EXPECT_EQ(report.failed[0].cause, "push stopped");
  EXPECT_EQ(remote_keys().size(), 2u);
  s3_client client(server_options());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  EXPECT_TRUE(uploads.value.empty());
}

TEST_F(OffsitePush, TlsNeedsTheConfiguredCaAndASkewedClockIsNamed) {
  make_bucket(true);
  seal(db_a, {1'799'990'000, 0}, "archive");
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
  settings.s3.clock = [] { return std::time(nullptr) - 3600; };
  push_report report;
  const push_outcome outcome = run_push(
      settings, ctx_, [] { return fixed_now; }, {}, [](const pushed_archive&) {}, &report);
  EXPECT_EQ(outcome.refusal, push_refusal::remote_unreachable);
  EXPECT_NE(outcome.cause.find("clock"), std::string::npos) << outcome.cause;
  EXPECT_EQ(remote_keys().size(), 2u);
}

}  // namespace

// ---- resumed uploads and faults ---------------------------------------------

namespace {

using OffsiteResume = OffsiteFixture;

constexpr std::size_t four_parts = 3 * min_offsite_part_bytes + 12345;

// Settings of a push in parts of the smallest size, from the fixture's
// environment.
offsite_settings part_settings(const env_map& env) {
  offsite_settings settings;
  EXPECT_TRUE(read_offsite_settings(lookup_in(env), "host-a", &settings).ok());
  settings.part_bytes = min_offsite_part_bytes;
  settings.parts_in_flight = 1;
  return settings;
}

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
TEST_F(OffsiteResume, AnInterruptedUploadGoesOnFromThePartsSentOrIsAbortedWhenStale) {
  enum class parts_kept { some, none, any };
  struct resume_case {
    const char* what;
    std::function<void(offsite_settings&, std::time_t&)> between;
    parts_kept kept;
  };
  const std::vector<resume_case> cases = {
      {"nothing changed", [](auto&, auto&) {}, parts_kept::some},
      {"kept past the bound", [](auto&, std::time_t& now) { now += stale_upload_seconds + 60; },
       parts_kept::none},
      {"recipients changed",
       [](offsite_settings& s, auto&) {
         age_identity other;
         ASSERT_TRUE(generate_age_identity(&other).ok());
         s.recipients.push_back(other.recipient());
       },
       parts_kept::none},
      {"keys lost",
       [this](auto&, auto&) {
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
    env_["DRUSVIK_OFFSITE_BUCKET"] = fresh_bucket_name();
    make_bucket(true);
    const std::string content = patterned(four_parts, 5);
    const std::string name = seal(db_a, {1'799'990'000, 0}, content);
    offsite_settings settings = part_settings(env_);
    settings.max_rate = 20u << 20;  // a part in about a quarter of a second
    std::atomic<bool> stop{false};
    {
      const on_parts_stored watcher(server_options(), 1, [&stop] { stop.store(true); });
      const push_report first = push_with(settings, run_context::with_timeout(120s, &stop));
      ASSERT_EQ(first.failed.size(), 1u);
      EXPECT_TRUE(first.sent.empty());
    }
    // No copy yet; the upload and its keys, owner-only, are kept.
    EXPECT_TRUE(remote_keys().empty());
    const std::vector<std::string> kept = list_dir(state_.file("offsite/uploads"));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(file_mode(state_.file("offsite/uploads")) & 0777, 0700u);
    EXPECT_EQ(file_mode(state_.file("offsite/uploads/" + kept[0])) & 0777, 0600u);

    std::time_t now = fixed_now;
    settings.max_rate.reset();
    c.between(settings, now);
    const push_report second = push_with(settings, ctx_, now);
    ASSERT_EQ(second.sent.size(), 1u);
    EXPECT_TRUE(second.failed.empty()) << second.failed[0].cause;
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
    EXPECT_TRUE(list_dir(state_.file("offsite/uploads")).empty());
  }
}

TEST_F(OffsiteResume, TheServerStoppedMidUploadIsGoneOnWithOnceBack) {
  make_bucket(true);
  const std::string content = patterned(four_parts, 6);
  const std::string name = seal(db_a, {1'799'990'000, 0}, content);
  offsite_settings settings = part_settings(env_);
  settings.max_rate = 20u << 20;
  settings.s3.connect_timeout = 2s;
  {
    bool stopped = false;
    const scope_guard restart([&stopped] {
      if (stopped) run_rgw_script("start-gateway");
    });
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
  EXPECT_GE(second.sent[0].parts_kept, 1);
  EXPECT_TRUE(decrypt_with_age(get("host-a/databases/" + name + ".age")) == content);
}

// 503 answers: a few are waited out; a server that keeps answering so leaves
// the upload for the next push, which goes on with it.
TEST_F(OffsiteResume, SlowDownAnswersAreRetriedAndThenLeftForTheNextPush) {
  make_bucket(true);
  const std::string content = patterned(four_parts, 7);
  const std::string name = seal(db_a, {1'799'990'000, 0}, content);
  offsite_settings settings = part_settings(env_);
  std::atomic<int> part_requests{0};
  {
    // Every other part request answered 503.
    refusing_proxy proxy([&part_requests](const std::string& line) {
      if (line.find("partNumber=") != std::string::npos) return ++part_requests % 2 == 1;
      return false;
    });
    settings.s3.endpoint = proxy.endpoint();
    const push_report report = push_with(settings, ctx_);
    ASSERT_EQ(report.sent.size(), 1u);
    EXPECT_TRUE(report.failed.empty()) << report.failed[0].cause;
    EXPECT_GE(proxy.refused(), 4);
  }
  EXPECT_TRUE(decrypt_with_age(get("host-a/databases/" + name + ".age")) == content);

  const std::string second = seal(db_b, {1'799'990'000, 0}, content);
  {
    // The second part and every one after it refused.
    std::atomic<int> parts{0};
    refusing_proxy proxy([&parts](const std::string& line) {
      return line.find("partNumber=") != std::string::npos && ++parts > 1;
    });
    settings.s3.endpoint = proxy.endpoint();
    const push_report report = push_with(settings, ctx_);
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_NE(report.failed[0].cause.find("HTTP 503 SlowDown"), std::string::npos)
        << report.failed[0].cause;
  }
  settings.s3.endpoint = test_s3_server::http_endpoint;
  const push_report report = push_with(settings, ctx_);
  ASSERT_EQ(report.sent.size(), 1u);
  EXPECT_EQ(report.sent[0].name, second);
  EXPECT_EQ(report.sent[0].parts_kept, 1);
}

TEST_F(OffsiteResume, MaxRateBoundsTheWholePush) {
  make_bucket(true);
  seal(db_a, {1'799'990'000, 0}, patterned(four_parts, 8));
  seal(db_b, {1'799'990'000, 0}, patterned(100'000, 9));
  constexpr unsigned long long rate = 6u << 20;
  env_["DRUSVIK_OFFSITE_MAX_RATE"] = std::to_string(rate);
  offsite_settings settings = part_settings(env_);
  settings.parts_in_flight = 3;
  const auto started = std::chrono::steady_clock::now();
  const push_report report = push_with(settings, ctx_);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(report.sent.size(), 2u);
  const double measured = static_cast<double>(report.bytes_sent) / seconds;
  // Unbounded, the loopback server takes this in a fraction of a second.
  EXPECT_LE(measured, 1.5 * rate) << report.bytes_sent << " bytes in " << seconds << " s";
}

// The state directory full: an upload whose keys cannot be kept is not
// started at all, and a small archive still goes in one PUT.
TEST_F(OffsiteResume, AFullStateDirectoryStopsOnlyTheUploadsThatNeedIt) {
  make_bucket(true);
  const std::string dir = state_.file("offsite");
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "no tmpfs mount here";
  }
  const scope_guard unmount([&dir] { umount2(dir.c_str(), MNT_DETACH); });
  {
    // Filled to the last byte.
    const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }
  const std::string large = seal(db_a, {1'799'990'000, 0}, patterned(four_parts, 10));
  const std::string small = seal(db_b, {1'799'990'000, 0}, "small");
  const push_report report = push_with(part_settings(env_), ctx_);
  ASSERT_EQ(report.sent.size(), 1u);
  EXPECT_EQ(report.sent[0].name, small);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].name, large);
  EXPECT_EQ(report.failed[0].cause, "upload state not kept: No space left on device");
  s3_client client(server_options());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  EXPECT_TRUE(uploads.value.empty());
  EXPECT_EQ(remote_keys().size(), 2u);
}

// A stop by signal mid-upload: the push fails and says so in its metrics,
// nothing counts as a copy, and the next push goes on with the upload.
TEST_F(OffsiteResume, SigtermMidUploadLeavesItResumableAndTheMetricsFailed) {
  make_bucket(true);
  const std::string content = patterned((40u << 20) + 7, 11);
  const std::string name = seal(db_a, {1'799'990'000, 0}, content);
  ASSERT_EQ(mkdir(state_.file("textfile").c_str(), 0755), 0);
  env_["DRUSVIK_OFFSITE_MAX_RATE"] = std::to_string(16u << 20);
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "DRUSVIK_OFFSITE_PREFIX=host-a"};
  for (const auto& [k, v] : env_) environment.push_back(k + "=" + v);
  const piped_child child =
      spawn_piped({OFFSITE_EXECUTABLE, "push", "--textfile", state_.file("textfile")}, environment);
  ASSERT_GT(child.pid, 0);
  std::string out, err;
  {
    const on_parts_stored watcher(server_options(), 1, [pid = child.pid] { kill(pid, SIGTERM); });
    read_until_closed(child.out_fd, child.err_fd, &out, &err);
  }
  int wait_status = 0;
  ASSERT_EQ(waitpid(child.pid, &wait_status, 0), child.pid);
  ASSERT_TRUE(WIFEXITED(wait_status)) << err;
  EXPECT_EQ(WEXITSTATUS(wait_status), 1) << err;
  const std::string metrics = read_file(state_.file("textfile/managed-backup-offsite.prom"));
  EXPECT_NE(metrics.find("drusvik_managed_backup_offsite_last_run_success 0\n"), std::string::npos)
      << metrics;
  EXPECT_TRUE(remote_keys().empty());
  s3_client client(server_options());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  EXPECT_EQ(uploads.value.size(), 1u);

  // The next push, by the same clock as the one stopped.
  env_.erase("DRUSVIK_OFFSITE_MAX_RATE");
  offsite_settings settings;
  ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &settings).ok());
  const push_report next = push_with(settings, ctx_, std::time(nullptr));
  ASSERT_EQ(next.sent.size(), 1u);
  EXPECT_GE(next.sent[0].parts_kept, 1);
  EXPECT_TRUE(decrypt_with_age(get("host-a/databases/" + name + ".age")) == content);
  EXPECT_TRUE(client.list_multipart_uploads(ctx_, "").value.empty());
  EXPECT_TRUE(client.list_multipart_uploads(ctx_, "").value.empty());
}

// The kept keys are written and read only through names that the push
// made: a link in their place is never followed, a FIFO never waited on.
TEST_F(OffsiteResume, KeptKeysRoundTripAndNeverFollowALinkOrWaitOnAFifo) {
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

  ASSERT_EQ(symlink(keys_.path().c_str(), state_.file("offsite/uploads").c_str()), 0);
  EXPECT_FALSE(store.save(state).ok());
  EXPECT_EQ(list_dir(keys_.path()).size(), 2u);
  ASSERT_EQ(unlink(state_.file("offsite/uploads").c_str()), 0);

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
  ASSERT_TRUE(store.load("host-a/databases/other.age", &back, &found).ok());
  EXPECT_FALSE(found);

  const std::string file = state_.file("offsite/uploads/" + sha256_hex(state.key) + ".upload");
  EXPECT_EQ(file_mode(file) & 0777, 0600u);
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(store.load(state.key, &back, &found).ok());
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink(keys_.file("identity").c_str(), file.c_str()), 0);
  EXPECT_FALSE(store.load(state.key, &back, &found).ok());
  // Cleared with every other key's file.
  store.keep_only({});
  EXPECT_TRUE(list_dir(state_.file("offsite/uploads")).empty());
}
