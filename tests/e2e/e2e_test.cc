// The real job executable, run inside a private network and mount namespace
// against real PostgreSQL and Redis servers, real pg_dump and a real cache
// client, and a test gateway on the fixed address 127.0.0.1:18081.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "common/backup/archive_name.h"
#include "namespace.h"
#include "pg_test_util.h"
#include "test_gateway.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// Bearer token the job is given; every request must carry it, and it is one of the strings that
// must never reach an output.
constexpr const char* token = "e2e-gateway-token";
// SetUp deletes this file, so expect_metrics only ever sees what the current run wrote.
constexpr const char* metrics_file = "/var/lib/drusvik-noc/textfile/managed-backup.prom";

// The IDs come in several forms: a plain UUID, a braced one, a urn one and a pool name with a
// slash. The SetUp routes show that braces and the slash must be percent-encoded in request paths
// (%7B, %7D, %2F), while the urn colons stay as they are.
const std::string sales_id = "3f2b8c1e-0d4a-4e5b-9c6d-7e8f9a0b1c2d";
const std::string stock_id = "{A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D}";
const std::string cache_id = "urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2";
const std::string pool_ids[] = {"pool-one", "pool/two"};

// Builds one gateway inventory row by plain concatenation with no escaping, so no argument may
// hold a quote. Cache rows leave user and db empty, and vm_ip points every resource at the local
// servers.
std::string record(const std::string& id, const std::string& password, const std::string& user = "",
                   const std::string& db = "") {
  return R"({"id":")" + id + R"(","password":")" + password + R"(","db_user":")" + user +
         R"(","db_name":")" + db + R"(","vm_ip":"127.0.0.1"})";
}

// Fails the test and returns "" from a function that returns a string.
#define ASSERT_TRUE_OR_EMPTY(cond) \
  if (!(cond)) {                   \
    ADD_FAILURE() << #cond;        \
    return "";                     \
  }

// Each test gets a new gateway on the fixed port and empty archive directories. Backup notices are
// accepted for the five known resources, and each test adds its own inventory listings.
class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = std::make_unique<test_gateway>("127.0.0.1", 18081);
    // Any request without a registered route gets 404, so a wrong or unexpected path shows up as a
    // failed notice.
    gateway_->otherwise(canned_answer{.status = 404});
    gateway_->on("POST", "/v1/gateway/databases/" + sales_id + "/backup", ok_body(""));
    // Stock is answered with "{}" and sales with an empty body; the success test expects both to
    // count as archived.
    gateway_->on("POST", "/v1/gateway/databases/%7BA1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D%7D/backup",
                 ok_body("{}"));
    gateway_->on("POST", "/v1/gateway/caches/" + cache_id + "/backup", ok_body(""));
    gateway_->on("POST", "/v1/gateway/secretspool/pool-one/backup", ok_body(""));
    gateway_->on("POST", "/v1/gateway/secretspool/pool%2Ftwo/backup", ok_body(""));
    // The file may be absent, and then the failed unlink does no harm.
    unlink(metrics_file);
    db_dir_ = std::make_unique<scoped_temp_dir>();
    cache_dir_ = std::make_unique<scoped_temp_dir>();
  }

  // Lists both databases (same user, different databases), one cache and two secret pools, one of
  // them with a slash in its name.
  void list_everything() {
    gateway_->on("GET", "/v1/gateway/databases",
                 ok_body("[" + record(sales_id, e2e::pg_app_password, "app", "sales") + "," +
                         record(stock_id, e2e::pg_app_password, "app", "stock") + "]"));
    gateway_->on("GET", "/v1/gateway/caches",
                 ok_body("[" + record(cache_id, e2e::redis_password) + "]"));
    gateway_->on("GET", "/v1/gateway/secretspool",
                 ok_body(R"([{"id":"pool-one"},{"id":"pool/two"}])"));
  }

  // This is the job's whole environment; archives go to the fixture's temporary directories, so
  // tests never share files.
  std::vector<std::string> job_env() const {
    return {"PATH=/usr/bin:/bin", std::string("DATABASE_URL=") + e2e::pg_lock_url,
            std::string("GATEWAY_TOKEN=") + token, "DRUSVIK_DB_BACKUP_DIR=" + db_dir_->path(),
            "DRUSVIK_CACHE_BACKUP_DIR=" + cache_dir_->path()};
  }

  // Requests as "METHOD target" in arrival order, so tests can compare the exact sequence.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : gateway_->requests()) lines.push_back(r.method + " " + r.target);
    return lines;
  }

  // The one archive of `id` in `dir` (with its sidecar), checked against
  // what the job promises of every archive.
  std::string check_archive(const std::string& dir, const std::string& id, const std::string& ext) {
    // Collects names that start with "<id>-" and end in ext. Any leftover ".partial" file fails
    // the test, whoever it belongs to.
    std::vector<std::string> archives;
    for (const auto& name : list_dir(dir)) {
      EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
      if (name.rfind(id + "-", 0) == 0 && name.size() > ext.size() &&
          name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
        archives.push_back(name);
    }
    EXPECT_EQ(archives.size(), 1u) << id;
    if (archives.size() != 1) return "";
    const std::string name = archives[0];
    // The stamp lies between "<id>-" and the extension. For a 36-character id and ".dump",
    // "<id>-20251216-021503.510000000.dump" yields "20251216-021503.510000000".
    std::string stamp = name.substr(id.size() + 1, name.size() - id.size() - 1 - ext.size());
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{8}-\d{6}\.\d{9})"))) << stamp;
    std::string path = dir + "/" + name;
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(file_mode(path + ".json"), 0600u);
    std::string content = read_file(path);
    EXPECT_FALSE(content.empty());
    std::string sidecar = read_file(path + ".json");
    std::smatch m;
    // The sidecar must have exactly this key order. created_at may have a fraction of up to nine
    // digits that never ends in zero. Groups: 1 archive, 2 bytes, 3 created_at, 4 fraction, 5
    // resource_id, 6 sha256.
    static const std::regex sidecar_form(
        R"re(\{"archive":"([^"]*)","bytes":(\d+),"created_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)","resource_id":"([^"]*)","sha256":"([0-9a-f]{64})"\})re");
    bool described = std::regex_match(sidecar, m, sidecar_form);
    // gtest's ASSERT macros only work in void functions; this one fails the test and returns ""
    // before the unmatched groups are read.
    ASSERT_TRUE_OR_EMPTY(described);
    EXPECT_EQ(m[1].str(), name);
    EXPECT_EQ(m[2].str(), std::to_string(content.size()));
    EXPECT_EQ(m[5].str(), id);
    EXPECT_EQ(m[6].str(), sha256_hex(content));
    return path;
  }

  std::unique_ptr<test_gateway> gateway_;
  std::unique_ptr<scoped_temp_dir> db_dir_, cache_dir_;
};

// The file must hold exactly these two lines. On success the timestamp lies within [from, to] in
// seconds; on failure it is 0. The mode must be 0644.
void expect_metrics(bool success, std::int64_t from, std::int64_t to) {
  std::string content = read_file(metrics_file);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(content, m,
                               std::regex("drusvik_managed_backup_last_run_success ([01])\n"
                                          "drusvik_managed_backup_last_success_timestamp_seconds "
                                          "(0|[1-9][0-9]*)\n")))
      << content;
  EXPECT_EQ(m[1].str(), success ? "1" : "0");
  std::int64_t ts = std::stoll(m[2].str());
  if (success) {
    EXPECT_GE(ts, from);
    EXPECT_LE(ts, to);
  } else {
    EXPECT_EQ(ts, 0);
  }
  EXPECT_EQ(file_mode(metrics_file), 0644u);
}

TEST_F(JobTest, ArchivesEveryResourceAndReportsSuccess) {
  list_everything();
  auto before = now_seconds();
  // Extra command-line arguments are passed only to show that the job ignores them.
  e2e::job_result r = e2e::run_job(job_env(), {"--ignored", "arguments"});
  auto after = now_seconds();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "databases " + sales_id + " archived\ndatabases " + stock_id +
                       " archived\ncaches " + cache_id +
                       " archived\nsecrets pool-one snapshotted\nsecrets pool/two snapshotted\n");
  expect_metrics(true, before, after);

  // Each inventory GET comes before its own notices, and kinds are handled in the order databases,
  // caches, secrets.
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{
                "GET /v1/gateway/databases", "POST /v1/gateway/databases/" + sales_id + "/backup",
                "POST /v1/gateway/databases/%7BA1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D%7D/backup",
                "GET /v1/gateway/caches", "POST /v1/gateway/caches/" + cache_id + "/backup",
                "GET /v1/gateway/secretspool", "POST /v1/gateway/secretspool/pool-one/backup",
                "POST /v1/gateway/secretspool/pool%2Ftwo/backup"}));
  for (const auto& req : gateway_->requests())
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + token);

  // The database archives restore with the real tool, row for row.
  std::string sales = check_archive(db_dir_->path(), sales_id, ".dump");
  std::string stock = check_archive(db_dir_->path(), stock_id, ".dump");
  // Each database archive is restored into a freshly recreated restored_<source> database, which
  // is then compared with its source by row count and id sum.
  for (auto [archive_path, source] : {std::pair{sales, "sales"}, std::pair{stock, "stock"}}) {
    std::string copy = std::string("restored_") + source;
    // Connects as postgres through the Unix socket in /tmp.
    pg_session admin("host=/tmp port=5432 user=postgres dbname=postgres");
    admin.value("DROP DATABASE IF EXISTS " + copy);
    admin.value("CREATE DATABASE " + copy);
    int code = -1;
    e2e::run_command({"/usr/lib/postgresql/15/bin/pg_restore", "-h", "/tmp", "-p", "5432", "-U",
                      "postgres", "-d", copy, "--no-owner", archive_path},
                     &code);
    EXPECT_EQ(code, 0) << archive_path;
    EXPECT_EQ(e2e::superuser_value(copy, "SELECT count(*) || ':' || sum(id) FROM items"),
              e2e::superuser_value(source, "SELECT count(*) || ':' || sum(id) FROM items"));
  }
  EXPECT_EQ(e2e::superuser_value("restored_sales", "SELECT sum(amount) FROM invoices"),
            e2e::superuser_value("sales", "SELECT sum(amount) FROM invoices"));

  // The cache archive is a valid snapshot.
  std::string rdb = check_archive(cache_dir_->path(), cache_id, ".rdb");
  int code = -1;
  e2e::run_command({"/usr/bin/redis-check-rdb", rdb}, &code);
  EXPECT_EQ(code, 0);

  // No secret reached an output.
  std::string outputs = r.out + r.err + read_file(metrics_file);
  // Only the database sidecars are added here; the leak check covers stdout, stderr, the metrics
  // file and those sidecars.
  for (const auto& name : list_dir(db_dir_->path()))
    if (name.size() > 5 && name.substr(name.size() - 5) == ".json")
      outputs += read_file(db_dir_->path() + "/" + name);
  for (const char* secret : {token, e2e::pg_app_password, e2e::redis_password, "e2e-locker-pw"})
    EXPECT_EQ(outputs.find(secret), std::string::npos) << secret;
}

TEST_F(JobTest, LaterRunsKeepTheNewestTwoAndPruneOldOnes) {
  gateway_->on("GET", "/v1/gateway/databases",
               ok_body("[" + record(sales_id, e2e::pg_app_password, "app", "sales") + "]"));
  gateway_->on("GET", "/v1/gateway/caches", ok_body("[]"));
  gateway_->on("GET", "/v1/gateway/secretspool", ok_body("[]"));
  const std::string dir = db_dir_->path();
  std::vector<std::string> old;
  // Three earlier archives dated 2020-01-01 to 2020-01-03, with placeholder sidecars.
  for (int day = 1; day <= 3; ++day) {
    std::string path = dir + "/" + form_archive_name(sales_id, utc_time(2020, 1, day), ".dump");
    write_file(path, "old");
    write_file(path + ".json", "{}");
    // Sets both access and modification times to 20 days ago.
    timespec times[2] = {{now_seconds() - 20 * 86400, 0}, {now_seconds() - 20 * 86400, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    old.push_back(path);
  }
  write_file(dir + "/unrelated.dump", "keep");

  for (int run = 1; run <= 2; ++run) {
    e2e::job_result r = e2e::run_job(job_env());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // The pause keeps the two runs' nanosecond stamps, and so their names, apart.
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> names = list_dir(dir);
  std::vector<std::string> archives;
  for (const auto& n : names)
    if (n.rfind(sales_id, 0) == 0 && n.find(".json") == std::string::npos) archives.push_back(n);
  // Only the two new archives may remain. Stamps sort as text, so every name above "<id>-2021" has
  // a year after 2020.
  ASSERT_EQ(archives.size(), 2u);
  for (const auto& a : archives)
    EXPECT_GT(a, sales_id + "-2021") << "an old archive survived: " << a;
  for (const auto& path : old) {
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
    EXPECT_NE(access((path + ".json").c_str(), F_OK), 0) << path;
  }
  // A file that does not follow the archive naming must survive pruning.
  EXPECT_EQ(read_file(dir + "/unrelated.dump"), "keep");
}

// Another session holds advisory lock 714882991 on the job's lock database. The job is expected to
// send no request, write no archive and output nothing, yet still record a successful run.
TEST_F(JobTest, LockHeldElsewhereDoesNothingAndSucceeds) {
  list_everything();
  pg_session holder(e2e::pg_lock_url);
  ASSERT_EQ(holder.value("SELECT pg_try_advisory_lock(714882991)"), "t");
  auto before = now_seconds();
  e2e::job_result r = e2e::run_job(job_env());
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(gateway_->requests().empty());
  expect_metrics(true, before, now_seconds());
  EXPECT_TRUE(list_dir(db_dir_->path()).empty());
}

TEST_F(JobTest, MixedFailuresAreLabelledAndRecorded) {
  // The stale "success 1" content proves that the job rewrites the file, since a failure must end
  // up as 0.
  write_file(metrics_file, "drusvik_managed_backup_last_run_success 1\n");
  const std::string bad_pw_id = "0f2b8c1e-0d4a-4e5b-9c6d-7e8f9a0b1c2d";
  // A UUID without dashes; its backup notice is answered with 500.
  const std::string notice_fails_id = "1f2b8c1e0d4a4e5b9c6d7e8f9a0b1c2d";
  gateway_->on("GET", "/v1/gateway/databases",
               ok_body("[" + record(sales_id, e2e::pg_app_password, "app", "sales") + "," +
                       record(bad_pw_id, "wrong", "app", "sales") + "]"));
  gateway_->on("GET", "/v1/gateway/caches",
               ok_body("[" + record("not-a-uuid", e2e::redis_password) + "," +
                       record(notice_fails_id, e2e::redis_password) + "]"));
  gateway_->on("POST", "/v1/gateway/caches/" + notice_fails_id + "/backup",
               canned_answer{.status = 500});
  // "gone" has no notice route, so its notice gets the default 404.
  gateway_->on("GET", "/v1/gateway/secretspool", ok_body(R"([{"id":"pool-one"},{"id":"gone"}])"));

  e2e::job_result r = e2e::run_job(job_env());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "databases " + sales_id + " archived\nsecrets pool-one snapshotted\n");
  // Failures are listed as kind:id in processing order, and each successful resource still prints
  // its own line.
  EXPECT_EQ(r.err, "backups failed: databases:" + bad_pw_id +
                       ", caches:not-a-uuid, caches:" + notice_fails_id + ", secrets:gone\n");
  expect_metrics(false, 0, 0);
  // The announced-but-refused cache keeps its archive; the failed dump left nothing.
  check_archive(cache_dir_->path(), notice_fails_id, ".rdb");
  for (const auto& name : list_dir(db_dir_->path()))
    EXPECT_EQ(name.rfind(bad_pw_id, 0), std::string::npos) << name;
}

TEST_F(JobTest, MissingMetricsDirectory) {
  // With the metrics directory missing, a run whose backups all succeed still exits 1 because the
  // metrics cannot be published.
  ASSERT_EQ(rename(e2e::metrics_dir, "/var/lib/drusvik-noc/moved"), 0);
  gateway_->on("GET", "/v1/gateway/databases", ok_body("[]"));
  gateway_->on("GET", "/v1/gateway/caches", ok_body("[]"));
  gateway_->on("GET", "/v1/gateway/secretspool", ok_body(R"([{"id":"pool-one"}])"));
  e2e::job_result ok_run = e2e::run_job(job_env());
  EXPECT_EQ(ok_run.out, "secrets pool-one snapshotted\n");
  EXPECT_EQ(ok_run.err, "backup metrics publication failed\n");
  EXPECT_EQ(ok_run.exit_status, 1);

  // Replaces the secrets listing with a 500, so the second run fails at the inventory itself.
  gateway_->on("GET", "/v1/gateway/secretspool", canned_answer{.status = 500});
  e2e::job_result failed_run = e2e::run_job(job_env());
  EXPECT_EQ(failed_run.err, "backups failed: secrets inventory\n");
  EXPECT_EQ(failed_run.exit_status, 1);
  // Only "moved" is left, so the job did not recreate the metrics directory.
  EXPECT_TRUE(list_dir("/var/lib/drusvik-noc").size() == 1);
  ASSERT_EQ(rename("/var/lib/drusvik-noc/moved", e2e::metrics_dir), 0);
}

// The environment has no archive directories and no gateway token. The "Bearer" check expects a
// header with nothing after it.
TEST_F(JobTest, WithoutAnyHostSettingTheFirstExistingSocketDirectoryIsUsed) {
  // /var/run/postgresql does not exist in this world; the server's socket is
  // in /tmp, which the default host rule reaches after it.
  gateway_->on("GET", "/v1/gateway/databases", ok_body("null"));
  gateway_->on("GET", "/v1/gateway/caches", ok_body("[]"));
  gateway_->on("GET", "/v1/gateway/secretspool", ok_body("[]"));
  e2e::job_result r = e2e::run_job({"PGUSER=locker", "PGDATABASE=postgres", "DATABASE_URL="});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(gateway_->requests().size(), 3u);
  for (const auto& req : gateway_->requests()) EXPECT_EQ(req.header("Authorization"), "Bearer");
}

}  // namespace

// Every test runs in the private namespaces set up here. Leaving is called even when entering
// fails, to undo a partial setup.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!e2e::enter_private_world()) {
    e2e::leave_private_world();
    return 1;
  }
  int status = RUN_ALL_TESTS();
  e2e::leave_private_world();
  return status;
}
