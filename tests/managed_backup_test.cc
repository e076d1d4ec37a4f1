#include "job/managed_backup.h"
#include "common/base/metrics_file.h"
#include "common/base/printable_text.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>
#include <thread>

#include "common/base/scope_guard.h"
#include "common/base/unique_fd.h"
#include "pg_test_util.h"
#include "test_gateway.h"
#include "test_servers.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// Whether another session can take the backup lock right now (and gives it
// back at once).
bool lock_is_free() {
  pg_session other(test_servers::pg_lock_url);
  if (other.value("SELECT pg_try_advisory_lock(714882991)") != "t") return false;
  other.value("SELECT pg_advisory_unlock(714882991)");
  return true;
}

std::string inventory(const std::vector<std::string>& ids) {
  std::string body = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) body += ",";
    std::string escaped;
    for (char c : ids[i]) {
      char buf[8];
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        escaped += buf;
      } else {
        escaped += c;
      }
    }
    body += R"({"id":")" + escaped + R"(","password":"pw-)" + std::to_string(i) +
            R"(","db_user":"u","db_name":"n","vm_ip":"10.0.0.1"})";
  }
  return body + "]";
}

canned_answer failing(int code = 500) { return canned_answer{.status = code}; }

struct archive_call {
  std::string kind;
  service record;
};

class RunTest : public ::testing::Test {
 protected:
  RunTest() { gateway_.otherwise(failing(404)); }

  // Runs the job against the test gateway with the recording archiver.
  status run_job(std::chrono::steady_clock::duration deadline = run_deadline,
                 const std::atomic<bool>* stop = nullptr) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    run_options options;
    options.progress = out;
    options.deadline = deadline;
    options.stop = stop;
    options.archive = [this](const run_context& ctx, resource_kind kind, const service& r) {
      calls_.push_back({std::string(kind_text(kind)), r});
      if (during_archive_) during_archive_(kind_text(kind), r);
      if (ctx.done() || failing_ids_.count(r.ID)) return status::error("archive failed");
      return status();
    };
    status outcome = run(client_, options);
    std::fclose(out);
    output_.assign(buffer, size);
    std::free(buffer);
    return outcome;
  }

  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : gateway_.requests()) lines.push_back(r.method + " " + r.target);
    return lines;
  }

  test_gateway gateway_;
  gateway_client client_{gateway_options{.address = gateway_.address(), .call_limit = 5s}};
  scoped_env url_{"DATABASE_URL", test_servers::pg_lock_url};
  std::set<std::string> failing_ids_;
  std::function<void(std::string_view, const service&)> during_archive_;
  std::vector<archive_call> calls_;
  std::string output_;
};

TEST_F(RunTest, ReadsTheLockDatabaseFromTheRunsEnvironment) {
  // The process's DATABASE_URL (the fixture's) would connect; the run's own
  // environment names a bare database, which never does.
  const env_map env = {{"DATABASE_URL", "postgres"}};
  run_options options;
  options.environment = lookup_in(env);
  options.archive = [](const run_context&, resource_kind, const service&) { return status(); };
  EXPECT_EQ(run(client_, options).message(), "backup lock database unavailable");
  EXPECT_TRUE(gateway_.requests().empty());
}

struct walk_case {
  const char* name;
  canned_answer databases, caches, pools;
  std::set<std::string> failing_ids;
  std::vector<std::pair<std::string, canned_answer>> snapshots;  // target, answer
  const char* output;
  const char* error;  // "" for success
};

TEST_F(RunTest, WalkPrintsSuccessesAndLabelsFailuresInOrder) {
  const walk_case cases[] = {
      {"empty lists", ok_body("[]"), ok_body("null"), ok_body(" [ ] "), {}, {}, "", ""},
      {"every list fails",
       failing(),
       failing(503),
       failing(),
       {},
       {},
       "",
       "backups failed: databases, caches, secrets inventory"},
      {"caches go on after the databases list fails",
       failing(),
       ok_body(inventory({"c1", "c2"})),
       ok_body("[]"),
       {},
       {},
       "caches c1 archived\ncaches c2 archived\n",
       "backups failed: databases"},
      {"the second of three databases fails",
       ok_body(inventory({"d1", "d2", "d3"})),
       ok_body("[]"),
       ok_body("[]"),
       {"d2"},
       {},
       "databases d1 archived\ndatabases d3 archived\n",
       "backups failed: databases:d2"},
      {"secrets inventory comes last",
       ok_body(inventory({"d1"})),
       failing(404),
       failing(),
       {"d1"},
       {},
       "",
       "backups failed: databases:d1, caches, secrets inventory"},
      {"a repeated record is handled twice",
       ok_body(inventory({"d1", "d1"})),
       ok_body("[]"),
       ok_body("[]"),
       {"d1"},
       {},
       "",
       "backups failed: databases:d1, databases:d1"},
      {"a malformed list is a failed list",
       ok_body(R"([{"id":1}])"),
       ok_body("{}"),
       ok_body("[]"),
       {},
       {},
       "",
       "backups failed: databases, caches"},
      {"pools",
       ok_body("[]"),
       ok_body("[]"),
       ok_body(inventory({"p1", "a/b?c", "p3"})),
       {},
       {{"/v1/gateway/secretspool/p1/backup", ok_body("taken")},
        {"/v1/gateway/secretspool/a%2Fb%3Fc/backup", failing(204)},
        {"/v1/gateway/secretspool/p3/backup", ok_body("")}},
       "secrets p1 snapshotted\nsecrets p3 snapshotted\n",
       "backups failed: secrets:a/b?c"},
      {"control bytes of an id are escaped",
       ok_body(inventory({"x\ny"})),
       ok_body(inventory({"z\x7f", "\r"})),
       ok_body(inventory({"\x1b[1m"})),
       {"z\x7f"},
       {{"/v1/gateway/secretspool/%1B%5B1m/backup", failing(500)}},
       "databases x\\x0ay archived\ncaches \\x0d archived\n",
       "backups failed: caches:z\\x7f, secrets:\\x1b[1m"},
  };
  for (const walk_case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.clear_requests();
    gateway_.on("GET", "/v1/gateway/databases", c.databases);
    gateway_.on("GET", "/v1/gateway/caches", c.caches);
    gateway_.on("GET", "/v1/gateway/secretspool", c.pools);
    for (const auto& [target, answer] : c.snapshots) gateway_.on("POST", target, answer);
    failing_ids_ = c.failing_ids;

    status outcome = run_job();
    EXPECT_EQ(output_, c.output);
    EXPECT_EQ(outcome.message(), c.error);
    EXPECT_EQ(outcome.ok(), std::string(c.error).empty());
    EXPECT_TRUE(lock_is_free());
  }
}

TEST_F(RunTest, CallsTheGatewayAndTheArchiverInListOrder) {
  gateway_.on("GET", "/v1/gateway/databases", ok_body(inventory({"d1", "d2"})));
  gateway_.on("GET", "/v1/gateway/caches",
              ok_body(R"([null,{"ID":"c1","Password":"p","VM_IP":"h"}])"));
  gateway_.on("GET", "/v1/gateway/secretspool", ok_body(inventory({"p1", ""})));
  gateway_.on("POST", "/v1/gateway/secretspool/p1/backup", ok_body(""));
  gateway_.on("POST", "/v1/gateway/secretspool//backup", ok_body(""));

  EXPECT_TRUE(run_job().ok());
  EXPECT_EQ(
      request_lines(),
      (std::vector<std::string>{
          "GET /v1/gateway/databases", "GET /v1/gateway/caches", "GET /v1/gateway/secretspool",
          "POST /v1/gateway/secretspool/p1/backup", "POST /v1/gateway/secretspool//backup"}));
  ASSERT_EQ(calls_.size(), 4u);
  EXPECT_EQ(calls_[0].kind, "databases");
  EXPECT_EQ(calls_[0].record, (service{"d1", "pw-0", "u", "n", "10.0.0.1"}));
  EXPECT_EQ(calls_[1].record.ID, "d2");
  EXPECT_EQ(calls_[2].kind, "caches");
  EXPECT_EQ(calls_[2].record, service{});
  EXPECT_EQ(calls_[3].record, (service{"c1", "p", "", "", "h"}));
  EXPECT_EQ(output_,
            "databases d1 archived\ndatabases d2 archived\ncaches  archived\n"
            "caches c1 archived\nsecrets p1 snapshotted\nsecrets  snapshotted\n");
}

TEST_F(RunTest, HoldsTheLockDuringTheWalkAndReleasesItAfter) {
  gateway_.on("GET", "/v1/gateway/databases", ok_body(inventory({"d1"})));
  std::vector<bool> free_during;
  during_archive_ = [&](std::string_view, const service&) {
    free_during.push_back(lock_is_free());
  };
  EXPECT_TRUE(run_job().ok() == false);  // caches and pools answer 404
  EXPECT_EQ(free_during, std::vector<bool>{false});
  EXPECT_TRUE(lock_is_free());
}

TEST_F(RunTest, LockHeldElsewhereIsSuccessWithoutAnyCall) {
  pg_session holder(test_servers::pg_lock_url);
  ASSERT_EQ(holder.value("SELECT pg_try_advisory_lock(714882991)"), "t");
  status outcome = run_job();
  EXPECT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_EQ(output_, "");
  EXPECT_TRUE(gateway_.requests().empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RunTest, LockDatabaseFailuresEndTheRunBeforeTheGateway) {
  struct {
    const char* url;
    const char* error;
  } cases[] = {
      {"postgresql://locker:locker-secret-pw@127.0.0.1:1/postgres",
       "backup lock database unavailable"},
      {"postgresql://locker:wrong@127.0.0.1:55432/postgres", "backup lock database unavailable"},
      {"postgresql://locker:locker-secret-pw@127.0.0.1:55432/no_such_db",
       "backup lock database unavailable"},
      {"postgres://[bad", "backup lock database unavailable"},
      {"host=127.0.0.1 port=55432 user=locker password=locker-secret-pw dbname=nolock",
       "backup lock failed"},
      {"postgresql://locker:locker-secret-pw@127.0.0.1:55432/textlock", "backup lock failed"},
      {"postgresql://locker:locker-secret-pw@127.0.0.1:55432/emptylock", "backup lock failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    scoped_env url("DATABASE_URL", c.url);
    status outcome = run_job();
    EXPECT_EQ(outcome.message(), c.error);
    EXPECT_TRUE(gateway_.requests().empty());
  }
}

TEST_F(RunTest, TryLockThatOutlivesTheRunIsCancelled) {
  scoped_env url("DATABASE_URL", "postgresql://locker:locker-secret-pw@127.0.0.1:55432/slowlock");
  auto started = std::chrono::steady_clock::now();
  status outcome = run_job(1s);
  EXPECT_EQ(outcome.message(), "backup lock failed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The cancelled statement no longer runs on the server.
  pg_session observer(test_servers::pg_lock_url);
  std::string running;
  for (int i = 0; i < 50; ++i) {
    running = observer.value(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = 'slowlock' AND state = 'active'");
    if (running == "0") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(running, "0");
}

TEST_F(RunTest, ConnectIsBoundedByTheRunAndByConnectTimeout) {
  silent_listener server;
  std::string base =
      "postgresql://locker:x@127.0.0.1:" + std::to_string(server.port()) + "/postgres";
  struct {
    std::string url;
    std::chrono::milliseconds deadline;
  } cases[] = {
      {base, 500ms},                       // the run's deadline ends the connect
      {base + "?connect_timeout=1", 60s},  // libpq's minimum of two seconds applies
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    scoped_env url("DATABASE_URL", c.url.c_str());
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_job(c.deadline).message(), "backup lock database unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }
}

TEST_F(RunTest, UnsetAndEmptyUrlLeaveTheConnectionToThePgVariables) {
  scoped_env host("PGHOST", test_servers::pg_host);
  scoped_env port("PGPORT", test_servers::pg_port);
  scoped_env user("PGUSER", "locker");
  scoped_env password("PGPASSWORD", "locker-secret-pw");
  scoped_env database("PGDATABASE", "postgres");
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    scoped_env url("DATABASE_URL", value);
    gateway_.clear_requests();
    run_job().ok();  // 404 lists; what matters is that the gateway was reached
    EXPECT_EQ(gateway_.requests().size(), 3u);
  }
  // The URL's own settings win over the variables.
  scoped_env url("DATABASE_URL", "port=1");
  EXPECT_EQ(run_job().message(), "backup lock database unavailable");
}

TEST_F(RunTest, LostConnectionDoesNotAffectTheWalk) {
  gateway_.on("GET", "/v1/gateway/databases", ok_body(inventory({"d1", "d2"})));
  gateway_.on("GET", "/v1/gateway/caches", ok_body("[]"));
  gateway_.on("GET", "/v1/gateway/secretspool", ok_body("[]"));
  during_archive_ = [](std::string_view, const service& r) {
    if (r.ID != "d1") return;
    pg_session killer(test_servers::pg_lock_url);
    EXPECT_EQ(killer.value("SELECT pg_terminate_backend(pid) FROM pg_locks WHERE "
                           "locktype = 'advisory' AND objid = 714882991 AND granted"),
              "t");
  };
  status outcome = run_job();
  EXPECT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_EQ(output_, "databases d1 archived\ndatabases d2 archived\n");
  EXPECT_TRUE(lock_is_free());
}

TEST_F(RunTest, DeadlineOrStopInTheCachesLabelsEveryRemainingStep) {
  gateway_.on("GET", "/v1/gateway/databases", ok_body(inventory({"d1"})));
  gateway_.on("GET", "/v1/gateway/caches", ok_body(inventory({"c1", "c2", "c3"})));
  gateway_.on("GET", "/v1/gateway/secretspool", ok_body(inventory({"p1"})));
  std::atomic<bool> stop{false};
  struct {
    const char* name;
    std::chrono::steady_clock::duration deadline;
    std::function<void()> during_c1;
  } cases[] = {
      {"the deadline passes", 1s, [] { std::this_thread::sleep_for(1500ms); }},
      {"a stop is requested", run_deadline, [&stop] { stop.store(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.clear_requests();
    calls_.clear();
    stop.store(false);
    during_archive_ = [&c](std::string_view, const service& r) {
      if (r.ID == "c1") c.during_c1();
    };
    status outcome = run_job(c.deadline, &stop);
    EXPECT_EQ(outcome.message(),
              "backups failed: caches:c1, caches:c2, caches:c3, secrets inventory");
    EXPECT_EQ(output_, "databases d1 archived\n");
    EXPECT_EQ(calls_.size(), 4u);
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{"GET /v1/gateway/databases", "GET /v1/gateway/caches"}));
    EXPECT_TRUE(lock_is_free());
  }
}

// The entry point in a child process of its own (it catches the stop
// signals for the rest of the process): an archive step that throws.
TEST(JobEntryTest, ExceptionEscapingTheRunStillCleansUpAndFailsTheRun) {
  scoped_temp_dir dir;
  const std::string metrics = dir.file("managed-backup.prom");
  const std::string unwound = dir.file("unwound");
  write_file(metrics, metrics_content(true, 1765432100));  // an earlier success
  scoped_env url("DATABASE_URL", test_servers::pg_lock_url);
  auto run_throwing = [&] {
    test_gateway gateway;
    gateway.otherwise(failing(404));
    gateway.on("GET", "/v1/gateway/databases", ok_body(inventory({"d1", "d2"})));
    run_options options;
    options.archive = [&](const run_context&, resource_kind, const service&) -> status {
      // Runs only if the stack unwinds through the run.
      scope_guard mark([&] { write_file(unwound, lock_is_free() ? "free" : "held"); });
      throw std::bad_alloc();
    };
    std::_Exit(managed_backup_main(
        options, metrics, gateway_options{.address = gateway.address(), .call_limit = 5s}));
  };
  EXPECT_EXIT(run_throwing(), ::testing::ExitedWithCode(1), "^backup run aborted\n$");
  EXPECT_EQ(read_file(unwound), "held");
  EXPECT_EQ(read_file(metrics), metrics_content(false, 0));
  EXPECT_TRUE(lock_is_free());
}

// ---- the run-status metrics file ----

TEST(RunMetricsTest, ContentIsTwoUntypedSamples) {
  EXPECT_EQ(metrics_content(true, 1765432100),
            "drusvik_managed_backup_last_run_success 1\n"
            "drusvik_managed_backup_last_success_timestamp_seconds 1765432100\n");
  EXPECT_EQ(metrics_content(false, 0),
            "drusvik_managed_backup_last_run_success 0\n"
            "drusvik_managed_backup_last_success_timestamp_seconds 0\n");
}

}  // namespace
