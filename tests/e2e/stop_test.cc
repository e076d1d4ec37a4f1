// The real job executable stopped by a signal wherever a run waits: in a
// dump, in an inventory answer that trickles in, in a lock query that the
// server holds up, in the connect to a server that never answers. Each stop
// must end the run as its deadline does: the tool killed and reaped, no
// partial file, no notice for the stopped resource, every remaining step
// labelled, the lock released, the metrics file saying the run failed, and
// exit status 1 with the one error line. The time from the signal to the
// job's exit is printed for each case.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "namespace.h"
#include "pg_test_util.h"
#include "test_gateway.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr const char* token = "e2e-stop-token";
constexpr const char* metrics_file = "/var/lib/drusvik-noc/textfile/managed-backup.prom";
const std::string db_id = "3f2b8c1e-0d4a-4e5b-9c6d-7e8f9a0b1c2d";
const std::string cache_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

std::string record(const std::string& id, const std::string& password) {
  return R"({"id":")" + id + R"(","password":")" + password +
         R"(","db_user":"app","db_name":"sales","vm_ip":"127.0.0.1"})";
}

// Waits (bounded) until `ready` holds.
bool wait_for(const std::function<bool()>& ready, steady::duration limit = 60s) {
  const auto give_up = steady::now() + limit;
  while (!ready()) {
    if (steady::now() >= give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Whether the child `pid` has exited; it stays unreaped.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

bool lock_is_free() {
  pg_session other(e2e::pg_lock_url);
  if (other.value("SELECT pg_try_advisory_lock(714882991)") != "t") return false;
  other.value("SELECT pg_advisory_unlock(714882991)");
  return true;
}

std::string active_lock_queries() {
  return e2e::superuser_value(
      "postgres",
      "SELECT count(*) FROM pg_stat_activity WHERE datname = 'slowlock' AND state = 'active'");
}

double milliseconds(steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Public throughout: the cases of the table arrange and check through it.
class StopTest : public ::testing::Test {
 public:
  void SetUp() override {
    tool_.reset();
    gateway_.reset();
    gateway_ = std::make_unique<test_gateway>("127.0.0.1", 18081);
    gateway_->otherwise(canned_answer{.status = 404});
    gateway_->on("GET", "/v1/gateway/databases", ok_body("[" + record(db_id, "db-pw") + "]"));
    gateway_->on("GET", "/v1/gateway/caches",
                 ok_body("[" + record(cache_id, e2e::redis_password) + "]"));
    gateway_->on("GET", "/v1/gateway/secretspool", ok_body(R"([{"id":"pool-one"}])"));
    gateway_->on("POST", "/v1/gateway/databases/" + db_id + "/backup", ok_body(""));
    gateway_->on("POST", "/v1/gateway/caches/" + cache_id + "/backup", ok_body(""));
    gateway_->on("POST", "/v1/gateway/secretspool/pool-one/backup", ok_body(""));
    unlink(metrics_file);
    base_ = std::make_unique<scoped_temp_dir>();
    mkdir(db_dir().c_str(), 0700);
    mkdir(cache_dir().c_str(), 0700);
    mkdir(record_dir().c_str(), 0700);
    lock_url_ = e2e::pg_lock_url;
  }
  void TearDown() override { tool_.reset(); }

  std::string db_dir() const { return base_->file("db"); }
  std::string cache_dir() const { return base_->file("cache"); }
  std::string record_dir() const { return base_->file("record"); }

  std::vector<std::string> job_env() const {
    return {"PATH=/usr/bin:/bin",
            "DATABASE_URL=" + lock_url_,
            std::string("GATEWAY_TOKEN=") + token,
            "DRUSVIK_DB_BACKUP_DIR=" + db_dir(),
            "DRUSVIK_CACHE_BACKUP_DIR=" + cache_dir(),
            "ARCHIVER_TEST_RECORD_DIR=" + record_dir()};
  }

  // The stand-in pg_dump that writes half a dump, records its process ID
  // and then waits; of the job's stop signals none reaches it, and only
  // SIGKILL would end it.
  void hang_in_the_dump() {
    tool_ = std::make_unique<e2e::scoped_tool>("/usr/bin/pg_dump",
                                               std::string(TOOLS_DIR) + "/hanging-dump");
    ASSERT_TRUE(tool_->ok());
  }
  pid_t tool_pid() const { return std::stoi(read_file(record_dir() + "/pid")); }

  std::unique_ptr<test_gateway> gateway_;
  std::unique_ptr<scoped_temp_dir> base_;
  std::unique_ptr<e2e::scoped_tool> tool_;
  std::string lock_url_;
};

struct stop_case {
  const char* name;
  int signal;
  bool repeated;  // the signal sent again and again until the job has exited
  std::function<void(StopTest&)> arrange;
  std::function<bool(StopTest&)> in_place;  // the job waits where the case says
  std::string error;
  std::function<void(StopTest&)> check_after;
};

TEST_F(StopTest, StopSignalEndsTheRunAsTheDeadlineDoesWhereverItWaits) {
  silent_listener silent_server;
  const std::string dump_stopped =
      "backups failed: databases:" + db_id + ", caches, secrets inventory\n";
  auto in_the_dump = [](StopTest& t) { return exists(t.record_dir() + "/pid"); };
  auto dump_tool_ended = [](StopTest& t) {
    // Reaped by the job before it exited.
    const pid_t tool = t.tool_pid();
    EXPECT_TRUE(e2e::process_ended(tool));
    if (!e2e::process_ended(tool)) kill(tool, SIGKILL);  // not left to the next case
    EXPECT_FALSE(exists(read_file(t.record_dir() + "/partial")));
  };
  const stop_case cases[] = {
      {"SIGTERM in a dump", SIGTERM, false, &StopTest::hang_in_the_dump, in_the_dump, dump_stopped,
       dump_tool_ended},
      {"SIGINT in a dump", SIGINT, false, &StopTest::hang_in_the_dump, in_the_dump, dump_stopped,
       dump_tool_ended},
      {"SIGHUP in a dump", SIGHUP, false, &StopTest::hang_in_the_dump, in_the_dump, dump_stopped,
       dump_tool_ended},
      {"SIGTERM in a dump, again and again through the clean-up", SIGTERM, true,
       &StopTest::hang_in_the_dump, in_the_dump, dump_stopped, dump_tool_ended},
      {"SIGTERM in a trickling inventory answer", SIGTERM, false,
       [](StopTest& t) {
         t.gateway_->on(
             "GET", "/v1/gateway/databases",
             canned_answer{
                 .status = 200, .body = "[" + record(db_id, "db-pw") + "]", .trickle = 100ms});
       },
       [](StopTest& t) { return !t.gateway_->requests().empty(); },
       "backups failed: databases, caches, secrets inventory\n", nullptr},
      {"SIGTERM in a lock query the server holds up", SIGTERM, false,
       [](StopTest& t) { t.lock_url_ = e2e::pg_slow_lock_url; },
       [](StopTest&) { return active_lock_queries() == "1"; }, "backup lock failed\n",
       [](StopTest& t) {
         EXPECT_TRUE(wait_for([] { return active_lock_queries() == "0"; }, 10s))
             << "the held-up statement was not cancelled";
         EXPECT_TRUE(t.gateway_->requests().empty());
       }},
      {"SIGTERM in the connect to a server that never answers", SIGTERM, false,
       [&silent_server](StopTest& t) {
         t.lock_url_ = "postgresql://locker:x@127.0.0.1:" + std::to_string(silent_server.port()) +
                       "/postgres";
       },
       [](StopTest&) {
         std::this_thread::sleep_for(300ms);
         return true;
       },
       "backup lock database unavailable\n",
       [](StopTest& t) { EXPECT_TRUE(t.gateway_->requests().empty()); }},
  };

  std::string timings;
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    if (HasFatalFailure()) return;
    e2e::running_job job = e2e::start_job(job_env());
    ASSERT_GT(job.pid, 0);
    ASSERT_TRUE(wait_for([&] { return c.in_place(*this) || has_exited(job.pid); }));
    ASSERT_FALSE(has_exited(job.pid)) << "the job ended before the signal";
    // Well inside the wait.
    std::this_thread::sleep_for(200ms);

    const auto signalled = steady::now();
    ASSERT_EQ(kill(job.pid, c.signal), 0);
    ASSERT_TRUE(wait_for(
        [&] {
          if (c.repeated) kill(job.pid, c.signal);
          return has_exited(job.pid);
        },
        30s));
    const auto exited = steady::now();
    e2e::job_result r = e2e::finish_job(job);

    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(metrics_file),
              "drusvik_managed_backup_last_run_success 0\n"
              "drusvik_managed_backup_last_success_timestamp_seconds 0\n");
    EXPECT_TRUE(list_dir(db_dir()).empty());
    EXPECT_TRUE(list_dir(cache_dir()).empty());
    for (const auto& request : gateway_->requests())
      EXPECT_EQ(request.method, "GET") << request.target;
    EXPECT_TRUE(lock_is_free());
    if (c.check_after) c.check_after(*this);
    // A bound against a hang only; the figure is printed.
    EXPECT_LT(exited - signalled, 10s);
    char line[200];
    std::snprintf(line, sizeof line, "  %-58s %7.1f ms\n", c.name,
                  milliseconds(exited - signalled));
    timings += line;
  }
  std::printf("from the signal to the job's exit:\n%s", timings.c_str());
}

// Started under nohup, the job keeps SIGHUP ignored: the hang-up of the
// terminal it came from does not stop the run, SIGTERM still does.
TEST_F(StopTest, HangupIgnoredAtStartStaysIgnored) {
  hang_in_the_dump();
  if (HasFatalFailure()) return;
  piped_child child = spawn_piped({"/usr/bin/nohup", JOB_EXECUTABLE}, job_env());
  ASSERT_GT(child.pid, 0);
  e2e::running_job job{child.pid, child.out_fd, child.err_fd};
  ASSERT_TRUE(wait_for([&] { return exists(record_dir() + "/pid") || has_exited(job.pid); }));
  ASSERT_FALSE(has_exited(job.pid)) << "the job ended before the signal";
  ASSERT_EQ(kill(job.pid, SIGHUP), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(has_exited(job.pid)) << "SIGHUP stopped the run";
  ASSERT_EQ(kill(job.pid, SIGTERM), 0);
  ASSERT_TRUE(wait_for([&] { return has_exited(job.pid); }, 30s));
  e2e::job_result r = e2e::finish_job(job);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "backups failed: databases:" + db_id + ", caches, secrets inventory\n");
  const pid_t tool = tool_pid();
  if (!e2e::process_ended(tool)) kill(tool, SIGKILL);
}

}  // namespace
