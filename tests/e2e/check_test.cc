// managed-backup-check, the real executable, inside the private network and
// mount namespace against the real PostgreSQL and Redis servers, the real
// pg_dump and cache client, and a test gateway on 127.0.0.1:18081: each
// cause of a failed backup named by its row, the JSON rows field by field,
// the lock holder, the metrics file, the time limits and the command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "common/backup/archive_name.h"
#include "common/base/unique_fd.h"
#include "namespace.h"
#include "pg_test_util.h"
#include "test_gateway.h"
#include "test_util.h"

namespace {

using json = nlohmann::json;

// The gateway token put into the check's environment; expect_no_secret fails a case if this text
// appears anywhere in the check's output.
constexpr const char* token = "e2e-check-token";
constexpr const char* lock_password = "e2e-locker-pw";
// A password no server here accepts: cases put it into database, cache and lock records to make
// authentication fail, and it must never come back in the output.
constexpr const char* wrong_password = "e2e-not-the-password";
// The password of a cache whose server repeats what it was sent.
constexpr const char* echoed_password = "e2e-echoed-password";
// The one file that --textfile must leave in its directory.
constexpr const char* metrics_file_name = "managed-backup-check.prom";

// Three identifier spellings: plain, braced upper-case and URN form. The all-reachable case
// expects an ok row for each, so each is taken as it stands.
const std::string sales_id = "3f2b8c1e-0d4a-4e5b-9c6d-7e8f9a0b1c2d";
const std::string stock_id = "{A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D}";
const std::string cache_id = "urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2";
// Loopback addresses where nothing listens, and where a listener never answers.
constexpr const char* closed_address = "127.0.0.5";
constexpr const char* silent_address = "127.0.0.6";
// The address on which replying_server plays a cache server that answers with text of its own.
constexpr const char* hostile_address = "127.0.0.7";
// A cache server of a case's own.
constexpr const char* own_cache_address = "127.0.0.8";

// One database record, serialized as the gateway's databases list carries it. vm_ip defaults to
// the loopback address where the real PostgreSQL listens.
std::string record(const std::string& id, const std::string& password, const std::string& user,
                   const std::string& db, const std::string& ip = "127.0.0.1") {
  json r = {{"id", id}, {"password", password}, {"db_user", user}, {"db_name", db}, {"vm_ip", ip}};
  return r.dump();
}
// A cache record, which has no user or database name: only an ID, a password and an address.
std::string cache_record(const std::string& id, const std::string& password,
                         const std::string& ip = "127.0.0.1") {
  return json({{"id", id}, {"password", password}, {"vm_ip", ip}}).dump();
}

// The sales record under the app user. A case changes one argument to break one thing, and the ID
// stays the same, so the row keeps its key.
std::string sales(const std::string& password = e2e::pg_app_password,
                  const std::string& db = "sales", const std::string& ip = "127.0.0.1") {
  return record(sales_id, password, "app", db, ip);
}

// Result of one run. exit_status stays -1 if the child could not be spawned, and seconds is the
// wall time from spawn to reap.
struct check_result {
  int exit_status = -1;
  std::string out, err;
  double seconds = 0;
};

// Runs the executable with exactly `env` as its environment. It reads both pipes to their ends
// before reaping, so a child that fills a pipe cannot stall, and it retries waitpid on EINTR. A
// death by signal is reported as 128 plus the signal, as a shell does: SIGKILL, 9, becomes 137.
check_result run_check(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {CHECK_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  check_result r;
  const auto start = std::chrono::steady_clock::now();
  piped_child child = spawn_piped(argv, env);
  if (child.pid < 0) return r;
  // Both streams are drained together, so each is captured in full even when the child writes a
  // lot to the other.
  read_until_closed(child.out_fd, child.err_fd, &r.out, &r.err);
  int st = 0;
  while (waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The rows of a --json run, one object per line.
std::vector<json> json_rows(const std::string& out) {
  // Each line is parsed on its own.
  std::vector<json> rows;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // Output that does not end in a line break fails here, yet the last piece is still parsed, so
    // its content is checked too.
    EXPECT_NE(end, std::string::npos) << "a row without its line break: " << out.substr(start);
    if (end == std::string::npos) end = out.size();
    try {
      rows.push_back(json::parse(out.substr(start, end - start)));
    } catch (const json::exception& e) {
      ADD_FAILURE() << e.what() << ": " << out.substr(start, end - start);
    }
    // Past the final newline, start equals out.size() and the loop ends. Empty output gives no
    // rows.
    start = end + 1;
  }
  return rows;
}

// The key by which rows are matched: check and name joined by one space, such as "cache " +
// cache_id, with "?" for a missing field.
std::string row_key(const json& row) {
  return row.value("check", std::string("?")) + " " + row.value("name", std::string("?"));
}

// A TCP listener that lets connections in (the kernel completes them) and
// never reads or answers: a server that hangs.
class silent_listener {
 public:
  // Binds and listens with a backlog of 4096 but never accepts. A client's connect therefore
  // succeeds, and its first read waits until the client gives up. ok() is false if socket, bind or
  // listen failed, for instance when the address and port are already taken.
  silent_listener(const char* address, int port)
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sa.sin_addr);
    int on = 1;
    // SO_REUSEADDR lets a later case bind the same address and port soon after an earlier listener
    // closed.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          listen(fd_, 4096) == 0;
  }
  ~silent_listener() {
    // Closing the descriptor frees the port for the next case that listens there.
    if (fd_ >= 0) close(fd_);
  }
  // Copying is deleted so that one descriptor is closed exactly once.
  silent_listener(const silent_listener&) = delete;
  silent_listener& operator=(const silent_listener&) = delete;
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A server that answers whatever it is sent with `reply`, one connection at
// a time, until it is destroyed: a hostile cache.
class replying_server {
 public:
  // The thread starts only after every member is built, and only if the listener is up. When it is
  // not, ok() is false and there is no thread to join.
  replying_server(const char* address, int port, std::string reply)
      : listener_(address, port), reply_(std::move(reply)) {
    if (listener_.ok()) thread_ = std::thread([this] { serve(); });
  }
  ~replying_server() {
    // serve() sees stop_ within one 50 ms poll, so the join waits about that long at most. The
    // listener then closes when the members are destroyed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  replying_server(const replying_server&) = delete;
  replying_server& operator=(const replying_server&) = delete;
  bool ok() const { return listener_.ok(); }

 private:
  // Takes one connection and answers each read with reply_ until the peer closes or stop_ is set.
  // It then closes that connection and polls for the next, so a second client waits in the backlog
  // meanwhile.
  void serve() {
    while (!stop_) {
      pollfd incoming{listener_.fd(), POLLIN, 0};
      // The 50 ms timeout is what lets the loop notice stop_ when no connection arrives.
      if (poll(&incoming, 1, 50) <= 0) continue;
      int connection = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      char buffer[4096];
      while (!stop_) {
        pollfd readable{connection, POLLIN, 0};
        if (poll(&readable, 1, 50) <= 0) continue;
        // A read of 0 (the peer closed) or an error ends this connection. With an empty reply_,
        // each read is answered with zero bytes.
        if (read(connection, buffer, sizeof buffer) <= 0) break;
        if (write(connection, reply_.data(), reply_.size()) < 0) break;
      }
      close(connection);
    }
  }

  // Declared first, so it is built before the thread starts in the constructor body and destroyed
  // only after the destructor has joined the thread.
  silent_listener listener_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A tmpfs of its own at `where` for the scope.
class scoped_tmpfs {
 public:
  // A failed mkdir is ignored, since the directory may exist already. The mount needs the
  // privileges this suite has in its own mount namespace, and ok() reports whether it took.
  // MS_RDONLY in flags makes every write under it fail with EROFS.
  scoped_tmpfs(const std::string& where, const std::string& options, unsigned long flags = 0)
      : where_(where) {
    mkdir(where.c_str(), 0700);
    ok_ = mount("tmpfs", where.c_str(), "tmpfs", flags, options.c_str()) == 0;
  }
  ~scoped_tmpfs() {
    // MNT_DETACH unmounts even while something under it is still open. Nothing is unmounted when
    // the mount had failed.
    if (ok_) umount2(where_.c_str(), MNT_DETACH);
  }
  scoped_tmpfs(const scoped_tmpfs&) = delete;
  scoped_tmpfs& operator=(const scoped_tmpfs&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string where_;
  bool ok_ = false;
};

// A second cache server of its own on `address`, port 6379, under the test
// cache's password, started with `options` (such as a rename-command) for
// the scope and stopped after it.
class scoped_cache_server {
 public:
  // Forks redis-server bound to `address` on port 6379, with snapshots off and no append-only
  // file. It then pings with redis-cli every 50 ms, at most 100 times (about five seconds), until
  // the reply is PONG. ok() stays false if it never is.
  scoped_cache_server(const char* address, std::vector<std::string> options) : address_(address) {
    std::vector<std::string> argv = {"/usr/bin/redis-server",
                                     "--port",
                                     "6379",
                                     "--bind",
                                     address,
                                     "--requirepass",
                                     e2e::redis_password,
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     "/tmp"};
    // Extra options come after the defaults, such as "--rename-command SYNC sync-x1". An empty new
    // name, as in the COMMAND case, disables the command.
    argv.insert(argv.end(), options.begin(), options.end());
    pid_ = fork();
    // In the child, all three standard streams go to /dev/null so the server's log does not mix
    // into the test's output. If execv returns, _exit(127) ends the child without running the
    // parent's exit handlers.
    if (pid_ == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      std::vector<char*> args;
      for (std::string& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    for (int i = 0; pid_ > 0 && i < 100 && !ok_; ++i) {
      int code = -1;
      const std::string reply =
          e2e::run_command({"/usr/bin/redis-cli", "-h", address_, "-p", "6379", "PING"}, &code,
                           {std::string("REDISCLI_AUTH=") + e2e::redis_password});
      // Only exit 0 with exactly "PONG\n" counts. An error reply such as a loading or auth error
      // keeps the loop waiting.
      ok_ = code == 0 && reply == "PONG\n";
      if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~scoped_cache_server() {
    // Nothing to stop when fork failed. Otherwise SIGKILL, then a reap that retries on EINTR, so
    // no zombie outlives the case.
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  scoped_cache_server(const scoped_cache_server&) = delete;
  scoped_cache_server& operator=(const scoped_cache_server&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// `create` run on the database "sales" as the superuser, and `drop` when the
// case ends.
std::shared_ptr<void> sales_object(const std::string& create, const std::string& drop) {
  // `create` runs at once, before the check is started.
  e2e::superuser_value("sales", create);
  // The pointer holds nothing, but shared_ptr still calls its deleter with null when the last copy
  // goes, and that runs `drop`. Kept in world::held, this drops the object when the world is
  // destroyed.
  return std::shared_ptr<void>(nullptr, [drop](void*) { e2e::superuser_value("sales", drop); });
}

// One setup of the gateway, the directories and the environment: every
// resource reachable until a case breaks one thing.
struct world {
  world() {
    gateway = std::make_unique<test_gateway>("127.0.0.1", 18081);
    // Every path except the three that serve() sets gets a 404.
    gateway->otherwise(canned_answer{.status = 404});
    db_dir = base.path() + "/db";
    cache_dir = base.path() + "/cache";
    mkdir(db_dir.c_str(), 0700);
    mkdir(cache_dir.c_str(), 0700);
    // env is the check's whole environment: nothing from this process is inherited, and PATH is
    // the only search path it gets.
    env = {{"PATH", "/usr/bin:/bin"},
           {"DATABASE_URL", e2e::pg_lock_url},
           {"GATEWAY_TOKEN", token},
           {"DRUSVIK_DB_BACKUP_DIR", db_dir},
           {"DRUSVIK_CACHE_BACKUP_DIR", cache_dir}};
    // Both databases live on the real server under the app user; only their names and IDs differ.
    databases = {sales(), record(stock_id, e2e::pg_app_password, "app", "stock")};
    caches = {cache_record(cache_id, e2e::redis_password)};
    pools = {R"({"id":"pool-one"})"};
  }

  // Joins records that are already serialized into a JSON array. No records gives "[]".
  static std::string array(const std::vector<std::string>& records) {
    std::string body = "[";
    for (std::size_t i = 0; i < records.size(); ++i) body += (i ? "," : "") + records[i];
    return body + "]";
  }

  // Sets the gateway's answers from the lists, except those given already.
  void serve() {
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"/v1/gateway/databases", &databases},
        {"/v1/gateway/caches", &caches},
        {"/v1/gateway/secretspool", &pools}};
    // An entry in answers for a path wins over its list. That is how a case makes one path fail
    // while the others still serve. run() calls this each time, so edits to the lists between runs
    // take effect.
    for (const auto& [path, list] : lists) {
      auto answer = answers.find(path);
      gateway->on("GET", path,
                  answer != answers.end() ? answer->second
                                          : canned_answer{.status = 200, .body = array(*list)});
    }
  }

  // Sorted by name, since env is a std::map. A variable set to "" is still passed, as "NAME=".
  std::vector<std::string> environment() const {
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    return entries;
  }

  // With no arguments, the check runs in its --json form.
  check_result run(const std::vector<std::string>& args = {"--json"}) {
    serve();
    return run_check(environment(), args);
  }

  std::unique_ptr<test_gateway> gateway;
  // The temporary directory holding the backup directories and any tmpfs a case mounts. held is
  // declared after it, so it is destroyed first: such a mount is undone before this directory is
  // removed.
  scoped_temp_dir base;
  std::string db_dir, cache_dir;
  std::map<std::string, std::string> env;
  std::vector<std::string> databases, caches, pools;
  // A canned answer here replaces the list that serve() would have built for that path.
  std::map<std::string, canned_answer> answers;  // by path
  std::vector<std::shared_ptr<void>> held;       // what a case keeps for its run
};

// Looks for each secret as a plain substring. DATABASE_URL is also read from the world, since a
// case may put a URL with another password there.
void expect_no_secret(const std::string& text, const world& w) {
  for (const std::string& secret :
       {std::string(token), std::string(e2e::pg_app_password), std::string(e2e::redis_password),
        std::string(lock_password), std::string(wrong_password), std::string(echoed_password),
        std::string(e2e::pg_lock_url), w.env.at("DATABASE_URL")})
    EXPECT_EQ(text.find(secret), std::string::npos) << "secret " << secret << " in " << text;
}

// One row a case expects, found by its check and name.
struct expected_row {
  std::string check, name;
  std::string verdict;
  std::string cause;
  bool exact = true;  // else the cause holds it
};

// One cause. arrange breaks one thing in the world, empty args means just --json, and exit_status
// is the code the run must end with.
struct cause_case {
  const char* title;
  std::function<void(world&)> arrange;
  std::vector<std::string> args;
  std::vector<expected_row> rows;  // every other row is ok
  int exit_status;
};

TEST(CheckCommandTest, NamesEachCauseOnItsOwnRow) {
  // The variable naming the database backup directory, which is also the name on its directory and
  // space rows.
  const std::string db_variable = "DRUSVIK_DB_BACKUP_DIR";
  const cause_case cases[] = {
      {"everything reachable", [](world&) {}, {}, {}, 0},
      {"wrong database password",
       [](world& w) { w.databases[0] = sales(wrong_password); },
       {},
       {{"database", sales_id, "failed", "password authentication failed for user \"app\"", false}},
       1},
      {"missing database",
       [](world& w) { w.databases[0] = sales(e2e::pg_app_password, "nosuch"); },
       {},
       {{"database", sales_id, "failed", "database \"nosuch\" does not exist", false}},
       1},
      {"database port closed",
       [](world& w) { w.databases[0] = sales(e2e::pg_app_password, "sales", closed_address); },
       {},
       {{"database", sales_id, "failed",
         "connection to server at \"127.0.0.5\", port 5432 failed: Connection refused", false}},
       1},
      {"database address that never answers",
       [](world& w) {
         // Kept in w.held so the port keeps taking connections through the run. The one-second
         // --timeout then ends the probe, and the cause must say so exactly.
         auto listener = std::make_shared<silent_listener>(silent_address, 5432);
         ASSERT_TRUE(listener->ok());
         w.held.push_back(listener);
         w.databases[0] = sales(e2e::pg_app_password, "sales", silent_address);
       },
       {"--json", "--timeout", "1"},
       {{"database", sales_id, "failed", "timeout expired after 1 s"}},
       1},
      {"pg_dump older than the server",
       [](world& w) {
         // A pg_dump of an older major version than the server's 15 makes both databases fail,
         // each on its own row with the same cause.
         auto tool = std::make_shared<e2e::scoped_tool>("/usr/bin/pg_dump",
                                                        std::string(TOOLS_DIR) + "/old-pg_dump");
         // A tool that could not be put in place stops this case before the run.
         ASSERT_TRUE(tool->ok());
         w.held.push_back(tool);
       },
       {},
       {{"database", sales_id, "failed",
         "the server's major version 15 is newer than pg_dump's 14: the dump would be refused"},
        {"database", stock_id, "failed",
         "the server's major version 15 is newer than pg_dump's 14: the dump would be refused"}},
       1},
      {"lock database refuses the password",
       [](world& w) {
         // A lock URL whose password the locker role refuses. The lock row fails while every row
         // after it must still be ok.
         w.env["DATABASE_URL"] =
             std::string("postgresql://locker:") + wrong_password + "@127.0.0.1:5432/postgres";
       },
       {},
       {{"lock", "backup lock", "failed", "password authentication failed for user \"locker\"",
         false}},
       1},
      {"cache with a wrong password",
       [](world& w) { w.caches[0] = cache_record(cache_id, wrong_password); },
       {},
       {{"cache", cache_id, "failed",
         "AUTH failed: WRONGPASS invalid username-password pair or user is disabled. NOAUTH "
         "Authentication required."}},
       1},
      {"cache down",
       [](world& w) { w.caches[0] = cache_record(cache_id, e2e::redis_password, closed_address); },
       {},
       {{"cache", cache_id, "failed",
         "Could not connect to Redis at 127.0.0.5:6379: Connection refused"}},
       1},
      {"cache server that repeats the password",
       [](world& w) {
         // This server answers every command with an error that contains the password. The row
         // must show [secret] in its place, and expect_no_secret also finds the password nowhere
         // in the output.
         auto server = std::make_shared<replying_server>(
             hostile_address, 6379, std::string("-ERR ") + echoed_password + " is not it\r\n");
         ASSERT_TRUE(server->ok());
         w.held.push_back(server);
         w.caches[0] = cache_record(cache_id, echoed_password, hostile_address);
       },
       {},
       {{"cache", cache_id, "failed", "AUTH failed: ERR [secret] is not it", false}},
       1},
      {"database record with a nul byte",
       [](world& w) { w.databases[0] = sales(std::string(e2e::pg_app_password) + '\0' + "tail"); },
       {},
       {{"database", sales_id, "failed", "command holds a nul byte"}},
       1},
      {"gateway refuses the token",
       [](world& w) { w.answers["/v1/gateway/databases"] = canned_answer{.status = 401}; },
       {},
       {{"gateway", "/v1/gateway/databases", "failed", "internal API status 401 (token refused)"}},
       1},
      {"gateway fails",
       [](world& w) { w.answers["/v1/gateway/caches"] = canned_answer{.status = 500}; },
       {},
       {{"gateway", "/v1/gateway/caches", "failed", "internal API status 500"}},
       1},
      {"malformed inventory",
       [](world& w) {
         // "[{]" is not JSON. The pools path fails as malformed while the other two lists still
         // parse.
         w.answers["/v1/gateway/secretspool"] = canned_answer{.status = 200, .body = "[{]"};
       },
       {},
       {{"gateway", "/v1/gateway/secretspool", "failed", "malformed inventory answer"}},
       1},
      {"backup directory missing",
       [db_variable](world& w) { w.env[db_variable] = w.base.path() + "/gone"; },
       {},
       {{"directory", db_variable, "failed", "No such file or directory"}},
       1},
      {"backup directory not writable",
       [db_variable](world& w) {
         // A read-only tmpfs: the directory exists and can be listed, yet any write there fails
         // with EROFS.
         const std::string dir = w.base.path() + "/read-only";
         auto fs = std::make_shared<scoped_tmpfs>(dir, "size=1m,mode=0700", MS_RDONLY);
         ASSERT_TRUE(fs->ok());
         w.held.push_back(fs);
         w.env[db_variable] = dir;
       },
       {},
       {{"directory", db_variable, "failed", "Read-only file system"}},
       1},
      {"table the database user cannot read",
       [](world& w) {
         // The superuser creates a table the app user has no grant on, so the dump's LOCK TABLE is
         // refused. The table is dropped when the world goes.
         w.held.push_back(sales_object("CREATE TABLE ledger (id integer)", "DROP TABLE ledger"));
       },
       {},
       {{"database", sales_id, "failed",
         "pg_dump: error: query failed: ERROR: permission denied for table ledger pg_dump: "
         "detail: Query was: LOCK TABLE public.ledger IN ACCESS SHARE MODE"}},
       1},
      {"sequence the database user cannot read",
       [](world& w) {
         // A sequence the app user cannot read. The check has to find this refusal before any
         // dump, and its cause says the dump would be refused.
         w.held.push_back(sales_object("CREATE SEQUENCE ledger_ids", "DROP SEQUENCE ledger_ids"));
       },
       {},
       {{"database", sales_id, "failed",
         "permission denied for sequence public.ledger_ids: the dump would be refused"}},
       1},
      {"cache with SYNC renamed",
       [](world& w) {
         // SYNC is renamed on a server of the case's own. The check must find it missing and fail
         // the cache, since the dump needs it.
         auto server = std::make_shared<scoped_cache_server>(
             own_cache_address, std::vector<std::string>{"--rename-command", "SYNC", "sync-x1"});
         ASSERT_TRUE(server->ok());
         w.held.push_back(server);
         w.caches[0] = cache_record(cache_id, e2e::redis_password, own_cache_address);
       },
       {},
       {{"cache", cache_id, "failed",
         "SYNC is renamed or disabled on the server: the dump would be refused"}},
       1},
      {"cache without COMMAND",
       [](world& w) {
         // An empty name disables COMMAND, so the check cannot ask about SYNC. That is only a
         // warning, and the run exits 0.
         auto server = std::make_shared<scoped_cache_server>(
             own_cache_address, std::vector<std::string>{"--rename-command", "COMMAND", ""});
         ASSERT_TRUE(server->ok());
         w.held.push_back(server);
         w.caches[0] = cache_record(cache_id, e2e::redis_password, own_cache_address);
       },
       {},
       {{"cache", cache_id, "warning",
         "cannot ask whether SYNC is available: ERR unknown command 'COMMAND'", false}},
       0},
      {"file system too small for the newest archive",
       [db_variable](world& w) {
         // Worked numbers: the 512 KiB tmpfs holds a 50 KiB older archive and a 400 KiB newest
         // one. The need is the newest alone, 400.0 KiB, and the free space left is shown as 60.0
         // KiB, so the row fails.
         const std::string dir = w.base.path() + "/small";
         auto fs = std::make_shared<scoped_tmpfs>(dir, "size=512k,mode=0700");
         ASSERT_TRUE(fs->ok());
         w.held.push_back(fs);
         // An older, smaller archive does not count; the newest does.
         write_file(dir + "/" + form_archive_name(sales_id, utc_time(2025, 1, 1), ".dump"),
                    std::string(50 * 1024, 'o'));
         write_file(dir + "/" + form_archive_name(sales_id, utc_time(2025, 1, 2), ".dump"),
                    std::string(400 * 1024, 'n'));
         w.env[db_variable] = dir;
         // Only the sales record stays, so the need comes from the sales archive alone.
         w.databases.resize(1);
       },
       {},
       {{"space", db_variable, "failed",
         "the next run needs about 400.0 KiB on this file system, 60.0 KiB free"}},
       1},
      {"file system below twice the newest archive",
       [db_variable](world& w) {
         // A 1 MiB tmpfs with one 400 KiB archive: 1024 − 400 = 624 KiB free. That is above the
         // 400 KiB need but below twice it, 800 KiB, so the row is a warning and the exit is 0.
         const std::string dir = w.base.path() + "/small";
         auto fs = std::make_shared<scoped_tmpfs>(dir, "size=1m,mode=0700");
         ASSERT_TRUE(fs->ok());
         w.held.push_back(fs);
         write_file(dir + "/" + form_archive_name(sales_id, utc_time(2025, 1, 2), ".dump"),
                    std::string(400 * 1024, 'n'));
         w.env[db_variable] = dir;
         w.databases.resize(1);
       },
       {},
       {{"space", db_variable, "warning",
         "the next run needs about 400.0 KiB on this file system, 624.0 KiB free, less than "
         "twice the need"}},
       0},
      {"empty file system smaller than the databases",
       [db_variable](world& w) {
         // No archive here, so the need comes from the two databases' sizes on their server,
         // several MiB against 1.0 MiB free. Only the end of the cause is matched, since the sizes
         // vary.
         const std::string dir = w.base.path() + "/small";
         auto fs = std::make_shared<scoped_tmpfs>(dir, "size=1m,mode=0700");
         ASSERT_TRUE(fs->ok());
         w.held.push_back(fs);
         w.env[db_variable] = dir;
       },
       {},
       // The two databases' pg_database_size(), some 7 MiB each.
       {{"space", db_variable, "failed", " MiB on this file system, 1.0 MiB free", false}},
       1},
  };
  // Each case gets a fresh world, destroyed at the end of its iteration. Whatever the case held is
  // released before the next case arranges its own.
  for (const cause_case& c : cases) {
    SCOPED_TRACE(c.title);
    world w;
    c.arrange(w);
    // An ASSERT inside arrange only returns from the lambda. This skips the run instead of going
    // on with a half-built world. HasFatalFailure counts every fatal failure in this test so far.
    if (::testing::Test::HasFatalFailure()) continue;
    check_result r = w.run(c.args.empty() ? std::vector<std::string>{"--json"} : c.args);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.out << r.err;
    // Nothing is written to stderr even when rows fail: every cause is carried in a row.
    EXPECT_EQ(r.err, "");
    expect_no_secret(r.out + r.err, w);
    std::map<std::string, const expected_row*> expected;
    // Keys are built the way row_key builds them, so each printed row is paired with at most one
    // expectation.
    for (const expected_row& e : c.rows) expected[e.check + " " + e.name] = &e;
    std::set<std::string> seen;
    for (const json& row : json_rows(r.out)) {
      const std::string key = row_key(row);
      auto e = expected.find(key);
      if (e == expected.end()) {
        // A row that the case does not name must be ok, which proves that the broken thing shows
        // only on its own row.
        EXPECT_EQ(row.value("verdict", ""), "ok") << row.dump();
        continue;
      }
      seen.insert(key);
      EXPECT_EQ(row.value("verdict", ""), e->second->verdict) << row.dump();
      // Not fatal: every case reports its own rows.
      if (!row["cause"].is_string()) {
        ADD_FAILURE() << "no cause: " << row.dump();
        continue;
      }
      const std::string cause = row["cause"];
      // exact compares the whole cause. Otherwise the text only has to appear in it, for causes
      // that carry server text which may vary around it.
      if (e->second->exact)
        EXPECT_EQ(cause, e->second->cause) << row.dump();
      else
        EXPECT_NE(cause.find(e->second->cause), std::string::npos) << row.dump();
    }
    // Each expected row must have been printed, so a row that is missing is not taken as passing.
    for (const expected_row& e : c.rows)
      EXPECT_TRUE(seen.contains(e.check + " " + e.name)) << e.name;
    // Reads only: no completion notice, no snapshot request.
    for (const auto& req : w.gateway->requests()) EXPECT_EQ(req.method, "GET") << req.target;
  }
}

TEST(CheckCommandTest, JsonRowsCarryTheirFieldsInInventoryOrder) {
  world w;
  // Everything is reachable, so the exit is 0 and every row is ok.
  check_result r = w.run();
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  std::vector<json> rows = json_rows(r.out);
  std::vector<std::string> keys;
  for (const json& row : rows) keys.push_back(row_key(row));
  // A fixed order: the lock, the three lists, the three directories, the two tools, the records in
  // inventory order, then the space of each backup directory.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "lock backup lock", "gateway /v1/gateway/databases", "gateway /v1/gateway/caches",
                "gateway /v1/gateway/secretspool", "directory DRUSVIK_DB_BACKUP_DIR",
                "directory DRUSVIK_CACHE_BACKUP_DIR", "directory /var/lib/drusvik-noc/textfile",
                "tool /usr/bin/pg_dump", "tool /usr/bin/valkey-cli", "database " + sales_id,
                "database " + stock_id, "cache " + cache_id, "space DRUSVIK_DB_BACKUP_DIR",
                "space DRUSVIK_CACHE_BACKUP_DIR"}));
  // Every row has these six fields. own adds the fields of its kind, and a row must have exactly
  // the union of the two, nothing more or less.
  const std::set<std::string> common = {"check", "name", "verdict", "detail", "cause", "seconds"};
  const std::map<std::string, std::vector<std::string>> own = {
      {"lock",
       {"server_version", "lock", "holder_pid", "holder_application_name", "holder_client_addr",
        "holder_backend_start", "holder_state_change"}},
      {"gateway", {"path", "http_status", "records"}},
      {"directory", {"variable", "path", "free_bytes", "needed_bytes"}},
      {"tool", {"path", "version"}},
      {"database", {"id", "vm_ip", "db_user", "db_name", "server_version", "database_bytes"}},
      {"cache", {"id", "vm_ip", "reply", "sync", "used_memory"}},
      {"space",
       {"variable", "free_bytes", "needed_bytes", "from_archives", "from_servers", "unknown"}}};
  for (const json& row : rows) {
    SCOPED_TRACE(row.dump());
    std::vector<std::string> names;
    for (const auto& [name, value] : row.items()) names.push_back(name);
    std::vector<std::string> expected(common.begin(), common.end());
    // own.at throws for an unknown check kind, and that fails the test.
    const auto& extra = own.at(row["check"]);
    expected.insert(expected.end(), extra.begin(), extra.end());
    // Both lists are sorted, so field order plays no part in the comparison.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(row["verdict"], "ok");
    EXPECT_TRUE(row["cause"].is_null());
    EXPECT_TRUE(row["detail"].is_string());
    EXPECT_TRUE(row["seconds"].is_number());
    EXPECT_GE(row["seconds"].get<double>(), 0.0);
  }
  const json& lock = rows[0];
  EXPECT_EQ(lock["lock"], "free");
  // The server's version string must begin with major version 15.
  EXPECT_TRUE(
      std::regex_match(lock["server_version"].get<std::string>(), std::regex(R"(15\.\d+.*)")));
  EXPECT_TRUE(lock["holder_pid"].is_null());
  EXPECT_EQ(rows[1]["http_status"], 200);
  // The gateway rows count records: two databases, one cache and one pool.
  EXPECT_EQ(rows[1]["records"], 2);
  EXPECT_EQ(rows[2]["records"], 1);
  EXPECT_EQ(rows[3]["records"], 1);
  EXPECT_EQ(rows[4]["variable"], "DRUSVIK_DB_BACKUP_DIR");
  EXPECT_EQ(rows[4]["path"], w.db_dir);
  EXPECT_GT(rows[4]["free_bytes"].get<long long>(), 0);
  // A directory row here needs nothing, since no archive exists yet.
  EXPECT_EQ(rows[4]["needed_bytes"], 0);
  // rows[6] is the textfile directory. It comes from no variable and holds no archive, so both
  // fields are null.
  EXPECT_TRUE(rows[6]["variable"].is_null());
  EXPECT_TRUE(rows[6]["needed_bytes"].is_null());
  EXPECT_TRUE(rows[7]["version"].get<std::string>().starts_with("pg_dump (PostgreSQL) 15."));
  EXPECT_TRUE(rows[8]["version"].get<std::string>().starts_with("redis-cli "));
  EXPECT_EQ(rows[9]["id"], sales_id);
  EXPECT_EQ(rows[9]["vm_ip"], "127.0.0.1");
  EXPECT_EQ(rows[9]["db_user"], "app");
  EXPECT_EQ(rows[9]["db_name"], "sales");
  // The database row's server version must equal the one the lock connection read.
  EXPECT_EQ(rows[9]["server_version"], lock["server_version"]);
  EXPECT_GT(rows[9]["database_bytes"].get<long long>(), 0);
  EXPECT_EQ(rows[10]["db_name"], "stock");
  EXPECT_EQ(rows[11]["id"], cache_id);
  EXPECT_EQ(rows[11]["reply"], "PONG");
  EXPECT_EQ(rows[11]["sync"], "available");
  EXPECT_GT(rows[11]["used_memory"].get<long long>(), 0);
  // With no archive yet, tonight's need is what the servers gave; both
  // directories share one file system.
  const long long need = rows[9]["database_bytes"].get<long long>() +
                         rows[10]["database_bytes"].get<long long>() +
                         rows[11]["used_memory"].get<long long>();
  // Both space rows carry the same total need, since one file system holds both directories.
  for (const json& space : {rows[12], rows[13]}) {
    EXPECT_EQ(space["needed_bytes"], need) << space.dump();
    EXPECT_EQ(space["from_archives"], 0);
    EXPECT_EQ(space["unknown"], 0);
  }
  // from_servers counts records whose size came from a server: two databases for one directory,
  // one cache for the other.
  EXPECT_EQ(rows[12]["from_servers"], 2);
  EXPECT_EQ(rows[13]["from_servers"], 1);
  expect_no_secret(r.out, w);
}

TEST(CheckCommandTest, ShowsTheLockHolderWithoutTakingTheLock) {
  world w;
  // A session of the test's own takes the advisory lock and names itself, so the row can show who
  // holds it.
  pg_session holder(e2e::pg_lock_url);
  holder.value("SET application_name = 'nightly-run'");
  // pg_try_advisory_lock returns "t" only if the lock was free. If something else held it, the
  // test stops here.
  ASSERT_EQ(holder.value("SELECT pg_try_advisory_lock(714882991)"), "t");
  const std::string pid = holder.value("SELECT pg_backend_pid()");

  check_result r = w.run();
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;  // a held lock is a warning
  std::vector<json> rows = json_rows(r.out);
  ASSERT_FALSE(rows.empty());
  const json& lock = rows[0];
  EXPECT_EQ(lock["check"], "lock");
  EXPECT_EQ(lock["verdict"], "warning");
  EXPECT_EQ(lock["lock"], "held");
  // holder_pid is a number, equal to the holder session's backend pid.
  EXPECT_EQ(lock["holder_pid"], std::stoll(pid));
  EXPECT_EQ(lock["holder_application_name"], "nightly-run");
  EXPECT_EQ(lock["holder_client_addr"], "127.0.0.1");
  // UTC to the second, with a trailing Z.
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(lock["holder_backend_start"].get<std::string>(), utc))
      << lock.dump();
  EXPECT_TRUE(std::regex_match(lock["holder_state_change"].get<std::string>(), utc)) << lock.dump();
  EXPECT_TRUE(lock["cause"].get<std::string>().starts_with(
      "held by pid " + pid + ", application \"nightly-run\", from 127.0.0.1, connected "))
      << lock.dump();

  // Empty args gives the table form, where the verdict and check columns are padded, as the
  // searched text shows.
  check_result table = w.run({});
  EXPECT_NE(table.out.find("warning  lock       backup lock"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("held by pid " + pid), std::string::npos) << table.out;
  // The holder still holds it, and the check's own sessions took nothing.
  EXPECT_EQ(e2e::superuser_value("postgres",
                                 "SELECT string_agg(pid::text, ',') FROM pg_locks "
                                 "WHERE locktype = 'advisory' AND objid = 714882991"),
            pid);
  // Releases the lock so later tests find it free.
  ASSERT_EQ(holder.value("SELECT pg_advisory_unlock(714882991)"), "t");
}

TEST(CheckCommandTest, TextFilePassesPromtool) {
  world w;
  // A hostile identifier in the inventory, and one cache that fails.
  w.caches.push_back(cache_record("evil\"\\\n\x1b[31m", e2e::redis_password));
  // The stock database gets a wrong password, so it fails while sales stays ready.
  w.databases[1] = record(stock_id, wrong_password, "app", "stock");
  scoped_temp_dir textfile_dir;
  // Only --textfile is given, so stdout is the table rather than JSON.
  check_result r = w.run({"--textfile", textfile_dir.path()});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::string path = textfile_dir.file(metrics_file_name);
  // Mode 0644 and a single entry: no temporary file is left beside the metrics file.
  EXPECT_EQ(file_mode(path), 0644u);
  EXPECT_EQ(list_dir(textfile_dir.path()), std::vector<std::string>{metrics_file_name});
  const std::string content = read_file(path);
  expect_no_secret(content + r.out, w);
  int code = -1;
  // promtool reads the file on stdin, and 2>&1 puts any complaint into lint. A clean file gives
  // exit 0 and no output at all.
  std::string lint =
      e2e::run_command({"/bin/sh", "-c", "promtool check metrics < " + path + " 2>&1"}, &code);
  EXPECT_EQ(code, 0) << lint << content;
  EXPECT_EQ(lint, "") << content;
  // The expected series: ready 1 for sales and 0 for stock, two failed rows (stock and the
  // invalid-identifiers row), and success 0 because something failed.
  for (const std::string& line :
       {"drusvik_managed_backup_check_resource_ready{kind=\"databases\",resource_id=\"" + sales_id +
            "\"} 1",
        "drusvik_managed_backup_check_resource_ready{kind=\"databases\",resource_id=\"" + stock_id +
            "\"} 0",
        "drusvik_managed_backup_check_resource_ready{kind=\"caches\",resource_id=\"" + cache_id +
            "\"} 1",
        std::string("drusvik_managed_backup_check_rows{verdict=\"failed\"} 2"),
        std::string("drusvik_managed_backup_check_success 0")})
    EXPECT_NE(content.find(line + "\n"), std::string::npos) << line << "\n" << content;
  // The invalid identifier has no series of its own: its row counts it and
  // shows it escaped as the job prints it.
  EXPECT_EQ(content.find("evil"), std::string::npos) << content;
  // The table row shows the bad ID quoted and escaped. The count of records is padded before the
  // details.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\nfailed   cache      invalid identifiers +1 record: \"evil\"")))
      << r.out;
  // No raw escape byte from the identifier reaches the output.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// For a case that holds large inventories: at its end, its memory is given
// back and this process's peak resident memory is reset to what it holds
// then, since a process started from this one counts that peak as its own
// (it shares this one's memory until its exec), as other cases measure.
struct peak_memory_reset {
  peak_memory_reset() = default;
  peak_memory_reset(const peak_memory_reset&) = delete;
  peak_memory_reset& operator=(const peak_memory_reset&) = delete;
  // malloc_trim(0) gives freed heap back to the system. Writing "5" to /proc/self/clear_refs then
  // resets this process's peak resident size to its current one.
  ~peak_memory_reset() {
    malloc_trim(0);
    unique_fd fd(open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC));
    // Ignoring a failure on purpose: the reset only keeps later figures true.
    if (fd.valid()) (void)!write(fd.get(), "5", 1);
  }
};

// The peak resident memory, in KiB, of `argv` run with `env` to its end, as
// time(1) measures it: a process started straight from this one would count
// this one's pages too, which it shares until its exec.
long peak_memory_kib(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     int* exit_status) {
  // time -f %M prints the command's maximum resident set size in KiB on stderr once it ends.
  std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M"};
  timed.insert(timed.end(), argv.begin(), argv.end());
  piped_child child = spawn_piped(timed, env);
  // -1 tells the caller that spawning failed.
  if (child.pid < 0) return -1;
  std::string out, err;
  read_until_closed(child.out_fd, child.err_fd, &out, &err);
  int st = 0;
  while (waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
  }
  *exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // time(1) passes the command's status on and prints the figure last.
  while (!err.empty() && err.back() == '\n') err.pop_back();
  // Once trailing newlines are cut, the figure is on the last line. When there is only one line,
  // rfind gives npos, and npos + 1 wraps to 0, which is the whole string. strtol gives 0 if no
  // number is found there.
  return std::strtol(err.c_str() + (err.rfind('\n') + 1), nullptr, 10);
}

TEST(CheckCommandTest, RecordsTheJobWouldRefuseMakeOneRowPerInventory) {
  // Declared first, so it is destroyed after world, once the large inventory's memory has been
  // freed.
  const peak_memory_reset reset;
  world w;
  // 100,000 distinct invalid IDs, the first with a control byte.
  w.databases = {sales()};
  // IDs "bad-0" to "bad-99999", except that the first one carries an escape sequence, to show that
  // it is printed escaped.
  for (int i = 0; i < 100000; ++i)
    w.databases.push_back(
        json({{"id", (i == 0 ? "bad\x1b[2J-" : "bad-") + std::to_string(i)}}).dump());
  // "{}" has no id, so it counts as one invalid cache record with an empty ID.
  w.caches.push_back("{}");
  scoped_temp_dir textfile_dir;
  check_result r = w.run({"--json", "--textfile", textfile_dir.path()});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  // The usual rows (the two space rows among them) and one invalid-identifiers row per kind.
  std::map<std::string, json> rows;
  for (const json& row : json_rows(r.out)) rows[row_key(row)] = row;
  // Worked count: the lock, three lists, three directories, two tools, the sales database, the
  // cache and two space rows make 13. One invalid-identifiers row each for databases and caches
  // brings it to 15. The 100,000 bad records add no rows of their own.
  EXPECT_EQ(rows.size(), 15u) << r.out.substr(0, 4000);
  const json& databases = rows["database invalid identifiers"];
  EXPECT_EQ(databases["verdict"], "failed");
  EXPECT_EQ(databases["cause"], "invalid resource identifier");
  EXPECT_EQ(databases["records"], 100000);
  // Only the first five IDs are listed, each one quoted with its control bytes escaped.
  EXPECT_EQ(databases["first_ids"], R"("bad\x1b[2J-0", "bad-1", "bad-2", "bad-3", "bad-4")");
  EXPECT_EQ(databases["detail"],
            R"(100000 records, the first: "bad\x1b[2J-0", "bad-1", "bad-2", "bad-3", "bad-4")");
  const json& caches = rows["cache invalid identifiers"];
  EXPECT_EQ(caches["records"], 1);
  EXPECT_EQ(caches["detail"], R"(1 record: "")");
  EXPECT_EQ(rows["database " + sales_id]["verdict"], "ok");
  // No series for an invalid ID: the file stays as small as for a few rows.
  const std::string content = read_file(textfile_dir.file(metrics_file_name));
  EXPECT_EQ(content.find("bad"), std::string::npos);
  // Under 4 KiB even though 100,000 records failed.
  EXPECT_LT(content.size(), 4096u) << content.substr(0, 4000);
}

TEST(CheckCommandTest, MemoryForAnInventoryOfEmptyRecordsStaysNearTheJobs) {
  const peak_memory_reset reset;
  world w;
  // 8 MiB of empty records, 2.8 million of them, as databases.
  std::string body = "[{}";
  while (body.size() < 8 * 1024 * 1024 - 4) body += ",{}";
  // Each ",{}" adds 3 bytes, and the loop stops once the body reaches 8 MiB minus 4. With the
  // closing bracket, the body ends within a few bytes of 8 MiB.
  body += "]";
  w.answers["/v1/gateway/databases"] = canned_answer{.status = 200, .body = body};
  // The lists are served here rather than through run(), so that both executables are timed
  // against the same answers.
  w.serve();
  int check_status = -1;
  const long check_kib =
      peak_memory_kib({CHECK_EXECUTABLE, "--json"}, w.environment(), &check_status);
  // Empty records have no valid ID, so both programs end with 1.
  EXPECT_EQ(check_status, 1);
  int job_status = -1;
  const long job_kib = peak_memory_kib({JOB_EXECUTABLE}, w.environment(), &job_status);
  EXPECT_EQ(job_status, 1);
  std::printf("peak memory for 8 MiB of empty records: check %ld KiB, job %ld KiB\n", check_kib,
              job_kib);
  EXPECT_GT(check_kib, 0);
  // For the same inventory, the check may take up to twice the job's peak.
  EXPECT_LE(check_kib, 2 * job_kib);
}

TEST(CheckCommandTest, ManyDistinctPasswordsAreFilteredWithinTheTotalTime) {
  const peak_memory_reset reset;
  world w;
  // 40,000 pools, each with a password of its own: every one is a secret to
  // take out of what the check shows.
  w.pools.clear();
  // Each pool gets a distinct password, so 40,000 secrets must be filtered from the output.
  for (int i = 0; i < 40000; ++i)
    w.pools.push_back(
        json({{"id", "pool-" + std::to_string(i)}, {"password", "pw-" + std::to_string(i)}})
            .dump());
  w.serve();
  // A bound for the whole command, far above what it needs: a check that
  // does not end by then is killed, and fails here.
  const auto start = std::chrono::steady_clock::now();
  // timeout kills the check with SIGKILL if it is still running after 30 s, and the WIFEXITED
  // assertion below then fails. --total-timeout 5 is the check's own limit.
  std::vector<std::string> bounded = {
      "/usr/bin/timeout", "-s", "KILL", "30", CHECK_EXECUTABLE, "--json", "--total-timeout", "5"};
  piped_child child = spawn_piped(bounded, w.environment());
  ASSERT_GT(child.pid, 0);
  std::string out, err;
  read_until_closed(child.out_fd, child.err_fd, &out, &err);
  int st = 0;
  while (waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(st));
  // Every pool is fine, so the check must end with 0 despite the number of secrets.
  EXPECT_EQ(WEXITSTATUS(st), 0) << out << err;
  EXPECT_FALSE(json_rows(out).empty());
  std::printf("the check with 40000 distinct passwords took %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

TEST(CheckCommandTest, SecretsWithRunsOfWhiteSpaceStayHidden) {
  world w;
  // The cache's server repeats what it is sent, the password included.
  auto echo = std::make_shared<replying_server>(hostile_address, 6379, "");
  ASSERT_TRUE(echo->ok());
  w.held.push_back(echo);
  // A double space and a double tab. The output must show neither the password nor a form of it
  // with its white space squeezed, such as "out password".
  const std::string password = "spaced  out\t\tpassword";
  w.caches = {cache_record(cache_id, password, hostile_address)};
  check_result r = w.run({"--json", "--timeout", "2"});
  EXPECT_EQ(r.out.find("spaced"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("out password"), std::string::npos) << r.out;
}

// The check holds the token and every password: no other process of its
// user reads its memory or environment, and running out of memory ends as a
// failed row, never as an abort with a core file.
TEST(CheckCommandTest, GuardsItsSecretsAndSurvivesAnExhaustedMemory) {
  const peak_memory_reset reset;
  world w;
  // The user whose uid and gid both the check and the peek run under.
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // A lock database that takes connections and never answers keeps the check busy for its 3 s
  // timeout, long enough to peek at it.
  auto listener = std::make_shared<silent_listener>(silent_address, 5432);
  ASSERT_TRUE(listener->ok());
  w.env["DATABASE_URL"] = std::string("postgresql://locker@") + silent_address + "/postgres";
  w.serve();
  // setpriv sets the real and effective uid and gid to nobody's, drops supplementary groups and
  // execs the command, so child.pid is the pid of the check itself.
  const std::string as_nobody[] = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                   "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
  std::vector<std::string> argv(std::begin(as_nobody), std::end(as_nobody));
  argv.insert(argv.end(), {CHECK_EXECUTABLE, "--timeout", "3"});
  piped_child child = spawn_piped(argv, w.environment());
  ASSERT_GT(child.pid, 0);
  // 800 ms gives the check time to start before the peek.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  int code = -1;
  std::vector<std::string> peek(std::begin(as_nobody), std::end(as_nobody));
  // The peek runs as the same user as the check. It prints readable only if cat could read the
  // check's environment.
  peek.insert(peek.end(), {"/bin/sh", "-c",
                           "cat /proc/" + std::to_string(child.pid) +
                               "/environ >/dev/null 2>&1 && echo readable || echo unreadable"});
  EXPECT_EQ(e2e::run_command(peek, &code), "unreadable\n");
  std::string out, err;
  read_until_closed(child.out_fd, child.err_fd, &out, &err);
  int st = 0;
  while (waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
  }

#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves more address space than any of these limits
  // allows before the command starts: the plain suite runs this half.
  return;
#endif
  // A large inventory under ever larger limits of the address space: each
  // run ends by itself with 0 or 1, and some of them ran out of memory.
  world& big = w;
  // The second half uses the real lock database. The listener from the first half stays up until
  // the test ends.
  big.env["DATABASE_URL"] = e2e::pg_lock_url;
  // 20,000 more pools, each with a password of about 205 bytes, added to the one pool the world
  // starts with.
  for (int i = 0; i < 20000; ++i)
    big.pools.push_back(json({{"id", "pool-" + std::to_string(i)},
                              {"password", std::string(200, 'p') + std::to_string(i)}})
                            .dump());
  big.serve();
  int exhausted = 0;
  // Address-space limits of 40, 60, …, 400 MiB: 19 runs.
  for (int mib = 40; mib <= 400; mib += 20) {
    SCOPED_TRACE("address space " + std::to_string(mib) + " MiB");
    std::vector<std::string> limited = {"/usr/bin/prlimit",
                                        "--as=" + std::to_string(mib * 1024 * 1024),
                                        CHECK_EXECUTABLE, "--json"};
    piped_child run = spawn_piped(limited, big.environment());
    ASSERT_GT(run.pid, 0);
    std::string run_out, run_err;
    read_until_closed(run.out_fd, run.err_fd, &run_out, &run_err);
    int run_st = 0;
    while (waitpid(run.pid, &run_st, 0) < 0 && errno == EINTR) {
    }
    // A death by signal fails here, such as an abort from an exception nobody caught. The message
    // shows the last line of output.
    ASSERT_TRUE(WIFEXITED(run_st))
        << "signal " << WTERMSIG(run_st) << "\n"
        << run_out.substr(run_out.rfind('\n', run_out.size() - 2) + 1) << run_err;
    EXPECT_LE(WEXITSTATUS(run_st), 1) << run_err;
    // "terminate" is what the C++ runtime prints when an exception escapes.
    EXPECT_EQ(run_err.find("terminate"), std::string::npos) << run_err;
    // A run that ran out of memory must say so in a row and end with 1.
    if (run_out.find(R"("cause":"out of memory")") != std::string::npos) {
      ++exhausted;
      EXPECT_EQ(WEXITSTATUS(run_st), 1);
    }
  }
  // At least one limit must have been low enough to exhaust memory, or the out-of-memory path was
  // never taken.
  EXPECT_GT(exhausted, 0);
}

TEST(CheckCommandTest, SelectsKindsAndResources) {
  world w;
  // --kind caches keeps only what caches need: the lock, the cache list, the cache directory, the
  // textfile directory, the cache client tool, the cache and its space row.
  check_result caches = w.run({"--json", "--kind", "caches"});
  EXPECT_EQ(caches.exit_status, 0) << caches.out << caches.err;
  std::vector<std::string> keys;
  for (const json& row : json_rows(caches.out)) keys.push_back(row_key(row));
  EXPECT_EQ(keys, (std::vector<std::string>{"lock backup lock", "gateway /v1/gateway/caches",
                                            "directory DRUSVIK_CACHE_BACKUP_DIR",
                                            "directory /var/lib/drusvik-noc/textfile",
                                            "tool /usr/bin/valkey-cli", "cache " + cache_id,
                                            "space DRUSVIK_CACHE_BACKUP_DIR"}));

  // Names select records across kinds: stock_id is given twice but checked once. A name in no list
  // gets a "resource" row that fails, so the exit is 1.
  check_result some = w.run({"--json", stock_id, "pool-one", "no-such-resource", stock_id});
  EXPECT_EQ(some.exit_status, 1) << some.out << some.err;
  keys.clear();
  std::vector<json> rows = json_rows(some.out);
  // Rows 0 to 8 are the nine fixed rows: the lock, three lists, three directories and two tools.
  // With the five rows after them, 14 in all.
  for (std::size_t i = 9; i < rows.size(); ++i) keys.push_back(row_key(rows[i]));
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "database " + stock_id, "secrets pool-one", "resource no-such-resource",
                      "space DRUSVIK_DB_BACKUP_DIR", "space DRUSVIK_CACHE_BACKUP_DIR"}));
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[9]["verdict"], "ok");
  EXPECT_EQ(rows[10]["verdict"], "ok");
  EXPECT_EQ(rows[11]["verdict"], "failed");
  EXPECT_EQ(rows[11]["cause"], "not listed");
}

TEST(CheckCommandTest, ProbesRunTogetherWithinTheirLimitsAndKeepTheirOrder) {
  world w;
  silent_listener listener(silent_address, 5432);
  ASSERT_TRUE(listener.ok());
  std::vector<std::string> ids;
  w.databases.clear();
  for (int i = 0; i < 8; ++i) {
    char id[40];
    // Each ID ends in its index padded to twelve digits, so the eight are distinct and keep their
    // order when sorted.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    ids.push_back(id);
    // Every other one never answers.
    w.databases.push_back(record(id, e2e::pg_app_password, "app", "sales",
                                 i % 2 == 0 ? silent_address : "127.0.0.1"));
  }
  // Four silent ones with two at a time: two rounds of one second.
  check_result two = w.run({"--json", "--kind", "databases", "--jobs", "2", "--timeout", "1"});
  EXPECT_EQ(two.exit_status, 1);
  std::vector<json> rows = json_rows(two.out);
  // The lock, the inventory, two directories and pg_dump come first, the
  // space of the backup directory last.
  constexpr std::size_t first = 5;
  // 5 leading rows + 8 databases + 1 space row = 14.
  ASSERT_EQ(rows.size(), first + ids.size() + 1);
  EXPECT_EQ(row_key(rows.back()), "space DRUSVIK_DB_BACKUP_DIR");
  // Rows keep inventory order, even though probes run two at a time and finish out of order.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const json& row = rows[first + i];
    EXPECT_EQ(row["name"], ids[i]);
    EXPECT_EQ(row["verdict"], i % 2 == 0 ? "failed" : "ok") << row.dump();
    if (i % 2 == 0) {
      EXPECT_EQ(row["cause"], "timeout expired after 1 s");
    }
  }
  std::printf("8 databases, 4 silent, --jobs 2 --timeout 1: %.2f s\n", two.seconds);
  // Four silent probes two at a time need two rounds of one second each, so at least 2 s.
  EXPECT_GE(two.seconds, 2.0);
  EXPECT_LT(two.seconds, 30.0);

  check_result eight = w.run({"--json", "--kind", "databases", "--jobs", "8", "--timeout", "1"});
  std::printf("8 databases, 4 silent, --jobs 8 --timeout 1: %.2f s\n", eight.seconds);
  // With eight at a time, all four silent probes wait in a single round, so this run must be
  // faster.
  EXPECT_LT(eight.seconds, two.seconds);

  // The whole check's limit ends what it has not reached: three silent
  // ones, one at a time, two seconds each, three seconds in all.
  w.databases.resize(6);
  // Trace: resize(6) keeps ids 0 to 5, and the three erases remove ids 1, 3 and 5 in turn, leaving
  // 0, 2 and 4, all silent.
  w.databases.erase(w.databases.begin() + 1);
  w.databases.erase(w.databases.begin() + 2);
  w.databases.erase(w.databases.begin() + 3);
  check_result cut = w.run(
      {"--json", "--kind", "databases", "--jobs", "1", "--timeout", "2", "--total-timeout", "3"});
  EXPECT_EQ(cut.exit_status, 1);
  rows = json_rows(cut.out);
  ASSERT_EQ(rows.size(), first + 3 + 1);
  EXPECT_EQ(rows[first]["name"], ids[0]);
  // The first probe ends at 2 s on its own timeout. The second starts then and is cut at 3 s by
  // the total limit, and the third never starts.
  EXPECT_EQ(rows[first]["cause"], "timeout expired after 2 s");
  EXPECT_EQ(rows[first + 1]["name"], ids[2]);
  EXPECT_EQ(rows[first + 1]["cause"], "the check's total time limit of 3 s passed");
  EXPECT_EQ(rows[first + 2]["name"], ids[4]);
  EXPECT_EQ(rows[first + 2]["cause"],
            "not checked: the check's total time limit of 3 s had passed");
  std::printf("3 silent databases, --jobs 1 --timeout 2 --total-timeout 3: %.2f s\n", cut.seconds);
  EXPECT_LT(cut.seconds, 20.0);
}

TEST(CheckCommandTest, TableIsAlignedAndColouredOnlyOnATerminal) {
  world w;
  // A single failed cache, so the table has one failed row.
  w.caches[0] = cache_record(cache_id, wrong_password);
  check_result r = w.run({});
  EXPECT_EQ(r.exit_status, 1);
  std::vector<std::string> lines;
  // Split on newlines. The output ends with one, so no empty last line is added.
  for (std::size_t start = 0; start < r.out.size();) {
    std::size_t end = r.out.find('\n', start);
    lines.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  // The header, 14 rows and the summary line.
  ASSERT_EQ(lines.size(), 16u) << r.out;
  // Worked widths: the verdict column is 7 wide plus 2 spaces, 9, and the check column is 9 wide
  // plus 2, 11. Names therefore start at column 20, and DETAIL at 20 + the name width + 2.
  const std::size_t detail_column = lines[0].find("DETAIL");
  EXPECT_EQ(lines[0].substr(0, detail_column),
            "VERDICT  CHECK      NAME" + std::string(detail_column - 24, ' '));
  // The widest name, the cache's, sets the column: two spaces after it.
  EXPECT_EQ(detail_column, 22 + cache_id.size());
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    // Each row: a verdict padded to 7, two spaces, a 9-character check column that starts with a
    // non-space, two spaces, then the name.
    EXPECT_TRUE(
        std::regex_match(lines[i], std::regex(R"((ok     |warning|failed )  \S.{8}  \S.*)")))
        << lines[i];
    EXPECT_GT(lines[i].size(), detail_column) << lines[i];
    // Every detail starts exactly at the column, right after a space.
    EXPECT_NE(lines[i][detail_column], ' ') << lines[i];
    EXPECT_EQ(lines[i][detail_column - 1], ' ') << lines[i];
  }
  // 14 checks, with the cache the only one that is not ok.
  EXPECT_EQ(lines.back(), "14 checks: 13 ok, 0 warnings, 1 failed");
  EXPECT_EQ(lines[12].substr(0, 20 + cache_id.size()), "failed   cache      " + cache_id);

  // On a terminal the verdicts are coloured, unless NO_COLOR says not to.
  for (const char* no_color : {"", "1"}) {
    SCOPED_TRACE(std::string("NO_COLOR=") + no_color);
    // A pseudo-terminal: the check writes to its slave side, and the test reads what it shows from
    // the master.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);
    // Held until the check has ended, so that the reader sees its end as the
    // last writer's close rather than before the first one's open.
    int slave = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    w.env["NO_COLOR"] = no_color;
    w.serve();
    // The shell opens the terminal as stdout and then execs the check, which thus writes its table
    // to a terminal.
    std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$0\" > " + terminal,
                                        CHECK_EXECUTABLE};
    std::string shown;
    // Collects everything shown until read returns 0 or fails, which happens once every slave
    // descriptor is closed.
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<std::size_t>(n));
    });
    int code = -1;
    e2e::run_command(command, &code, w.environment());
    // The test's own slave is closed only after the check has ended, so that the reader's read
    // ends.
    close(slave);
    reader.join();
    close(master);
    EXPECT_EQ(code, 1);
    const bool coloured = shown.find("\033[32mok\033[0m") != std::string::npos &&
                          shown.find("\033[1;31mfailed\033[0m") != std::string::npos;
    // Colours appear only when NO_COLOR is empty, which counts as unset.
    EXPECT_EQ(coloured, *no_color == '\0') << shown;
  }
}

TEST(CheckCommandTest, UsageErrorsAreOneLineAndExitTwo) {
  // Each bad command line, paired with the exact single line it must print.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown option --bogus (see --help)"},
      {{"--kind", "tables"}, "option --kind takes databases, caches or secrets"},
      {{"--kind"}, "option --kind needs a value"},
      {{"--jobs", "0"}, "option --jobs takes a whole number from 1 to 256"},
      {{"--jobs=many"}, "option --jobs takes a whole number from 1 to 256"},
      {{"--timeout", "-1"}, "option --timeout takes a number of seconds above 0, at most 86400"},
      {{"--total-timeout=nan"},
       "option --total-timeout takes a number of seconds above 0, at most 86400"},
      {{"--textfile", ""}, "option --textfile needs a directory"},
      {{"--textfile", "/nonexistent"}, "/nonexistent: No such file or directory"},
  };
  world w;
  for (const auto& [args, message] : cases) {
    // run_check without serve(): nothing is answered, and the gateway must receive no request at
    // all.
    check_result r = run_check(w.environment(), args);
    EXPECT_EQ(r.exit_status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, message + "\n") << args[0];
  }
  EXPECT_TRUE(w.gateway->requests().empty());
  // --help and --version must work even with an empty environment.
  check_result help = run_check({}, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: managed-backup-check ")) << help.out;
  check_result version = run_check({}, {"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(managed-backup-check \d+\.\d+\.\d+\n)")))
      << version.out;
}

}  // namespace
