// managed-backup-restore --from offsite against the real S3 server, the
// real PostgreSQL and the real Redis: copies pushed by managed-backup-offsite,
// damaged on the server where a case needs it, then listed and restored by
// the restore executable with an environment of the off-host settings alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backup/archive_name.h"
#include "common/backup/remote_catalog.h"
#include "common/backup/sidecar.h"
#include "common/base/age_format.h"
#include "common/base/s3_client.h"
#include "offsite/offsite_command.h"
#include "offsite/offsite_push.h"
#include "offsite/offsite_settings.h"
#include "pg_test_util.h"
#include "test_archives.h"
#include "test_bucket.h"
#include "test_s3_server.h"
#include "test_servers.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* db_a = "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* cache_a = "7c3e9a10-2b4d-4f6e-8a1c-3d5e7f9b0c2a";
constexpr std::time_t push_now = 1'800'000'000;  // 2027-01-15

struct run_result {
  int exit_status = -1;
  std::string out, err;
};

std::string describe(const run_result& r) {
  return "exit " + std::to_string(r.exit_status) + "\nout:\n" + r.out + "err:\n" + r.err;
}

run_result run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  run_result r;
  const piped_child child = spawn_piped(argv, env, "/dev/null", false);
  EXPECT_GT(child.pid, 0) << argv.front();
  if (child.pid <= 0) return r;
  read_until_closed(child.out_fd, child.err_fd, &r.out, &r.err);
  int st = 0;
  while (waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::map<std::string, std::string> table_contents(const std::string& db) {
  return tables_at(pg_superuser_conninfo(db));
}

void create_database(const std::string& db) {
  pg_session session(pg_superuser_conninfo("postgres"));
  session.value("DROP DATABASE IF EXISTS " + db);
  session.value("CREATE DATABASE " + db + " OWNER app");
}

std::string app_conninfo(const std::string& db) {
  return std::string("host=") + test_servers::pg_host + " port=" + test_servers::pg_port +
         " user=" + test_servers::pg_app_user + " password=" + test_servers::pg_app_password +
         " dbname=" + db;
}

// Where the age header ends and the payload (its nonce, then the chunks)
// begins.
std::size_t age_payload_start(const std::string& ciphertext) {
  const std::size_t mac = ciphertext.find("\n--- ");
  return ciphertext.find('\n', mac + 1) + 1;
}

// A backup directory with sealed archives, pushed by managed-backup-offsite
// to a bucket of its own; the identity and the restore's environment.
class OffsiteRestoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(generate_age_identity(&identity_).ok());
    write_file(keys_.file("identity"), age_identity_text(identity_) + "\n");
    chmod(keys_.file("identity").c_str(), 0600);
    write_file(keys_.file("recipients"), age_recipient_text(identity_.recipient()) + "\n");
    ASSERT_EQ(mkdir(state_.file("offsite").c_str(), 0700), 0);
    fresh_bucket();
  }

  void fresh_bucket() {
    bucket_ = test_bucket::fresh_name("mb-restore");
    test_bucket::make(ctx_, bucket_, true);
  }

  s3_options server_options() const { return test_bucket::options(bucket_); }

  // The off-host settings, nothing else: what a restore host has.
  std::vector<std::string> restore_env(const std::string& prefix = "host-a") const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=" + staging_.path(),
                                    "DRUSVIK_OFFSITE_PREFIX=" + prefix};
    for (const auto& [name, value] : test_bucket::store_settings(bucket_)) {
      env.push_back(name + "=" + value);
    }
    return env;
  }

  run_result restore(std::vector<std::string> args, const std::string& prefix = "host-a") {
    args.insert(args.begin(), RESTORE_EXECUTABLE);
    run_result r = run_program(args, restore_env(prefix));
    // Nothing that opens a copy or the bucket is ever printed.
    for (const std::string& secret :
         {age_identity_text(identity_), std::string(test_s3_server::secret_key)}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    return r;
  }

  static std::string seal(const scoped_temp_dir& dir, const std::string& id, const timespec& utc,
                          const std::string& content, const std::string& extension = ".dump") {
    return seal_archive(dir.path(), id, utc, content, extension);
  }

  env_map push_env() const {
    env_map env = test_bucket::store_settings(bucket_);
    env["DRUSVIK_DB_BACKUP_DIR"] = databases_.path();
    env["DRUSVIK_CACHE_BACKUP_DIR"] = caches_.path();
    env["DRUSVIK_OFFSITE_RECIPIENTS"] = keys_.file("recipients");
    env["DRUSVIK_OFFSITE_STATE_DIR"] = state_.file("offsite");
    return env;
  }

  // A push whose archives go in parts of the smallest size S3 takes.
  void push_in_parts() {
    const env_map env = push_env();
    offsite_settings settings;
    ASSERT_TRUE(read_offsite_settings(lookup_in(env), "host-a", &settings).ok());
    settings.part_bytes = min_offsite_part_bytes;
    push_report report;
    const push_outcome outcome = run_push(
        settings, ctx_, [] { return push_now; }, {}, [](const pushed_archive&) {}, &report);
    ASSERT_EQ(outcome.refusal, push_refusal::none) << outcome.cause;
    ASSERT_TRUE(report.failed.empty()) << report.failed[0].cause;
    for (const pushed_archive& sent : report.sent) ASSERT_GT(sent.parts, 1) << sent.name;
  }

  void push(const std::string& host = "host-a") {
    const env_map env = push_env();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int exit_status = offsite_command_main(
        {"push"}, lookup_in(env), host, [] { return push_now; }, out, err);
    const std::string said = read_stream(out) + read_stream(err);
    ASSERT_EQ(exit_status, 0) << said;
  }

  std::string get(const std::string& key) { return test_bucket::read(ctx_, bucket_, key); }

  // Puts a new current version of `key`; returns the version it hid.
  std::string put_new_version(const std::string& key, const std::string& body) {
    return test_bucket::put_new_version(ctx_, bucket_, key, body);
  }

  std::string encrypt(const std::string& plaintext) {
    return age_encrypted(identity_.recipient(), plaintext);
  }

  static std::string key_of(const std::string& kind, const std::string& name,
                            const std::string& prefix = "host-a") {
    return prefix + "/" + kind + "/" + name + ".age";
  }

  scoped_temp_dir databases_, caches_, keys_, state_, staging_, target_;
  age_identity identity_;
  std::string bucket_;
  run_context ctx_ = run_context::with_timeout(120s);
};

// Each refusal plants its damage on the server, over two pushed archives of
// one resource: the older whole, the newer (of four and a half chunks, so
// that it can be cut at a chunk boundary) damaged. Every refusal exits 1,
// names the object and what is wrong, and names the newest copy that
// passes; that copy is then restored by the options it names.
TEST_F(OffsiteRestoreTest, EveryDamagedCopyIsRefusedNamingTheNewestCopyThatPasses) {
  const std::size_t chunk = age_chunk_bytes, sealed_chunk = age_chunk_bytes + age_tag_bytes;
  struct plant_context {
    OffsiteRestoreTest* test;
    std::string key, metadata_key, name, old_name, ciphertext;
  };
  struct row {
    const char* what;
    // Plants the damage; returns the version of the archive object that
    // passes when one does, else "".
    std::function<std::string(plant_context&)> plant;
    std::string problem;
    bool older_archive_passes;  // else an older version of the same object
  };
  const std::vector<row> rows = {
      {"a flipped byte in a new version",
       [](plant_context& c) {
         std::string damaged = c.ciphertext;
         damaged[damaged.size() / 2] ^= 0x01;
         return c.test->put_new_version(c.key, damaged);
       },
       "age payload damaged: a chunk fails authentication", false},
      {"a new version cut inside a chunk",
       [](plant_context& c) {
         return c.test->put_new_version(c.key, c.ciphertext.substr(0, c.ciphertext.size() - 100));
       },
       "age payload damaged: a chunk fails authentication", false},
      {"a new version cut at a chunk boundary, its final chunk gone",
       [sealed_chunk](plant_context& c) {
         const std::size_t cut = age_payload_start(c.ciphertext) + 16 + 4 * sealed_chunk;
         return c.test->put_new_version(c.key, c.ciphertext.substr(0, cut));
       },
       "age payload truncated: no final chunk", false},
      {"a missing metadata object",
       [](plant_context& c) {
         s3_client client(c.test->server_options());
         EXPECT_TRUE(client.delete_object(c.test->ctx_, c.metadata_key).ok());
         return std::string();
       },
       "metadata object missing", true},
      {"a new version that decrypts to other content, with a receipt of its ciphertext",
       [chunk](plant_context& c) {
         const std::string other = c.test->encrypt(patterned(4 * chunk + chunk / 2, 99));
         c.test->put_new_version(c.key, other);
         std::string metadata = c.test->get(c.metadata_key);
         const std::string old_digest = sha256_hex(c.ciphertext);
         metadata.replace(metadata.find(old_digest), old_digest.size(), sha256_hex(other));
         c.test->put_new_version(c.metadata_key, metadata);
         return std::string();
       },
       "plaintext differs from its receipt's sidecar", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fresh_bucket();
    scoped_temp_dir dir;
    const std::string old_name = seal(dir, db_a, {1'799'000'000, 0}, patterned(1000, 1));
    const std::string new_name =
        seal(dir, db_a, {1'799'990'000, 0}, patterned(4 * chunk + chunk / 2, 2));
    for (const std::string& name : {old_name, new_name}) {
      ASSERT_EQ(rename(dir.file(name).c_str(), databases_.file(name).c_str()), 0);
      ASSERT_EQ(rename(dir.file(name + ".json").c_str(), databases_.file(name + ".json").c_str()),
                0);
    }
    push();
    for (const std::string& name : {old_name, new_name}) {
      unlink(databases_.file(name).c_str());
      unlink(databases_.file(name + ".json").c_str());
    }
    plant_context c{this,
                    key_of("databases", new_name),
                    key_of("databases", new_name) + ".json",
                    new_name,
                    old_name,
                    ""};
    c.ciphertext = get(c.key);
    const std::string passing_version = r.plant(c);

    const run_result refused =
        restore({"databases", db_a, "--from", "offsite", "--identity", keys_.file("identity"),
                 "--to", app_conninfo("offsite_target")});
    EXPECT_EQ(refused.exit_status, 1) << describe(refused);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(c.key + ": " + r.problem + ": not restored\n"), std::string::npos)
        << describe(refused);
    std::vector<std::string> follow_up = {"databases",  db_a,
                                          "--from",     "offsite",
                                          "--identity", keys_.file("identity"),
                                          "--to",       app_conninfo("offsite_target"),
                                          "--dry-run"};
    if (r.older_archive_passes) {
      EXPECT_NE(refused.err.find("newest copy that passes: " + key_of("databases", old_name) +
                                 " (restore it with --archive " + old_name + ")\n"),
                std::string::npos)
          << describe(refused);
      follow_up.insert(follow_up.end(), {"--archive", old_name});
    } else {
      // The store's version IDs may begin with "-"; such an ID is named
      // after "=", or it would read as an option.
      const bool dash = passing_version.starts_with('-');
      const std::string joiner = dash ? "=" : " ";
      EXPECT_NE(refused.err.find("newest copy that passes: " + c.key + " version " +
                                 passing_version + " (restore it with --archive " + new_name +
                                 " --version" + joiner + passing_version + ")\n"),
                std::string::npos)
          << describe(refused);
      follow_up.insert(follow_up.end(), {"--archive", new_name});
      if (dash) {
        follow_up.push_back("--version=" + passing_version);
      } else {
        follow_up.insert(follow_up.end(), {"--version", passing_version});
      }
    }
    const run_result named = restore(follow_up);
    EXPECT_EQ(named.exit_status, 0) << describe(named);
    EXPECT_NE(named.out.find("size and digest match its metadata's sidecar"), std::string::npos)
        << describe(named);
  }
}

// Refusals before any copy is opened, and of the identity, each in one line.
TEST_F(OffsiteRestoreTest, AWrongOrExposedIdentityAndTooLittleRoomAreRefusedInOneLine) {
  const std::string name = seal(databases_, db_a, {1'799'990'000, 0}, patterned(5000, 3));
  push();
  age_identity other;
  ASSERT_TRUE(generate_age_identity(&other).ok());
  write_file(keys_.file("other"), age_identity_text(other) + "\n");
  chmod(keys_.file("other").c_str(), 0600);
  write_file(keys_.file("exposed"), age_identity_text(identity_) + "\n");
  chmod(keys_.file("exposed").c_str(), 0644);
  const std::string key = key_of("databases", name);

  const auto restore_with = [&](const std::string& identity) {
    return restore({"databases", db_a, "--from", "offsite", "--identity", identity, "--to",
                    app_conninfo("offsite_target")});
  };
  const run_result wrong = restore_with(keys_.file("other"));
  EXPECT_EQ(wrong.exit_status, 1) << describe(wrong);
  EXPECT_EQ(wrong.err, keys_.file("other") + ": a wrong identity: none of its keys opens " + key +
                           ": not restored\n");
  EXPECT_EQ(age_identity_text(other).size(), 74u);
  EXPECT_EQ(wrong.err.find(age_identity_text(other)), std::string::npos);

  const run_result exposed = restore_with(keys_.file("exposed"));
  EXPECT_EQ(exposed.exit_status, 1) << describe(exposed);
  EXPECT_EQ(exposed.err, keys_.file("exposed") +
                             ": others may read it (mode 0644); an identity file must be mode "
                             "0600\n");

  // A receipt of more plaintext than the staging file system can hold is
  // refused before a byte of the archive object is downloaded.
  std::string metadata = get(key + ".json");
  const std::string bytes_member = "\"bytes\":5000,";
  ASSERT_NE(metadata.find(bytes_member), std::string::npos) << metadata;
  metadata.replace(metadata.find(bytes_member), bytes_member.size(), "\"bytes\":1125899906842624,");
  put_new_version(key + ".json", metadata);
  const run_result no_room = restore_with(keys_.file("identity"));
  EXPECT_EQ(no_room.exit_status, 1) << describe(no_room);
  EXPECT_NE(no_room.err.find(key + ": " + staging_.path() + " has "), std::string::npos)
      << no_room.err;
  EXPECT_NE(no_room.err.find(" bytes free, the archive needs 1125899906842624: not downloaded"),
            std::string::npos)
      << no_room.err;
  EXPECT_EQ(lines_of(no_room.err).size(), 1u) << no_room.err;
}

// The output of `argv`, which must succeed.
std::string output_of(const std::vector<std::string>& argv) {
  const run_result r = run_program(argv, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.exit_status, 0) << argv.front() << ": " << r.err;
  return r.out;
}

// A database of two tables with rows of every awkward kind, and its
// archive as the job makes it (pg_dump's custom format).
std::string source_database_archive(const std::string& db) {
  create_database(db);
  pg_session session(pg_superuser_conninfo(db));
  for (const char* sql : {
           "CREATE TABLE accounts (id integer PRIMARY KEY, name text NOT NULL, balance "
           "numeric(12,2))",
           "CREATE TABLE entries (id serial PRIMARY KEY, account integer REFERENCES accounts, "
           "note text)",
           "INSERT INTO accounts SELECT g, 'account ' || g, g * 1.5 FROM generate_series(1, 300) g",
           "INSERT INTO accounts VALUES (301, 'quote '' backslash \\ tab \t line\nbreak', NULL)",
           "INSERT INTO entries (account, note) SELECT 1 + g % 301, CASE WHEN g % 3 = 0 THEN NULL "
           "ELSE 'entry ' || g END FROM generate_series(1, 5000) g",
           "ALTER TABLE accounts OWNER TO app",
           "ALTER TABLE entries OWNER TO app",
       }) {
    session.value(sql);
  }
  return output_of({"/usr/bin/pg_dump", "--format=custom", "--dbname", pg_superuser_conninfo(db)});
}

// A snapshot of the test Redis after writing `keys` into it.
std::string cache_snapshot(const std::map<std::string, std::string>& keys,
                           const std::string& path) {
  const std::vector<std::string> cli = {
      "/usr/bin/redis-cli", "-h", test_servers::redis_host,    "-p", test_servers::redis_port,
      "--no-auth-warning",  "-a", test_servers::redis_password};
  for (const auto& [key, value] : keys) {
    std::vector<std::string> set = cli;
    set.insert(set.end(), {"SET", key, value});
    output_of(set);
  }
  std::vector<std::string> rdb = cli;
  rdb.insert(rdb.end(), {"--rdb", path});
  run_program(rdb, {"PATH=/usr/bin:/bin"});
  return read_file(path);
}

TEST_F(OffsiteRestoreTest, TheNewestDatabaseCopyRestoresRowForRowAndTheCacheCopyByteForByte) {
  const std::string dump = source_database_archive("offsite_source");
  const std::string old_db = seal(databases_, db_a, {1'799'000'000, 0}, "older, never restored");
  const std::string new_db = seal(databases_, db_a, {1'799'990'000, 0}, dump);
  const std::string snapshot =
      cache_snapshot({{"offsite:one", "1"}, {"offsite:two", std::string("two\0bytes", 9)}},
                     target_.file("source.rdb"));
  ASSERT_EQ(snapshot.rfind("REDIS", 0), 0u);
  const std::string cache = seal(caches_, cache_a, {1'799'990'500, 0}, snapshot, ".rdb");
  push();

  const run_result listed = restore({"list", "--from", "offsite", "--json"});
  ASSERT_EQ(listed.exit_status, 0) << describe(listed);
  const std::vector<std::string> lines = lines_of(listed.out);
  ASSERT_EQ(lines.size(), 3u) << listed.out;
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["kind"], "databases");
  EXPECT_EQ(first["archive"], new_db);
  EXPECT_EQ(first["host"], "host-a");
  EXPECT_EQ(first["bytes"], dump.size());
  EXPECT_EQ(first["created_at"], created_at_text({1'799'990'000, 0}));
  EXPECT_EQ(first["retain_until"], 1'799'990'000 + 36 * 86400);
  EXPECT_EQ(first["verified"], true);
  EXPECT_EQ(nlohmann::json::parse(lines[1])["archive"], old_db);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["archive"], cache);

  create_database("offsite_target");
  const run_result restored =
      restore({"databases", db_a, "--from", "offsite", "--identity", keys_.file("identity"), "--to",
               app_conninfo("offsite_target"), "--jobs", "2"});
  ASSERT_EQ(restored.exit_status, 0) << describe(restored);
  EXPECT_NE(restored.out.find(key_of("databases", new_db) +
                              ": size and digest match its metadata's sidecar\n"),
            std::string::npos)
      << restored.out;
  EXPECT_EQ(table_contents("offsite_target"), table_contents("offsite_source"));
  EXPECT_EQ(table_contents("offsite_target").size(), 2u);
  // The staged copy was anonymous: nothing is left where it was staged.
  EXPECT_EQ(list_dir(staging_.path()), std::vector<std::string>{});

  const std::string file = target_.file("restored.rdb");
  const run_result cached = restore({"caches", cache_a, "--from", "offsite", "--identity",
                                     keys_.file("identity"), "--to-file", file});
  ASSERT_EQ(cached.exit_status, 0) << describe(cached);
  EXPECT_NE(cached.out.find(", snapshot whole\n"), std::string::npos) << cached.out;
  EXPECT_EQ(read_file(file), snapshot);
  EXPECT_EQ(file_mode(file), 0600u);
}

// Copies uploaded in parts list as agreeing with their receipts (the ETag
// counts the parts) and are checked whole, the plaintext streamed through
// parts and chunks alike: the database archive passes, and the cache
// archive, whose content matches its sidecar but is no snapshot, is
// refused by the snapshot check alone.
TEST_F(OffsiteRestoreTest, CopiesInPartsListAndAreCheckedWhole) {
  const std::string content = patterned(2 * min_offsite_part_bytes + 12345, 7);
  const std::string database = seal(databases_, db_a, {1'799'990'000, 0}, content);
  const std::string cache = seal(caches_, cache_a, {1'799'990'000, 0}, content, ".rdb");
  push_in_parts();
  const run_result listed = restore({"list", "--from", "offsite", "--json"});
  ASSERT_EQ(listed.exit_status, 0) << describe(listed);
  ASSERT_EQ(lines_of(listed.out).size(), 2u) << listed.out;
  for (const std::string& line : lines_of(listed.out)) {
    EXPECT_EQ(nlohmann::json::parse(line)["verified"], true) << line;
  }
  const run_result checked =
      restore({"databases", db_a, "--from", "offsite", "--identity", keys_.file("identity"), "--to",
               app_conninfo("offsite_target"), "--dry-run"});
  EXPECT_EQ(checked.exit_status, 0) << describe(checked);
  EXPECT_NE(checked.out.find(key_of("databases", database) +
                             ": size and digest match its metadata's sidecar\n"),
            std::string::npos)
      << checked.out;
  const run_result refused = restore({"caches", cache_a, "--from", "offsite", "--identity",
                                      keys_.file("identity"), "--to-file", target_.file("x")});
  EXPECT_EQ(refused.exit_status, 1) << describe(refused);
  EXPECT_NE(refused.err.find(key_of("caches", cache) + ": rdb header invalid: not restored\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(list_dir(target_.path()), std::vector<std::string>{});
}

// Two runs within one second: the copies are told apart by their names'
// fractions of a second, and the later one is the newest, in the list and
// for the restore.
TEST_F(OffsiteRestoreTest, TheNewestOfTwoCopiesInOneSecondIsTheLaterOne) {
  const std::string earlier = seal(databases_, db_a, {1'799'990'000, 100'000'000}, "earlier");
  const std::string later = seal(databases_, db_a, {1'799'990'000, 900'000'000}, "later");
  push();
  const run_result listed = restore({"list", "--from", "offsite", "--json"});
  ASSERT_EQ(listed.exit_status, 0) << describe(listed);
  std::vector<std::string> order;
  for (const std::string& line : lines_of(listed.out)) {
    order.push_back(nlohmann::json::parse(line)["archive"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{later, earlier}));
  const run_result chosen =
      restore({"databases", db_a, "--from", "offsite", "--identity", keys_.file("identity"), "--to",
               app_conninfo("offsite_target"), "--dry-run"});
  ASSERT_EQ(chosen.exit_status, 0) << describe(chosen);
  EXPECT_NE(chosen.out.find(key_of("databases", later) + ": size and digest match"),
            std::string::npos)
      << chosen.out;
}

// Two hosts push to one bucket under their own prefixes: each lists its
// own, '*' lists both, and a third host restores the one it names.
TEST_F(OffsiteRestoreTest, HostPrefixesKeepAFleetsCopiesApart) {
  const std::string a = seal(databases_, db_a, {1'799'000'000, 0}, patterned(3000, 5));
  push("host-a");
  unlink(databases_.file(a).c_str());
  unlink(databases_.file(a + ".json").c_str());
  const std::string b = seal(databases_, db_a, {1'799'500'000, 0}, patterned(4000, 6));
  push("host-b");

  const run_result own = restore({"list", "--from", "offsite"});
  ASSERT_EQ(own.exit_status, 0) << describe(own);
  ASSERT_EQ(lines_of(own.out).size(), 2u) << own.out;
  EXPECT_EQ(lines_of(own.out)[0].rfind("KIND", 0), 0u);
  EXPECT_NE(lines_of(own.out)[1].find(key_of("databases", a)), std::string::npos);
  EXPECT_NE(lines_of(own.out)[1].find("  ok  "), std::string::npos) << own.out;

  const run_result all = restore({"list", "--from", "offsite", "--host", "*", "--json"});
  ASSERT_EQ(all.exit_status, 0) << describe(all);
  std::vector<std::string> hosts;
  for (const std::string& line : lines_of(all.out)) {
    hosts.push_back(nlohmann::json::parse(line)["host"]);
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"host-a", "host-b"}));

  const run_result other =
      restore({"databases", db_a, "--from", "offsite", "--host", "host-b", "--identity",
               keys_.file("identity"), "--to", app_conninfo("offsite_target"), "--dry-run"},
              "host-c");
  ASSERT_EQ(other.exit_status, 0) << describe(other);
  EXPECT_NE(other.out.find(key_of("databases", b, "host-b") + ": size and digest match"),
            std::string::npos)
      << other.out;
  EXPECT_NE(other.out.find(" /dev/stdin < (the checked download of " +
                           key_of("databases", b, "host-b") + ")\n"),
            std::string::npos)
      << other.out;

  // The list compares each receipt with the bucket's listing, reading no
  // archive object: a cut current version and a missing receipt show.
  put_new_version(key_of("databases", a), get(key_of("databases", a)).substr(0, 100));
  s3_client client(server_options());
  ASSERT_TRUE(client.delete_object(ctx_, key_of("databases", b, "host-b") + ".json").ok());
  const run_result damaged = restore({"list", "--from", "offsite", "--host", "*"});
  ASSERT_EQ(damaged.exit_status, 0) << describe(damaged);
  ASSERT_EQ(lines_of(damaged.out).size(), 3u) << damaged.out;
  EXPECT_NE(lines_of(damaged.out)[1].find(" size differs from its receipt "), std::string::npos)
      << damaged.out;
  EXPECT_NE(lines_of(damaged.out)[2].find(" metadata object missing "), std::string::npos)
      << damaged.out;
}

// Every key of the Redis at `port` with its serialized value (DUMP, which
// covers every type), by name.
std::map<std::string, std::string> keyspace(const char* port, const char* password) {
  std::vector<std::string> cli = {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", port,
                                  "--no-auth-warning"};
  if (password != nullptr) cli.insert(cli.end(), {"-a", password});
  std::vector<std::string> scan = cli;
  scan.push_back("--scan");
  std::map<std::string, std::string> keys;
  for (const std::string& key : lines_of(output_of(scan))) {
    std::vector<std::string> dump = cli;
    dump.insert(dump.end(), {"DUMP", key});
    keys[key] = output_of(dump);
  }
  return keys;
}

constexpr const char* drill_pg_port = "55441";
constexpr const char* drill_redis_port = "56391";

// The host-lost drill. The job host's archives are pushed; then, in a mount
// namespace where its backup directories, its off-host state, its
// recipients and the test's key directory are empty, with an environment
// of the off-host settings alone and the identity file, the bucket is
// listed and the newest database and cache archives are restored into a
// new PostgreSQL server and a new Redis server, each compared with its
// source row for row and key for key.
TEST_F(OffsiteRestoreTest, HostLostDrill) {
  const std::string dump = source_database_archive("drill_source");
  seal(databases_, db_a, {1'799'000'000, 0}, "an older archive");
  const std::string newest_db = seal(databases_, db_a, {1'799'990'000, 0}, dump);
  const std::string snapshot_path = target_.file("source.rdb");
  const std::string snapshot = cache_snapshot(
      {{"drill:text", "hello"}, {"drill:bytes", std::string("\x00\xff\r\n", 4)}}, snapshot_path);
  const std::map<std::string, std::string> source_keys =
      keyspace(test_servers::redis_port, test_servers::redis_password);
  ASSERT_GE(source_keys.size(), 2u);
  seal(caches_, cache_a, {1'799'000'000, 0}, "an older snapshot", ".rdb");
  const std::string newest_cache = seal(caches_, cache_a, {1'799'990'500, 0}, snapshot, ".rdb");
  push();

  // The new servers, outside the drill's namespace, reached over TCP.
  const std::string servers = "/tmp/managed-backup-drill-" + std::to_string(getpid());
  const std::string lib = std::string(SCRIPTS_DIR) + "/lib.sh";
  const run_result started = run_program(
      {"/bin/bash", "-c",
       "set -e; . \"$1\"; mkdir -p \"$2\"; chmod 755 \"$2\"; pg_start \"$2/pg\" 127.0.0.1 \"$3\"; "
       "runuser -u postgres -- /usr/lib/postgresql/15/bin/psql -X -q -v ON_ERROR_STOP=1 -h "
       "\"$2/pg\" -p \"$3\" -U postgres -d postgres -c \"CREATE ROLE drill LOGIN PASSWORD "
       "'drill-pw'\" -c 'CREATE DATABASE restored OWNER drill'",
       "drill", lib, servers, drill_pg_port},
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  struct servers_stop {
    std::string dir, lib;
    ~servers_stop() {
      run_program({"/bin/bash", "-c",
                   ". \"$1\"; pg_stop \"$2/pg\" immediate; [ -f \"$2/redis.pid\" ] && kill "
                   "\"$(cat \"$2/redis.pid\")\"; sleep 0.5; rm -rf \"$2\"",
                   "stop", lib, dir},
                  {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    }
  } stop_servers{servers, lib};
  ASSERT_EQ(started.exit_status, 0) << describe(started);

  // What a restore host has: the identity file, kept off the job host.
  scoped_temp_dir restore_host;
  write_file(restore_host.file("restore.key"), read_file(keys_.file("identity")));
  chmod(restore_host.file("restore.key").c_str(), 0600);
  const std::string snapshot_out = restore_host.file("dump.rdb");
  const std::string drill =
      "set -e; for hidden in \"$2\" \"$3\" \"$4\" \"$5\"; do mount -t tmpfs -o mode=0700 tmpfs "
      "\"$hidden\"; done; "
      "for hidden in \"$2\" \"$3\" \"$4\" \"$5\"; do [ -z \"$(ls -A \"$hidden\")\" ]; done; "
      "\"$1\" list --from offsite > \"$6/list\"; "
      "\"$1\" databases " +
      std::string(db_a) +
      " --from offsite --identity \"$6/restore.key\" --to \"$7\" > \"$6/database\"; "
      "\"$1\" caches " +
      std::string(cache_a) +
      " --from offsite --identity \"$6/restore.key\" --to-file \"$8\" > \"$6/cache\"";
  const std::string target = std::string("host=127.0.0.1 port=") + drill_pg_port +
                             " user=drill password=drill-pw dbname=restored";
  std::vector<std::string> env = restore_env();
  env.front() = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  const run_result ran =
      run_program({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-c",
                   drill, "drill", RESTORE_EXECUTABLE, databases_.path(), caches_.path(),
                   state_.path(), keys_.path(), restore_host.path(), target, snapshot_out},
                  env);
  ASSERT_EQ(ran.exit_status, 0) << describe(ran);
  EXPECT_EQ(ran.err, "");

  const std::string list = read_file(restore_host.file("list"));
  EXPECT_EQ(lines_of(list).size(), 5u) << list;
  EXPECT_NE(list.find(key_of("databases", newest_db)), std::string::npos) << list;
  EXPECT_NE(list.find(key_of("caches", newest_cache)), std::string::npos) << list;
  EXPECT_NE(
      read_file(restore_host.file("database")).find("restored " + key_of("databases", newest_db)),
      std::string::npos);
  const std::map<std::string, std::string> restored_tables =
      tables_at(std::string("host=") + servers + "/pg port=" + drill_pg_port +
                " user=postgres dbname=restored");
  EXPECT_EQ(restored_tables, table_contents("drill_source"));
  EXPECT_EQ(restored_tables.size(), 2u);

  // The snapshot loaded by a new Redis, as the restore's own steps say.
  const run_result redis =
      run_program({"/usr/bin/redis-server", "--port", drill_redis_port, "--bind", "127.0.0.1",
                   "--dir", restore_host.path(), "--dbfilename", "dump.rdb", "--appendonly", "no",
                   "--save", "", "--daemonize", "yes", "--pidfile", servers + "/redis.pid",
                   "--logfile", servers + "/redis.log"},
                  {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(redis.exit_status, 0) << describe(redis);
  std::map<std::string, std::string> restored_keys;
  for (int i = 0; i < 100 && restored_keys.size() < source_keys.size(); ++i) {
    std::this_thread::sleep_for(100ms);
    if (run_program({"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", drill_redis_port, "ping"},
                    {"PATH=/usr/bin:/bin"})
            .out == "PONG\n") {
      restored_keys = keyspace(drill_redis_port, nullptr);
      break;
    }
  }
  EXPECT_EQ(restored_keys, source_keys);
}

// The fenced shell block of README.md that follows the paragraph beginning
// with `lead`; "" when there is none.
std::string readme_block(const std::string& lead) {
  const std::string readme = read_file(std::string(SCRIPTS_DIR) + "/../README.md");
  const std::size_t paragraph = readme.find("\n" + lead);
  if (paragraph == std::string::npos) return "";
  const std::string open = "\n```sh\n", close = "\n```\n";
  const std::size_t start = readme.find(open, paragraph);
  if (start == std::string::npos) return "";
  const std::size_t end = readme.find(close, start + open.size());
  if (end == std::string::npos) return "";
  return readme.substr(start + open.size(), end - start - open.size() + 1);
}

// The host-lost drill by hand, with stock tools alone: the README's own
// commands, read from it, fetch the newest copies with curl, decrypt them
// with age, restore the database with pg_restore and start a new Redis on
// the snapshot. An older copy of each resource is there too, one that
// neither pg_restore nor Redis would take, so that taking any copy but the
// newest fails.
TEST_F(OffsiteRestoreTest, HostLostDrillByHand) {
  const std::string commands = readme_block("The same drill by hand, with stock tools only");
  ASSERT_NE(commands, "") << "README.md has no by-hand drill";
  const std::string dump = source_database_archive("byhand_source");
  seal(databases_, db_a, {1'799'000'000, 0}, "an older archive");
  seal(databases_, db_a, {1'799'990'000, 0}, dump);
  const std::string snapshot =
      cache_snapshot({{"byhand:text", "hello"}, {"byhand:bytes", std::string("\x00\xff\r\n", 4)}},
                     target_.file("source.rdb"));
  const std::map<std::string, std::string> source_keys =
      keyspace(test_servers::redis_port, test_servers::redis_password);
  ASSERT_GE(source_keys.size(), 2u);
  seal(caches_, cache_a, {1'799'000'000, 0}, "an older snapshot", ".rdb");
  seal(caches_, cache_a, {1'799'990'500, 0}, snapshot, ".rdb");
  push();
  create_database("byhand_target");

  scoped_temp_dir restore_host, redis_dir;
  write_file(restore_host.file("restore.key"), read_file(keys_.file("identity")));
  chmod(restore_host.file("restore.key").c_str(), 0600);
  struct redis_stop {
    std::string pid_file;
    ~redis_stop() {
      run_program({"/bin/bash", "-c", "[ ! -f \"$1\" ] || kill \"$(cat \"$1\")\"; sleep 0.5",
                   "stop", pid_file},
                  {"PATH=/usr/bin:/bin"});
    }
  } stop_redis{redis_dir.file("redis.pid")};
  std::vector<std::string> env = restore_env();
  env.front() = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  env.insert(env.end(), {std::string("DB=") + db_a, std::string("CACHE=") + cache_a,
                         "IDENTITY=" + restore_host.file("restore.key"),
                         "TARGET=" + app_conninfo("byhand_target"), "REDIS_DIR=" + redis_dir.path(),
                         "WORK=" + restore_host.path()});
  const run_result ran = run_program(
      {"/bin/bash", "-c", "set -euo pipefail; cd \"$WORK\"\n" + commands, "by-hand"}, env);
  ASSERT_EQ(ran.exit_status, 0) << describe(ran) << "commands:\n" << commands;
  EXPECT_EQ(ran.out.find(test_s3_server::secret_key), std::string::npos) << ran.out;
  EXPECT_EQ(ran.err.find(test_s3_server::secret_key), std::string::npos) << ran.err;

  EXPECT_EQ(table_contents("byhand_target"), table_contents("byhand_source"));
  EXPECT_EQ(table_contents("byhand_target").size(), 2u);
  std::map<std::string, std::string> restored_keys;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    if (run_program({"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", "6380", "ping"},
                    {"PATH=/usr/bin:/bin"})
            .out == "PONG\n") {
      restored_keys = keyspace("6380", nullptr);
      break;
    }
  }
  EXPECT_EQ(restored_keys, source_keys);
}

}  // namespace
