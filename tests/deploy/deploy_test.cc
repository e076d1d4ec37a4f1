// Checks of what deploys and demonstrates the job, each with the real tool
// that will read it: the systemd units (systemd-analyze), the user and
// directories they need (systemd-sysusers, systemd-tmpfiles), the alert rules
// and a metrics file written by the job's own publisher (promtool), the
// manual page (man), and the sample gateway, spoken to by the job's own
// gateway client.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "check/check_report.h"
#include "common/backup/dump_tools.h"
#include "common/backup/gateway_client.h"
#include "common/backup/service.h"
#include "common/backup/tool_environment.h"
#include "common/base/metrics_file.h"
#include "common/base/printable_text.h"
#include "common/base/run_context.h"
#include "job/managed_backup.h"
#include "offsite/offsite_metrics.h"
#include "offsite/offsite_verify.h"
#include "test_util.h"
#include "verify/verifier.h"

extern char** environ;

namespace {

struct tool_result {
  int exit_status = -1;
  std::string out, err;
};

// Runs `argv` (searched on PATH) with this process's environment plus
// `extra_env`, standard input from `stdin_path`, and collects both output
// streams.
tool_result run_tool(const std::vector<std::string>& argv,
                     const std::vector<std::string>& extra_env = {},
                     const std::string& stdin_path = "/dev/null") {
  tool_result r;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  piped_child child = spawn_piped(argv, env_strings, stdin_path, /*search_path=*/true);
  if (child.pid < 0) {
    r.err = argv[0] + ": cannot be started";
    return r;
  }
  const pid_t pid = child.pid;
  read_until_closed(child.out_fd, child.err_fd, &r.out, &r.err);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string describe(const tool_result& r) {
  return "exit status " + std::to_string(r.exit_status) + "\nstdout:\n" + r.out + "\nstderr:\n" +
         r.err;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The values of every `key`=... line of a unit file, split at spaces.
std::vector<std::string> unit_values(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  for (const std::string& line : lines_of(unit)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::istringstream words(line.substr(key.size() + 1));
    for (std::string word; words >> word;) values.push_back(word);
  }
  return values;
}

const std::string deploy_build_dir = DEPLOY_BUILD_DIR;
const std::string configured_service = deploy_build_dir + "/managed-backup.service";
const std::string configured_verify_service = deploy_build_dir + "/managed-backup-verify.service";
const std::string configured_check_service = deploy_build_dir + "/managed-backup-check.service";
const std::string configured_offsite_service = deploy_build_dir + "/managed-backup-offsite.service";
const std::string configured_offsite_verify_service =
    deploy_build_dir + "/managed-backup-offsite-verify.service";
const std::string systemd_dir = std::string(SOURCE_DIR) + "/deploy/systemd";

// A unit file as the build installs it, and the executable that the test
// puts in its ExecStart= instead of the installed path.
struct unit_file {
  std::string name;
  std::string source;
  std::string installed_program;  // its installed path; "" for a timer
  std::string built_program;
};

const unit_file units[] = {
    {"managed-backup.service", configured_service, INSTALL_JOB_PATH, JOB_EXECUTABLE},
    {"managed-backup.timer", systemd_dir + "/managed-backup.timer", "", ""},
    {"managed-backup-verify.service", configured_verify_service,
     INSTALL_BINDIR "/managed-backup-verify", VERIFY_EXECUTABLE},
    {"managed-backup-verify.timer", systemd_dir + "/managed-backup-verify.timer", "", ""},
    {"managed-backup-check.service", configured_check_service,
     INSTALL_BINDIR "/managed-backup-check", CHECK_EXECUTABLE},
    {"managed-backup-check.timer", systemd_dir + "/managed-backup-check.timer", "", ""},
    {"managed-backup-offsite.service", configured_offsite_service,
     INSTALL_BINDIR "/managed-backup-offsite", OFFSITE_EXECUTABLE},
    {"managed-backup-offsite.timer", systemd_dir + "/managed-backup-offsite.timer", "", ""},
    {"managed-backup-offsite-verify.service", configured_offsite_verify_service,
     INSTALL_BINDIR "/managed-backup-offsite", OFFSITE_EXECUTABLE},
    {"managed-backup-offsite-verify.timer", systemd_dir + "/managed-backup-offsite-verify.timer",
     "", ""},
};

// The values of every `key`=... line of the unit and of its drop-ins in
// `dropin_dir` (systemd appends list settings in that order).
std::vector<std::string> unit_values(const std::string& unit, const std::string& key,
                                     const std::vector<std::string>& dropins) {
  std::vector<std::string> values = unit_values(unit, key);
  for (const std::string& dropin : dropins) {
    for (std::string& value : unit_values(dropin, key)) values.push_back(std::move(value));
  }
  return values;
}

// The backup directories that a service's processes see: its Environment=
// settings, a later one overriding an earlier one.
std::map<std::string, std::string> backup_dirs_of(const std::string& unit,
                                                  const std::vector<std::string>& dropins = {}) {
  std::map<std::string, std::string> dirs;
  for (const std::string& setting : unit_values(unit, "Environment", dropins)) {
    const auto eq = setting.find('=');
    const std::string name = setting.substr(0, eq);
    if (name == "DRUSVIK_DB_BACKUP_DIR" || name == "DRUSVIK_CACHE_BACKUP_DIR")
      dirs[name] = setting.substr(eq + 1);
  }
  return dirs;
}

bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// The units as installed, but with ExecStart naming the executables just
// built (systemd-analyze checks that they exist), and the manual pages that
// Documentation= names on MANPATH (systemd-analyze looks them up).
class SystemdUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const unit_file& unit : units) {
      std::string text = read_file(unit.source);
      if (!unit.installed_program.empty()) {
        const std::string exec = "ExecStart=" + unit.installed_program;
        const auto at = text.find(exec);
        ASSERT_NE(at, std::string::npos) << unit.name << " should start " << exec << text;
        text.replace(at, exec.size(), "ExecStart=" + unit.built_program);
      }
      write_file(dir_.file(unit.name), text);
    }
    for (const char* page : {"man8/managed-backup.8", "man1/managed-backup-verify.1",
                             "man8/managed-backup-check.8", "man8/managed-backup-offsite.8"}) {
      const std::filesystem::path to = dir_.file(std::string("man/") + page);
      std::filesystem::create_directories(to.parent_path());
      std::filesystem::copy_file(std::string(SOURCE_DIR) + "/doc/" + to.filename().string(), to);
    }
  }

  tool_result analyze(std::vector<std::string> args) {
    args.insert(args.begin(), "systemd-analyze");
    return run_tool(args, {"MANPATH=" + dir_.file("man"), "SYSTEMD_PAGER=", "LC_ALL=C"});
  }

  std::vector<std::string> unit_paths() {
    std::vector<std::string> paths;
    for (const unit_file& unit : units) paths.push_back(dir_.file(unit.name));
    return paths;
  }

  scoped_temp_dir dir_;
};

TEST_F(SystemdUnitsTest, VerifyWithoutAnyWarning) {
  std::vector<std::string> args = unit_paths();
  args.insert(args.begin(), "verify");
  tool_result r = analyze(args);
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(r.err, "") << describe(r);
}

// systemd's own rating of the sandbox, 0 (confined) to 10 (exposed): a
// setting dropped from a unit shows here. The verification reads files
// only and has no network at all; the check needs the job's network.
TEST_F(SystemdUnitsTest, SandboxExposureStaysLow) {
  const std::pair<const char*, const char*> limits[] = {
      {"managed-backup.service", "20"},                 // 2.0
      {"managed-backup-verify.service", "10"},          // 1.0
      {"managed-backup-check.service", "20"},           // 2.0
      {"managed-backup-offsite.service", "20"},         // 2.0
      {"managed-backup-offsite-verify.service", "15"},  // 1.5
  };
  for (const auto& [unit, threshold] : limits) {
    tool_result r = analyze(
        {"security", "--offline=yes", std::string("--threshold=") + threshold, dir_.file(unit)});
    EXPECT_EQ(r.exit_status, 0) << unit << "\n" << describe(r);
  }
}

// The drop-ins that the README gives an operator (fenced blocks written by
// `cat > /etc/systemd/system/UNIT.d/NAME.conf <<'EOF'`), beside the units
// they are for, load without a warning; one that moves the backup
// directories also makes them writable for the job and readable for the
// check, who both see the same directories.
TEST_F(SystemdUnitsTest, TheReadmesDropInsLoadAndKeepTheDirectoriesReachable) {
  const std::vector<std::string> readme =
      lines_of(read_file(std::string(SOURCE_DIR) + "/README.md"));
  const std::string opening = "cat > /etc/systemd/system/";
  std::map<std::string, std::vector<std::string>> dropins;  // unit name: drop-in texts
  for (std::size_t i = 0; i < readme.size(); ++i) {
    if (readme[i].rfind(opening, 0) != 0) continue;
    const std::string target =
        readme[i].substr(opening.size(), readme[i].find(' ', opening.size()) - opening.size());
    const std::string unit = target.substr(0, target.find(".d/"));
    ASSERT_NE(unit, target) << readme[i];
    std::string text;
    for (++i; i < readme.size() && readme[i] != "EOF"; ++i) text += readme[i] + "\n";
    std::filesystem::create_directories(dir_.file(unit + ".d"));
    write_file(dir_.file(target), text);
    dropins[unit].push_back(text);
  }
  ASSERT_EQ(dropins["managed-backup.service"].size(), 1u) << "the directories";
  ASSERT_EQ(dropins["managed-backup-verify.service"].size(), 1u) << "the directories";
  ASSERT_EQ(dropins["managed-backup-check.service"].size(), 1u) << "the directories";

  std::vector<std::string> args = unit_paths();
  args.insert(args.begin(), "verify");
  tool_result r = analyze(args);
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(r.err, "") << describe(r);

  const std::string job = read_file(configured_service);
  const std::string verify = read_file(configured_verify_service);
  const std::map<std::string, std::string> moved =
      backup_dirs_of(job, dropins["managed-backup.service"]);
  EXPECT_NE(moved, backup_dirs_of(job)) << "the drop-in moves the directories";
  EXPECT_EQ(backup_dirs_of(verify, dropins["managed-backup-verify.service"]), moved);
  const std::string check = read_file(configured_check_service);
  EXPECT_EQ(backup_dirs_of(check, dropins["managed-backup-check.service"]), moved);
  const std::vector<std::string> check_writable =
      unit_values(check, "ReadWritePaths", dropins["managed-backup-check.service"]);
  const std::vector<std::string> writable =
      unit_values(job, "ReadWritePaths", dropins["managed-backup.service"]);
  const std::vector<std::string> readable =
      unit_values(verify, "ReadOnlyPaths", dropins["managed-backup-verify.service"]);
  const std::vector<std::string> mounts =
      unit_values(job, "RequiresMountsFor", dropins["managed-backup.service"]);
  ASSERT_EQ(mounts.size(), 1u);
  for (const auto& [name, dir] : moved) {
    EXPECT_TRUE(contains(writable, dir)) << dir << " is not among the job's ReadWritePaths";
    EXPECT_TRUE(contains(readable, dir)) << dir << " is not among the verification's ReadOnlyPaths";
    EXPECT_TRUE(contains(check_writable, dir)) << dir << " is not among the check's ReadWritePaths";
    EXPECT_EQ(dir.rfind(mounts[0] + "/", 0), 0u) << dir << " is not under " << mounts[0];
  }
}

// The deep check's units that managed-backup-offsite(8) gives for a user's
// own timer where the identity is (blocks opened by a comment line
// "# ~/.config/systemd/user/NAME") load without a warning, and run the deep
// check with the identity.
TEST_F(SystemdUnitsTest, TheOffsitePagesUserUnitsLoad) {
  const std::string opening = "# ~/.config/systemd/user/";
  std::map<std::string, std::string> examples;  // file name: text
  std::string name;
  for (std::string line :
       lines_of(read_file(std::string(SOURCE_DIR) + "/doc/managed-backup-offsite.8"))) {
    for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
    for (std::size_t at; (at = line.find("\\e")) != std::string::npos;) line.erase(at + 1, 1);
    if (line.rfind(opening, 0) == 0) {
      name = line.substr(opening.size());
    } else if (line == ".fi") {
      name.clear();
    } else if (!name.empty()) {
      examples[name] += line + "\n";
    }
  }
  ASSERT_EQ(examples.size(), 2u);
  const std::string service = "managed-backup-offsite-deep.service";
  ASSERT_EQ(examples.count(service), 1u);
  ASSERT_EQ(examples.count("managed-backup-offsite-deep.timer"), 1u);
  std::string& text = examples[service];
  // The page names the packaged path.
  const std::string exec = "ExecStart=/usr/bin/managed-backup-offsite verify --deep";
  const auto at = text.find(exec);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("--identity "), std::string::npos) << text;
  text.replace(at, exec.size(), std::string("ExecStart=") + OFFSITE_EXECUTABLE + " verify --deep");
  std::vector<std::string> args = {"verify"};
  for (const auto& [file, content] : examples) {
    write_file(dir_.file(file), content);
    args.push_back(dir_.file(file));
  }
  tool_result r = analyze(args);
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(r.err, "") << describe(r);
}

// The user and the directories that sysusers.d and tmpfiles.d create are
// the ones the services run as, write to and read from.
TEST(DeployFilesTest, CreateTheUserAndEveryDirectoryTheServicesUse) {
  scoped_temp_dir root;
  std::filesystem::create_directories(root.file("etc"));
  tool_result users = run_tool(
      {"systemd-sysusers", "--root=" + root.path(), systemd_dir + "/managed-backup.sysusers"});
  ASSERT_EQ(users.exit_status, 0) << describe(users);
  tool_result dirs = run_tool({"systemd-tmpfiles", "--root=" + root.path(), "--create",
                               systemd_dir + "/managed-backup.tmpfiles"});
  ASSERT_EQ(dirs.exit_status, 0) << describe(dirs);

  const std::string service = read_file(configured_service);
  const std::string verify = read_file(configured_verify_service);
  const std::vector<std::string> user = unit_values(service, "User");
  ASSERT_EQ(user.size(), 1u) << service;
  EXPECT_EQ(unit_values(verify, "User"), user) << "the check requires the job's user";
  EXPECT_EQ(unit_values(verify, "EnvironmentFile"), unit_values(service, "EnvironmentFile"));
  uid_t uid = 0;
  gid_t gid = 0;
  bool found = false;
  for (const std::string& line : lines_of(read_file(root.file("etc/passwd")))) {
    if (line.rfind(user[0] + ":", 0) != 0) continue;
    std::istringstream fields(line);
    std::string name, password, uid_text, gid_text;
    std::getline(fields, name, ':');
    std::getline(fields, password, ':');
    std::getline(fields, uid_text, ':');
    std::getline(fields, gid_text, ':');
    uid = static_cast<uid_t>(std::stoul(uid_text));
    gid = static_cast<gid_t>(std::stoul(gid_text));
    found = true;
  }
  ASSERT_TRUE(found) << user[0] << " not created";
  EXPECT_NE(uid, 0u);

  auto check_dir = [&](const std::string& path, mode_t owner_bit, mode_t group_bit) {
    struct stat st {};
    ASSERT_EQ(stat((root.path() + path).c_str(), &st), 0) << path << " not created";
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    const bool by_owner = st.st_uid == uid && (st.st_mode & owner_bit);
    const bool by_group = st.st_gid == gid && (st.st_mode & group_bit);
    EXPECT_TRUE(by_owner || by_group) << path << " not usable by " << user[0];
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << path << " writable by everyone";
  };
  const std::vector<std::string> writable = unit_values(service, "ReadWritePaths");
  for (const std::string& path : writable) check_dir(path, S_IWUSR, S_IWGRP);
  const std::vector<std::string> verify_writable = unit_values(verify, "ReadWritePaths");
  const std::vector<std::string> verify_readable = unit_values(verify, "ReadOnlyPaths");
  for (const std::string& path : verify_writable) check_dir(path, S_IWUSR, S_IWGRP);
  for (const std::string& path : verify_readable) check_dir(path, S_IRUSR, S_IRGRP);

  // Every directory the job writes to is writable under ProtectSystem=strict;
  // the check reads the same backup directories and writes only its metrics.
  const std::string metrics_dir = std::filesystem::path(metrics_path).parent_path().string();
  const std::map<std::string, std::string> backup_dirs = backup_dirs_of(service);
  EXPECT_EQ(backup_dirs.size(), 2u) << service;
  EXPECT_EQ(backup_dirs_of(verify), backup_dirs) << verify;
  EXPECT_TRUE(contains(writable, metrics_dir)) << metrics_dir;
  EXPECT_EQ(verify_writable, std::vector<std::string>{metrics_dir});
  for (const auto& [name, dir] : backup_dirs) {
    EXPECT_TRUE(contains(writable, dir)) << dir << " is not among ReadWritePaths";
    EXPECT_TRUE(contains(verify_readable, dir)) << dir << " is not among ReadOnlyPaths";
  }
  // The companion commands' built-in directories are the packaged ones.
  std::map<std::string, std::string> packaged;
  for (std::size_t i = 0; i < default_dump_tools().size(); ++i)
    packaged[std::string(default_dump_tools()[i].dir_env_var)] = packaged_backup_dirs[i];
  EXPECT_EQ(backup_dirs, packaged);
  const std::vector<std::string> exec = unit_values(verify, "ExecStart");
  ASSERT_EQ(exec.size(), 3u) << verify;
  EXPECT_EQ(exec[1], "--textfile");
  EXPECT_EQ(exec[2], metrics_dir);

  // The check tries what the job will do: as its user, with its secrets,
  // in its directories, and writes its metrics beside the job's. A failed
  // run starts it.
  const std::string check = read_file(configured_check_service);
  EXPECT_EQ(unit_values(check, "User"), user);
  const std::vector<std::string> check_files = unit_values(check, "EnvironmentFile");
  ASSERT_FALSE(check_files.empty()) << check;
  EXPECT_EQ(std::vector<std::string>{check_files[0]}, unit_values(service, "EnvironmentFile"));
  EXPECT_EQ(backup_dirs_of(check), backup_dirs);
  EXPECT_EQ(unit_values(check, "ReadWritePaths"), writable);
  EXPECT_EQ(unit_values(check, "ExecStart"),
            (std::vector<std::string>{INSTALL_BINDIR "/managed-backup-check", "--textfile",
                                      metrics_dir}));
  EXPECT_EQ(unit_values(service, "OnFailure"),
            std::vector<std::string>{"managed-backup-check.service"});

  // The push reads the job's archives as their owner and writes only its
  // state directory (the one it is told to use) and its metrics beside the
  // job's; its settings are a file of its own.
  const std::string offsite = read_file(configured_offsite_service);
  EXPECT_EQ(unit_values(offsite, "User"), user);
  EXPECT_EQ(backup_dirs_of(offsite), backup_dirs);
  EXPECT_EQ(unit_values(offsite, "ReadOnlyPaths"), verify_readable);
  const std::vector<std::string> offsite_writable = unit_values(offsite, "ReadWritePaths");
  std::string state_dir;
  for (const std::string& setting : unit_values(offsite, "Environment")) {
    if (setting.rfind("DRUSVIK_OFFSITE_STATE_DIR=", 0) == 0)
      state_dir = setting.substr(setting.find('=') + 1);
  }
  EXPECT_EQ(offsite_writable, (std::vector<std::string>{state_dir, metrics_dir}));
  for (const std::string& path : offsite_writable) check_dir(path, S_IWUSR, S_IWGRP);
  struct stat state_status {};
  ASSERT_EQ(stat((root.path() + state_dir).c_str(), &state_status), 0) << state_dir;
  EXPECT_EQ(state_status.st_mode & 07777, 0700u) << state_dir << " holds upload state";
  EXPECT_EQ(unit_values(offsite, "EnvironmentFile"),
            std::vector<std::string>{"/etc/managed-backup/offsite.env"});
  const std::vector<std::string> offsite_exec = unit_values(offsite, "ExecStart");
  EXPECT_EQ(offsite_exec, (std::vector<std::string>{INSTALL_BINDIR "/managed-backup-offsite",
                                                    "push", "--textfile", metrics_dir}));
  // No dump or restore tool runs under it, and the job's secrets are out of
  // its reach; the check tries the same store with the same settings,
  // when there are any.
  const std::vector<std::string> hidden = unit_values(offsite, "InaccessiblePaths");
  for (const char* path : {"-/usr/bin/pg_dump", "-/usr/bin/pg_restore", "-/usr/bin/valkey-cli",
                           "-/usr/bin/redis-cli", "-/etc/managed-backup/managed-backup.env"}) {
    EXPECT_TRUE(contains(hidden, path)) << path << " is reachable from the push";
  }
  EXPECT_TRUE(contains(unit_values(check, "EnvironmentFile"), "-/etc/managed-backup/offsite.env"));
  EXPECT_FALSE(
      contains(unit_values(service, "EnvironmentFile"), "/etc/managed-backup/offsite.env"));

  // The check of the copies off the host on this host: the receipts only,
  // with the push's settings and no identity; it writes only its metrics
  // beside the job's, and the archives, the push's state and every tool and
  // secret hidden from the push are out of its reach too.
  const std::string offsite_verify = read_file(configured_offsite_verify_service);
  EXPECT_EQ(unit_values(offsite_verify, "User"), user);
  EXPECT_EQ(unit_values(offsite_verify, "EnvironmentFile"),
            unit_values(offsite, "EnvironmentFile"));
  EXPECT_EQ(unit_values(offsite_verify, "ExecStart"),
            (std::vector<std::string>{INSTALL_BINDIR "/managed-backup-offsite", "verify",
                                      "--textfile", metrics_dir}));
  EXPECT_EQ(unit_values(offsite_verify, "ReadWritePaths"), std::vector<std::string>{metrics_dir});
  EXPECT_TRUE(unit_values(offsite_verify, "ReadOnlyPaths").empty());
  EXPECT_TRUE(backup_dirs_of(offsite_verify).empty());
  const std::vector<std::string> verify_hidden = unit_values(offsite_verify, "InaccessiblePaths");
  for (const std::string& path : hidden) {
    EXPECT_TRUE(contains(verify_hidden, path)) << path << " is reachable from the copies' check";
  }
  std::vector<std::string> kept_away = {state_dir};
  for (const auto& [name, dir] : backup_dirs) kept_away.push_back(dir);
  for (const std::string& path : kept_away) {
    const bool covered = std::any_of(verify_hidden.begin(), verify_hidden.end(), [&](auto h) {
      if (h.front() == '-') h.erase(0, 1);
      return path == h || path.rfind(h + "/", 0) == 0;
    });
    EXPECT_TRUE(covered) << path << " is reachable from the copies' check";
  }
  EXPECT_TRUE(contains(unit_values(offsite_verify, "After"), "managed-backup-offsite.service"));
}

// Every variable that the shipped environment file names (set or shown
// commented out), and every other secret the job reads, is withheld from the
// dump tools and unset again for the check, which needs none of them.
TEST(DeployFilesTest, NoSecretOfTheEnvironmentFileReachesTheToolsOrTheCheck) {
  const std::string example =
      read_file(std::string(SOURCE_DIR) + "/deploy/managed-backup.env.example");
  std::vector<std::string> secrets = {"PGPASSWORD", "PGSSLPASSWORD", "REDISCLI_AUTH",
                                      "VALKEYCLI_AUTH"};
  std::size_t named = 0;
  static const std::regex setting(R"(^#?([A-Z_][A-Z0-9_]*)=.*)");
  for (const std::string& line : lines_of(example)) {
    std::smatch m;
    if (!std::regex_match(line, m, setting)) continue;
    ++named;
    if (!contains(secrets, m[1].str())) secrets.push_back(m[1].str());
  }
  EXPECT_GE(named, 3u) << example;

  std::vector<std::string> job_environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  for (const std::string& name : secrets) job_environment.push_back(name + "=secret-of-" + name);
  std::vector<const char*> entries;
  for (const std::string& entry : job_environment) entries.push_back(entry.c_str());
  entries.push_back(nullptr);
  const std::vector<std::string> tools = dump_tool_environment(entries.data(), {});
  EXPECT_EQ(tools, (std::vector<std::string>{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}));

  const std::vector<std::string> unset =
      unit_values(read_file(configured_verify_service), "UnsetEnvironment");
  for (const std::string& name : secrets) {
    EXPECT_TRUE(contains(unset, name)) << name << " reaches managed-backup-verify.service";
  }

  // The check also reads the store's settings off the host; the store's
  // keys never reach the dump tools that it starts.
  const std::string offsite_example =
      read_file(std::string(SOURCE_DIR) + "/deploy/offsite.env.example");
  std::vector<std::string> check_environment = {"PATH=/usr/bin:/bin"};
  for (const std::string& line : lines_of(offsite_example)) {
    std::smatch m;
    if (!std::regex_match(line, m, setting) || m[1].str().find("_KEY") == std::string::npos)
      continue;
    check_environment.push_back(m[1].str() + "=secret-of-" + m[1].str());
  }
  EXPECT_EQ(check_environment.size(), 3u) << offsite_example;
  std::vector<const char*> check_entries;
  for (const std::string& entry : check_environment) check_entries.push_back(entry.c_str());
  check_entries.push_back(nullptr);
  EXPECT_EQ(dump_tool_environment(check_entries.data(), {}),
            std::vector<std::string>{"PATH=/usr/bin:/bin"});
}

TEST(AlertRulesTest, PassPromtoolCheck) {
  tool_result r =
      run_tool({"promtool", "check", "rules", deploy_build_dir + "/managed-backup-alerts.yml"});
  EXPECT_EQ(r.exit_status, 0) << describe(r);
}

// Each alert fires when it should and stays quiet when it should not
// (the cases are in alert_rules_test.yml.in).
TEST(AlertRulesTest, FireExactlyAsTheirUnitTestsExpect) {
  tool_result r = run_tool({"promtool", "test", "rules", RULES_TEST_FILE});
  EXPECT_EQ(r.exit_status, 0) << describe(r);
}

// The text of a manual page as man shows it on an 80-column terminal.
tool_result render_page(const std::string& page) {
  return run_tool({"man", "--warnings", "-l", page},
                  {"MANWIDTH=80", "LC_ALL=C", "MANPAGER=cat", "PAGER=cat"});
}

// The subsection titles of section `name` in a page rendered by man:
// sections start at the margin, subsections three columns in.
std::vector<std::string> subsections_of(const std::string& rendered, const std::string& name) {
  std::vector<std::string> titles;
  bool inside = false;
  for (const std::string& line : lines_of(rendered)) {
    if (!line.empty() && line[0] != ' ') {
      inside = line == name;
    } else if (inside && line.size() > 3 && line.compare(0, 3, "   ") == 0 && line[3] != ' ') {
      titles.push_back(line.substr(3));
    }
  }
  return titles;
}

// Every alert carries a summary, a description and a runbook annotation
// that names its own subsection of RUNBOOK in managed-backup(8); every
// subsection there belongs to an alert; and the unit tests expect every
// alert to fire at least once (a firing case spells out its runbook line).
TEST(AlertRulesTest, EachPointsToItsOwnRunbookSectionAndFiresInATest) {
  const std::string rules = read_file(deploy_build_dir + "/managed-backup-alerts.yml");
  const std::string rule_tests = read_file(RULES_TEST_FILE);
  std::vector<std::string> alerts;
  std::map<std::string, std::vector<std::string>> annotations;  // alert: its annotation keys
  std::map<std::string, std::string> runbooks;
  // The rules' own layout: each key of a rule eight columns in, each
  // annotation ten.
  bool in_annotations = false;
  for (const std::string& line : lines_of(rules)) {
    const auto at = line.find_first_not_of(' ');
    if (at == std::string::npos || line[at] == '#') continue;
    const std::string text = line.substr(at);
    if (at <= 8) in_annotations = text == "annotations:";
    if (text.rfind("- alert: ", 0) == 0) {
      alerts.push_back(text.substr(9));
    } else if (in_annotations && at == 10 && text.find(':') != std::string::npos) {
      const std::string key = text.substr(0, text.find(':'));
      annotations[alerts.back()].push_back(key);
      if (key == "runbook") runbooks[alerts.back()] = text.substr(key.size() + 2);
    }
  }
  ASSERT_FALSE(alerts.empty()) << rules;

  tool_result page = render_page(std::string(SOURCE_DIR) + "/doc/managed-backup.8");
  ASSERT_EQ(page.exit_status, 0) << describe(page);
  const std::vector<std::string> sections = subsections_of(page.out, "RUNBOOK");
  EXPECT_EQ(sections, alerts) << "one subsection per alert, in the rules' order";
  for (const std::string& alert : alerts) {
    EXPECT_EQ(annotations[alert], (std::vector<std::string>{"summary", "description", "runbook"}))
        << alert;
    const std::string runbook = "\"man 8 managed-backup, RUNBOOK, " + alert + "\"";
    EXPECT_EQ(runbooks[alert], runbook) << alert;
    EXPECT_NE(rule_tests.find("runbook: " + runbook), std::string::npos)
        << alert << " never fires in " << RULES_TEST_FILE;
  }
}

// The names of the series in a metrics file's text.
std::vector<std::string> series_of(const std::string& content) {
  std::vector<std::string> names;
  for (const std::string& line : lines_of(content)) {
    if (line.empty() || line[0] == '#') continue;
    names.push_back(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

// Every series that the job and its companions write, from their own
// publishers, with every optional series present: one resource of each
// command, the lock's answer, a deep check.
std::vector<std::string> every_written_series() {
  std::vector<std::string> all = series_of(metrics_content(true, 1));
  const timespec completed{1, 0};
  verify_report checked;
  resource_state archive;
  archive.resource_id = "one";
  archive.newest_stamp = "20260101-000000.000000000";
  archive.newest_verified = archive.has_verified = true;
  archive.verified_stamp = archive.newest_stamp;
  archive.verified_created_at = completed;
  archive.verified_bytes = 1;
  checked.resources.push_back(archive);
  check_row lock_row;
  lock_row.check = "lock";
  lock_row.fields.emplace_back("lock", json_value(std::string("held")));
  check_row database_row;
  database_row.check = "database";
  database_row.name = "one";
  database_row.kind = resource_kind::database;
  const check_row rows[] = {lock_row, database_row};
  push_report pushed;
  pushed.resources.push_back({"databases", "one", 2, 1, 1, 1});
  offsite_verify_report copies;
  copies.deep = true;
  copies.resources.push_back({"databases", "one", 1, 1});
  for (const std::string& content :
       {verify_metrics_content(checked, true, completed), check_metrics_content(rows, completed),
        offsite_metrics_content(pushed, true, 3),
        offsite_verify_metrics_content(copies, true, 3)}) {
    for (std::string& name : series_of(content)) all.push_back(std::move(name));
  }
  return all;
}

// The roff text of section `name` of a page, with its escaped hyphens
// plain, so that a name broken across lines by man still reads whole.
std::string section_source(const std::string& page, const std::string& name) {
  const std::string text = read_file(page);
  const std::size_t start = text.find("\n.SH " + name + "\n");
  if (start == std::string::npos) return "";
  const std::size_t end = text.find("\n.SH ", start + 1);
  std::string section = text.substr(start, end == std::string::npos ? end : end - start);
  for (std::size_t at; (at = section.find("\\-")) != std::string::npos;) section.erase(at, 1);
  return section;
}

// What an alert tells the one on call to read or start exists: every
// systemd unit that its rule or its RUNBOOK entry names is one the package
// installs, and every series that they name is one a command writes. A
// rule on a series that nothing writes never fires; a unit that does not
// exist sends the reader to an empty journal.
TEST(AlertRulesTest, NameOnlyUnitsAndSeriesThatExist) {
  const std::string runbook =
      section_source(std::string(SOURCE_DIR) + "/doc/managed-backup.8", "RUNBOOK");
  ASSERT_NE(runbook, "");
  const std::vector<std::string> series = every_written_series();
  std::vector<std::string> unit_names;
  for (const unit_file& unit : units) unit_names.push_back(unit.name);
  const std::pair<std::string, std::string> texts[] = {
      {"the alert rules", read_file(deploy_build_dir + "/managed-backup-alerts.yml")},
      {"RUNBOOK", runbook},
  };
  static const std::regex unit_name(R"(managed-backup[a-z-]*\.(service|timer))");
  static const std::regex series_name(R"(drusvik_managed_backup_[a-z0-9_]+)");
  for (const auto& [where, text] : texts) {
    std::size_t units_named = 0, series_named = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), unit_name), end; it != end; ++it) {
      ++units_named;
      EXPECT_TRUE(contains(unit_names, it->str())) << where << " names " << it->str();
    }
    for (std::sregex_iterator it(text.begin(), text.end(), series_name), end; it != end; ++it) {
      ++series_named;
      EXPECT_TRUE(contains(series, it->str())) << where << " names " << it->str();
    }
    EXPECT_GT(units_named, 5u) << where;
    if (where != "RUNBOOK") {
      EXPECT_GT(series_named, 10u) << where;
    }
  }
}

// The file the job publishes parses as the Prometheus text format. The job
// writes no HELP or TYPE lines on purpose, so promtool's only complaint may
// be the missing help text of its two metrics.
TEST(MetricsFilePromtoolTest, ParsesAsPrometheusTextWithoutOtherLintProblems) {
  const struct {
    bool success;
    std::int64_t timestamp;
  } runs[] = {{true, static_cast<std::int64_t>(std::time(nullptr))}, {false, 0}};
  for (const auto& run : runs) {
    scoped_temp_dir dir;
    const std::string path = dir.file("managed-backup.prom");
    ASSERT_TRUE(publish_metrics(path, metrics_content(run.success, run.timestamp)));
    tool_result r = run_tool({"promtool", "check", "metrics"}, {}, path);
    const std::string context = "run success " + std::to_string(run.success) + ", content:\n" +
                                read_file(path) + describe(r);
    if (r.exit_status == 0) continue;
    EXPECT_EQ(r.exit_status, 3) << context;  // 3: lint problems only, 1: not parsed
    EXPECT_EQ(r.err,
              "drusvik_managed_backup_last_run_success no help text\n"
              "drusvik_managed_backup_last_success_timestamp_seconds no help text\n")
        << context;
  }
}

// Every page in doc/ is clean for mandoc, down to its style messages, and
// for man; the pages it names in SEE ALSO are the project's own or exist on
// this system, and they include every other command's page.
TEST(ManualPageTest, EveryPageIsLintCleanAndNamesOnlyPagesThatExist) {
  const std::string doc_dir = std::string(SOURCE_DIR) + "/doc";
  std::vector<std::string> own;
  for (const auto& entry : std::filesystem::directory_iterator(doc_dir))
    own.push_back(entry.path().stem().string());
  ASSERT_GE(own.size(), 3u);
  for (const auto& entry : std::filesystem::directory_iterator(doc_dir)) {
    const std::string page = entry.path().string();
    tool_result lint = run_tool({"mandoc", "-T", "lint", page});
    EXPECT_EQ(lint.exit_status, 0) << describe(lint);
    EXPECT_EQ(lint.out + lint.err, "") << describe(lint);
    tool_result r = render_page(page);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.err, "") << describe(r);

    std::string see_also;
    bool inside = false;
    for (const std::string& line : lines_of(read_file(page))) {
      if (line.rfind(".SH", 0) == 0)
        inside = line == ".SH SEE ALSO";
      else if (inside)
        see_also += line + "\n";
    }
    EXPECT_NE(see_also, "") << page;
    std::istringstream references(see_also);
    std::vector<std::string> named;
    for (std::string line; std::getline(references, line);) {
      // .BR name (section),
      std::istringstream words(line);
      std::string macro, name, section;
      words >> macro >> name >> section;
      ASSERT_EQ(macro, ".BR") << page << ": " << line;
      std::erase(name, '\\');  // managed\-backup
      named.push_back(name);
      if (std::find(own.begin(), own.end(), name) != own.end()) continue;
      const std::string number = section.substr(1, section.find(')') - 1);
      tool_result where = run_tool({"man", "-w", number, name}, {"LC_ALL=C"});
      EXPECT_EQ(where.exit_status, 0) << page << " names " << name << "(" << number << ")";
    }
    for (const std::string& other : own) {
      if (other == entry.path().stem().string()) continue;
      EXPECT_TRUE(contains(named, other)) << page << " does not name " << other;
    }
  }
}

// The manual page `page` of the source tree renders without warnings and
// names each of `expected`.
void expect_page_naming(const std::string& page, std::initializer_list<const char*> expected) {
  tool_result r = render_page(page);
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(r.err, "") << describe(r);
  std::string words;
  {
    std::istringstream in(r.out);
    for (std::string word; in >> word;) words += word + " ";
  }
  for (const char* name : expected) {
    EXPECT_NE(words.find(name), std::string::npos) << page << " misses: " << name;
  }
}

TEST(ManualPageTest, TheCheckCommandsPageNamesItsInterface) {
  expect_page_naming(std::string(SOURCE_DIR) + "/doc/managed-backup-check.8",
                     {"SYNOPSIS",
                      "OPTIONS",
                      "OUTPUT",
                      "ENVIRONMENT",
                      "EXIT STATUS",
                      "EXAMPLES",
                      "--json",
                      "--kind",
                      "--textfile",
                      "--jobs",
                      "--timeout",
                      "--total-timeout",
                      "--version",
                      "DATABASE_URL",
                      "GATEWAY_TOKEN",
                      "DRUSVIK_DB_BACKUP_DIR",
                      "DRUSVIK_CACHE_BACKUP_DIR",
                      "NO_COLOR",
                      "/usr/bin/pg_dump",
                      "/usr/bin/valkey-cli",
                      "pg_locks",
                      "pg_stat_activity",
                      "managed-backup-check.prom",
                      "drusvik_managed_backup_check_resource_ready",
                      "invalid resource identifier",
                      "timeout expired after"});
}

// The push's page and its settings' template name every option of its
// --help and every variable that its settings reader knows.
TEST(ManualPageTest, TheOffsiteCommandsPageNamesEveryOptionAndSetting) {
  const std::string page = std::string(SOURCE_DIR) + "/doc/managed-backup-offsite.8";
  tool_result rendered = render_page(page);
  ASSERT_EQ(rendered.exit_status, 0) << describe(rendered);
  std::string words;
  {
    std::istringstream in(rendered.out);
    for (std::string word; in >> word;) words += " " + word + " ";
  }
  tool_result help = run_tool({OFFSITE_EXECUTABLE, "--help"});
  ASSERT_EQ(help.exit_status, 0) << describe(help);
  static const std::regex option(R"(--[a-z][a-z-]*)");
  std::vector<std::string> options;
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it)
    options.push_back(it->str());
  EXPECT_GE(options.size(), 5u) << help.out;
  for (const std::string& name : options)
    EXPECT_NE(words.find(name), std::string::npos) << page << " misses " << name;

  const std::string example = read_file(std::string(SOURCE_DIR) + "/deploy/offsite.env.example");
  std::string settings;
  for (const char* source :
       {"/src/offsite/offsite_settings.cc", "/src/common/backup/offsite_store.cc"}) {
    if (std::filesystem::exists(std::string(SOURCE_DIR) + source))
      settings += read_file(std::string(SOURCE_DIR) + source);
  }
  static const std::regex variable(R"(\"(DRUSVIK_OFFSITE_[A-Z_]+)\")");
  std::size_t found = 0;
  for (std::sregex_iterator it(settings.begin(), settings.end(), variable), end; it != end; ++it) {
    const std::string name = (*it)[1].str();
    ++found;
    EXPECT_NE(words.find(name), std::string::npos) << page << " misses " << name;
    // The state directory is the unit's to set.
    if (name == "DRUSVIK_OFFSITE_STATE_DIR") continue;
    EXPECT_NE(example.find(name + "="), std::string::npos) << "offsite.env.example misses " << name;
  }
  EXPECT_GE(found, 10u);
}

TEST(ManualPageTest, TheRestoreCommandsPageNamesItsInterface) {
  expect_page_naming(std::string(SOURCE_DIR) + "/doc/managed-backup-restore.8",
                     {"SYNOPSIS",
                      "OPTIONS",
                      "OUTPUT",
                      "ENVIRONMENT",
                      "EXIT STATUS",
                      "EXAMPLES",
                      "list",
                      "--json",
                      "--to",
                      "--to-file",
                      "--archive",
                      "--before",
                      "--jobs",
                      "--clean",
                      "--keep-owners",
                      "--dir",
                      "--version",
                      "DRUSVIK_DB_BACKUP_DIR",
                      "DRUSVIK_CACHE_BACKUP_DIR",
                      "PGPASSWORD",
                      "PGPASSFILE",
                      "/usr/bin/pg_restore",
                      "--no-owner --no-privileges",
                      "--exit-on-error",
                      "digest differs from sidecar",
                      "the target database"});
}

TEST(ManualPageTest, NamesWhatTheJobPrintsAndReadsAndHowToRunIt) {
  tool_result r = render_page(std::string(SOURCE_DIR) + "/doc/managed-backup.8");
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(r.err, "") << describe(r);
  // Words only, so that line breaks and justification do not matter.
  std::string words;
  {
    std::istringstream in(r.out);
    for (std::string word; in >> word;) words += word + " ";
  }
  for (const char* expected : {"NAME",
                               "SYNOPSIS",
                               "ENVIRONMENT",
                               "FILES",
                               "EXIT STATUS",
                               "EXAMPLES",
                               "DATABASE_URL",
                               "GATEWAY_TOKEN",
                               "DRUSVIK_DB_BACKUP_DIR",
                               "DRUSVIK_CACHE_BACKUP_DIR",
                               "backup lock database unavailable",
                               "backup lock failed",
                               "backups failed: ",
                               "backup metrics publication failed",
                               "secrets inventory",
                               "/var/lib/drusvik-noc/textfile/managed-backup.prom",
                               "/usr/bin/pg_dump",
                               "/usr/bin/valkey-cli",
                               "714882991",
                               "RUNBOOK",
                               "PGPASSFILE",
                               "--help",
                               "managed-backup-verify.service",
                               "managed-backup-verify.timer",
                               "ReadWritePaths=",
                               "--collector.textfile.directory",
                               "/etc/default/prometheus-node-exporter"}) {
    EXPECT_NE(words.find(expected), std::string::npos) << "missing: " << expected;
  }
}

// ---------------------------------------------------------------------------
// The sample gateway, run as its own process on a free port.

constexpr const char* gateway_token = "sample-gateway-test-token";
const std::string listed_database = "6f1c9a2e-3b7d-4c5e-9f80-1a2b3c4d5e6f";
const std::string listed_cache = "0b8e4f6a-7c2d-4e91-a3b5-c6d7e8f90a1b";

const char* const sample_inventory = R"({
  "databases": [
    {"id": "6f1c9a2e-3b7d-4c5e-9f80-1a2b3c4d5e6f", "password": "db-pw", "db_user": "shop_app",
     "db_name": "shop", "vm_ip": "10.0.0.5", "extra": {"ignored": true}},
    {"id": "7a000000-0000-4000-8000-000000000001", "vm_ip": "10.0.0.6"}
  ],
  "caches": [{"id": "0b8e4f6a-7c2d-4e91-a3b5-c6d7e8f90a1b", "password": "cache-pw",
              "vm_ip": "10.0.0.7"}],
  "secretspool": [{"id": "pool-main"}, {"id": "pool:b@x"}]
})";

struct gateway_process {
  pid_t pid = -1;
  int port = 0;
  int exit_status = -1;
};

// Starts the sample gateway and waits (bounded) for its "listening on" line.
// Returns a process whose port is 0 when it did not come up; the exit status
// and its standard error are then in `exit_status` and `*err`.
gateway_process start_gateway(const std::vector<std::string>& args,
                              const std::vector<std::string>& env, std::string* err) {
  gateway_process g;
  std::vector<std::string> argv = {SAMPLE_GATEWAY};
  argv.insert(argv.end(), args.begin(), args.end());
  piped_child child = spawn_piped(argv, env);
  if (child.pid < 0) return g;
  g.pid = child.pid;
  const int out_fd = child.out_fd, err_fd = child.err_fd;
  std::string out;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd fd = {out_fd, POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = read(out_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out_fd);
  const std::string prefix = "listening on 127.0.0.1:";
  if (out.rfind(prefix, 0) == 0) {
    g.port = std::stoi(out.substr(prefix.size()));
    close(err_fd);
    return g;
  }
  // It did not come up: it has exited, or is killed now.
  kill(g.pid, SIGKILL);
  char buffer[4096];
  ssize_t n;
  while ((n = read(err_fd, buffer, sizeof buffer)) > 0)
    err->append(buffer, static_cast<std::size_t>(n));
  close(err_fd);
  int st = 0;
  waitpid(g.pid, &st, 0);
  g.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  g.pid = -1;
  return g;
}

// Stops the gateway as an operator would, with SIGTERM; returns its exit
// status.
int stop_gateway(gateway_process* g) {
  if (g->pid <= 0) return g->exit_status;
  kill(g->pid, SIGTERM);
  int st = 0;
  while (waitpid(g->pid, &st, 0) < 0 && errno == EINTR) {
  }
  g->pid = -1;
  g->exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return g->exit_status;
}

class SampleGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.file("inventory.json"), sample_inventory);
    std::string err;
    gateway_ = start_gateway({dir_.file("inventory.json"), "--listen", "127.0.0.1:0", "--log",
                              dir_.file("requests.log")},
                             {std::string("GATEWAY_TOKEN=") + gateway_token}, &err);
    ASSERT_NE(gateway_.port, 0) << "the sample gateway did not start: " << err;
    client_ = std::make_unique<gateway_client>(
        gateway_options{.address = "http://127.0.0.1:" + std::to_string(gateway_.port)});
  }
  void TearDown() override {
    if (gateway_.pid > 0) {
      EXPECT_EQ(stop_gateway(&gateway_), 0) << "a clean stop on SIGTERM";
    }
  }

  // One call of the job's own client with `token` as GATEWAY_TOKEN.
  status call(const char* token, const std::string& method, const std::string& path,
              service_list* into = nullptr) {
    scoped_env env("GATEWAY_TOKEN", token);
    run_context ctx = run_context::with_timeout(std::chrono::seconds(30));
    return client_->api(ctx, method, path, into);
  }

  scoped_temp_dir dir_;
  gateway_process gateway_;
  std::unique_ptr<gateway_client> client_;
};

TEST_F(SampleGatewayTest, ListsTheInventoryAsTheJobReadsIt) {
  const std::map<std::string, std::vector<service>> expected = {
      {"/v1/gateway/databases",
       {{listed_database, "db-pw", "shop_app", "shop", "10.0.0.5"},
        {"7a000000-0000-4000-8000-000000000001", "", "", "", "10.0.0.6"}}},
      {"/v1/gateway/caches", {{listed_cache, "cache-pw", "", "", "10.0.0.7"}}},
      {"/v1/gateway/secretspool", {{"pool-main", "", "", "", ""}, {"pool:b@x", "", "", "", ""}}},
  };
  for (const auto& [path, records] : expected) {
    service_list got;
    status s = call(gateway_token, "GET", path, &got);
    ASSERT_TRUE(s.ok()) << path << ": " << s.message();
    EXPECT_EQ(as_vector(got), records) << path;
  }
}

TEST_F(SampleGatewayTest, AcceptsNoticesAndSnapshotRequestsForListedIdsOnly) {
  const struct {
    std::string path;
    std::string expected;  // "" for success
  } cases[] = {
      {"/v1/gateway/databases/" + listed_database + "/backup", ""},
      {"/v1/gateway/caches/" + listed_cache + "/backup", ""},
      {"/v1/gateway/secretspool/pool-main/backup", ""},
      {"/v1/gateway/secretspool/" + path_segment("pool:b@x") + "/backup", ""},
      // A database's id is no cache, and an unlisted id is nothing.
      {"/v1/gateway/caches/" + listed_database + "/backup", "internal API status 404"},
      {"/v1/gateway/databases/11111111-2222-4333-8444-555555555555/backup",
       "internal API status 404"},
      {"/v1/gateway/secretspool//backup", "internal API status 404"},
      {"/v1/gateway/volumes", "internal API status 404"},
  };
  for (const auto& c : cases) {
    status s = call(gateway_token, "POST", c.path);
    EXPECT_EQ(s.message(), c.expected) << c.path;
  }
}

TEST_F(SampleGatewayTest, AnswersEveryRequestWithoutTheRightToken401) {
  const std::string token = gateway_token;
  const char* const wrong_tokens[] = {
      nullptr,                               // unset: the job sends "Bearer"
      "",                                    // the same
      "sample-gateway-test-tokeN",           // same length, last byte differs
      "sample-gateway-test-token-and-more",  // the token as a prefix
      "sample-gateway",                      // a prefix of the token
  };
  for (const char* wrong : wrong_tokens) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/gateway/databases"},
             {"POST", "/v1/gateway/databases/" + listed_database + "/backup"},
             {"GET", "/v1/gateway/unknown"}}) {
      service_list got;
      status s = call(wrong, method, path, method == "GET" ? &got : nullptr);
      EXPECT_EQ(s.message(), "internal API status 401")
          << method << " " << path << " with token " << (wrong ? wrong : "(unset)");
    }
  }
}

TEST_F(SampleGatewayTest, LogsEachRequestWithItsStatusButNeverTheToken) {
  service_list got;
  ASSERT_TRUE(call(gateway_token, "GET", "/v1/gateway/databases", &got).ok());
  ASSERT_TRUE(call(gateway_token, "POST", "/v1/gateway/secretspool/pool-main/backup").ok());
  EXPECT_FALSE(call("not-the-token", "GET", "/v1/gateway/caches", &got).ok());
  ASSERT_EQ(stop_gateway(&gateway_), 0);

  const std::string log = read_file(dir_.file("requests.log"));
  const std::vector<std::string> lines = lines_of(log);
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_NE(lines[0].find(" GET /v1/gateway/databases -> 200, Bearer ****** (valid)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" POST /v1/gateway/secretspool/pool-main/backup -> 200, "),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(" GET /v1/gateway/caches -> 401, Bearer ****** (wrong token)"),
            std::string::npos)
      << lines[2];
  EXPECT_EQ(log.find(gateway_token), std::string::npos) << log;
  EXPECT_EQ(log.find("not-the-token"), std::string::npos) << log;
}

TEST(SampleGatewayStartTest, RefusesAMissingTokenOrABadInventory) {
  scoped_temp_dir dir;
  const struct {
    const char* name;
    const char* inventory;  // nullptr: no file
    const char* token;
    const char* expected_error;
  } cases[] = {
      {"no token", R"({"databases": []})", nullptr, "GATEWAY_TOKEN is empty"},
      {"empty token", R"({"databases": []})", "", "GATEWAY_TOKEN is empty"},
      {"no file", nullptr, "t", "cannot be read"},
      {"not JSON", "{\"databases\": [", "t", "not a JSON object"},
      {"an array at the top", "[]", "t", "not a JSON object"},
      {"a list that is no array", R"({"caches": {}})", "t", "\"caches\" is not an array"},
      {"an entry that is no object", R"({"secretspool": ["pool-main"]})", "t",
       "an entry of \"secretspool\" is not an object"},
      {"a member that is no string", R"({"databases": [{"id": 7}]})", "t",
       "\"id\" of an entry of \"databases\" is not a string"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.name) + ".json");
    if (c.inventory) write_file(path, c.inventory);
    std::vector<std::string> env;
    if (c.token) env.push_back(std::string("GATEWAY_TOKEN=") + c.token);
    std::string err;
    gateway_process g = start_gateway({path, "--listen", "127.0.0.1:0"}, env, &err);
    EXPECT_EQ(g.port, 0) << c.name << ": it started";
    EXPECT_NE(g.exit_status, 0) << c.name;
    EXPECT_NE(err.find(c.expected_error), std::string::npos) << c.name << ": " << err;
    stop_gateway(&g);
  }
}

}  // namespace
