/*
 * Tests that connecting a lock_session follows libpq's reading of DATABASE_URL and the PG
 * variables: empty variables, SNI, malformed URLs, given settings versus the process's own, the
 * client key's password, and leaving `environ` untouched. Most cases run against the real lock
 * server from test_servers. Others use tls_hello_listener, a local fake that counts connections
 * and records the TLS hello before hanging up. A failed connection is always reported with the
 * single message "backup lock database unavailable", so the listener's counters show how far the
 * attempt got.
 */
#include "common/backup/backup_lock.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/unique_fd.h"
#include "test_servers.h"
#include "test_util.h"

// Declared so the last test can watch whether the environment array pointer is replaced during
// connects.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Settings are read from the live process environment on every call, so scoped_env overrides made
// just before take effect. The session is discarded and only the status is returned. Tests against
// the fake listener pass 5s.
status connect_lock(std::chrono::milliseconds deadline = 20s) {
  run_context ctx = run_context::with_timeout(deadline);
  std::unique_ptr<lock_session> session;
  return lock_session::connect(ctx, read_lock_settings(process_environment()), &session);
}

// Reads from `fd` until `want` bytes have arrived, the peer closes, or two
// seconds pass without data.
std::string read_some(int fd, std::size_t want) {
  std::string data;
  while (data.size() < want) {
    pollfd pfd{fd, POLLIN, 0};
    // Two seconds without readable data returns whatever has arrived so far, possibly less than
    // `want`.
    if (poll(&pfd, 1, 2000) <= 0) break;
    char buffer[4096];
    // Never asks for more than the bytes still missing, so nothing past `want` is taken from the
    // socket.
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, want - data.size()));
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// A TCP listener on the loopback that plays a PostgreSQL server only up to
// the start of TLS: it counts the connections it gets, answers an SSL request
// with "S", keeps the client's first TLS record (its hello), and hangs up.
class tls_hello_listener {
 public:
  // The port in `addr` starts at zero, so the kernel picks a free port and getsockname reads it
  // back. Any setup failure aborts the process. The pipe exists only to wake serve() for shutdown.
  tls_hello_listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_.get(), 16) != 0 ||
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 || pipe(stop_) != 0)
      std::abort();
    port_ = std::to_string(ntohs(addr.sin_port));
    thread_ = std::thread([this] { serve(); });
  }
  ~tls_hello_listener() {
    // Closing the write end makes the read end readable, which ends serve(). The join comes before
    // closing the read end, so the thread never polls a closed descriptor.
    close(stop_[1]);
    thread_.join();
    close(stop_[0]);
  }

  const std::string& port() const { return port_; }
  int connections() {
    std::lock_guard<std::mutex> hold(mutex_);
    return connections_;
  }
  std::string hello() {
    std::lock_guard<std::mutex> hold(mutex_);
    return hello_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd pfds[2] = {{fd_.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // A poll error or the stop signal ends the loop, even if a connection is also pending.
      if (poll(pfds, 2, -1) < 0 || pfds[1].revents) return;
      unique_fd client(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        // Counted before any bytes are checked, so a client that sends no SSL request still
        // counts. The URL-form test relies on this.
        ++connections_;
      }
      static const std::string ssl_request("\0\0\0\x08\x04\xd2\x16\x2f", 8);
      // On any mismatch or short read the connection is dropped. `client` closes it when the
      // iteration ends.
      if (read_some(client.get(), 8) != ssl_request) continue;
      if (write(client.get(), "S", 1) != 1) continue;
      std::string header = read_some(client.get(), 5);
      if (header.size() < 5) continue;
      // TLS record length as a big-endian 16-bit value from header bytes 3 and 4. For example,
      // 0x01 and 0x20 give 1*256+32 = 288 bytes still to read.
      std::size_t length =
          static_cast<unsigned char>(header[3]) * 256u + static_cast<unsigned char>(header[4]);
      std::string record = header + read_some(client.get(), length);
      std::lock_guard<std::mutex> hold(mutex_);
      // Overwritten on each connection that gets this far, so the latest recorded hello is what
      // hello() returns.
      hello_ = record;
    }
  }

  unique_fd fd_;
  int stop_[2] = {-1, -1};
  std::string port_;
  std::thread thread_;
  std::mutex mutex_;
  // Both this and hello_ are written by the serve thread and read by the test, always under
  // mutex_.
  int connections_ = 0;
  std::string hello_;
};

// Each PG variable of the connection rule, set but empty, counts as unset.
const char* const pg_variables[] = {
    "PGHOST",     "PGPORT",       "PGDATABASE",        "PGUSER",        "PGPASSWORD",
    "PGPASSFILE", "PGAPPNAME",    "PGCONNECT_TIMEOUT", "PGSSLMODE",     "PGSSLKEY",
    "PGSSLCERT",  "PGSSLSNI",     "PGSSLROOTCERT",     "PGSSLPASSWORD", "PGTARGETSESSIONATTRS",
    "PGSERVICE",  "PGSERVICEFILE"};

// Each variable is emptied alone under two base configurations, then all of them together. Every
// connect must still succeed.
TEST(LockConnectTest, EmptyVariablesCountAsUnset) {
  scoped_temp_dir dir;
  write_file(dir.file("services"),
             "[lock]\nhost=127.0.0.1\nport=55432\nuser=locker\npassword=locker-secret-pw\n"
             "dbname=postgres\n");
  struct {
    const char* name;
    const char* url;
    const char* service;  // PGSERVICE, with PGSERVICEFILE naming the file above
  } bases[] = {
      {"settings from the URL", test_servers::pg_lock_url, nullptr},
      {"settings from a service entry", nullptr, "lock"},
  };
  for (const auto& base : bases) {
    scoped_env url("DATABASE_URL", base.url);
    for (const char* name : pg_variables) {
      // With a service base, emptying PGSERVICE or PGSERVICEFILE would override the very variables
      // that select the entry, so those are skipped.
      if (base.service && std::string_view(name).starts_with("PGSERVICE")) continue;
      SCOPED_TRACE(std::string(base.name) + ", " + name + " empty");
      scoped_env service("PGSERVICE", base.service);
      scoped_env file("PGSERVICEFILE", base.service ? dir.file("services").c_str() : nullptr);
      // Set after `service` and `file`, so it takes precedence for the variable named in this
      // iteration.
      scoped_env empty(name, "");
      status outcome = connect_lock();
      EXPECT_TRUE(outcome.ok()) << outcome.message();
    }
  }
  // All of them at once, the connection given by the URL.
  scoped_env url("DATABASE_URL", test_servers::pg_lock_url);
  // Every override stays alive until the test ends, so all variables are empty together for the
  // final connect.
  std::vector<std::unique_ptr<scoped_env>> empties;
  for (const char* name : pg_variables) empties.push_back(std::make_unique<scoped_env>(name, ""));
  status outcome = connect_lock();
  EXPECT_TRUE(outcome.ok()) << outcome.message();
}

// hostaddr sends the connection to the listener while host=localhost supplies the name that SNI
// may carry. The listener hangs up after the hello, so every attempt fails. The check is only
// whether "localhost" appears in the recorded hello.
TEST(LockConnectTest, EmptySslSniStillNamesTheServer) {
  tls_hello_listener server;
  std::string url = "hostaddr=127.0.0.1 host=localhost port=" + server.port() +
                    " sslmode=require gssencmode=disable user=locker dbname=postgres";
  scoped_env database_url("DATABASE_URL", url.c_str());
  struct {
    const char* sni;
    bool named;
  } cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sni ? std::string("PGSSLSNI=") + c.sni : "PGSSLSNI unset");
    scoped_env sni("PGSSLSNI", c.sni);
    int before = server.connections();
    EXPECT_EQ(connect_lock(5s).message(), "backup lock database unavailable");
    // Confirms a fresh connection reached the listener before its hello is inspected.
    ASSERT_GT(server.connections(), before);
    std::string hello = server.hello();
    ASSERT_GT(hello.size(), 5u);
    EXPECT_EQ(hello[0], '\x16');  // a TLS handshake record
    EXPECT_EQ(hello.find("localhost") != std::string::npos, c.named);
  }
}

// PGHOST and PGPORT point at the listener, so any value read as a database name, or any valid form
// without a host, would show up as a new connection.
TEST(LockConnectTest, UrlOfNeitherFormFailsWithoutConnecting) {
  tls_hello_listener server;
  // Where libpq would go if it read the URL as a bare database name.
  scoped_env host("PGHOST", "127.0.0.1");
  scoped_env port("PGPORT", server.port().c_str());
  scoped_env mode("PGSSLMODE", "disable");
  struct {
    const char* url;
    bool connects;
  } cases[] = {
      {"postgres", false},
      {"mydb", false},
      {"host", false},
      {"two words", false},
      {"POSTGRES://127.0.0.1/postgres", false},
      {"postgresql:/postgres", false},
      {" postgresql://127.0.0.1/postgres", false},
      {"host=127.0.0.1 dbname", false},  // pairs that libpq cannot read
      {"dbname=postgres", true},
      {"postgresql:///postgres", true},
      {"postgres://", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    scoped_env url("DATABASE_URL", c.url);
    int before = server.connections();
    EXPECT_EQ(connect_lock(5s).message(), "backup lock database unavailable");
    // The valid forms reach the listener through PGHOST and PGPORT and still fail, because it
    // hangs up. Only the connection count separates them from the rejected ones.
    EXPECT_EQ(server.connections() > before, c.connects);
  }
}

// Passing lock_settings directly must ignore the process's DATABASE_URL in both directions.
TEST(LockConnectTest, UsesTheSettingsItIsGivenNotTheProcesssOwn) {
  const struct {
    const char* name;
    const char* process_url;  // DATABASE_URL of the process
    const char* given_url;    // the settings' URL
    bool connects;
  } cases[] = {
      {"the given URL over a bare name", "postgres", test_servers::pg_lock_url, true},
      {"a given bare name over a good URL", test_servers::pg_lock_url, "postgres", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scoped_env url("DATABASE_URL", c.process_url);
    run_context ctx = run_context::with_timeout(20s);
    std::unique_ptr<lock_session> session;
    const status outcome =
        lock_session::connect(ctx, lock_settings{.database_url = c.given_url}, &session);
    EXPECT_EQ(outcome.message(), c.connects ? "" : "backup lock database unavailable");
  }
  // read_lock_settings works from any lookup. This maps DATABASE_URL to database_url and
  // PGSSLPASSWORD to client_key_password.
  const env_map env = {{"DATABASE_URL", "host=h"}, {"PGSSLPASSWORD", "key-pw"}};
  const lock_settings read = read_lock_settings(lookup_in(env));
  EXPECT_EQ(read.database_url, "host=h");
  EXPECT_EQ(read.client_key_password, "key-pw");
}

TEST(LockConnectTest, ClientKeyPasswordComesFromPgSslPassword) {
  const std::string right = test_servers::pg_tls_key_password;
  const std::string server = std::string("host=127.0.0.1\nport=") + test_servers::pg_tls_port +
                             "\nuser=" + test_servers::pg_tls_user + "\ndbname=postgres\n";
  scoped_temp_dir dir;
  // Both entries name the same server, but only [tls] carries sslpassword.
  write_file(dir.file("services"),
             "[tls]\n" + server + "sslpassword=" + right + "\n[tls_no_password]\n" + server);
  scoped_env file("PGSERVICEFILE", dir.file("services").c_str());
  scoped_env mode("PGSSLMODE", "verify-full");
  scoped_env root("PGSSLROOTCERT", test_servers::pg_tls_ca);
  scoped_env cert("PGSSLCERT", test_servers::pg_tls_cert);
  scoped_env key("PGSSLKEY", test_servers::pg_tls_key);

  const std::string url = "host=127.0.0.1 port=" + std::string(test_servers::pg_tls_port) +
                          " user=" + test_servers::pg_tls_user + " dbname=postgres";
  // A password written in the URL or in a service entry wins over PGSSLPASSWORD. The variable
  // applies only when neither gives one.
  struct {
    const char* name;
    std::string url;
    const char* service;   // PGSERVICE
    const char* password;  // PGSSLPASSWORD
    bool connects;
  } cases[] = {
      {"the variable's password", url, nullptr, right.c_str(), true},
      {"no password", url, nullptr, nullptr, false},
      {"a wrong password", url, nullptr, "wrong", false},
      {"the URL's own password wins", url + " sslpassword=" + right, nullptr, "wrong", true},
      {"the service entry's password wins", "", "tls", "wrong", true},
      {"the entry of a service the URL names wins", "service=tls", nullptr, "wrong", true},
      {"a service entry without one leaves the variable's", "", "tls_no_password", right.c_str(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scoped_env database_url("DATABASE_URL", c.url.c_str());
    scoped_env service("PGSERVICE", c.service);
    scoped_env password("PGSSLPASSWORD", c.password);
    status outcome = connect_lock();
    EXPECT_EQ(outcome.message(), c.connects ? "" : "backup lock database unavailable");
  }
}

// The check connects on a thread of its own while its other threads read the
// environment (curl, the resolver): a connection reads its settings from the
// environment and never changes it, also for the client key's password from
// a service entry.
TEST(LockConnectTest, LeavesTheEnvironmentAloneWhileOthersReadIt) {
  scoped_temp_dir dir;
  write_file(dir.file("services"),
             "[lock]\nhost=127.0.0.1\nport=55432\nuser=locker\npassword=locker-secret-pw\n"
             "dbname=postgres\n");
  scoped_env file("PGSERVICEFILE", dir.file("services").c_str());
  scoped_env key_password("PGSSLPASSWORD", "not-needed-here");
  for (const char* url : {"service=lock", test_servers::pg_lock_url}) {
    SCOPED_TRACE(url);
    scoped_env database_url("DATABASE_URL", url);
    // Only the reader runs beside the connections, and nothing else here
    // changes the environment meanwhile.
    char** const before = environ;
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    // If the environment array were replaced, the pointer comparison counts it. Walking every
    // entry would also touch a freed array.
    std::thread reader([&] {
      while (!done) {
        char** now = environ;
        if (now != before) ++changes;
        std::size_t bytes = 0;
        for (char** entry = now; *entry; ++entry) bytes += std::strlen(*entry);
        EXPECT_GT(bytes, 0u);
      }
    });
    // Ten connects widen the window in which a change to the environment could be caught.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(connect_lock().message(), "");
    // Set before join, or the reader's loop would never end.
    done = true;
    reader.join();
    EXPECT_EQ(changes, 0);
  }
}

}  // namespace
