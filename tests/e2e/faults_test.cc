// The real job executable under faults and hostile input: a backup directory
// that fills up, is read-only, is a file or meets a directory at the archive
// path; inventory answers that break off or overflow; the lock session ended
// mid-walk; the job killed mid-dump (its tool dies with it); two jobs started
// together; a very long inventory; and secrets (the job's environment closed
// to its own user), permission bits and hostile IDs. Each test checks
// that nothing is lost: older archives stay, no partial file or archive
// without its sidecar appears where it should not, every other resource is
// still handled and the metrics file is whole.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "common/backup/archive_name.h"
#include "common/base/metrics_file.h"
#include "common/base/printable_text.h"
#include "common/base/scope_guard.h"
#include "job/managed_backup.h"
#include "namespace.h"
#include "pg_test_util.h"
#include "test_gateway.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* token = "e2e-fault-token";
constexpr const char* lock_password = "e2e-locker-pw";
constexpr const char* metrics_file = "/var/lib/drusvik-noc/textfile/managed-backup.prom";
constexpr const char* db_password = "db-record-pw-1";
constexpr const char* cache_password = e2e::redis_password;

const std::string db_id = "3f2b8c1e-0d4a-4e5b-9c6d-7e8f9a0b1c2d";
const std::string cache_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
const std::string fault_dump = std::string(TOOLS_DIR) + "/fault-dump";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// `text` as a JSON string's content.
std::string json_text(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out;
}

std::string record(const std::string& id, const std::string& password,
                   const std::string& user = "app", const std::string& db = "sales") {
  return R"({"id":")" + json_text(id) + R"(","password":")" + password + R"(","db_user":")" + user +
         R"(","db_name":")" + db + R"(","vm_ip":"127.0.0.1"})";
}

// Three archives of `id` with sidecars, 20 days old: prunable, so any of
// them missing afterwards means retention ran where it must not.
std::vector<std::string> place_old_archives(const std::string& dir, const std::string& id) {
  std::vector<std::string> paths;
  for (int day = 1; day <= 3; ++day) {
    std::string path = dir + "/" + form_archive_name(id, utc_time(2020, 1, day), ".dump");
    write_file(path, "old archive");
    write_file(path + ".json", "{}");
    timespec times[2] = {{now_seconds() - 20 * 86400, 0}, {now_seconds() - 20 * 86400, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    paths.push_back(path);
  }
  return paths;
}

void expect_whole_metrics(bool success) {
  std::string content = read_file(metrics_file);
  EXPECT_TRUE(
      std::regex_match(content, std::regex(success ? "drusvik_managed_backup_last_run_success 1\n"
                                                     "drusvik_managed_backup_last_success_"
                                                     "timestamp_seconds [1-9][0-9]*\n"
                                                   : "drusvik_managed_backup_last_run_success 0\n"
                                                     "drusvik_managed_backup_last_success_"
                                                     "timestamp_seconds 0\n")))
      << content;
}

// Waits (bounded) until `ready` holds.
bool wait_for(const std::function<bool()>& ready) {
  for (int i = 0; i < 1200; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_.reset();
    gateway_ = std::make_unique<test_gateway>("127.0.0.1", 18081);
    gateway_->otherwise(canned_answer{.status = 404});
    gateway_->on("POST", "/v1/gateway/databases/" + db_id + "/backup", ok_body(""));
    gateway_->on("POST", "/v1/gateway/caches/" + cache_id + "/backup", ok_body(""));
    gateway_->on("POST", "/v1/gateway/secretspool/pool-one/backup", ok_body(""));
    gateway_->on("GET", "/v1/gateway/databases", ok_body("[" + record(db_id, db_password) + "]"));
    gateway_->on("GET", "/v1/gateway/caches",
                 ok_body("[" + record(cache_id, cache_password) + "]"));
    gateway_->on("GET", "/v1/gateway/secretspool", ok_body(R"([{"id":"pool-one"}])"));
    unlink(metrics_file);
    db_dir_ = base_.path() + "/db";
    cache_dir_ = base_.path() + "/cache";
    mkdir(db_dir_.c_str(), 0700);
    mkdir(cache_dir_.c_str(), 0700);
    mkdir(record_dir().c_str(), 0700);
  }

  std::string record_dir() const { return base_.path() + "/record"; }

  std::vector<std::string> job_env(const std::string& mode = "record") const {
    return {"PATH=/usr/bin:/bin",
            std::string("DATABASE_URL=") + e2e::pg_lock_url,
            std::string("GATEWAY_TOKEN=") + token,
            "DRUSVIK_DB_BACKUP_DIR=" + db_dir_,
            "DRUSVIK_CACHE_BACKUP_DIR=" + cache_dir_,
            "FAULT_DUMP_MODE=" + mode,
            "FAULT_RECORD_DIR=" + record_dir(),
            "ARCHIVER_TEST_RECORD_DIR=" + record_dir()};
  }

  // Runs the job as `user`, with its group alone, and waits for it.
  e2e::job_result run_job_as(const passwd& user) const {
    piped_child child =
        spawn_piped({"/usr/bin/setpriv", "--reuid=" + std::to_string(user.pw_uid),
                     "--regid=" + std::to_string(user.pw_gid), "--clear-groups", JOB_EXECUTABLE},
                    job_env());
    if (child.pid <= 0) {
      ADD_FAILURE() << "the job could not be started";
      return {};
    }
    e2e::running_job job{child.pid, child.out_fd, child.err_fd};
    return e2e::finish_job(job);
  }

  std::vector<std::string> requests_for(const std::string& method,
                                        const std::string& target) const {
    std::vector<std::string> found;
    for (const auto& r : gateway_->requests())
      if (r.method == method && r.target == target) found.push_back(r.target);
    return found;
  }

  // The archives (with their extension) of `id` in `dir`.
  static std::vector<std::string> archives_of(const std::string& dir, const std::string& id,
                                              const std::string& ext) {
    std::vector<std::string> found;
    for (const auto& name : list_dir(dir))
      if (name.rfind(id + "-", 0) == 0 && ends_with(name, ext)) found.push_back(name);
    return found;
  }

  // The cache was archived whole and the pool snapshotted, whatever
  // happened to the databases.
  void expect_others_handled(const e2e::job_result& r) {
    EXPECT_NE(r.out.find("caches " + cache_id + " archived\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("secrets pool-one snapshotted\n"), std::string::npos) << r.out;
    std::vector<std::string> caches = archives_of(cache_dir_, cache_id, ".rdb");
    ASSERT_EQ(caches.size(), 1u);
    EXPECT_TRUE(exists(cache_dir_ + "/" + caches[0] + ".json"));
  }

  scoped_temp_dir base_;
  std::unique_ptr<test_gateway> gateway_;
  std::string db_dir_, cache_dir_;
};

// A small file system of its own at `where`, unmounted by the guard.
bool mount_small_tmpfs(const std::string& where, const char* size) {
  mkdir(where.c_str(), 0700);
  std::string options = std::string("size=") + size + ",mode=0700";
  return mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

TEST_F(FaultTest, BackupDirectoryFaultsFailOnlyTheirResource) {
  // The database backup directory on a small file system of its own, and
  // the directory where the old archives are once the fault is in place.
  struct backup_world {
    std::string fs, backup_dir, old_dir;
  };
  using left_check =
      std::function<void(const backup_world&, const std::vector<std::string>& fresh)>;
  const left_check nothing_left = [](const backup_world&, const std::vector<std::string>& fresh) {
    EXPECT_TRUE(fresh.empty()) << fresh[0];
  };
  struct fault {
    const char* name;
    const char* mode;  // of the stand-in pg_dump
    const char* tool;  // the stand-in, in TOOLS_DIR
    // Puts the fault in place once the old archives are there.
    std::function<void(backup_world&)> arrange;
    // What the job left beside the old archives (`fresh`, by name).
    left_check expect_left;
  };
  const fault faults[] = {
      {.name = "disk fills during the dump",
       .mode = "fill",
       .tool = "fault-dump",
       .arrange = [](backup_world&) {},
       .expect_left = nothing_left},
      {.name = "disk fills during the sidecar write",
       .mode = "fill-after",
       .tool = "fault-dump",
       .arrange = [](backup_world&) {},
       // Sealed whole before the sidecar met the full disk; whatever the
       // failed write left at the sidecar path stays, never a complete one.
       .expect_left =
           [](const backup_world& w, const std::vector<std::string>& fresh) {
             ASSERT_GE(fresh.size(), 1u);
             EXPECT_EQ(read_file(w.old_dir + "/" + fresh[0]).size(), 4096u);
             if (fresh.size() == 2) {
               EXPECT_EQ(read_file(w.old_dir + "/" + fresh[1]), "");
             }
             EXPECT_LE(fresh.size(), 2u);
           }},
      {.name = "read-only backup directory",
       .mode = "record",
       .tool = "fault-dump",
       .arrange =
           [](backup_world& w) {
             ASSERT_EQ(mount(nullptr, w.fs.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
           },
       .expect_left = nothing_left},
      {.name = "backup directory replaced by a file",
       .mode = "record",
       .tool = "fault-dump",
       .arrange =
           [](backup_world& w) {
             w.old_dir = w.fs + "/moved";
             ASSERT_EQ(rename(w.backup_dir.c_str(), w.old_dir.c_str()), 0);
             write_file(w.backup_dir, "not a directory");
           },
       .expect_left =
           [&](const backup_world& w, const std::vector<std::string>& fresh) {
             EXPECT_EQ(read_file(w.backup_dir), "not a directory");
             EXPECT_EQ(list_dir(w.fs), (std::vector<std::string>{"backups", "moved"}));
             nothing_left(w, fresh);
           }},
      {.name = "directory at the archive path",
       .mode = "dir-at-archive",
       .tool = "dir-at-archive-dump",
       .arrange = [](backup_world&) {},
       .expect_left =
           [](const backup_world& w, const std::vector<std::string>& fresh) {
             ASSERT_EQ(fresh.size(), 1u);
             struct stat st {};
             ASSERT_EQ(stat((w.old_dir + "/" + fresh[0]).c_str(), &st), 0);
             EXPECT_TRUE(S_ISDIR(st.st_mode));
             EXPECT_TRUE(list_dir(w.old_dir + "/" + fresh[0]).empty());
           }},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    SetUp();
    backup_world w;
    w.fs = base_.path() + "/fs";
    ASSERT_TRUE(mount_small_tmpfs(w.fs, "1m"));
    scope_guard unmount([&] { umount2(w.fs.c_str(), MNT_DETACH); });
    w.backup_dir = w.old_dir = w.fs + "/backups";
    mkdir(w.backup_dir.c_str(), 0700);
    std::vector<std::string> old_names;
    for (const auto& path : place_old_archives(w.backup_dir, db_id))
      old_names.push_back(path.substr(w.backup_dir.size() + 1));
    ASSERT_NO_FATAL_FAILURE(f.arrange(w));
    e2e::scoped_tool tool("/usr/bin/pg_dump", std::string(TOOLS_DIR) + "/" + f.tool);
    ASSERT_TRUE(tool.ok());
    db_dir_ = w.backup_dir;
    std::vector<std::string> env = job_env(f.mode);
    env.push_back("FAULT_FILLER=" + w.fs + "/filler");

    e2e::job_result r = e2e::run_job(env);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "backups failed: databases:" + db_id + "\n");
    expect_others_handled(r);
    expect_whole_metrics(false);
    EXPECT_TRUE(requests_for("POST", "/v1/gateway/databases/" + db_id + "/backup").empty());

    for (const auto& name : old_names) {
      const std::string path = w.old_dir + "/" + name;
      EXPECT_EQ(read_file(path), "old archive") << path;
      EXPECT_TRUE(exists(path + ".json")) << path;
    }
    std::vector<std::string> fresh;
    for (const auto& n : list_dir(w.old_dir)) {
      EXPECT_FALSE(ends_with(n, ".partial")) << n;
      if (n.rfind(db_id + "-2020", 0) != 0) fresh.push_back(n);
    }
    f.expect_left(w, fresh);
    for (const auto& n : list_dir(record_dir())) unlink((record_dir() + "/" + n).c_str());
    for (const auto& n : list_dir(cache_dir_)) unlink((cache_dir_ + "/" + n).c_str());
  }
}

TEST_F(FaultTest, BrokenInventoryAnswerFailsOnlyItsList) {
  // A complete record comes first, so a reader that kept what it had read
  // before the fault would archive it.
  const std::string listed = "[" + record(db_id, db_password) + ",";
  struct answer_fault {
    const char* name;
    canned_answer answer;
  };
  const answer_fault faults[] = {
      {"connection reset in the body",
       {.status = 200, .body = listed + record(db_id, db_password) + "]", .reset_mid_body = true}},
      {"truncated gzip stream",
       {.status = 200,
        .body = listed + record(db_id, db_password) + "]",
        .gzip = true,
        .truncate_gzip = true}},
      {"more than 8 MiB",
       {.status = 200, .body = listed + R"({"padding":")" + std::string(9 << 20, 'x') + R"("}])"}},
  };
  for (const answer_fault& f : faults) {
    SCOPED_TRACE(f.name);
    SetUp();
    gateway_->on("GET", "/v1/gateway/databases", f.answer);
    e2e::scoped_tool tool("/usr/bin/pg_dump", fault_dump);
    e2e::job_result r = e2e::run_job(job_env());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "backups failed: databases\n");
    expect_others_handled(r);
    expect_whole_metrics(false);
    EXPECT_TRUE(list_dir(db_dir_).empty());
    EXPECT_TRUE(requests_for("POST", "/v1/gateway/databases/" + db_id + "/backup").empty());
    for (const auto& n : list_dir(cache_dir_)) unlink((cache_dir_ + "/" + n).c_str());
  }
}

TEST_F(FaultTest, LockSessionEndedMidWalkDoesNotStopTheWalk) {
  e2e::scoped_tool tool("/usr/bin/pg_dump", fault_dump);
  ASSERT_TRUE(tool.ok());
  e2e::job_result r = e2e::run_job(job_env("kill-lock"));
  // The job's session at least; one that a previous job just closed may
  // still be listed.
  EXPECT_NE(read_file(record_dir() + "/terminated"), "0\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "databases " + db_id + " archived\ncaches " + cache_id +
                       " archived\nsecrets pool-one snapshotted\n");
  expect_whole_metrics(true);
  EXPECT_EQ(archives_of(db_dir_, db_id, ".dump").size(), 1u);
  // The lock went with the session.
  pg_session other(e2e::pg_lock_url);
  EXPECT_EQ(other.value("SELECT pg_try_advisory_lock(714882991)"), "t");
  other.value("SELECT pg_advisory_unlock(714882991)");
}

TEST_F(FaultTest, KilledMidDumpLeavesAtMostAPartialFileThatRetentionNeverTouches) {
  std::vector<std::string> old = place_old_archives(db_dir_, db_id);
  e2e::job_result killed;
  {
    e2e::scoped_tool tool("/usr/bin/pg_dump", fault_dump);
    ASSERT_TRUE(tool.ok());
    e2e::running_job job = e2e::start_job(job_env("block"));
    ASSERT_GT(job.pid, 0);
    const std::string started = record_dir() + "/started";
    ASSERT_TRUE(wait_for([&] { return exists(started); }));
    const pid_t tool_pid = std::stoi(read_file(started));
    ASSERT_EQ(kill(job.pid, SIGKILL), 0);
    const auto killed_at = std::chrono::steady_clock::now();
    // The tool dies with the job: it neither writes on nor overlaps the
    // next run, whose lock the killed job no longer holds.
    auto tool_ended = killed_at;
    while (!e2e::process_ended(tool_pid) && tool_ended - killed_at < 10s) {
      std::this_thread::sleep_for(1ms);
      tool_ended = std::chrono::steady_clock::now();
    }
    EXPECT_TRUE(e2e::process_ended(tool_pid));
    if (!e2e::process_ended(tool_pid)) kill(tool_pid, SIGKILL);  // not left to the next test
    std::printf("the dump tool ended %.1f ms after the job was killed\n",
                std::chrono::duration<double, std::milli>(tool_ended - killed_at).count());
    killed = e2e::finish_job(job);
  }
  EXPECT_EQ(killed.exit_status, 128 + SIGKILL);
  EXPECT_FALSE(exists(metrics_file));
  EXPECT_TRUE(requests_for("POST", "/v1/gateway/databases/" + db_id + "/backup").empty());
  std::vector<std::string> left;
  for (const auto& n : list_dir(db_dir_))
    if (n.rfind(db_id + "-2020", 0) != 0) left.push_back(n);
  ASSERT_LE(left.size(), 1u);
  std::string partial;
  if (!left.empty()) {
    EXPECT_TRUE(ends_with(left[0], ".dump.partial")) << left[0];
    partial = db_dir_ + "/" + left[0];
    // As old as can be: only its name keeps it out of retention.
    timespec times[2] = {{now_seconds() - 30 * 86400, 0}, {now_seconds() - 30 * 86400, 0}};
    utimensat(AT_FDCWD, partial.c_str(), times, 0);
  }

  // The killed job's session, and with it the lock, ends once the server
  // sees the connection gone.
  ASSERT_TRUE(wait_for([] {
    return e2e::superuser_value(
               "postgres", "SELECT count(*) FROM pg_stat_activity WHERE usename = 'locker'") == "0";
  }));
  e2e::scoped_tool tool("/usr/bin/pg_dump", fault_dump);
  e2e::job_result next = e2e::run_job(job_env());
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_NE(next.out.find("databases " + db_id + " archived\n"), std::string::npos);
  expect_whole_metrics(true);
  // Retention kept the two highest names (the new archive and the newest
  // old one) and left the partial file alone.
  EXPECT_FALSE(exists(old[0]));
  EXPECT_FALSE(exists(old[1]));
  EXPECT_TRUE(exists(old[2]));
  if (!partial.empty()) {
    EXPECT_TRUE(exists(partial));
  }
}

TEST_F(FaultTest, TwoJobsStartedTogetherDoTheWorkOnce) {
  e2e::scoped_tool tool("/usr/bin/pg_dump", fault_dump);
  ASSERT_TRUE(tool.ok());
  e2e::running_job jobs[2] = {e2e::start_job(job_env("block")), e2e::start_job(job_env("block"))};
  ASSERT_GT(jobs[0].pid, 0);
  ASSERT_GT(jobs[1].pid, 0);
  // The one that holds the lock waits in its dump until released, so the
  // other has to decide while the lock is held.
  auto ended = [](pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  ASSERT_TRUE(wait_for([&] { return ended(jobs[0].pid) || ended(jobs[1].pid); }));
  write_file(record_dir() + "/release", "");
  e2e::job_result results[2] = {e2e::finish_job(jobs[0]), e2e::finish_job(jobs[1])};

  int workers = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (!r.out.empty()) {
      ++workers;
      EXPECT_EQ(r.out, "databases " + db_id + " archived\ncaches " + cache_id +
                           " archived\nsecrets pool-one snapshotted\n");
    }
  }
  EXPECT_EQ(workers, 1);
  // Only the worker called the gateway: each call once.
  EXPECT_EQ(gateway_->requests().size(), 6u);
  EXPECT_EQ(requests_for("GET", "/v1/gateway/databases").size(), 1u);
  EXPECT_EQ(archives_of(db_dir_, db_id, ".dump").size(), 1u);
  expect_whole_metrics(true);
}

TEST_F(FaultTest, TenThousandResourcesAreEachHandled) {
  constexpr int count = 10'000;
  std::string body = "[";
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i * 7);
    ids.emplace_back(id);
    if (i > 0) body += ",";
    body += record(id, db_password);
  }
  body += "]";
  gateway_->on("GET", "/v1/gateway/databases", ok_body(body));
  gateway_->on("GET", "/v1/gateway/caches", ok_body("[]"));
  gateway_->otherwise(ok_body(""));
  e2e::scoped_tool tool("/usr/bin/pg_dump", std::string(TOOLS_DIR) + "/tiny-dump");
  ASSERT_TRUE(tool.ok());

  e2e::job_result r = e2e::run_job(job_env());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string expected;
  for (const auto& id : ids) expected += "databases " + id + " archived\n";
  expected += "secrets pool-one snapshotted\n";
  EXPECT_EQ(r.out, expected);
  std::vector<std::string> names = list_dir(db_dir_);
  EXPECT_EQ(names.size(), 2u * count);
  for (const auto& n : names) EXPECT_FALSE(ends_with(n, ".partial")) << n;
  EXPECT_EQ(gateway_->requests().size(), static_cast<std::size_t>(count) + 4);
  RecordProperty("job_peak_rss_kb", std::to_string(r.max_rss_kb));
#if !defined(__SANITIZE_ADDRESS__)
  // The inventory of 10,000 records is a few megabytes; nothing grows with
  // the number of resources handled. (AddressSanitizer's quarantine keeps
  // freed memory, so its runs are not measured.)
  EXPECT_LT(r.max_rss_kb, 64 * 1024);
#endif
}

TEST_F(FaultTest, SecretsReachNoOutputAndArchivesAreNeverReadableByOthers) {
  const std::string second_id = "5a2b8c1e0d4a4e5b9c6d7e8f9a0b1c2d";
  const std::string refused_id = "6a2b8c1e-0d4a-4e5b-9c6d-7e8f9a0b1c2d";
  const char* second_password = "db-record-pw-2";
  const char* refused_password = "db-record-pw-3";
  gateway_->on("GET", "/v1/gateway/databases",
               ok_body("[" + record(db_id, db_password) + "," + record(second_id, second_password) +
                       "," + record(refused_id, refused_password) + "]"));
  gateway_->on("POST", "/v1/gateway/databases/" + second_id + "/backup", ok_body(""));
  gateway_->on("POST", "/v1/gateway/databases/" + refused_id + "/backup",
               canned_answer{.status = 500});
  e2e::scoped_tool pg_dump("/usr/bin/pg_dump", fault_dump);
  e2e::scoped_tool cache_tool("/usr/bin/valkey-cli", fault_dump);
  ASSERT_TRUE(pg_dump.ok() && cache_tool.ok());

  // Under a file-creation mask that takes nothing away.
  const mode_t old_mask = umask(0);
  e2e::job_result r = e2e::run_job(job_env());
  e2e::job_result refused_lock =
      e2e::run_job({"DATABASE_URL=postgresql://locker:wrong-" + std::string(lock_password) +
                        "@127.0.0.1:5432/postgres",
                    std::string("GATEWAY_TOKEN=") + token});
  umask(old_mask);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "backups failed: databases:" + refused_id + "\n");
  EXPECT_EQ(refused_lock.err, "backup lock database unavailable\n");

  std::vector<std::string> argv_files;
  for (const auto& n : list_dir(record_dir()))
    if (n.find("argv-") != std::string::npos) argv_files.push_back(n);
  EXPECT_EQ(argv_files.size(), 8u);  // three databases and a cache, each with the job's
  std::string outputs =
      r.out + r.err + refused_lock.out + refused_lock.err + read_file(metrics_file);
  for (const auto& n : argv_files) outputs += read_file(record_dir() + "/" + n);
  for (const std::string& dir : {db_dir_, cache_dir_}) {
    for (const auto& n : list_dir(dir)) {
      if (ends_with(n, ".json")) outputs += read_file(dir + "/" + n);
      struct stat st {};
      ASSERT_EQ(stat((dir + "/" + n).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << n;
    }
  }
  for (const char* secret :
       {token, lock_password, db_password, second_password, refused_password, cache_password})
    EXPECT_EQ(outputs.find(secret), std::string::npos) << secret;

  // Every sighting of a partial file, and of every earlier archive and
  // sidecar while a later dump ran, was owner-only.
  std::string modes = read_file(record_dir() + "/modes");
  EXPECT_TRUE(std::regex_match(modes, std::regex("(600\n){8,}"))) << modes;
}

TEST_F(FaultTest, JobEnvironmentIsClosedToOtherProcessesOfItsUser) {
  // The job runs as an unprivileged user here: root may read any process.
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const std::string& dir :
       {base_.path(), db_dir_, cache_dir_, record_dir(), std::string(e2e::metrics_dir)})
    ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << dir;
  scope_guard give_back([] { (void)chown(e2e::metrics_dir, 0, 0); });
  gateway_->on("GET", "/v1/gateway/caches", ok_body("[]"));
  e2e::scoped_tool tool("/usr/bin/pg_dump", std::string(TOOLS_DIR) + "/environ-probe-dump");
  ASSERT_TRUE(tool.ok());

  e2e::job_result r = run_job_as(*nobody);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "databases " + db_id + " archived\nsecrets pool-one snapshotted\n");
  // The dump tool, a process of the job's user, read its own environment but
  // not the job's, which holds the token and the passwords.
  EXPECT_EQ(read_file(record_dir() + "/own-environ"), "readable\n");
  EXPECT_EQ(read_file(record_dir() + "/job-environ"), "unreadable\n");
}

TEST_F(FaultTest, DirectoryTheJobMayWriteButNotListIsEnough) {
  // Mode 0300 binds only a user without root's overrides.
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const std::string& dir : {base_.path(), db_dir_, cache_dir_, std::string(e2e::metrics_dir)})
    ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << dir;
  scope_guard give_back([] { (void)chown(e2e::metrics_dir, 0, 0); });
  for (const std::string& dir : {db_dir_, cache_dir_}) ASSERT_EQ(chmod(dir.c_str(), 0300), 0);
  e2e::scoped_tool pg_dump("/usr/bin/pg_dump", std::string(TOOLS_DIR) + "/tiny-dump");
  e2e::scoped_tool cache_tool("/usr/bin/valkey-cli", std::string(TOOLS_DIR) + "/tiny-dump");
  ASSERT_TRUE(pg_dump.ok() && cache_tool.ok());

  e2e::job_result r = run_job_as(*nobody);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "databases " + db_id + " archived\ncaches " + cache_id +
                       " archived\nsecrets pool-one snapshotted\n");
  EXPECT_EQ(requests_for("POST", "/v1/gateway/databases/" + db_id + "/backup").size(), 1u);
  EXPECT_EQ(requests_for("POST", "/v1/gateway/caches/" + cache_id + "/backup").size(), 1u);
  for (const std::string& dir : {db_dir_, cache_dir_}) ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  for (const std::string& dir : {db_dir_, cache_dir_}) {
    EXPECT_EQ(list_dir(dir).size(), 2u) << dir << ": the archive and its sidecar";
  }
  expect_whole_metrics(true);
}

TEST_F(FaultTest, HostileIdsGetTheirLabelAndTouchNothing) {
  const std::string hostile[] = {
      "../../../../tmp/escaped",
      db_id + "/../../escaped",
      "a\r\nX-Injected: yes",
      "%2e%2e%2fescaped",
      "",
  };
  std::string body = "[";
  for (const auto& id : hostile) body += (body.size() > 1 ? "," : "") + record(id, db_password);
  body += "]";
  gateway_->on("GET", "/v1/gateway/databases", ok_body(body));
  gateway_->on("GET", "/v1/gateway/caches",
               ok_body("[" + record("../escaped", cache_password) + "]"));
  gateway_->on(
      "GET", "/v1/gateway/secretspool",
      ok_body(
          R"([{"id":"../../databases"},{"id":"a\r\nX-Injected: yes"},{"id":"x?y#z"},{"id":".."}])"));
  gateway_->otherwise(ok_body(""));
  e2e::scoped_tool pg_dump("/usr/bin/pg_dump", fault_dump);
  e2e::scoped_tool cache_tool("/usr/bin/valkey-cli", fault_dump);
  const std::vector<std::string> tmp_before = list_dir("/tmp");

  e2e::job_result r = e2e::run_job(job_env());
  EXPECT_EQ(r.exit_status, 1);
  std::string labels;
  for (const auto& id : hostile) labels += "databases:" + printable_id(id) + ", ";
  EXPECT_EQ(r.err, "backups failed: " + labels + "caches:../escaped\n");
  EXPECT_EQ(r.out, "secrets ../../databases snapshotted\nsecrets " +
                       printable_id("a\r\nX-Injected: yes") +
                       " snapshotted\n"
                       "secrets x?y#z snapshotted\nsecrets .. snapshotted\n");
  EXPECT_TRUE(list_dir(record_dir()).empty()) << "a dump tool ran";
  EXPECT_TRUE(list_dir(db_dir_).empty());
  EXPECT_TRUE(list_dir(cache_dir_).empty());
  EXPECT_EQ(list_dir("/tmp"), tmp_before);
  std::vector<std::string> targets;
  for (const auto& req : gateway_->requests()) {
    EXPECT_FALSE(req.has_header("X-Injected")) << req.target;
    targets.push_back(req.method + " " + req.target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /v1/gateway/databases",
                         "GET /v1/gateway/caches",
                         "GET /v1/gateway/secretspool",
                         "POST /v1/gateway/secretspool/..%2F..%2Fdatabases/backup",
                         "POST /v1/gateway/secretspool/a%0D%0AX-Injected:%20yes/backup",
                         "POST /v1/gateway/secretspool/x%3Fy%23z/backup",
                         "POST /v1/gateway/secretspool/%2E%2E/backup",
                     }));
}

}  // namespace
