// The run-status metrics file's last steps under faults, with the real job
// executable: a close that fails (a network file system's late write
// error) and a file system without flock, both from a preloaded library,
// and a rename that fails because a directory stands at the metrics path.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "namespace.h"
#include "test_gateway.h"
#include "test_util.h"

namespace {

constexpr const char* metrics_file = "/var/lib/drusvik-noc/textfile/managed-backup.prom";
constexpr const char* old_content = "left by an earlier run\n";
const std::regex success_content(
    "drusvik_managed_backup_last_run_success 1\n"
    "drusvik_managed_backup_last_success_timestamp_seconds [1-9][0-9]*\n");
constexpr const char* failure_content =
    "drusvik_managed_backup_last_run_success 0\n"
    "drusvik_managed_backup_last_success_timestamp_seconds 0\n";

enum class holds { earlier_content, new_content, directory, nothing };

struct publication_case {
  const char* what;
  const char* fault;  // METRICS_FAULT of the preloaded library; "" for none
  bool directory_at_metrics_path;
  bool run_fails;
  holds metrics_path;
  holds temporary_file;
  const char* err;
  int exit_status;
};

TEST(MetricsPublicationTest, CloseRenameAndLockOutcomes) {
  constexpr const char* publication_failed = "backup metrics publication failed\n";
  constexpr const char* run_failed = "backups failed: secrets inventory\n";
  const publication_case cases[] = {
      {"nothing fails", "", false, false, holds::new_content, holds::nothing, "", 0},
      {"close fails", "close-eio", false, false, holds::earlier_content, holds::new_content,
       publication_failed, 1},
      {"close fails after a failed run", "close-eio", false, true, holds::earlier_content,
       holds::new_content, run_failed, 1},
      {"rename fails", "", true, false, holds::directory, holds::new_content, publication_failed,
       1},
      {"rename fails after a failed run", "", true, true, holds::directory, holds::new_content,
       run_failed, 1},
      {"no flock: ENOLCK", "flock-enolck", false, false, holds::new_content, holds::nothing, "", 0},
      {"no flock: EOPNOTSUPP", "flock-eopnotsupp", false, false, holds::new_content, holds::nothing,
       "", 0},
      {"no flock after a failed run", "flock-enolck", false, true, holds::new_content,
       holds::nothing, run_failed, 1},
  };
  test_gateway gateway("127.0.0.1", 18081);
  gateway.on("GET", "/v1/gateway/databases", ok_body("[]"));
  gateway.on("GET", "/v1/gateway/caches", ok_body("[]"));
  const std::string tmp = std::string(metrics_file) + ".tmp";
  scoped_temp_dir backups;

  for (const publication_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(metrics_file);
    std::filesystem::remove_all(tmp);
    if (c.directory_at_metrics_path) {
      ASSERT_EQ(mkdir(metrics_file, 0755), 0);
    } else {
      write_file(metrics_file, old_content);
    }
    gateway.on("GET", "/v1/gateway/secretspool",
               c.run_fails ? canned_answer{.status = 500} : ok_body("[]"));

    e2e::job_result r = e2e::run_job({
        "PATH=/usr/bin:/bin",
        std::string("DATABASE_URL=") + e2e::pg_lock_url,
        "GATEWAY_TOKEN=e2e-metrics-token",
        "DRUSVIK_DB_BACKUP_DIR=" + backups.path(),
        "DRUSVIK_CACHE_BACKUP_DIR=" + backups.path(),
        std::string("LD_PRELOAD=") + METRICS_FAULTS_LIBRARY,
        std::string("METRICS_FAULT=") + c.fault,
        // A build with AddressSanitizer wants its runtime first.
        "ASAN_OPTIONS=verify_asan_link_order=0",
    });
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, "");

    auto expect_holds = [&c](const std::string& path, holds expected) {
      SCOPED_TRACE(path);
      struct stat st {};
      const bool present = lstat(path.c_str(), &st) == 0;
      switch (expected) {
        case holds::nothing:
          EXPECT_FALSE(present);
          return;
        case holds::directory:
          ASSERT_TRUE(present && S_ISDIR(st.st_mode));
          EXPECT_TRUE(list_dir(path).empty());
          return;
        case holds::earlier_content:
          ASSERT_TRUE(present && S_ISREG(st.st_mode));
          EXPECT_EQ(read_file(path), old_content);
          return;
        case holds::new_content:
          ASSERT_TRUE(present && S_ISREG(st.st_mode));
          if (c.run_fails) {
            EXPECT_EQ(read_file(path), failure_content);
          } else {
            EXPECT_TRUE(std::regex_match(read_file(path), success_content)) << read_file(path);
          }
          return;
      }
    };
    expect_holds(metrics_file, c.metrics_path);
    expect_holds(tmp, c.temporary_file);
  }
  std::filesystem::remove_all(metrics_file);
  std::filesystem::remove_all(tmp);
}

}  // namespace
