// What someone else who can write a backup directory or a metrics directory
// may plant where the job and the verify command write and read: links,
// second names of a file elsewhere, FIFOs and directories. Each case runs
// the real executable, bounded in time, and checks that the file aimed at
// keeps its content and permission bits, that the resource concerned fails
// with its label while the others go on, and that nothing waits.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "common/backup/archive_name.h"
#include "namespace.h"
#include "test_gateway.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* token = "e2e-planted-token";
constexpr const char* metrics_file = "/var/lib/drusvik-noc/textfile/managed-backup.prom";
constexpr const char* victim_content = "the victim's own content\n";
constexpr mode_t victim_mode = 0640;
// Far longer than any case takes; a command still running then is hung.
constexpr auto command_limit = 60s;

// The resource that things are planted around, and one that is left alone.
const std::string target_id = "3f2b8c1e-0d4a-4e5b-9c6d-7e8f9a0b1c2d";
const std::string other_id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
// The archive of the target that the verify command's cases start from.
const std::string sealed_name = form_archive_name(target_id, utc_time(2025, 1, 1), ".dump");
const std::string sealed_content = "stand-in dump\n";

std::string record(const std::string& id) {
  return R"({"id":")" + id +
         R"(","password":"pw","db_user":"app","db_name":"sales","vm_ip":"127.0.0.1"})";
}

struct command_result {
  int exit_status = -1;
  std::string out, err;
  bool hung = false;
};

// Runs `argv` with exactly `env`; one still running after command_limit is
// killed.
command_result run_bounded(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  command_result r;
  piped_child child = spawn_piped(argv, env);
  if (child.pid < 0) return r;
  std::thread reader([&] { read_until_closed(child.out_fd, child.err_fd, &r.out, &r.err); });
  const auto give_up = std::chrono::steady_clock::now() + command_limit;
  int st = 0;
  for (;;) {
    const pid_t done = waitpid(child.pid, &st, WNOHANG);
    if (done == child.pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= give_up) {
      r.hung = true;
      kill(child.pid, SIGKILL);
      while (waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  reader.join();
  r.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// "file", "link", "fifo", "dir" or "other"; "" when nothing is there.
std::string kind_at(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "";
  if (S_ISREG(st.st_mode)) return "file";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "dir";
  return "other";
}

// The entries of `dir`, each with its kind.
std::map<std::string, std::string> entries_with_kinds(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const std::string& name : list_dir(dir)) entries[name] = kind_at(dir + "/" + name);
  return entries;
}

// The target's entries in `dir` by what follows its ID and time stamp
// (".dump", ".dump.json", ".dump.partial"), each with its kind.
std::map<std::string, std::string> target_entries(const std::string& dir) {
  std::map<std::string, std::string> found;
  const std::size_t stamp_end = target_id.size() + 1 + 25;
  for (const auto& [name, kind] : entries_with_kinds(dir)) {
    if (name.rfind(target_id + "-", 0) == 0) found[name.substr(stamp_end)] = kind;
  }
  return found;
}

std::string printed(const std::map<std::string, std::string>& entries) {
  std::string text;
  for (const auto& [name, kind] : entries) text += "\n  " + name + " (" + kind + ")";
  return text;
}

// One case's directories: the backup directory and the verify command's
// textfile directory, and the file aimed at, outside both. A second name
// needs the file on the same file system as the name: the victim of the
// metrics directory's cases lies beside that directory.
struct world {
  explicit world(bool victim_beside_metrics)
      : victim(victim_beside_metrics ? "/var/lib/drusvik-noc/victim"
                                     : base.file("elsewhere/victim")) {
    for (const std::string& dir : {backup_dir, textfile_dir, base.file("elsewhere")}) {
      mkdir(dir.c_str(), 0700);
    }
    write_file(victim, victim_content);
    chmod(victim.c_str(), victim_mode);
  }
  ~world() { unlink(victim.c_str()); }
  world(const world&) = delete;
  world& operator=(const world&) = delete;

  scoped_temp_dir base;
  const std::string backup_dir = base.file("backups");
  const std::string textfile_dir = base.file("textfile");
  const std::string victim;

  std::string sealed() const { return backup_dir + "/" + sealed_name; }

  // A sealed archive of the target with its sidecar, as the job leaves it.
  void seal_archive() const {
    write_file(sealed(), sealed_content);
    write_file(sealed() + ".json", sidecar_of_sealed());
    chmod(sealed().c_str(), 0600);
    chmod((sealed() + ".json").c_str(), 0600);
  }

  static std::string sidecar_of_sealed() {
    return "{\"archive\":\"" + sealed_name +
           "\",\"bytes\":" + std::to_string(sealed_content.size()) +
           ",\"created_at\":\"2025-01-01T00:00:01Z\",\"resource_id\":\"" + target_id +
           "\",\"sha256\":\"" + sha256_hex(sealed_content) + "\"}";
  }

  // Puts `kind` ("link", "hardlink", "fifo") at `path`, aimed at the victim.
  void plant(const std::string& kind, const std::string& path) const {
    unlink(path.c_str());
    int made = -1;
    if (kind == "link") made = symlink(victim.c_str(), path.c_str());
    if (kind == "hardlink") made = link(victim.c_str(), path.c_str());
    if (kind == "fifo") made = mkfifo(path.c_str(), 0600);
    ASSERT_EQ(made, 0) << kind << " at " << path;
  }
};

enum class command { job, verify };

struct planted_case {
  std::string what;
  command run;
  std::string tool_plants;                    // what the stand-in pg_dump plants; "" for nothing
  std::function<void(const world&)> arrange;  // before the run
  std::vector<std::string> verify_args;       // "{dir}" and "{textfile}" replaced
  int exit_status;
  std::string out, err;  // "{dir}" replaced
  // The job's cases: the target's entries afterwards, and whether the
  // metrics file holds a failed run's samples (otherwise there is none).
  std::map<std::string, std::string> target_left;
  bool failed_run_published = false;
  bool victim_beside_metrics = false;
};

class PlantedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = std::make_unique<test_gateway>("127.0.0.1", 18081);
    gateway_->otherwise(canned_answer{.status = 404});
    gateway_->on("GET", "/v1/gateway/databases",
                 ok_body("[" + record(target_id) + "," + record(other_id) + "]"));
    gateway_->on("GET", "/v1/gateway/caches", ok_body("[]"));
    gateway_->on("GET", "/v1/gateway/secretspool", ok_body("[]"));
    for (const std::string& id : {target_id, other_id}) {
      gateway_->on("POST", "/v1/gateway/databases/" + id + "/backup", ok_body(""));
    }
  }

  std::unique_ptr<test_gateway> gateway_;
};

std::string replaced(std::string text, const world& w) {
  for (const auto& [from, to] : {std::pair{std::string("{dir}"), w.backup_dir},
                                 std::pair{std::string("{textfile}"), w.textfile_dir}}) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(PlantedTest, NothingPlantedIsFollowedWaitedOnOrChanged) {
  const std::string failed_target = "backups failed: databases:" + target_id + "\n";
  const std::string other_archived = "databases " + other_id + " archived\n";
  const std::string both_archived = "databases " + target_id + " archived\n" + other_archived;
  const std::map<std::string, std::string> archived = {{".dump", "file"}, {".dump.json", "file"}};
  const std::string metrics_tmp = std::string(metrics_file) + ".tmp";
  const std::string verify_tmp = "{textfile}/managed-backup-verify.prom.tmp";
  const std::string verify_summary = "1 archives checked, 0 problems, 14 bytes hashed\n";
  const std::string unchecked_summary = "1 archives checked, 1 problem, 0 bytes hashed\n";
  auto plant_at = [](const std::string& kind, const std::string& path) {
    return [kind, path](const world& w) {
      w.seal_archive();
      w.plant(kind, replaced(path, w));
    };
  };
  // The archive and its sidecar, each replaced by a link to a file that
  // holds exactly what would pass the check.
  auto link_archive_to_its_copy = [](const world& w) {
    w.seal_archive();
    write_file(w.victim, sealed_content);
    w.plant("link", w.sealed());
  };
  auto link_sidecar_to_its_copy = [](const world& w) {
    w.seal_archive();
    write_file(w.victim, world::sidecar_of_sealed());
    w.plant("link", w.sealed() + ".json");
  };
  const planted_case cases[] = {
      // The job: around the target's archive, while its dump runs.
      {"link at the sidecar path",
       command::job,
       "sidecar-link",
       {},
       {},
       1,
       other_archived,
       failed_target,
       {{".dump", "file"}, {".dump.json", "link"}},
       true},
      {"second name of a file elsewhere at the sidecar path",
       command::job,
       "sidecar-hardlink",
       {},
       {},
       1,
       other_archived,
       failed_target,
       {{".dump", "file"}, {".dump.json", "file"}},
       true},
      {"FIFO at the sidecar path",
       command::job,
       "sidecar-fifo",
       {},
       {},
       1,
       other_archived,
       failed_target,
       {{".dump", "file"}, {".dump.json", "fifo"}},
       true},
      {"link at the partial path after the tool",
       command::job,
       "partial-link",
       {},
       {},
       1,
       other_archived,
       failed_target,
       {},
       true},
      {"second name of a file elsewhere at the partial path",
       command::job,
       "partial-hardlink",
       {},
       {},
       1,
       other_archived,
       failed_target,
       {},
       true},
      {"FIFO at the partial path after the tool",
       command::job,
       "partial-fifo",
       {},
       {},
       1,
       other_archived,
       failed_target,
       {},
       true},
      {"directory at the partial path after the tool",
       command::job,
       "partial-dir",
       {},
       {},
       1,
       other_archived,
       failed_target,
       {{".dump.partial", "dir"}},
       true},
      // The job: at the temporary metrics file.
      {"link at the temporary metrics file",
       command::job,
       "",
       [&](const world& w) { w.plant("link", metrics_tmp); },
       {},
       1,
       both_archived,
       "backup metrics publication failed\n",
       archived,
       false,
       true},
      {"second name of a file elsewhere at the temporary metrics file",
       command::job,
       "",
       [&](const world& w) { w.plant("hardlink", metrics_tmp); },
       {},
       1,
       both_archived,
       "backup metrics publication failed\n",
       archived,
       false,
       true},
      {"FIFO at the temporary metrics file",
       command::job,
       "",
       [&](const world& w) { w.plant("fifo", metrics_tmp); },
       {},
       1,
       both_archived,
       "backup metrics publication failed\n",
       archived,
       false,
       true},
      // The verify command.
      {"check: link at the archive path",
       command::verify,
       "",
       link_archive_to_its_copy,
       {"{dir}"},
       1,
       "{dir}/" + sealed_name + ": not a regular file\n" + unchecked_summary,
       ""},
      {"check: FIFO at the archive path",
       command::verify,
       "",
       plant_at("fifo", "{dir}/" + sealed_name),
       {"{dir}"},
       1,
       "{dir}/" + sealed_name + ": not a regular file\n" + unchecked_summary,
       ""},
      {"check: link at the sidecar path, to a copy of the sidecar",
       command::verify,
       "",
       link_sidecar_to_its_copy,
       {"{dir}"},
       1,
       "{dir}/" + sealed_name + ": sidecar unreadable\n" + unchecked_summary,
       ""},
      {"check: FIFO at the sidecar path",
       command::verify,
       "",
       plant_at("fifo", "{dir}/" + sealed_name + ".json"),
       {"{dir}"},
       1,
       "{dir}/" + sealed_name + ": sidecar unreadable\n" + unchecked_summary,
       ""},
      {"check: link at the verify metrics temporary file",
       command::verify,
       "",
       plant_at("link", verify_tmp),
       {"--textfile", "{textfile}", "{dir}"},
       2,
       verify_summary,
       "verify metrics publication failed\n"},
      {"check: second name of a file elsewhere at the verify metrics temporary file",
       command::verify,
       "",
       plant_at("hardlink", verify_tmp),
       {"--textfile", "{textfile}", "{dir}"},
       2,
       verify_summary,
       "verify metrics publication failed\n"},
      {"check: FIFO at the verify metrics temporary file",
       command::verify,
       "",
       plant_at("fifo", verify_tmp),
       {"--textfile", "{textfile}", "{dir}"},
       2,
       verify_summary,
       "verify metrics publication failed\n"},
  };
  e2e::scoped_tool tool("/usr/bin/pg_dump", std::string(TOOLS_DIR) + "/planting-dump");
  ASSERT_TRUE(tool.ok());

  for (const planted_case& c : cases) {
    SCOPED_TRACE(c.what);
    world w(c.victim_beside_metrics);
    unlink(metrics_file);
    unlink(metrics_tmp.c_str());
    if (c.arrange) c.arrange(w);
    const std::string victim_before = read_file(w.victim);
    const std::map<std::string, std::string> backups_before = entries_with_kinds(w.backup_dir);
    const std::map<std::string, std::string> textfile_before = entries_with_kinds(w.textfile_dir);

    command_result r;
    if (c.run == command::job) {
      r = run_bounded(
          {JOB_EXECUTABLE},
          {"PATH=/usr/bin:/bin", std::string("DATABASE_URL=") + e2e::pg_lock_url,
           std::string("GATEWAY_TOKEN=") + token, "DRUSVIK_DB_BACKUP_DIR=" + w.backup_dir,
           "DRUSVIK_CACHE_BACKUP_DIR=" + w.backup_dir,
           "PLANT_ID=" + std::string(c.tool_plants.empty() ? "none" : target_id),
           "PLANT_WHAT=" + c.tool_plants, "PLANT_VICTIM=" + w.victim});
    } else {
      std::vector<std::string> argv = {VERIFY_EXECUTABLE};
      for (const std::string& arg : c.verify_args) argv.push_back(replaced(arg, w));
      r = run_bounded(argv, {"PATH=/usr/bin:/bin"});
    }

    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
    EXPECT_EQ(r.out, replaced(c.out, w));
    EXPECT_EQ(r.err, replaced(c.err, w));
    EXPECT_EQ(read_file(w.victim), victim_before);
    EXPECT_EQ(file_mode(w.victim), victim_mode);
    if (c.run == command::job) {
      const std::map<std::string, std::string> left = target_entries(w.backup_dir);
      EXPECT_EQ(left, c.target_left) << "left:" << printed(left);
      if (!c.failed_run_published) {
        EXPECT_EQ(kind_at(metrics_file), "");
      } else if (kind_at(metrics_file) != "file") {
        ADD_FAILURE() << "no metrics file";
      } else {
        EXPECT_EQ(read_file(metrics_file),
                  "drusvik_managed_backup_last_run_success 0\n"
                  "drusvik_managed_backup_last_success_timestamp_seconds 0\n");
      }
    } else {
      // The check changes nothing, and publishes nothing it could not
      // publish whole.
      const std::map<std::string, std::string> backups_after = entries_with_kinds(w.backup_dir);
      EXPECT_EQ(backups_after, backups_before) << "after:" << printed(backups_after);
      EXPECT_EQ(entries_with_kinds(w.textfile_dir), textfile_before);
    }
  }
  unlink(metrics_tmp.c_str());
}

}  // namespace
