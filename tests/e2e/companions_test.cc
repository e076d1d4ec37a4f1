// The real verify and restore executables as they run on a packaged host:
// with the packaged backup directories when no directory is named, as
// another user than root (not dumpable), and under exhausted memory.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/backup/archive_name.h"
#include "common/backup/dump_tools.h"
#include "common/backup/sidecar.h"
#include "common/base/posix_helpers.h"
#include "common/base/scope_guard.h"
#include "namespace.h"
#include "private_mounts.h"
#include "test_util.h"

namespace {

const std::string db_id = "3f2b8c1e-0d4a-4e5b-9c6d-7e8f9a0b1c2d";
const std::string cache_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Writes an archive of `id` into `dir` as the job seals one; returns its name.
std::string seal_archive(const std::string& dir, const std::string& id, const std::string& ext) {
  const std::string name =
      form_archive_name(id, utc_time(2025, 12, 16, 2, 15, 3, 510'000'000), ext);
  const std::string content = "archive of " + id;
  write_file(dir + "/" + name, content);
  write_file(dir + "/" + name + ".json",
             sidecar_text(name, content.size(), created_at_text(wall_clock_now()), id,
                          sha256_hex(content)));
  for (const std::string& path : {dir + "/" + name, dir + "/" + name + ".json"})
    EXPECT_EQ(chmod(path.c_str(), 0600), 0) << path;
  return name;
}

void give_to(const std::string& path, const passwd* user) {
  ASSERT_EQ(chown(path.c_str(), user->pw_uid, user->pw_gid), 0) << path;
}

e2e::job_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  piped_child child = spawn_piped(argv, env);
  e2e::running_job running{child.pid, child.out_fd, child.err_fd};
  if (child.pid < 0) return {};
  return e2e::finish_job(running);
}

// With no directory named and neither directory variable set, both
// commands read the directories that the package makes, and as root they
// take archives of the directory's owner for the job's own.
TEST(CompanionsTest, UseThePackagedDirectoriesWhenNoneIsNamed) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_TRUE(mount_private_tmpfs("/var/backups", {})) << errno;
  scope_guard unmount([] { (void)umount2("/var/backups", MNT_DETACH); });
  ASSERT_EQ(mkdir("/var/backups/managed-backup", 0700), 0);
  std::vector<std::string> names;
  for (const std::string_view dir : packaged_backup_dirs) {
    ASSERT_EQ(mkdir(std::string(dir).c_str(), 0700), 0) << dir;
  }
  names.push_back(seal_archive(std::string(packaged_backup_dirs[0]), db_id, ".dump"));
  names.push_back(seal_archive(std::string(packaged_backup_dirs[1]), cache_id, ".rdb"));
  for (const std::string_view dir : packaged_backup_dirs) {
    give_to(std::string(dir), nobody);
    for (const std::string& name : list_dir(std::string(dir)))
      give_to(std::string(dir) + "/" + name, nobody);
  }

  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  e2e::job_result verified = run({VERIFY_EXECUTABLE}, env);
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  EXPECT_TRUE(verified.out.starts_with("2 archives checked, 0 problems, ")) << verified.out;
  EXPECT_EQ(verified.err, "");

  e2e::job_result listed = run({RESTORE_EXECUTABLE, "list"}, env);
  EXPECT_EQ(listed.exit_status, 0) << listed.out << listed.err;
  for (const std::string& name : names)
    EXPECT_NE(listed.out.find(name), std::string::npos) << name << " in\n" << listed.out;
  // No gateway here: the names and hosts are left out, said in one line.
  EXPECT_EQ(listed.err,
            "gateway: internal API unavailable: the names and hosts of the resources are left "
            "empty\n");
}

// The check holds its user's environment, the job's secrets often among
// them: no other process of that user, the restore program it starts
// included, may read it.
TEST(CompanionsTest, VerifyIsClosedToOtherProcessesOfItsUser) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  scoped_temp_dir base;
  const std::string dir = base.file("db"), record = base.file("record");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(record.c_str(), 0700), 0);
  seal_archive(dir, db_id, ".dump");
  for (const std::string& path : {base.path(), dir, record}) give_to(path, nobody);
  for (const std::string& name : list_dir(dir)) give_to(dir + "/" + name, nobody);
  e2e::scoped_tool tool("/usr/bin/pg_restore", std::string(TOOLS_DIR) + "/probing-restore");
  ASSERT_TRUE(tool.ok());

  e2e::job_result r = run({"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                           "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                           VERIFY_EXECUTABLE, "--deep", dir},
                          {"PATH=/usr/bin:/bin", "RESTORE_TEST_RECORD_DIR=" + record});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(record + "/own-environ"), "readable\n");
  EXPECT_EQ(read_file(record + "/verify-environ"), "unreadable\n");
}

// Memory that runs out ends the check as a failure with one line, never
// as an abort with a core file.
TEST(CompanionsTest, ExhaustedMemoryEndsTheCheckAsAFailure) {
#if defined(__SANITIZE_ADDRESS__)
  // The failing allocator is preloaded in place of operator new, which
  // AddressSanitizer's runtime must own: the plain suite runs this case.
  GTEST_SKIP() << "operator new belongs to AddressSanitizer here";
#endif
  scoped_temp_dir base;
  const std::string dir = base.file("many");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // The listing of this many names needs a block of more than 1 MiB.
  for (int i = 0; i < 40000; ++i) {
    const std::string path = dir + "/entry-" + std::to_string(i);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  }
  e2e::job_result r =
      run({VERIFY_EXECUTABLE, dir},
          {"PATH=/usr/bin:/bin", std::string("LD_PRELOAD=") + ALLOCATION_FAULTS_LIBRARY,
           "ALLOCATION_FAULT_ABOVE=1048576"});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "verify aborted: out of memory\n");
  EXPECT_EQ(r.out, "");

  // Without the fault the same directory is checked.
  e2e::job_result whole = run({VERIFY_EXECUTABLE, dir}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(whole.exit_status, 0) << whole.err;
  EXPECT_EQ(whole.out, "0 archives checked, 0 problems, 0 bytes hashed\n");
}

}  // namespace
