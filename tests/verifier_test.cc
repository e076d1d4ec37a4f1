// The verify command against archives made by the real archiver with the
// real dump tools (pg_dump, redis-cli) and the suite's servers, intact and
// then damaged in each way the check must catch.
#include "verify/verifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/backup/gateway_client.h"
#include "common/base/file_digest.h"
#include "common/base/path_join.h"
#include "common/base/unique_fd.h"
#include "job/archiver.h"
#include "test_gateway.h"
#include "test_servers.h"
#include "test_util.h"
#include "verify/verify_command.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr const char* db_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* cache_id = "{6F1C9A2E-3B7D-4C5E-9F80-1A2B3C4D5E6F}";

struct command_result {
  int exit_status = -1;
  std::string out;
  std::string err;
};

std::string contents_of(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
  }
  return text;
}

using file_owner = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

command_result run_verify(const std::vector<std::string>& args) {
  file_owner out(std::tmpfile(), std::fclose);
  file_owner err(std::tmpfile(), std::fclose);
  command_result result;
  result.exit_status = verify_command_main(args, out.get(), err.get());
  result.out = contents_of(out.get());
  result.err = contents_of(err.get());
  return result;
}

std::string describe(const std::vector<std::string>& args, const command_result& r) {
  std::string text = "args:";
  for (const std::string& arg : args) text += " [" + arg + "]";
  return text + "\nexit " + std::to_string(r.exit_status) + "\nout:\n" + r.out + "err:\n" + r.err;
}

// The sidecar the archiver would write for the file at `path` as it is now,
// keeping the "created_at" of the one beside it.
void reseal(const std::string& path) {
  const std::string old = read_file(path + ".json");
  const std::size_t at = old.find("\"created_at\":\"") + 14;
  const std::string created_at = old.substr(at, old.find('"', at) - at);
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  file_digest digest;
  ASSERT_TRUE(digest_file(fd.get(), &digest)) << path;
  const std::string name = path.substr(path.rfind('/') + 1);
  archive_name_parts parts;
  ASSERT_TRUE(parse_archive_name(name, &parts)) << name;
  write_file(path + ".json",
             "{\"archive\":\"" + name + "\",\"bytes\":" + std::to_string(digest.bytes) +
                 ",\"created_at\":\"" + created_at + "\",\"resource_id\":\"" +
                 std::string(parts.id) + "\",\"sha256\":\"" + digest.sha256_hex + "\"}");
}

void replace_in_file(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = read_file(path);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " in " << text;
  text.replace(at, from.size(), to);
  write_file(path, text);
}

void flip_byte(const std::string& path, std::size_t from_end) {
  std::string content = read_file(path);
  content[content.size() - from_end] ^= 0x20;
  write_file(path, content);
}

void truncate_by(const std::string& path, off_t bytes) {
  struct stat s {};
  ASSERT_EQ(stat(path.c_str(), &s), 0) << path;
  ASSERT_EQ(truncate(path.c_str(), s.st_size - bytes), 0) << path;
}

// The same name with the time stamp `stamp`.
std::string with_stamp(const std::string& name, const std::string& stamp) {
  archive_name_parts parts;
  EXPECT_TRUE(parse_archive_name(name, &parts)) << name;
  return std::string(parts.id) + "-" + stamp + std::string(parts.extension);
}

// A problem handler that keeps each problem as "path: check" in `problems`.
std::function<void(const verify_problem&)> collect_into(std::vector<std::string>& problems) {
  return [&problems](const verify_problem& p) {
    problems.push_back(p.path + ": " + std::string(p.check));
  };
}

// One database archive and one cache archive, made once for the suite by the
// real archiver; every test works on a copy of its own.
class VerifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pristine_ = new scoped_temp_dir;
    test_gateway gateway;
    gateway.otherwise(canned_answer{});
    gateway_client client(gateway_options{.address = gateway.address()});
    scoped_env db_dir("DRUSVIK_DB_BACKUP_DIR", pristine_->path().c_str());
    scoped_env cache_dir("DRUSVIK_CACHE_BACKUP_DIR", pristine_->path().c_str());
    const std::vector<dump_tool> tools = {
        {resource_kind::database, "DRUSVIK_DB_BACKUP_DIR", ".dump", "/usr/bin/pg_dump",
         test_servers::pg_port},
        {resource_kind::cache, "DRUSVIK_CACHE_BACKUP_DIR", ".rdb", "/usr/bin/redis-cli",
         test_servers::redis_port},
    };
    const service database{.ID = db_id,
                           .Password = test_servers::pg_app_password,
                           .DBUser = test_servers::pg_app_user,
                           .DBName = test_servers::pg_sample_db,
                           .VMIP = test_servers::pg_host};
    const service cache{.ID = cache_id,
                        .Password = test_servers::redis_password,
                        .DBUser = "",
                        .DBName = "",
                        .VMIP = test_servers::redis_host};
    for (const auto& [kind, record] :
         {std::pair{resource_kind::database, database}, {resource_kind::cache, cache}}) {
      status made =
          archive(run_context::with_timeout(2min), kind, record, client, {.tools = tools});
      ASSERT_TRUE(made.ok()) << kind_text(kind) << ": " << made.message();
    }
    for (const auto& entry : std::filesystem::directory_iterator(pristine_->path())) {
      const std::string name = entry.path().filename();
      if (name.ends_with(".dump")) db_archive_ = name;
      if (name.ends_with(".rdb")) cache_archive_ = name;
    }
  }
  static void TearDownTestSuite() {
    delete pristine_;
    pristine_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(db_archive_.empty());
    ASSERT_FALSE(cache_archive_.empty());
    refresh();
  }

  // Makes the working copy the suite's archives again.
  void refresh() {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    std::filesystem::copy(pristine_->path(), dir_);
  }

  std::string file(const std::string& name) const { return join_path(dir_, name); }

  static inline scoped_temp_dir* pristine_ = nullptr;
  static inline std::string db_archive_;
  static inline std::string cache_archive_;
  scoped_temp_dir work_;
  const std::string dir_ = work_.file("backups");
};

TEST_F(VerifierTest, RealArchivesPassEveryCheckAndTheDrill) {
  // Entries of other forms beside them are left alone.
  write_file(file("README"), "notes");
  write_file(file(std::string(db_id) + "-20251216-021503.dump"), "short stamp");
  write_file(file(std::string(db_id) + "-20251216-021503.510000000.dump.bak"), "");
  backup_listing listing;
  std::string failed;
  ASSERT_TRUE(list_backup_dirs({dir_, dir_ + "/."}, &listing, &failed).ok()) << failed;
  ASSERT_EQ(listing.directories.size(), 1u);  // one directory by two paths
  const unsigned long long sizes = std::filesystem::file_size(file(db_archive_)) +
                                   std::filesystem::file_size(file(cache_archive_));
  EXPECT_EQ(listing.bytes_to_hash, sizes);

  std::vector<std::string> problems;
  verify_report report;
  status checked =
      verify_backups(listing, {.deep = true, .on_problem = collect_into(problems)}, &report);
  ASSERT_TRUE(checked.ok()) << checked.message();
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_EQ(report.archives_checked, 2u);
  EXPECT_EQ(report.problems, 0u);
  EXPECT_EQ(report.bytes_hashed, sizes);
  ASSERT_EQ(report.resources.size(), 2u);
  for (const resource_state& r : report.resources) {
    const std::string& name = r.kind == resource_kind::cache ? cache_archive_ : db_archive_;
    EXPECT_EQ(r.resource_id, r.kind == resource_kind::cache ? cache_id : db_id);
    EXPECT_TRUE(r.newest_verified) << name;
    ASSERT_TRUE(r.has_verified) << name;
    EXPECT_EQ(r.verified_bytes, std::filesystem::file_size(file(name)));
    EXPECT_NE(read_file(file(name + ".json")).find(created_at_text(r.verified_created_at)),
              std::string::npos)
        << name;
  }

  const std::vector<std::string> args = {"--deep", dir_};
  command_result r = run_verify(args);
  EXPECT_EQ(r.exit_status, 0) << describe(args, r);
  EXPECT_EQ(r.out, "2 archives checked, 0 problems, " + std::to_string(sizes) + " bytes hashed\n")
      << describe(args, r);
  EXPECT_EQ(r.err, "");
}

// Each kind of damage gives exactly its own problem line, and the drill
// finds what the sidecar cannot: archives sealed whole but broken inside.
TEST_F(VerifierTest, EachDamageGivesExactlyItsProblem) {
  const std::string db = db_archive_;
  const std::string cache = cache_archive_;
  const std::string other_stamp = "20200102-030405.000000000";
  const std::string partial = with_stamp(db, "20200102-030405.000000000") + ".partial";
  struct damage_case {
    const char* what;
    std::function<void()> damage;
    bool deep;
    std::vector<std::string> lines;  // "NAME: CHECK"; NAME in the directory
  };
  const damage_case cases[] = {
      {"flipped byte in the database archive",
       [&] { flip_byte(file(db), 100); },
       false,
       {db + ": digest differs from sidecar"}},
      {"flipped byte in the cache archive",
       [&] { flip_byte(file(cache), 20); },
       false,
       {cache + ": digest differs from sidecar"}},
      {"truncated database archive",
       [&] { truncate_by(file(db), 1); },
       false,
       {db + ": size differs from sidecar"}},
      {"truncated cache archive",
       [&] { truncate_by(file(cache), 9); },
       true,
       {cache + ": size differs from sidecar"}},
      {"wrong bytes",
       [&] {
         const std::string size = std::to_string(std::filesystem::file_size(file(db)));
         replace_in_file(file(db + ".json"), "\"bytes\":" + size, "\"bytes\":" + size + "0");
       },
       false,
       {db + ": size differs from sidecar"}},
      {"missing sidecar",
       [&] { std::filesystem::remove(file(cache + ".json")); },
       false,
       {cache + ": sidecar missing"}},
      {"sidecar with a space",
       [&] { replace_in_file(file(db + ".json"), "\",\"", "\", \""); },
       false,
       {db + ": sidecar malformed"}},
      {"sidecar with a trailing newline",
       [&] { write_file(file(db + ".json"), read_file(file(db + ".json")) + "\n"); },
       false,
       {db + ": sidecar malformed"}},
      {"sidecar cut short",
       [&] { truncate_by(file(db + ".json"), 1); },
       false,
       {db + ": sidecar malformed"}},
      {"sidecar empty",
       [&] { write_file(file(cache + ".json"), ""); },
       false,
       {cache + ": sidecar malformed"}},
      {"sidecar with an upper-case digest",
       [&] {
         std::string text = read_file(file(db + ".json"));
         const std::size_t at = text.find("\"sha256\":\"") + 10;
         for (std::size_t i = at; i < at + 64; ++i) text[i] = static_cast<char>(toupper(text[i]));
         write_file(file(db + ".json"), text);
       },
       false,
       {db + ": sidecar malformed"}},
      {"sidecar with members reordered",
       [&] {
         const std::string text = read_file(file(db + ".json"));
         const std::size_t bytes_at = text.find(",\"bytes\":");
         const std::size_t created_at = text.find(",\"created_at\":");
         write_file(file(db + ".json"), "{" + text.substr(bytes_at + 1, created_at - bytes_at - 1) +
                                            "," + text.substr(1, bytes_at - 1) +
                                            text.substr(created_at));
       },
       false,
       {db + ": sidecar malformed"}},
      {"sidecar time with a trailing zero",
       [&] { replace_in_file(file(db + ".json"), "Z\",\"resource_id", ".10Z\",\"resource_id"); },
       false,
       {db + ": sidecar malformed"}},
      {"sidecar time on a day that does not exist",
       [&] {
         replace_in_file(file(db + ".json"), "\"created_at\":\"",
                         "\"created_at\":\"2025-02-30T00:00:00Z\",\"x\":\"");
       },
       false,
       {db + ": sidecar malformed"}},
      {"sidecar of another archive",
       [&] { replace_in_file(file(db + ".json"), db, with_stamp(db, other_stamp)); },
       false,
       {db + ": sidecar names another archive"}},
      {"sidecar of another resource",
       [&] {
         replace_in_file(file(cache + ".json"), "\"resource_id\":\"{6F1C",
                         "\"resource_id\":\"{6f1c");
       },
       false,
       {cache + ": sidecar names another resource"}},
      {"group-readable archive",
       [&] { chmod(file(db).c_str(), 0640); },
       false,
       {db + ": permission bits not 0600"}},
      {"owner-read-only archive",
       [&] { chmod(file(cache).c_str(), 0400); },
       false,
       {cache + ": permission bits not 0600"}},
      {"archive of another user than its directory's",
       [&] { ASSERT_EQ(chown(file(db).c_str(), 65534, 65534), 0); },
       false,
       {db + ": owner is not the directory's owner"}},
      {"archives of the directory's owner, who is not the checking user",
       [&] {
         for (const std::string& name : {std::string(), db, db + ".json", cache, cache + ".json"})
           ASSERT_EQ(chown(file(name).c_str(), 65534, 65534), 0) << name;
       },
       false,
       {}},
      {"orphan sidecar",
       [&] { std::filesystem::remove(file(cache)); },
       false,
       {cache + ".json: sidecar without archive"}},
      {"old partial file",
       [&] {
         write_file(file(partial), "half a dump");
         set_age(file(partial), 46min);
       },
       false,
       {partial + ": partial file older than the run deadline"}},
      {"partial file of a run that may still go on",
       [&] {
         write_file(file(partial), "half a dump");
         set_age(file(partial), 44min);
       },
       false,
       {}},
      {"directory under an archive name",
       [&] { std::filesystem::create_directory(file(with_stamp(cache, other_stamp))); },
       false,
       {with_stamp(cache, other_stamp) + ": not a regular file"}},
      {"database archive sealed cut short, without the drill",
       [&] {
         truncate_by(file(db), 200);
         reseal(file(db));
       },
       false,
       {}},
      {"database archive sealed cut short",
       [&] {
         truncate_by(file(db), 200);
         reseal(file(db));
       },
       true,
       {db + ": restore drill failed"}},
      {"cache archive sealed with a wrong checksum, without the drill",
       [&] {
         flip_byte(file(cache), 3);
         reseal(file(cache));
       },
       false,
       {}},
      {"cache archive sealed with a wrong checksum",
       [&] {
         flip_byte(file(cache), 3);
         reseal(file(cache));
       },
       true,
       {cache + ": rdb checksum mismatch"}},
      {"cache archive sealed with a wrong byte inside",
       [&] {
         flip_byte(file(cache), 30);
         reseal(file(cache));
       },
       true,
       {cache + ": rdb checksum mismatch"}},
      {"cache archive sealed without its end marker",
       [&] {
         std::string content = read_file(file(cache));
         content[content.size() - 9] = '\0';
         write_file(file(cache), content);
         reseal(file(cache));
       },
       true,
       {cache + ": rdb end marker missing"}},
      {"cache archive sealed with another header",
       [&] {
         replace_in_file(file(cache), "REDIS", "VEDIS");
         reseal(file(cache));
       },
       true,
       {cache + ": rdb header invalid"}},
      {"cache archive with its checksum turned off",
       [&] {
         truncate_by(file(cache), 8);
         write_file(file(cache), read_file(file(cache)) + std::string(8, '\0'));
         reseal(file(cache));
       },
       true,
       {}},
      {"two kinds of damage at once",
       [&] {
         chmod(file(db).c_str(), 0644);
         flip_byte(file(db), 1);
       },
       true,
       {db + ": permission bits not 0600", db + ": digest differs from sidecar"}},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.what);
    refresh();
    c.damage();
    std::vector<std::string> args = {dir_};
    if (c.deep) args.insert(args.begin(), "--deep");
    command_result r = run_verify(args);
    std::string expected;
    for (const std::string& line : c.lines) expected += join_path(dir_, line) + "\n";
    // The problem lines, then the summary with their count.
    const std::size_t summary_at = r.out.rfind('\n', r.out.size() - 2) + 1;
    EXPECT_EQ(r.out.substr(0, summary_at), expected) << describe(args, r);
    const std::string problems = c.lines.size() == 1 ? " problem, " : " problems, ";
    EXPECT_NE(
        r.out.find(" archives checked, " + std::to_string(c.lines.size()) + problems, summary_at),
        std::string::npos)
        << describe(args, r);
    EXPECT_EQ(r.exit_status, c.lines.empty() ? 0 : 1) << describe(args, r);
    EXPECT_EQ(r.err, "") << describe(args, r);
  }
}

TEST_F(VerifierTest, UsageAndInputErrorsExitWithTwo) {
  const std::string not_a_dir = file(db_archive_);
  scoped_env no_db_dir("DRUSVIK_DB_BACKUP_DIR", nullptr);
  scoped_env no_cache_dir("DRUSVIK_CACHE_BACKUP_DIR", "");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus", dir_}, "unknown option --bogus (see --help)\n"},
      {{"-d"}, "unknown option -d (see --help)\n"},
      {{dir_, "--textfile"}, "option --textfile needs a directory\n"},
      {{"--textfile=", dir_}, "option --textfile needs a directory\n"},
      {{"/nonexistent/backups"}, "/nonexistent/backups: No such file or directory\n"},
      {{dir_, not_a_dir}, not_a_dir + ": Not a directory\n"},
      {{"--textfile", "/nonexistent", dir_}, "/nonexistent: No such file or directory\n"},
      {{"--textfile", not_a_dir, dir_}, not_a_dir + ": Not a directory\n"},
      {{"--jobs", "0", dir_}, "option --jobs takes a whole number from 1 to 256\n"},
      {{"--jobs=257", dir_}, "option --jobs takes a whole number from 1 to 256\n"},
      {{"--jobs", "-1", dir_}, "option --jobs takes a whole number from 1 to 256\n"},
      {{"--jobs=2x", dir_}, "option --jobs takes a whole number from 1 to 256\n"},
      {{dir_, "--jobs"}, "option --jobs takes a whole number from 1 to 256\n"},
  };
  for (const auto& c : cases) {
    command_result r = run_verify(c.args);
    EXPECT_EQ(r.exit_status, 2) << describe(c.args, r);
    EXPECT_EQ(r.err, c.err) << describe(c.args, r);
    EXPECT_EQ(r.out, "") << describe(c.args, r);
  }

  // Both answer without looking at any directory, and win over the rest.
  const std::string usage =
      "usage: managed-backup-verify [--deep] [--textfile DIR] [--jobs N] [DIR ...]\n";
  const std::regex version(R"(managed-backup-verify \d+\.\d+\.\d+\n)");
  const struct {
    std::vector<std::string> args;
    bool asks_version;
  } answers[] = {
      {{"--help"}, false},
      {{"/nonexistent", "-h"}, false},
      {{"--version"}, true},
      {{"--textfile", "/nonexistent", "--version"}, true},
  };
  for (const auto& c : answers) {
    command_result r = run_verify(c.args);
    EXPECT_EQ(r.exit_status, 0) << describe(c.args, r);
    if (c.asks_version) {
      EXPECT_TRUE(std::regex_match(r.out, version)) << describe(c.args, r);
    } else {
      EXPECT_TRUE(r.out.starts_with(usage)) << describe(c.args, r);
    }
    EXPECT_EQ(r.err, "") << describe(c.args, r);
  }

  // A restore program that cannot be started is the check's own failure.
  backup_listing listing;
  std::string failed;
  ASSERT_TRUE(list_backup_dirs({dir_}, &listing, &failed).ok());
  verify_report report;
  status checked = verify_backups(
      listing, {.deep = true, .restore_program = "/nonexistent/pg_restore"}, &report);
  EXPECT_EQ(checked.message(), "No such file or directory");
}

TEST_F(VerifierTest, DirectoriesComeFromTheJobsVariablesWhenNoneIsNamed) {
  scoped_temp_dir cache_dir;
  std::filesystem::rename(file(cache_archive_), cache_dir.file(cache_archive_));
  std::filesystem::rename(file(cache_archive_ + ".json"), cache_dir.file(cache_archive_ + ".json"));
  write_file(cache_dir.file(cache_archive_ + ".json"), "{}");
  scoped_env db_dir("DRUSVIK_DB_BACKUP_DIR", dir_.c_str());
  scoped_env cache_dir_env("DRUSVIK_CACHE_BACKUP_DIR", cache_dir.path().c_str());
  command_result r = run_verify({});
  EXPECT_EQ(r.exit_status, 1) << describe({}, r);
  EXPECT_EQ(r.out, cache_dir.file(cache_archive_) +
                       ": sidecar malformed\n2 archives checked, 1 problem, " +
                       std::to_string(std::filesystem::file_size(file(db_archive_))) +
                       " bytes hashed\n")
      << describe({}, r);
}

// A restore program that never ends is killed at the drill's limit; the
// archive fails its drill and the check goes on to the next one.
TEST_F(VerifierTest, HungRestoreProgramIsKilledAtTheDrillLimit) {
  backup_listing listing;
  std::string failed;
  ASSERT_TRUE(list_backup_dirs({dir_}, &listing, &failed).ok()) << failed;
  std::vector<std::string> problems;
  verify_report report;
  const auto start = std::chrono::steady_clock::now();
  status checked = verify_backups(listing,
                                  {.deep = true,
                                   .restore_program = std::string(TOOLS_DIR) + "/hanging-restore",
                                   .restore_limit = 1s,
                                   .on_problem = collect_into(problems)},
                                  &report);
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty(
      "hung_drill_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  ASSERT_TRUE(checked.ok()) << checked.message();
  EXPECT_EQ(problems, std::vector<std::string>{file(db_archive_) + ": restore drill failed"});
  EXPECT_EQ(report.archives_checked, 2u);
  // Slack against a hang only; the limit is one second.
  EXPECT_LT(took, 60s);
}

// The size that fstat gives is compared before any byte is read: a sparse
// archive of 8 GiB whose sidecar says otherwise is not hashed at all.
TEST_F(VerifierTest, SizeIsComparedBeforeAnyByteIsRead) {
  {
    unique_fd fd(open(file(db_archive_).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(ftruncate(fd.get(), 8ll << 30), 0);
  }
  backup_listing listing;
  std::string failed;
  ASSERT_TRUE(list_backup_dirs({dir_}, &listing, &failed).ok()) << failed;
  std::vector<std::string> problems;
  verify_report report;
  status checked =
      verify_backups(listing, {.deep = true, .on_problem = collect_into(problems)}, &report);
  ASSERT_TRUE(checked.ok()) << checked.message();
  EXPECT_EQ(problems, std::vector<std::string>{file(db_archive_) + ": size differs from sidecar"});
  // Only the cache archive was read.
  EXPECT_EQ(report.bytes_hashed, std::filesystem::file_size(file(cache_archive_)));
}

// Swaps another file in under the database archive's name once its content
// has been checked.
class swap_after_hashing final : public hash_observer {
 public:
  swap_after_hashing(std::string archive, std::string other)
      : archive_(std::move(archive)), other_(std::move(other)) {}
  void begin_file(int) override {}
  void end_file(int fd, unsigned long long) override {
    struct stat hashed {
    }, named{};
    if (fstat(fd, &hashed) == 0 && stat(archive_.c_str(), &named) == 0 &&
        hashed.st_ino == named.st_ino) {
      ASSERT_EQ(rename(other_.c_str(), archive_.c_str()), 0);
    }
  }

 private:
  const std::string archive_, other_;
};

// The drill's restore program reads the descriptor that was checked, not
// whatever stands under the name by then, and starts with the environment
// that the job gives its dump tools: none of the job's secrets.
TEST_F(VerifierTest, DrillReadsTheCheckedArchiveWithTheToolsEnvironment) {
  scoped_temp_dir record;
  scoped_temp_dir elsewhere;
  write_file(elsewhere.file("other"), "another file");
  const std::string sealed_digest = sha256_hex(read_file(file(db_archive_)));
  scoped_env record_dir("RESTORE_TEST_RECORD_DIR", record.path().c_str());
  const char* const secrets[][2] = {
      {"GATEWAY_TOKEN", "secret-token"},      {"DATABASE_URL", "postgresql://u:secret-url@h/d"},
      {"PGPASSWORD", "secret-pg-password"},   {"PGSSLPASSWORD", "secret-key-password"},
      {"REDISCLI_AUTH", "secret-cache-auth"}, {"VALKEYCLI_AUTH", "secret-valkey-auth"},
  };
  std::vector<std::unique_ptr<scoped_env>> set;
  for (const auto& [name, value] : secrets)
    set.push_back(std::make_unique<scoped_env>(name, value));
  swap_after_hashing swap(file(db_archive_), elsewhere.file("other"));
  backup_listing listing;
  std::string failed;
  ASSERT_TRUE(list_backup_dirs({dir_}, &listing, &failed).ok()) << failed;
  std::vector<std::string> problems;
  verify_report report;
  status checked = verify_backups(
      listing,
      {.deep = true,
       .restore_program = std::string(TOOLS_DIR) + "/recording-restore",
       .on_problem = [&](const verify_problem& p) { problems.push_back(std::string(p.check)); },
       .observer = &swap},
      &report);
  ASSERT_TRUE(checked.ok()) << checked.message();
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_EQ(read_file(file(db_archive_)), "another file");  // the swap happened
  EXPECT_EQ(read_file(record.file("input-sha256")), sealed_digest + "\n");
  EXPECT_EQ(read_file(record.file("arguments")), "-f\n/dev/null\n/dev/stdin\n");
  const std::string environment = read_file(record.file("environment"));
  EXPECT_NE(environment.find("RESTORE_TEST_RECORD_DIR="), std::string::npos) << environment;
  for (const auto& [name, value] : secrets) {
    EXPECT_EQ(environment.find(value), std::string::npos) << name << " in\n" << environment;
  }
}

struct tool_run {
  int exit_status = -1;
  std::string output;  // standard output and standard error
};

// Runs `argv` with standard input from `input`.
tool_run run_tool(const std::vector<std::string>& argv, const std::string& input) {
  scoped_temp_dir scratch;
  const std::string output = scratch.file("output");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  tool_run result;
  const int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return result;
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) result.exit_status = WEXITSTATUS(wait_status);
  result.output = read_file(output);
  return result;
}

TEST_F(VerifierTest, TextfileNamesEachResourcesNewestArchiveAndPassesPromtool) {
  // An older database archive that is whole and a newer one that is not.
  const std::string older = with_stamp(db_archive_, "20200102-030405.000000000");
  std::filesystem::copy_file(file(db_archive_), file(older));
  chmod(file(older).c_str(), 0600);
  write_file(file(older + ".json"), read_file(file(db_archive_ + ".json")));
  replace_in_file(file(older + ".json"), db_archive_, older);
  std::string created = read_file(file(older + ".json"));
  const std::size_t at = created.find("\"created_at\":\"") + 14;
  created.replace(at, created.find('"', at) - at, "2020-01-02T03:04:05.5Z");
  write_file(file(older + ".json"), created);
  flip_byte(file(db_archive_), 1);

  scoped_temp_dir textfile_dir;
  const std::string prom = textfile_dir.file("managed-backup-verify.prom");
  const std::string db_size = std::to_string(std::filesystem::file_size(file(older)));
  const std::string cache_size = std::to_string(std::filesystem::file_size(file(cache_archive_)));
  const std::string cache_json = read_file(file(cache_archive_ + ".json"));
  const std::size_t cache_at = cache_json.find("\"created_at\":\"") + 14;
  timespec cache_created{};
  {
    // The cache's "created_at" in seconds, as the check must publish it.
    const std::string text = cache_json.substr(cache_at, cache_json.find('"', cache_at) - cache_at);
    tm fields{};
    ASSERT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &fields), nullptr) << text;
    cache_created.tv_sec = timegm(&fields);
    ASSERT_EQ(created_at_text({cache_created.tv_sec, 0}).substr(0, 19), text.substr(0, 19));
  }

  const std::vector<std::string> args = {"--deep", "--textfile", textfile_dir.path(), dir_};
  command_result r = run_verify(args);
  ASSERT_EQ(r.exit_status, 1) << describe(args, r);
  const std::string content = read_file(prom);
  const std::string db_labels = std::string("{kind=\"databases\",resource_id=\"") + db_id + "\"} ";
  const std::string cache_labels =
      std::string("{kind=\"caches\",resource_id=\"") + cache_id + "\"} ";
  const std::string prefix = "drusvik_managed_backup_verify_";
  for (const std::string& sample : {
           prefix + "newest_verified_archive_created_timestamp_seconds" + db_labels +
               "1577934245.5\n",
           prefix + "newest_verified_archive_created_timestamp_seconds" + cache_labels +
               std::to_string(cache_created.tv_sec),
           prefix + "newest_verified_archive_size_bytes" + db_labels + db_size + "\n",
           prefix + "newest_verified_archive_size_bytes" + cache_labels + cache_size + "\n",
           prefix + "newest_archive_verified" + db_labels + "0\n",
           prefix + "newest_archive_verified" + cache_labels + "1\n",
           prefix + "success 0\n",
           prefix + "completion_timestamp_seconds ",
       }) {
    EXPECT_NE(content.find(sample), std::string::npos) << sample << "\nin:\n" << content;
  }
  struct stat prom_status {};
  ASSERT_EQ(stat(prom.c_str(), &prom_status), 0);
  EXPECT_EQ(prom_status.st_mode & 07777, 0644u);
  // Only the published file remains in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(textfile_dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  tool_run lint = run_tool({"/usr/bin/promtool", "check", "metrics"}, prom);
  EXPECT_EQ(lint.exit_status, 0) << lint.output << "\nof:\n" << content;

  // Whole again: the check succeeds; a check that cannot read a directory
  // publishes its failure.
  refresh();
  r = run_verify(args);
  EXPECT_EQ(r.exit_status, 0) << describe(args, r);
  EXPECT_NE(read_file(prom).find(prefix + "success 1\n"), std::string::npos) << read_file(prom);
  EXPECT_EQ(run_tool({"/usr/bin/promtool", "check", "metrics"}, prom).exit_status, 0);
  const std::vector<std::string> missing = {"--textfile", textfile_dir.path(), "/nonexistent"};
  r = run_verify(missing);
  EXPECT_EQ(r.exit_status, 2) << describe(missing, r);
  EXPECT_NE(read_file(prom).find(prefix + "success 0\n"), std::string::npos) << read_file(prom);
  EXPECT_EQ(run_tool({"/usr/bin/promtool", "check", "metrics"}, prom).exit_status, 0);
}

// Many archives of both kinds, damaged in several ways, checked with one job
// and with eight: the same problem lines in the same order, the same summary,
// exit status and metrics, and the same stop where the restore program
// cannot be started.
TEST_F(VerifierTest, AnyNumberOfJobsGivesTheOutputOfOne) {
  // A copy of `source` under the time stamp `stamp`, sealed as the job would.
  auto add_copy = [this](const std::string& source, const std::string& stamp) {
    const std::string name = with_stamp(source, stamp);
    std::filesystem::copy_file(file(source), file(name));
    chmod(file(name).c_str(), 0600);
    write_file(file(name + ".json"), read_file(file(source + ".json")));
    replace_in_file(file(name + ".json"), source, name);
    reseal(file(name));
    return name;
  };
  for (int k = 0; k < 24; ++k) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "202001%02d-030405.%09d", k + 1, k);
    const std::string db = add_copy(db_archive_, stamp);
    const std::string cache = add_copy(cache_archive_, stamp);
    switch (k % 8) {
      case 0:
        flip_byte(file(db), 100);
        break;
      case 2:
        chmod(file(cache).c_str(), 0640);
        std::filesystem::remove(file(db + ".json"));
        break;
      case 3:
        truncate_by(file(cache), 3);
        break;
      case 4:
        // Sealed after the damage: only the drill can tell.
        flip_byte(file(cache), 30);
        reseal(file(cache));
        truncate_by(file(db), 200);
        reseal(file(db));
        break;
      case 5:
        write_file(file(db + ".partial"), "half a dump");
        set_age(file(db + ".partial"), 50min);
        std::filesystem::rename(file(cache), file(cache + ".bak"));
        break;
      default:
        break;
    }
  }

  scoped_temp_dir textfile_dir;
  const std::string prom = textfile_dir.file("managed-backup-verify.prom");
  // The metrics without the completion time, which differs between runs.
  auto metrics = [&prom] {
    std::string text = read_file(prom);
    text.erase(text.rfind("drusvik_managed_backup_verify_completion_timestamp_seconds "));
    return text;
  };
  std::vector<std::string> args = {"--deep", "--textfile", textfile_dir.path(), dir_};
  const command_result one = run_verify({"--jobs", "1", args[0], args[1], args[2], args[3]});
  const std::string one_metrics = metrics();
  ASSERT_EQ(one.exit_status, 1) << describe(args, one);
  for (const char* expected :
       {": digest differs from sidecar\n", ": sidecar missing\n", ": permission bits not 0600\n",
        ": size differs from sidecar\n", ": rdb checksum mismatch\n", ": restore drill failed\n",
        ": partial file older than the run deadline\n", ": sidecar without archive\n",
        "47 archives checked, "}) {
    EXPECT_NE(one.out.find(expected), std::string::npos) << expected << "\nin:\n" << one.out;
  }
  const command_result eight = run_verify({"--jobs=8", args[0], args[1], args[2], args[3]});
  EXPECT_EQ(eight.exit_status, one.exit_status);
  EXPECT_EQ(eight.out, one.out);
  EXPECT_EQ(eight.err, one.err);
  EXPECT_EQ(metrics(), one_metrics);

  // Where the restore program cannot be started, the check stops at the
  // first database archive it would drill: the same problems before it,
  // none after, whatever ran ahead on other threads.
  backup_listing listing;
  std::string failed;
  ASSERT_TRUE(list_backup_dirs({dir_}, &listing, &failed).ok());
  std::vector<std::vector<std::string>> told;
  std::vector<verify_report> reports;
  for (const unsigned jobs : {1u, 8u}) {
    told.emplace_back();
    verify_options options{.deep = true, .restore_program = "/nonexistent/pg_restore"};
    options.jobs = jobs;
    options.on_problem = [&told](const verify_problem& p) {
      told.back().push_back(p.path + ": " + std::string(p.check));
    };
    verify_report& report = reports.emplace_back();
    EXPECT_EQ(verify_backups(listing, options, &report).message(), "No such file or directory");
  }
  const std::string first_db = with_stamp(db_archive_, "20200101-030405.000000000");
  EXPECT_EQ(told[0], std::vector<std::string>{file(first_db) + ": digest differs from sidecar"});
  EXPECT_EQ(told[1], told[0]);
  EXPECT_EQ(reports[1].archives_checked, reports[0].archives_checked);
  EXPECT_EQ(reports[1].problems, reports[0].problems);
  EXPECT_EQ(reports[1].bytes_hashed, reports[0].bytes_hashed);
  EXPECT_EQ(reports[1].resources.size(), reports[0].resources.size());
  EXPECT_EQ(reports[0].archives_checked, 2u);
}

// More than the threshold to hash: a terminal gets a progress line, redrawn
// and cleared at the end; anything else gets nothing.
TEST_F(VerifierTest, ProgressLineOnlyOnATerminal) {
  const std::string big = with_stamp(db_archive_, "20200102-030405.000000000");
  {
    unique_fd fd(open(file(big).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(progress_threshold_bytes + (16 << 20))), 0);
  }
  write_file(file(big + ".json"), read_file(file(db_archive_ + ".json")));
  replace_in_file(file(big + ".json"), db_archive_, big);
  reseal(file(big));

  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  unique_fd master_fd(master);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  file_owner terminal(fdopen(slave, "w"), std::fclose);
  ASSERT_TRUE(terminal);
  file_owner out(std::tmpfile(), std::fclose);
  EXPECT_EQ(verify_command_main({dir_}, out.get(), terminal.get()), 0) << contents_of(out.get());
  std::fflush(terminal.get());
  std::string drawn;
  fcntl(master, F_SETFL, O_NONBLOCK);
  char buffer[4096];
  for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) drawn.append(buffer, got);
  const std::string total = std::to_string((progress_threshold_bytes >> 20) + 16 +
                                           (std::filesystem::file_size(file(db_archive_)) +
                                            std::filesystem::file_size(file(cache_archive_))) /
                                               (1 << 20));
  EXPECT_TRUE(drawn.starts_with("\rhashed ")) << drawn;
  EXPECT_NE(drawn.find(" MiB of " + total + " MiB, "), std::string::npos) << drawn;
  EXPECT_TRUE(drawn.ends_with("\r\033[K")) << drawn;

  command_result r = run_verify({dir_});
  EXPECT_EQ(r.exit_status, 0) << describe({dir_}, r);
  EXPECT_EQ(r.err, "");
}

}  // namespace
