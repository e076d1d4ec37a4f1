/*
 * Drives archive() end to end. The call checks the ID and finds the kind's backup directory in the
 * environment. It then creates a fresh partial file and runs the kind's dump tool with a built
 * command line and environment. Next it hashes the result, seals it under its archive name and
 * writes a JSON sidecar. Only after a notice to the gateway succeeds are older archives of the
 * same ID and kind pruned. Most tests run scripts from TOOLS_DIR that record what they saw into a
 * record directory, which the fixture reads back. The last tests run real pg_dump and redis-cli
 * against the suite's servers, then restore or check the output.
 */
#include "job/archiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "common/backup/archive_name.h"
#include "common/backup/gateway_client.h"
#include "common/base/child_process.h"
#include "common/base/scope_guard.h"
#include "pg_test_util.h"
#include "test_gateway.h"
#include "test_servers.h"
#include "test_util.h"

// The test's own environment is read to build the environment each tool should get, and it is
// passed on to run_child.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The stand-in tools write what they saw into this directory.
constexpr const char* record_dir_var = "ARCHIVER_TEST_RECORD_DIR";
// Archive names keep the letter case of the ID, so this ID and upper_id name separate sets of
// archives.
constexpr const char* lower_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* upper_id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// Midnight UTC of 1, 2 and 3 January 2020: the times of old archives.
constexpr timespec sealed_in_2020[] = {{1'577'836'800, 0}, {1'577'923'200, 0}, {1'578'009'600, 0}};

std::string tool(const char* name) { return std::string(TOOLS_DIR) + "/" + name; }

// Both kinds run the same program, so one script serves either kind. The entries differ in the
// directory variable, the extension and the port, and the port appears after "-p" in the expected
// command lines.
std::vector<dump_tool> tools_running(const std::string& program,
                                     const std::string& db_port = "5432",
                                     const std::string& cache_port = "6379") {
  return {{resource_kind::database, "DRUSVIK_DB_BACKUP_DIR", ".dump", program, db_port},
          {resource_kind::cache, "DRUSVIK_CACHE_BACKUP_DIR", ".rdb", program, cache_port}};
}

// The kind whose words are `text`, as the tables of cases name it.
resource_kind kind_named(std::string_view text) { return kind_of_text(text).value(); }

// Any kind text other than "databases" gives ".rdb".
std::string extension_of(std::string_view kind) { return kind == "databases" ? ".dump" : ".rdb"; }

// The fields land in the tool's command: VMIP after "-h", DBUser after "-U" and DBName after "-d".
// Password reaches the tool only through the appended environment entries.
service record_of(const std::string& id) {
  return {.ID = id,
          .Password = "record-pw",
          .DBUser = "app_user",
          .DBName = "app_db",
          .VMIP = "192.0.2.10"};
}

// A trailing NUL adds no empty last part, because the loop stops at the end of the text. Two NULs
// in a row do add an empty part: "a\0\0b" gives "a", "" and "b".
std::vector<std::string> split_at_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Whether `text` has the form of `shape`, in which "9" stands for any digit.
bool has_shape(std::string_view text, std::string_view shape) {
  // For example, "2023" has the shape "9999", while "20a3" and "202" do not.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// RFC 3339 in UTC with a fraction of at most nine digits, no trailing zero.
bool is_created_at_text(std::string_view text) {
  if (text.size() < 20 || !has_shape(text.substr(0, 19), "9999-99-99T99:99:99") ||
      text.back() != 'Z') {
    return false;
  }
  // For "...T22:13:20.5Z" the fraction is ".5": the shape is ".9" and the last digit is not zero,
  // so it passes. A fraction of ".50" fails, because created_at drops trailing zeros.
  std::string_view fraction = text.substr(19, text.size() - 20);
  if (fraction.empty()) return true;
  return fraction.size() >= 2 && fraction.size() <= 10 &&
         has_shape(fraction, std::string(".") + std::string(fraction.size() - 1, '9')) &&
         fraction.back() != '0';
}

// Checks the sidecar of `archive_name` in `dir` against the archive's content.
void expect_sidecar(const std::string& dir, const std::string& archive_name,
                    const std::string& id) {
  // The keys must come in this exact order with no spaces. created_at depends on the clock, so it
  // is cut from between the fixed head and tail and checked for its form alone.
  const std::string content = read_file(dir + "/" + archive_name);
  const std::string sidecar = read_file(dir + "/" + archive_name + ".json");
  const std::string head = "{\"archive\":\"" + archive_name +
                           "\",\"bytes\":" + std::to_string(content.size()) + ",\"created_at\":\"";
  const std::string tail =
      "\",\"resource_id\":\"" + id + "\",\"sha256\":\"" + sha256_hex(content) + "\"}";
  // Requiring at least one character between head and tail keeps both substr calls in range and
  // rules out an empty created_at.
  ASSERT_GT(sidecar.size(), head.size() + tail.size()) << sidecar;
  EXPECT_EQ(sidecar.substr(0, head.size()), head);
  EXPECT_EQ(sidecar.substr(sidecar.size() - tail.size()), tail);
  const std::string created_at =
      sidecar.substr(head.size(), sidecar.size() - head.size() - tail.size());
  EXPECT_TRUE(is_created_at_text(created_at)) << created_at;
}

// An archive name of `id`: the ID, "-", the 25-character time stamp and the
// extension.
bool is_archive_name(const std::string& name, const std::string& id, const std::string& extension) {
  // For a 36-character ID and ".dump", the stamp starts at 37 and the name is 37 + 25 + 5 = 67
  // characters long.
  const std::size_t stamp_start = id.size() + 1;
  return name.size() == stamp_start + 25 + extension.size() && name.starts_with(id + "-") &&
         name.ends_with(extension) &&
         has_shape(std::string_view(name).substr(stamp_start, 25), "99999999-999999.999999999");
}

// One backup directory for both kinds, a test gateway that accepts every
// notice, and a record directory for the stand-in tools.
class ArchiverTest : public ::testing::Test {
 protected:
  ArchiverTest() { gateway_.otherwise(canned_answer{}); }

  // The options carry no environment lookup, so the archiver reads the process's own environment,
  // which the scoped_env members and the tests set.
  status run_archive(std::string_view kind, const service& record, const std::string& program,
                     const run_context& ctx) {
    std::vector<dump_tool> tools = tools_running(program);
    return archive(ctx, kind_named(kind), record, client_, {.tools = tools});
  }
  status run_archive(std::string_view kind, const service& record, const std::string& program) {
    return run_archive(kind, record, program, run_context::with_timeout(1min));
  }

  // The scripts write the "partial" record, so its presence shows that a tool started. Tests that
  // reuse the record directory remove it first.
  bool tool_ran() const { return exists(record_dir_.file("partial")); }
  std::string recorded(const char* name) const { return read_file(record_dir_.file(name)); }
  // The archive name that the last stand-in was writing for.
  std::string recorded_archive_name() const {
    std::string partial = recorded("partial");
    std::string name = partial.substr(partial.rfind('/') + 1);
    return name.substr(0, name.size() - std::string(".partial").size());
  }

  // Three archives of `id` from 2020, 30 days old, with sidecars: the
  // retention rule deletes the two lowest once a newer one exists.
  static std::set<std::string> add_old_archives(const scoped_temp_dir& dir, const std::string& id,
                                                const std::string& extension) {
    std::set<std::string> names;
    for (const timespec& sealed_at : sealed_in_2020) {
      const std::string name = form_archive_name(id, sealed_at, extension);
      write_file(dir.file(name), "old archive");
      write_file(dir.file(sidecar_name_of(name)), "{}");
      set_age(dir.file(name), 30 * 24h);
      names.insert(name);
      names.insert(sidecar_name_of(name));
    }
    return names;
  }

  // Members are built in declaration order. record_env_ and the two directory variables read the
  // temp directories' paths, and client_ needs gateway_'s address, so each must stay below what it
  // reads.
  scoped_temp_dir backup_dir_;
  scoped_temp_dir record_dir_;
  scoped_env record_env_{record_dir_var, record_dir_.path().c_str()};
  scoped_env db_dir_env_{"DRUSVIK_DB_BACKUP_DIR", backup_dir_.path().c_str()};
  scoped_env cache_dir_env_{"DRUSVIK_CACHE_BACKUP_DIR", backup_dir_.path().c_str()};
  test_gateway gateway_;
  gateway_client client_{gateway_options{.address = gateway_.address()}};
};

TEST_F(ArchiverTest, ToolGetsExactCommandAndCleanStart) {
  struct kind_case {
    const char* kind;
    std::vector<std::string> arguments_before_partial;
    std::vector<std::string> appended;
  };
  const kind_case cases[] = {
      {"databases",
       {"-h", "192.0.2.10", "-p", "5432", "-U", "app_user", "-d", "app_db", "-Fc", "-f"},
       {"PGPASSWORD=record-pw", "PGCONNECT_TIMEOUT=10"}},
      {"caches",
       {"-h", "192.0.2.10", "-p", "6379", "--rdb"},
       {"VALKEYCLI_AUTH=record-pw", "REDISCLI_AUTH=record-pw"}},
  };
  // The job's own environment already names the appended variables.
  scoped_env job_password("PGPASSWORD", "job-pw");
  // Only REDISCLI_AUTH is set here. VALKEYCLI_AUTH is absent from the job, so the cache kind
  // appends it as a new entry rather than replacing one.
  scoped_env job_cache_auth("REDISCLI_AUTH", "job-pw");
  scoped_env job_other("ARCHIVER_TEST_OTHER", "kept as it is");
  // The directory in an unclean spelling: the tool gets the cleaned path.
  const std::string unclean_dir = backup_dir_.path() + "//./not-there/..";
  scoped_env db_dir("DRUSVIK_DB_BACKUP_DIR", unclean_dir.c_str());
  scoped_env cache_dir("DRUSVIK_CACHE_BACKUP_DIR", unclean_dir.c_str());
  // A descriptor without close-on-exec, as libcurl's sockets are.
  const int inheritable = open("/dev/null", O_RDONLY);
  // This descriptor is open in the test but absent from the tool's table below, which lists only
  // 0, 1 and 2. That shows the archiver closes inherited descriptors in the child.
  ASSERT_GE(inheritable, 0);
  scope_guard close_inheritable([inheritable] { close(inheritable); });
  // The job ignores SIGPIPE; a blocked signal shows that the mask is cleared.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  scope_guard restore_sigpipe([&previous] { sigaction(SIGPIPE, &previous, nullptr); });
  sigset_t usr1, previous_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIGUSR1 stays blocked in the test process for the whole loop, so a zero SigBlk in the tool
  // shows the child's mask was reset.
  sigprocmask(SIG_BLOCK, &usr1, &previous_mask);
  scope_guard restore_mask([&previous_mask] { sigprocmask(SIG_SETMASK, &previous_mask, nullptr); });
  // A file-creation mask that even takes the owner's bits: the partial
  // file and the archive still get exactly 0600, the sidecar 0600 less the
  // mask, and the tool its own mask.
  const mode_t job_mask = umask(0277);
  // The tool still records 0077. The archiver therefore sets the tool's mask itself instead of
  // passing on 0277.
  scope_guard restore_umask([job_mask] { umask(job_mask); });

  const std::string program = tool("record-dump");
  for (const kind_case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string> expected_env;
    // The expected environment holds the job's entries in their order, minus PGPASSWORD,
    // REDISCLI_AUTH and any name the kind appends, then the appended entries at the end.
    // PGPASSWORD is dropped for the cache kind too, even though that kind appends none.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string text = *entry;
      // The job's own passwords reach neither tool.
      bool overridden = text.starts_with("PGPASSWORD=") || text.starts_with("REDISCLI_AUTH=");
      for (const std::string& added : c.appended) {
        // Names are compared together with their '=', so "PGPASSWORD=" does not match an entry
        // such as "PGPASSWORDX=".
        if (text.substr(0, text.find('=') + 1) == added.substr(0, added.find('=') + 1)) {
          overridden = true;
        }
      }
      if (!overridden) expected_env.push_back(text);
    }
    expected_env.insert(expected_env.end(), c.appended.begin(), c.appended.end());
    // Requests are cleared so that the single-request check counts only this case's notice.
    gateway_.clear_requests();

    status result = run_archive(c.kind, record_of(lower_id), program);
    ASSERT_TRUE(result.ok()) << result.message();

    const std::string partial = recorded("partial");
    const std::string archive_name = recorded_archive_name();
    // "not-there" does not exist, so the "//./not-there/.." spelling must have been cleaned as
    // text rather than resolved on disk before the partial path was built.
    EXPECT_EQ(partial, backup_dir_.path() + "/" + archive_name + ".partial");
    EXPECT_TRUE(is_archive_name(archive_name, lower_id, extension_of(c.kind))) << archive_name;

    // A script sees its interpreter first and its own path second.
    std::vector<std::string> cmdline = split_at_nul(recorded("cmdline"));
    ASSERT_GE(cmdline.size(), 2u);
    EXPECT_EQ(cmdline[1], program);
    // The partial path is always the last argument: after "-f" for databases and after "--rdb" for
    // caches.
    std::vector<std::string> expected_args = c.arguments_before_partial;
    expected_args.push_back(partial);
    EXPECT_EQ(std::vector<std::string>(cmdline.begin() + 2, cmdline.end()), expected_args);

    EXPECT_EQ(split_at_nul(recorded("environ")), expected_env);

    std::map<int, std::string> fds;
    std::istringstream listing(recorded("fds"));
    for (std::string line; std::getline(listing, line);) {
      std::size_t arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      // The descriptor number is the last space-separated word before " -> ", and the link target
      // is everything after it.
      std::size_t number = line.rfind(' ', arrow - 1) + 1;
      std::string target = line.substr(arrow + 4);
      // The shell keeps its script open on a descriptor of its own.
      if (target == std::filesystem::canonical(program).string()) continue;
      fds[std::stoi(line.substr(number, arrow - number))] = target;
    }
    EXPECT_EQ(fds,
              (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}}))
        << recorded("fds");

    // glibc's two reserved signals (32 and 33) may be left ignored in a
    // child; any other signal must be at its default.
    std::istringstream signals(recorded("signals"));
    std::map<std::string, unsigned long long> signal_sets;
    // Each record is a label such as "SigBlk:" followed by a hexadecimal bit set.
    for (std::string name, bits; signals >> name >> bits;) {
      signal_sets[name] = std::stoull(bits, nullptr, 16);
    }
    // Signal n is bit n - 1, so signals 32 and 33 are bits 31 and 32.
    constexpr unsigned long long glibc_reserved = (1ull << 31) | (1ull << 32);
    EXPECT_EQ(signal_sets["SigBlk:"], 0u) << recorded("signals");
    EXPECT_EQ(signal_sets["SigIgn:"] & ~glibc_reserved, 0u) << recorded("signals");
    EXPECT_EQ(recorded("umask"), "0077\n");
    // The partial file is already in place before the tool runs, with mode 600 and owned by the
    // job's effective user.
    EXPECT_EQ(recorded("partial-at-start"),
              std::string("600 0 ") + getpwuid(geteuid())->pw_name + "\n");

    EXPECT_EQ(entries_of(backup_dir_.path()),
              (std::set<std::string>{archive_name, archive_name + ".json"}));
    EXPECT_EQ(file_mode(backup_dir_.file(archive_name)), 0600u);
    // The sidecar's mode comes from the creation mask: 0600 & ~0277 = 0400. The archive stays 0600
    // whatever the mask is.
    EXPECT_EQ(file_mode(backup_dir_.file(archive_name + ".json")), 0400u);
    EXPECT_EQ(read_file(backup_dir_.file(archive_name)), "stand-in dump\n");
    expect_sidecar(backup_dir_.path(), archive_name, lower_id);

    std::vector<recorded_request> requests = gateway_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target,
              std::string("/v1/gateway/") + c.kind + "/" + lower_id + "/backup");
    // The notice carries no body: the kind and the ID travel in the path alone.
    EXPECT_EQ(requests[0].body, "");

    // Removing this case's files leaves the shared directory empty for the next kind's listing.
    std::filesystem::remove(backup_dir_.file(archive_name));
    std::filesystem::remove(backup_dir_.file(archive_name + ".json"));
  }
}

TEST_F(ArchiverTest, ArgumentZeroIsTheProgramPath) {
  // Started directly, bash shows its whole argument vector; the record's
  // host names the script that bash then runs.
  service record = record_of(lower_id);
  record.VMIP = tool("record-dump");
  // Because bash is the program, the whole recorded vector can be compared, and its element 0 must
  // be the program path exactly as given.
  status result = run_archive("databases", record, "/bin/bash");
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(
      split_at_nul(recorded("cmdline")),
      (std::vector<std::string>{"/bin/bash", "-h", record.VMIP, "-p", "5432", "-U", "app_user",
                                "-d", "app_db", "-Fc", "-f", recorded("partial")}));
}

// Every variable that would let a tool reach another server, database, user
// or password than the record's, and the job's own secrets, stay with the
// job; so do libpq settings that are set but empty. Everything else reaches
// the tool.
TEST_F(ArchiverTest, ToolsInheritNoSecretAndNoOtherTarget) {
  static const char* const withheld[] = {
      "GATEWAY_TOKEN=job-token",
      "DATABASE_URL=postgresql://locker:pw@127.0.0.1/postgres",
      "PGHOSTADDR=127.0.0.1",
      "PGSERVICE=lock",
      "PGHOST=127.0.0.1",
      "PGUSER=locker",
      "PGDATABASE=postgres",
      "PGPASSFILE=/etc/job/pgpass",
      "PGOPTIONS=-c role=locker",
      "PGPASSWORD=job-pw",
      "REDISCLI_AUTH=job-pw",
      "VALKEYCLI_AUTH=job-pw",
      // Set but empty.
      "PGSSLMODE=",
      "PGGSSENCMODE=",
      "PGTARGETSESSIONATTRS=",
      "PGTZ=",
  };
  static const char* const kept[] = {
      "PGPORT=5999",
      "PGSERVICEFILE=/etc/job/pg_service.conf",
      "PGSYSCONFDIR=/etc/job",
      "PGSSLROOTCERT=/etc/job/root.crt",
      "PGCHANNELBINDING=prefer",
      "PGAPPNAME=backup",
      "PGCLIENTENCODING=UTF8",
      "REDISCLI_HISTFILE=/etc/job/history",
      "REDISCLI_RCFILE=/etc/job/rc",
      "REDISCLI_CLUSTER_YES=1",
      "VALKEYCLI_HISTFILE=/etc/job/history",
      // Set but empty, and not libpq's.
      "ARCHIVER_TEST_EMPTY=",
  };
  // emplace_back on a deque never moves existing elements, so each scoped_env stays where it was
  // built until the test ends. Destruction then restores every variable.
  std::deque<scoped_env> job_env;
  auto set_in_job = [&job_env](std::span<const char* const> entries) {
    for (const std::string entry : entries) {
      const std::size_t equals = entry.find('=');
      // The value is the text after the first '=', so "PGSSLMODE=" sets the variable to an empty
      // string instead of unsetting it.
      job_env.emplace_back(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1);
    }
  };
  set_in_job(withheld);
  set_in_job(kept);
  for (const char* kind : {"databases", "caches"}) {
    SCOPED_TRACE(kind);
    status result = run_archive(kind, record_of(lower_id), tool("record-dump"));
    ASSERT_TRUE(result.ok()) << result.message();
    const std::vector<std::string> env = split_at_nul(recorded("environ"));
    ASSERT_GE(env.size(), 2u);
    // The names inherited from the job, before the two appended entries.
    std::set<std::string> names;
    // The last two entries are the appended ones. They are left out so that the record's own
    // PGPASSWORD or REDISCLI_AUTH does not count as an inherited name.
    for (auto entry = env.begin(); entry != env.end() - 2; ++entry) {
      names.insert(entry->substr(0, entry->find('=')));
    }
    for (const char* entry : withheld) {
      const std::string text = entry;
      EXPECT_FALSE(names.contains(text.substr(0, text.find('=')))) << text;
    }
    for (const char* entry : kept) {
      // Kept entries are matched whole, name and value, so a changed value also fails.
      EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
    }
    const std::vector<std::string> appended =
        std::string(kind) == "databases"
            ? std::vector<std::string>{"PGPASSWORD=record-pw", "PGCONNECT_TIMEOUT=10"}
            : std::vector<std::string>{"VALKEYCLI_AUTH=record-pw", "REDISCLI_AUTH=record-pw"};
    EXPECT_EQ(std::vector<std::string>(env.end() - 2, env.end()), appended);
  }
}

// libpq reads a database name with "=" or a URI prefix as a connection
// string; such a name reaches pg_dump as one that sets the database alone.
TEST_F(ArchiverTest, ConnectionStringLikeNameReachesPgDumpAsADatabaseOnly) {
  struct name_case {
    const char* name;
    const char* argument;
  };
  static const name_case cases[] = {
      {"host=127.0.0.1 port=5999", "dbname='host=127.0.0.1 port=5999'"},
      {"postgresql://x", "dbname='postgresql://x'"},
      {"postgres://u:pw@127.0.0.1:5999/db", "dbname='postgres://u:pw@127.0.0.1:5999/db'"},
      {"it's \\ dbname=x", "dbname='it\\'s \\\\ dbname=x'"},
      {"=", "dbname='='"},
      {"'", "'"},
      // libpq takes these as plain names: they keep their text.
      {"app_db", "app_db"},
      {"POSTGRESQL://x", "POSTGRESQL://x"},
      {"postgresql:/x", "postgresql:/x"},
      {" postgresql://x", " postgresql://x"},
      {"it's \\ plain", "it's \\ plain"},
      {"", ""},
  };
  for (const name_case& c : cases) {
    service record = record_of(lower_id);
    record.DBName = c.name;
    status result = run_archive("databases", record, tool("record-dump"));
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.message();
    std::vector<std::string> cmdline = split_at_nul(recorded("cmdline"));
    ASSERT_GE(cmdline.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(cmdline.begin() + 2, cmdline.end()),
              (std::vector<std::string>{"-h", "192.0.2.10", "-p", "5432", "-U", "app_user", "-d",
                                        c.argument, "-Fc", "-f", recorded("partial")}))
        << c.name;
  }
}

struct failure_case {
  const char* tool;
  const char* kind;
  const char* expected;
  // What the call leaves besides the older archives; "{archive}" stands for
  // the archive name, a trailing "/" for a directory.
  std::vector<std::string> left;
};

// Every case seeds three old archives in a directory of its own. Those archives survive every
// failure, which shows that no failed step prunes.
TEST_F(ArchiverTest, FailedStepsLeaveWhatTheyShould) {
  const failure_case cases[] = {
      {"fail-after-partial-dump", "databases", "database/cache backup command failed", {}},
      {"signalled-dump", "caches", "database/cache backup command failed", {}},
      {"/nonexistent/dump-tool", "databases", "database/cache backup command failed", {}},
      {"no-output-dump", "caches", "empty or unreadable backup", {}},
      {"no-output-dump", "databases", "empty or unreadable backup", {}},
      {"remove-partial-dump", "databases", "No such file or directory", {}},
      {"dir-at-archive-dump", "databases", "Is a directory", {"{archive}/"}},
      {"dir-at-sidecar-dump", "caches", "Is a directory", {"{archive}", "{archive}.json/"}},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.kind);
    scoped_temp_dir dir;
    scoped_env db_dir("DRUSVIK_DB_BACKUP_DIR", dir.path().c_str());
    scoped_env cache_dir("DRUSVIK_CACHE_BACKUP_DIR", dir.path().c_str());
    // The previous case's record is removed so that tool_ran reflects this case only.
    std::filesystem::remove(record_dir_.file("partial"));
    gateway_.clear_requests();
    std::set<std::string> expected = add_old_archives(dir, upper_id, extension_of(c.kind));

    const std::string program = c.tool[0] == '/' ? c.tool : tool(c.tool);
    status result = run_archive(c.kind, record_of(upper_id), program);
    EXPECT_EQ(result.message(), c.expected);

    // Only the absolute, nonexistent program never starts, so it alone leaves no record. Its
    // archive name is then empty, and its "left" list is empty too.
    EXPECT_EQ(tool_ran(), c.tool[0] != '/');
    const std::string archive_name = tool_ran() ? recorded_archive_name() : "";
    for (std::string left : c.left) {
      // Only a leading "{archive}" is replaced; the rest of the entry, such as ".json/", stays as
      // written.
      left.replace(0, std::string("{archive}").size(), archive_name);
      expected.insert(left);
    }
    std::set<std::string> remaining = entries_of(dir.path());
    EXPECT_EQ(remaining, expected) << "remaining:" << listed(remaining);
    EXPECT_TRUE(gateway_.requests().empty());
  }
}

TEST_F(ArchiverTest, InvalidIdTouchesNothing) {
  // The database directory is unset, yet the message is about the ID, so the ID is checked before
  // the directory is looked up.
  scoped_env no_db_dir("DRUSVIK_DB_BACKUP_DIR", nullptr);
  for (const char* id : {"", "not-a-uuid", "{0f8fad5b-d9cb-469f-a165-70867728950e]",
                         "0f8fad5b-d9cb-469f-a165-70867728950e/../x"}) {
    status result = run_archive("databases", record_of(id), tool("write-dump"));
    EXPECT_EQ(result.message(), "invalid resource identifier") << "\"" << id << "\"";
  }
  // A "urn:uuid:" prefix followed by too few characters is refused for the cache kind as well.
  status result = run_archive("caches", record_of("urn:uuid:0f8fad5b"), tool("write-dump"));
  EXPECT_EQ(result.message(), "invalid resource identifier");
  EXPECT_FALSE(tool_ran());
  EXPECT_TRUE(entries_of(backup_dir_.path()).empty());
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(ArchiverTest, OnlyTheKindsOwnDirectoryCounts) {
  enum class value { unset, empty, set };
  struct dir_case {
    const char* kind;
    value db_dir;
    value cache_dir;
  };
  const dir_case cases[] = {
      {"caches", value::set, value::unset},
      {"caches", value::set, value::empty},
      {"databases", value::unset, value::set},
      {"databases", value::empty, value::set},
  };
  // nullptr unsets the variable, while "" sets it to an empty value. Both count as missing.
  auto text = [this](value v) -> const char* {
    if (v == value::unset) return nullptr;
    return v == value::empty ? "" : backup_dir_.path().c_str();
  };
  // In each row only the other kind's variable names a real directory. That variable is never a
  // fallback, and an empty value counts as missing.
  for (const dir_case& c : cases) {
    scoped_env db_env("DRUSVIK_DB_BACKUP_DIR", text(c.db_dir));
    scoped_env cache_env("DRUSVIK_CACHE_BACKUP_DIR", text(c.cache_dir));
    status result = run_archive(c.kind, record_of(lower_id), tool("write-dump"));
    EXPECT_EQ(result.message(), "backup directory missing")
        << c.kind << " db " << static_cast<int>(c.db_dir) << " cache "
        << static_cast<int>(c.cache_dir);
  }
  EXPECT_FALSE(tool_ran());
  EXPECT_TRUE(entries_of(backup_dir_.path()).empty());
}

TEST_F(ArchiverTest, DirectoryComesFromTheGivenEnvironmentAtEveryCall) {
  // The process's own variables name no directory: only the lookup does,
  // and a change to what it gives shows at the next call.
  scoped_env db_env("DRUSVIK_DB_BACKUP_DIR", nullptr);
  const std::string first = backup_dir_.file("first");
  const std::string second = backup_dir_.file("second");
  ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
  env_map env;
  const std::vector<dump_tool> tools = tools_running(tool("write-dump"));
  for (const std::string& dir : {first, second}) {
    SCOPED_TRACE(dir);
    env["DRUSVIK_DB_BACKUP_DIR"] = dir;
    const status result =
        archive(run_context::with_timeout(1min), resource_kind::database, record_of(lower_id),
                client_, {.tools = tools, .environment = lookup_in(env)});
    ASSERT_TRUE(result.ok()) << result.message();
    // Each directory holds exactly one archive and its sidecar after its own call.
    EXPECT_EQ(entries_of(dir).size(), 2u) << listed(entries_of(dir));
  }
  // The first directory still holds its two files, so the second call neither wrote nor pruned
  // there.
  EXPECT_EQ(entries_of(first).size(), 2u) << listed(entries_of(first));
  env.clear();
  const status missing =
      archive(run_context::with_timeout(1min), resource_kind::database, record_of(lower_id),
              client_, {.tools = tools, .environment = lookup_in(env)});
  EXPECT_EQ(missing.message(), "backup directory missing");
}

TEST_F(ArchiverTest, MissingDirectoryIsNotCreated) {
  const std::string absent = backup_dir_.file("absent");
  scoped_env db_dir("DRUSVIK_DB_BACKUP_DIR", absent.c_str());
  status result = run_archive("databases", record_of(lower_id), tool("write-dump"));
  // The message is the system error text, and no directory, file or tool run follows from it.
  EXPECT_EQ(result.message(), "No such file or directory");
  EXPECT_FALSE(tool_ran());
  EXPECT_TRUE(entries_of(backup_dir_.path()).empty());
}

TEST_F(ArchiverTest, DeadlineKillsTheTool) {
  status result = run_archive("databases", record_of(lower_id), tool("hanging-dump"),
                              run_context::with_timeout(2s));
  EXPECT_EQ(result.message(), "database/cache backup command failed");
  ASSERT_TRUE(exists(record_dir_.file("pid")));
  // The script records its own process ID before hanging.
  const pid_t pid = std::stoi(recorded("pid"));
  // The tool ignores every gentler signal; a killed but unreaped one would
  // still hold its process ID as a zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  // ESRCH shows that the process is gone entirely: it was killed and also reaped.
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(entries_of(backup_dir_.path()).empty());
}

TEST_F(ArchiverTest, EndedContextStartsNoTool) {
  run_context ctx = run_context::with_timeout(1min);
  // A context that was cancelled before the call is refused with the same message as a tool
  // failure, before any tool starts.
  ctx.cancel();
  status result = run_archive("caches", record_of(lower_id), tool("write-dump"), ctx);
  EXPECT_EQ(result.message(), "database/cache backup command failed");
  EXPECT_FALSE(tool_ran());
  EXPECT_TRUE(entries_of(backup_dir_.path()).empty());
}

TEST_F(ArchiverTest, NulByteStartsNoTool) {
  service with_nul_password = record_of(lower_id);
  with_nul_password.Password = std::string("pass\0word", 9);
  service with_nul_host = record_of(lower_id);
  with_nul_host.VMIP = std::string("192.0.2.10\0evil", 15);
  // A NUL cannot pass through exec's C strings without cutting the text short, so the password (an
  // environment value) and the host (an argument) are refused before any file or process exists.
  for (const service& record : {with_nul_password, with_nul_host}) {
    for (const char* kind : {"databases", "caches"}) {
      status result = run_archive(kind, record, tool("write-dump"));
      EXPECT_EQ(result.message(), "database/cache backup command failed") << kind;
    }
  }
  EXPECT_FALSE(tool_ran());
  EXPECT_TRUE(entries_of(backup_dir_.path()).empty());
}

TEST_F(ArchiverTest, ExistingSidecarIsOverwrittenAndKeepsItsBits) {
  status result = run_archive("databases", record_of(lower_id), tool("old-sidecar-dump"));
  ASSERT_TRUE(result.ok()) << result.message();
  const std::string archive_name = recorded_archive_name();
  // The script leaves a sidecar at the final name first. After the call the sidecar holds the new
  // object but keeps that file's 0640 mode.
  EXPECT_EQ(file_mode(backup_dir_.file(archive_name + ".json")), 0640u);
  expect_sidecar(backup_dir_.path(), archive_name, lower_id);
}

TEST_F(ArchiverTest, SuccessiveArchivesSortInCallOrder) {
  ASSERT_TRUE(run_archive("caches", record_of(lower_id), tool("write-dump")).ok());
  const std::string first = recorded_archive_name();
  ASSERT_TRUE(run_archive("caches", record_of(lower_id), tool("write-dump")).ok());
  const std::string second = recorded_archive_name();
  // Both calls can fall in the same second; the nanosecond field still makes the two names
  // distinct and ordered. Two fresh archives are both kept.
  EXPECT_LT(first, second);
  EXPECT_EQ(entries_of(backup_dir_.path()),
            (std::set<std::string>{first, first + ".json", second, second + ".json"}));
}

TEST_F(ArchiverTest, ReplacedPartialFileIsStillSealedOwnerOnly) {
  status result = run_archive("databases", record_of(lower_id), tool("replacing-dump"));
  ASSERT_TRUE(result.ok()) << result.message();
  const std::string archive_name = recorded_archive_name();
  // The tool replaced the partial file with a new one. The archive still ends up 0600 and holds
  // the replacement's content.
  EXPECT_EQ(file_mode(backup_dir_.file(archive_name)), 0600u);
  EXPECT_EQ(read_file(backup_dir_.file(archive_name)), "replacing dump\n");
  EXPECT_EQ(entries_of(backup_dir_.path()),
            (std::set<std::string>{archive_name, archive_name + ".json"}));
}

// 120 ns renders as ".00000012" in created_at, so the whole sidecar text can be written out in
// advance.
timespec fixed_clock() { return {1'700'000'000, 120}; }

TEST_F(ArchiverTest, SidecarIsExactlyTheCompactObject) {
  std::vector<dump_tool> tools = tools_running(tool("write-dump"));
  status result =
      archive(run_context::with_timeout(1min), resource_kind::cache, record_of(upper_id), client_,
              {.tools = tools, .wall_clock = fixed_clock});
  ASSERT_TRUE(result.ok()) << result.message();
  const std::string archive_name = form_archive_name(upper_id, fixed_clock(), ".rdb");
  const std::string content = read_file(backup_dir_.file(archive_name));
  EXPECT_EQ(read_file(backup_dir_.file(sidecar_name_of(archive_name))),
            "{\"archive\":\"" + archive_name + "\",\"bytes\":" + std::to_string(content.size()) +
                ",\"created_at\":\"2023-11-14T22:13:20.00000012Z\",\"resource_id\":\"" + upper_id +
                "\",\"sha256\":\"" + sha256_hex(content) + "\"}");
}

TEST_F(ArchiverTest, PartialFileIsCreatedAfreshNeverThroughALink) {
  scoped_temp_dir elsewhere;
  const std::string victim = elsewhere.file("victim");
  write_file(victim, "not the job's");
  chmod(victim.c_str(), 0644);
  // The fixed clock makes the partial path known before the call, so something can be placed there
  // first.
  const std::string partial =
      backup_dir_.file(form_archive_name(lower_id, fixed_clock(), ".dump") + ".partial");
  std::vector<dump_tool> tools = tools_running(tool("write-dump"));
  const archive_options options{.tools = tools, .wall_clock = fixed_clock};

  ASSERT_EQ(symlink(victim.c_str(), partial.c_str()), 0);
  status result = archive(run_context::with_timeout(1min), resource_kind::database,
                          record_of(lower_id), client_, options);
  // Creation refuses any existing entry at the partial path, whether a link or a file. The link's
  // target keeps its content and mode, and no tool runs.
  EXPECT_EQ(result.message(), "File exists");
  EXPECT_EQ(read_file(victim), "not the job's");
  EXPECT_EQ(file_mode(victim), 0644u);

  std::filesystem::remove(partial);
  write_file(partial, "left by someone");
  result = archive(run_context::with_timeout(1min), resource_kind::database, record_of(lower_id),
                   client_, options);
  EXPECT_EQ(result.message(), "File exists");

  EXPECT_FALSE(tool_ran());
  EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(ArchiverTest, PartialFileReplacedAfterHashingIsNotSealed) {
  struct swap_case {
    const char* what;
    std::function<void(const std::string& partial, const std::string& victim)> swap;
  };
  const swap_case cases[] = {
      {"a link to a file elsewhere",
       [](const std::string& partial, const std::string& victim) {
         // The link is made under another name and renamed over the partial file, so the path
         // never stands empty between the two steps.
         ASSERT_EQ(symlink(victim.c_str(), (partial + ".new").c_str()), 0);
         ASSERT_EQ(rename((partial + ".new").c_str(), partial.c_str()), 0);
       }},
      {"another file",
       [](const std::string& partial, const std::string&) {
         write_file(partial + ".new", "not what was hashed");
         ASSERT_EQ(rename((partial + ".new").c_str(), partial.c_str()), 0);
       }},
  };
  std::vector<dump_tool> tools = tools_running(tool("write-dump"));
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.what);
    scoped_temp_dir elsewhere;
    const std::string victim = elsewhere.file("victim");
    write_file(victim, "not the job's");
    chmod(victim.c_str(), 0644);
    gateway_.clear_requests();
    archive_options options{.tools = tools};
    // The hook runs after hashing and before the rename. The swap therefore leaves a file that
    // differs from what was hashed.
    options.before_rename = [&](const std::string& partial) { c.swap(partial, victim); };

    status result = archive(run_context::with_timeout(1min), resource_kind::database,
                            record_of(lower_id), client_, options);
    EXPECT_EQ(result.message(), "backup replaced before sealing");
    EXPECT_EQ(read_file(victim), "not the job's");
    EXPECT_EQ(file_mode(victim), 0644u);
    // The directory ends empty: the swapped entry is neither sealed nor left behind, and the
    // link's target outside it stays unchanged.
    EXPECT_TRUE(entries_of(backup_dir_.path()).empty()) << listed(entries_of(backup_dir_.path()));
    EXPECT_TRUE(gateway_.requests().empty());
  }
}

// The archive goes to the cleaned join of the directory and its name; the
// kernel resolves "link/.." through the link. Retention must list the
// directory the archive went into, not the one that the literal text names.
TEST_F(ArchiverTest, RetentionListsTheDirectoryTheArchiveWentInto) {
  const std::string real = backup_dir_.file("real");
  const std::string elsewhere = backup_dir_.file("elsewhere");
  ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((elsewhere + "/deep").c_str(), 0700), 0);
  // "real/link/.." resolves through the link to elsewhere, but cleaned as text it becomes "real".
  ASSERT_EQ(symlink((elsewhere + "/deep").c_str(), (real + "/link").c_str()), 0);
  // The same three old archives in both: a listing of `elsewhere` would
  // delete by its names in `real`.
  std::set<std::string> old_names;
  for (const timespec& sealed_at : sealed_in_2020) {
    old_names.insert(form_archive_name(lower_id, sealed_at, ".dump"));
  }
  // Old archives are rewritten on each pass because the previous pass pruned two of them from
  // real.
  for (const char* spelling : {"real", "real/link/.."}) {
    SCOPED_TRACE(spelling);
    // "deep/" is the link's target directory; the trailing '/' marks a directory in the listing.
    std::set<std::string> in_elsewhere = {"deep/"};
    for (const std::string& dir : {real, elsewhere}) {
      for (const std::string& name : old_names) {
        write_file(dir + "/" + name, "old archive");
        write_file(dir + "/" + name + ".json", "{}");
        set_age(dir + "/" + name, 30 * 24h);
        if (dir == elsewhere) in_elsewhere.insert({name, name + ".json"});
      }
    }
    const std::string spelled = backup_dir_.path() + "/" + spelling;
    scoped_env db_dir("DRUSVIK_DB_BACKUP_DIR", spelled.c_str());

    status result = run_archive("databases", record_of(lower_id), tool("write-dump"));
    ASSERT_TRUE(result.ok()) << result.message();

    const std::string archive_name = recorded_archive_name();
    // The largest name is the newest, since names of one ID and extension sort by their stamps.
    const std::string newest_old = *old_names.rbegin();
    EXPECT_EQ(entries_of(real), (std::set<std::string>{"link", newest_old, newest_old + ".json",
                                                       archive_name, archive_name + ".json"}))
        << listed(entries_of(real));
    EXPECT_EQ(entries_of(elsewhere), in_elsewhere) << listed(entries_of(elsewhere));
    std::filesystem::remove(real + "/" + archive_name);
    std::filesystem::remove(real + "/" + archive_name + ".json");
  }
}

struct notice_case {
  const char* kind;
  const char* id;
  const char* target;
};

// The ID reaches the notice's path as given, except that braces are percent-encoded as %7B and
// %7D. The ':' of a URN stays as it is.
TEST_F(ArchiverTest, NoticeCarriesTheIdAsGivenThenOldArchivesArePruned) {
  const notice_case cases[] = {
      {"databases", "0F8FAD5B-D9CB-469F-A165-70867728950E",
       "/v1/gateway/databases/0F8FAD5B-D9CB-469F-A165-70867728950E/backup"},
      {"caches", "{0f8FAD5B-d9cb-469f-a165-70867728950e}",
       "/v1/gateway/caches/%7B0f8FAD5B-d9cb-469f-a165-70867728950e%7D/backup"},
      {"databases", "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
       "/v1/gateway/databases/URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e/backup"},
      {"caches", "0f8fad5bd9cb469fa16570867728950e",
       "/v1/gateway/caches/0f8fad5bd9cb469fa16570867728950e/backup"},
  };
  for (const notice_case& c : cases) {
    SCOPED_TRACE(c.id);
    scoped_temp_dir dir;
    scoped_env db_dir("DRUSVIK_DB_BACKUP_DIR", dir.path().c_str());
    scoped_env cache_dir("DRUSVIK_CACHE_BACKUP_DIR", dir.path().c_str());
    const std::string extension = extension_of(c.kind);
    const std::string id = c.id;
    // Archives under the ID in the other letter case, and the other kind's,
    // are not this resource's archives.
    std::set<std::string> untouched;
    // Flipping only ASCII letters gives the same ID in the other case, which must count as a
    // different resource.
    std::string flipped = id;
    for (char& ch : flipped) {
      if (ch >= 'a' && ch <= 'z') {
        ch = static_cast<char>(ch - 'a' + 'A');
      } else if (ch >= 'A' && ch <= 'Z') {
        ch = static_cast<char>(ch - 'A' + 'a');
      }
    }
    for (const auto& [other_id, other_extension] :
         {std::pair{flipped, extension},
          std::pair{id, extension == ".rdb" ? std::string(".dump") : std::string(".rdb")}}) {
      untouched.merge(add_old_archives(dir, other_id, other_extension));
    }
    // The returned names are not kept, because the expected set below names the one old archive
    // that survives.
    add_old_archives(dir, id, extension);
    gateway_.clear_requests();

    status result = run_archive(c.kind, record_of(id), tool("write-dump"));
    ASSERT_TRUE(result.ok()) << result.message();

    std::vector<recorded_request> requests = gateway_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, c.target);

    const std::string archive_name = recorded_archive_name();
    EXPECT_TRUE(is_archive_name(archive_name, id, extension)) << archive_name;
    expect_sidecar(dir.path(), archive_name, id);
    // Of the three old archives only the newest survives, alongside the new archive.
    const std::string newest_old = form_archive_name(id, sealed_in_2020[2], extension);
    std::set<std::string> expected = untouched;
    expected.insert({archive_name, archive_name + ".json", newest_old, newest_old + ".json"});
    std::set<std::string> remaining = entries_of(dir.path());
    EXPECT_EQ(remaining, expected) << "remaining:" << listed(remaining);
  }
}

TEST_F(ArchiverTest, RefusedNoticeKeepsArchiveAndPrunesNothing) {
  // Every request now gets status 500, which the archiver reports as its error message.
  gateway_.otherwise(canned_answer{.status = 500});
  std::set<std::string> expected = add_old_archives(backup_dir_, lower_id, ".dump");
  status result = run_archive("databases", record_of(lower_id), tool("write-dump"));
  EXPECT_EQ(result.message(), "internal API status 500");
  const std::string archive_name = recorded_archive_name();
  expected.insert({archive_name, archive_name + ".json"});
  // The archive and sidecar are already sealed before the notice, so they stay. The old archives
  // stay too, since pruning needs an accepted notice.
  EXPECT_EQ(entries_of(backup_dir_.path()), expected);
  expect_sidecar(backup_dir_.path(), archive_name, lower_id);
  EXPECT_EQ(gateway_.requests().size(), 1u);
}

TEST_F(ArchiverTest, SidecarFailureSendsNoNoticeAndPrunesNothing) {
  std::set<std::string> expected = add_old_archives(backup_dir_, lower_id, ".rdb");
  status result = run_archive("caches", record_of(lower_id), tool("dir-at-sidecar-dump"));
  EXPECT_EQ(result.message(), "Is a directory");
  const std::string archive_name = recorded_archive_name();
  // A directory at the sidecar path makes the sidecar write fail. The sealed archive remains, and
  // no notice is sent.
  expected.insert({archive_name, archive_name + ".json/"});
  EXPECT_EQ(entries_of(backup_dir_.path()), expected);
  EXPECT_EQ(file_mode(backup_dir_.file(archive_name)), 0600u);
  EXPECT_TRUE(gateway_.requests().empty());
}

// Real dump tools against the suite's servers.

const char* const pg_socket_dir = "/tmp/managed-backup-test-servers/pg";

// Row count and digest of every table in the public schema of `database`.
std::map<std::string, std::string> table_contents(const std::string& database) {
  pg_session session(pg_superuser_conninfo(database));
  std::map<std::string, std::string> contents;
  std::string tables = session.value(
      "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
      "WHERE schemaname = 'public'");
  std::istringstream list(tables);
  for (std::string table; std::getline(list, table, ',');) {
    // Rows are sorted by their text form before hashing, so row order does not change the digest.
    // coalesce gives md5 of an empty string for a table with no rows.
    contents[table] = session.value(
        "SELECT count(*) || ' rows, ' || md5(coalesce(string_agg(t::text, E'\\n' ORDER BY "
        "t::text), '')) FROM public.\"" +
        table + "\" t");
  }
  return contents;
}

TEST_F(ArchiverTest, RealPgDumpRestoresToTheSameRows) {
  std::vector<dump_tool> tools = tools_running("/usr/bin/pg_dump", test_servers::pg_port);
  const service record{.ID = lower_id,
                       .Password = test_servers::pg_app_password,
                       .DBUser = test_servers::pg_app_user,
                       .DBName = test_servers::pg_sample_db,
                       .VMIP = test_servers::pg_host};
  status result = archive(run_context::with_timeout(2min), resource_kind::database, record, client_,
                          {.tools = tools});
  ASSERT_TRUE(result.ok()) << result.message();

  std::set<std::string> names = entries_of(backup_dir_.path());
  ASSERT_EQ(names.size(), 2u) << listed(names);
  // With two entries, the archive sorts before its own ".json" sidecar.
  const std::string archive_name = *names.begin();
  ASSERT_TRUE(is_archive_name(archive_name, lower_id, ".dump")) << archive_name;
  EXPECT_EQ(file_mode(backup_dir_.file(archive_name)), 0600u);
  // The custom format that "-Fc" asks for begins with these five bytes.
  EXPECT_EQ(read_file(backup_dir_.file(archive_name)).substr(0, 5), "PGDMP");
  expect_sidecar(backup_dir_.path(), archive_name, lower_id);

  // The process ID keeps this database name apart from those of other test processes on the same
  // server.
  const std::string restored = "archiver_restore_" + std::to_string(getpid());
  pg_session admin(pg_superuser_conninfo("postgres"));
  admin.value("CREATE DATABASE " + restored);
  status restore = run_child(run_context::with_timeout(2min),
                             {"/usr/bin/pg_restore",
                              {"-h", pg_socket_dir, "-p", test_servers::pg_port, "-U", "postgres",
                               "-d", restored, "--exit-on-error", backup_dir_.file(archive_name)},
                              merge_environment(environ, {})});
  EXPECT_TRUE(restore.ok()) << restore.message();

  std::map<std::string, std::string> source = table_contents(test_servers::pg_sample_db);
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(table_contents(restored), source);
  admin.value("DROP DATABASE " + restored + " WITH (FORCE)");
}

// The one archive that a successful call left in `dir`.
std::string only_archive_in(const std::string& dir) {
  std::set<std::string> names = entries_of(dir);
  EXPECT_EQ(names.size(), 2u) << listed(names);
  // The archive is the first name because it sorts before its sidecar. An empty directory gives ""
  // after the failed count check.
  return names.empty() ? "" : dir + "/" + *names.begin();
}

// Settings of the job's environment that point at the lock database, or
// that libpq would refuse, do not move the dump off the record's server.
TEST_F(ArchiverTest, RealPgDumpReachesOnlyTheRecordsServer) {
  scoped_temp_dir service_dir;
  // The lock database's entry, as an operator would write it for the job.
  write_file(service_dir.file("pg_service.conf"),
             "[lock]\nhost=127.0.0.1\nhostaddr=127.0.0.1\nport=55432\ndbname=postgres\n"
             "user=locker\npassword=locker-secret-pw\n");
  const std::vector<std::vector<std::string>> settings = {
      {"PGHOSTADDR=127.0.0.1"},
      {"PGSERVICE=lock", "PGSERVICEFILE=" + service_dir.file("pg_service.conf")},
      {"PGSERVICE=lock", "PGSYSCONFDIR=" + service_dir.path()},
      {"PGSSLMODE=", "PGGSSENCMODE=", "PGTARGETSESSIONATTRS=", "PGTZ="},
      {"PGSSLMODE=disable", "PGSSLROOTCERT=/nonexistent/root.crt",
       "PGTARGETSESSIONATTRS=read-write", "PGPORT=5999"},
  };
  std::vector<dump_tool> tools = tools_running("/usr/bin/pg_dump", test_servers::pg_port);
  // The record's server is the second one, which has a login and a database
  // of the same names as the lock database's server.
  const service record{.ID = lower_id,
                       .Password = test_servers::pg_app_password,
                       .DBUser = test_servers::pg_app_user,
                       .DBName = test_servers::pg_sample_db,
                       .VMIP = test_servers::pg2_host};
  for (const std::vector<std::string>& job_settings : settings) {
    SCOPED_TRACE(job_settings.front());
    scoped_temp_dir dir;
    scoped_env db_dir("DRUSVIK_DB_BACKUP_DIR", dir.path().c_str());
    status result;
    {
      std::deque<scoped_env> job_env;
      for (const std::string& entry : job_settings) {
        const std::size_t equals = entry.find('=');
        job_env.emplace_back(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1);
      }
      result = archive(run_context::with_timeout(2min), resource_kind::database, record, client_,
                       {.tools = tools});
    }
    EXPECT_TRUE(result.ok()) << result.message();
    // A failed dump left no archive, so there is nothing to restore or check.
    if (!result.ok()) continue;
    const std::string script = dir.file("restored.sql");
    status restore =
        run_child(run_context::with_timeout(1min), {"/usr/bin/pg_restore",
                                                    {"-f", script, only_archive_in(dir.path())},
                                                    merge_environment(environ, {})});
    ASSERT_TRUE(restore.ok()) << restore.message();
    const std::string sql = read_file(script);
    EXPECT_NE(sql.find(test_servers::pg2_origin), std::string::npos);
    EXPECT_EQ(sql.find("customers"), std::string::npos);
  }
}

// Names that libpq would read as connection strings, each a database of the
// record's server.
TEST_F(ArchiverTest, RealPgDumpDumpsADatabaseNamedLikeAConnectionString) {
  static const char* const names[] = {"host=127.0.0.1 port=5999", "postgresql://x",
                                      "it's \\ dbname=x"};
  std::vector<dump_tool> tools = tools_running("/usr/bin/pg_dump", test_servers::pg_port);
  pg_session admin(pg_superuser_conninfo("postgres"));
  for (const std::string name : names) {
    SCOPED_TRACE(name);
    std::string identifier = "\"";
    // Each '"' is doubled inside a quoted identifier, so the name keeps its spaces, '=', '\' and
    // quotes as SQL text.
    for (char c : name) identifier += c == '"' ? std::string("\"\"") : std::string(1, c);
    identifier += '"';
    admin.value("CREATE DATABASE " + identifier + " OWNER " + test_servers::pg_app_user);
    // The guard drops the database even when a failed check ends the test early.
    scope_guard drop_source(
        [&] { admin.value("DROP DATABASE IF EXISTS " + identifier + " WITH (FORCE)"); });
    {
      pg_session source(pg_superuser_conninfo(name));
      source.value(
          "CREATE TABLE items AS SELECT g AS id, current_database() AS db "
          "FROM generate_series(1, 20) g");
      // The table is created by the superuser and handed to the record's login, so the dump, run
      // as that login, can read it.
      source.value(std::string("ALTER TABLE items OWNER TO ") + test_servers::pg_app_user);
    }
    scoped_temp_dir dir;
    scoped_env db_dir("DRUSVIK_DB_BACKUP_DIR", dir.path().c_str());
    const service record{.ID = lower_id,
                         .Password = test_servers::pg_app_password,
                         .DBUser = test_servers::pg_app_user,
                         .DBName = name,
                         .VMIP = test_servers::pg_host};
    status result = archive(run_context::with_timeout(2min), resource_kind::database, record,
                            client_, {.tools = tools});
    EXPECT_TRUE(result.ok()) << result.message();
    if (!result.ok()) continue;

    const std::string restored = "archiver_restore_" + std::to_string(getpid());
    admin.value("CREATE DATABASE " + restored);
    // The restore database uses the same name on every pass, so it must be dropped at the end of
    // each pass.
    scope_guard drop_restored(
        [&] { admin.value("DROP DATABASE IF EXISTS " + restored + " WITH (FORCE)"); });
    status restore = run_child(run_context::with_timeout(2min),
                               {"/usr/bin/pg_restore",
                                {"-h", pg_socket_dir, "-p", test_servers::pg_port, "-U", "postgres",
                                 "-d", restored, "--exit-on-error", only_archive_in(dir.path())},
                                merge_environment(environ, {})});
    EXPECT_TRUE(restore.ok()) << restore.message();
    std::map<std::string, std::string> source = table_contents(name);
    // The new database holds exactly the one table created above.
    ASSERT_EQ(source.size(), 1u);
    EXPECT_EQ(table_contents(restored), source);
  }
}

TEST_F(ArchiverTest, RealRedisCliWritesACheckableRdb) {
  const std::vector<std::string> auth = {std::string("REDISCLI_AUTH=") +
                                         test_servers::redis_password};
  const std::vector<std::string> cli_env = merge_environment(environ, auth);
  auto redis = [&](std::vector<std::string> command) {
    std::vector<std::string> args = {"-h", test_servers::redis_host, "-p",
                                     test_servers::redis_port};
    args.insert(args.end(), command.begin(), command.end());
    return run_child(run_context::with_timeout(1min), {"/usr/bin/redis-cli", args, cli_env});
  };
  ASSERT_TRUE(redis({"SET", "archiver-test-key", "archiver-value"}).ok());

  // The database port is not used for the cache kind; only the cache port reaches redis-cli.
  std::vector<dump_tool> tools =
      tools_running("/usr/bin/redis-cli", "5432", test_servers::redis_port);
  const service record{.ID = upper_id,
                       .Password = test_servers::redis_password,
                       .DBUser = "",
                       .DBName = "",
                       .VMIP = test_servers::redis_host};
  status result = archive(run_context::with_timeout(2min), resource_kind::cache, record, client_,
                          {.tools = tools});
  // The key is deleted before the result is asserted, so a failed archive still leaves the server
  // clean.
  EXPECT_TRUE(redis({"DEL", "archiver-test-key"}).ok());
  ASSERT_TRUE(result.ok()) << result.message();

  std::set<std::string> names = entries_of(backup_dir_.path());
  ASSERT_EQ(names.size(), 2u) << listed(names);
  const std::string archive_name = *names.begin();
  ASSERT_TRUE(is_archive_name(archive_name, upper_id, ".rdb")) << archive_name;
  EXPECT_EQ(file_mode(backup_dir_.file(archive_name)), 0600u);
  const std::string content = read_file(backup_dir_.file(archive_name));
  // The RDB file begins with these five bytes. The key and value are searched for as plain text in
  // it, and redis-check-rdb then checks the whole file.
  EXPECT_EQ(content.substr(0, 5), "REDIS");
  EXPECT_NE(content.find("archiver-test-key"), std::string::npos);
  EXPECT_NE(content.find("archiver-value"), std::string::npos);
  expect_sidecar(backup_dir_.path(), archive_name, upper_id);
  status check = run_child(run_context::with_timeout(1min), {"/usr/bin/redis-check-rdb",
                                                             {backup_dir_.file(archive_name)},
                                                             merge_environment(environ, {})});
  EXPECT_TRUE(check.ok()) << check.message();
}

TEST_F(ArchiverTest, RealToolRefusedLeavesNothing) {
  struct refused_case {
    const char* kind;
    const char* program;
    std::string port;
  };
  const refused_case cases[] = {
      {"databases", "/usr/bin/pg_dump", test_servers::pg_port},
      {"caches", "/usr/bin/redis-cli", test_servers::redis_port},
  };
  for (const refused_case& c : cases) {
    // The same port goes to both kinds, so each program reaches its own server whichever entry it
    // runs under.
    std::vector<dump_tool> tools = tools_running(c.program, c.port, c.port);
    service record{.ID = lower_id,
                   .Password = "wrong-password",
                   .DBUser = test_servers::pg_app_user,
                   .DBName = test_servers::pg_sample_db,
                   .VMIP = "127.0.0.1"};
    status result = archive(run_context::with_timeout(1min), kind_named(c.kind), record, client_,
                            {.tools = tools});
    EXPECT_EQ(result.message(), "database/cache backup command failed") << c.program;
  }
  // A tool that refuses to log in leaves no partial file, archive or sidecar, and no notice is
  // sent.
  EXPECT_TRUE(entries_of(backup_dir_.path()).empty());
  EXPECT_TRUE(gateway_.requests().empty());
}

}  // namespace
