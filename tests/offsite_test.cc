#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "age_format.h"
#include "archive_name.h"
#include "offsite_command.h"
#include "offsite_push.h"
#include "offsite_settings.h"
#include "push_lock.h"
#include "remote_catalog.h"
#include "s3_client.h"
#include "sidecar.h"
#include "test_s3_server.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

using env_map = std::map<std::string, std::string>;

environment_lookup lookup_in(const env_map& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A bucket name that no other case of this run uses.
std::string fresh_bucket_name() {
  static std::mt19937_64 random(std::random_device{}());
  static int counter = 0;
  return "mb-offsite-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(random() % 1'000'000);
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::mt19937 random(seed);
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

struct command_result {
  int exit_status = -1;
  std::string out, err;
};

std::string read_stream(std::FILE* f) {
  std::rewind(f);
  std::string text;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

constexpr std::time_t fixed_now = 1'800'000'000;  // 2027-01-15

command_result run_command(const std::vector<std::string>& args, const env_map& env) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  command_result r;
  r.exit_status = offsite_command_main(
      args, lookup_in(env), "host-a", [] { return fixed_now; }, out, err);
  r.out = read_stream(out);
  r.err = read_stream(err);
  return r;
}

// A backup directory, a state directory, an identity with its recipients
// file, and the settings of the test server with a bucket of its own.
class OffsiteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(generate_age_identity(&identity_).ok());
    write_file(keys_.file("identity"), age_identity_text(identity_) + "\n");
    write_file(keys_.file("recipients"), "# the restore key, kept off the host\n" +
                                             age_recipient_text(identity_.recipient()) + "\n");
    ASSERT_EQ(mkdir(state_.file("offsite").c_str(), 0700), 0);
    env_ = {{"DRUSVIK_DB_BACKUP_DIR", backups_.path()},
            {"DRUSVIK_OFFSITE_ENDPOINT", test_s3_server::http_endpoint},
            {"DRUSVIK_OFFSITE_BUCKET", fresh_bucket_name()},
            {"DRUSVIK_OFFSITE_ACCESS_KEY", test_s3_server::access_key},
            {"DRUSVIK_OFFSITE_SECRET_KEY", test_s3_server::secret_key},
            {"DRUSVIK_OFFSITE_RECIPIENTS", keys_.file("recipients")},
            {"DRUSVIK_OFFSITE_STATE_DIR", state_.file("offsite")}};
  }

  s3_options server_options() const {
    s3_options o;
    o.endpoint = test_s3_server::http_endpoint;
    o.region = test_s3_server::region;
    o.bucket = env_.at("DRUSVIK_OFFSITE_BUCKET");
    o.access_key = test_s3_server::access_key;
    o.secret_key = test_s3_server::secret_key;
    return o;
  }

  void make_bucket(bool object_lock) {
    s3_client client(server_options());
    const s3_status made = client.create_bucket(ctx_, object_lock);
    ASSERT_TRUE(made.ok()) << made.message();
  }

  // Seals `content` as the job would: an archive of `id` at `utc`, 0600,
  // with its sidecar. Returns its name.
  std::string seal(const std::string& id, const timespec& utc, const std::string& content,
                   const std::string& extension = ".dump") {
    const std::string name = id + "-" + archive_time_stamp(utc) + extension;
    write_file(backups_.file(name), content);
    chmod(backups_.file(name).c_str(), 0600);
    write_file(backups_.file(name + ".json"),
               sidecar_text(name, content.size(), created_at_text(utc), id, sha256_hex(content)));
    chmod(backups_.file(name + ".json").c_str(), 0600);
    return name;
  }

  std::string get(const std::string& key) {
    s3_client client(server_options());
    std::string body;
    const auto got = client.get_object(ctx_, key, [&body](std::string_view piece) {
      body.append(piece);
      return status();
    });
    EXPECT_TRUE(got.ok()) << key << ": " << got.status.message();
    return body;
  }

  // Decrypts `ciphertext` with the stock age tool and the identity file.
  std::string decrypt_with_age(const std::string& ciphertext) {
    write_file(keys_.file("object.age"), ciphertext);
    const piped_child child =
        spawn_piped({"age", "-d", "-i", keys_.file("identity"), keys_.file("object.age")},
                    {"PATH=/usr/bin:/bin"}, "/dev/null", true);
    EXPECT_GT(child.pid, 0);
    std::string out, err;
    read_until_closed(child.out_fd, child.err_fd, &out, &err);
    int wait_status = 0;
    waitpid(child.pid, &wait_status, 0);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << err;
    return out;
  }

  std::vector<std::string> remote_keys() {
    s3_client client(server_options());
    const auto listed = client.list_objects(ctx_, "");
    EXPECT_TRUE(listed.ok()) << listed.status.message();
    std::vector<std::string> keys;
    for (const auto& e : listed.value) keys.push_back(e.key);
    return keys;
  }

  scoped_temp_dir backups_, keys_, state_;
  age_identity identity_;
  env_map env_;
  run_context ctx_ = run_context::with_timeout(120s);
};

// ---- settings ---------------------------------------------------------------

using OffsiteSettings = OffsiteFixture;

TEST_F(OffsiteSettings, DefaultsApplyAndEveryVariableIsRead) {
  offsite_settings s;
  env_.erase("DRUSVIK_OFFSITE_STATE_DIR");
  ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &s).ok());
  EXPECT_EQ(s.backup_dirs, std::vector<std::string>{backups_.path()});
  EXPECT_EQ(s.s3.region, "us-east-1");
  EXPECT_EQ(s.prefix, "host-a");
  EXPECT_EQ(s.keep, 7u);
  EXPECT_EQ(s.max_age_days, 35u);
  EXPECT_EQ(s.state_dir, "/var/lib/managed-backup/offsite");
  EXPECT_FALSE(s.max_rate);
  ASSERT_EQ(s.recipients.size(), 1u);
  EXPECT_EQ(s.recipients[0], identity_.recipient());
  EXPECT_TRUE(s.s3.ca_file.empty());

  env_map all = env_;
  all["DRUSVIK_CACHE_BACKUP_DIR"] = "/srv/caches";
  all["DRUSVIK_OFFSITE_REGION"] = "eu-west-2";
  all["DRUSVIK_OFFSITE_PREFIX"] = "fleet/host-b";
  all["DRUSVIK_OFFSITE_CA_FILE"] = "/etc/ca.pem";
  all["DRUSVIK_OFFSITE_KEEP"] = "3";
  all["DRUSVIK_OFFSITE_MAX_AGE_DAYS"] = "90";
  all["DRUSVIK_OFFSITE_MAX_RATE"] = "1048576";
  all["DRUSVIK_OFFSITE_STATE_DIR"] = "/run/offsite";
  offsite_settings t;
  ASSERT_TRUE(read_offsite_settings(lookup_in(all), "host-a", &t).ok());
  EXPECT_EQ(t.backup_dirs, (std::vector<std::string>{backups_.path(), "/srv/caches"}));
  EXPECT_EQ(t.s3.region, "eu-west-2");
  EXPECT_EQ(t.prefix, "fleet/host-b");
  EXPECT_EQ(t.s3.ca_file, "/etc/ca.pem");
  EXPECT_EQ(t.keep, 3u);
  EXPECT_EQ(t.max_age_days, 90u);
  EXPECT_EQ(t.max_rate.value_or(0), 1048576u);
  EXPECT_EQ(t.state_dir, "/run/offsite");

  // Plain HTTP is for the loopback alone.
  for (const char* endpoint : {"http://127.0.0.1:57480", "http://127.9.8.7", "http://localhost:1",
                               "http://[::1]:57480", "https://s3.example.org"}) {
    env_map e = env_;
    e["DRUSVIK_OFFSITE_ENDPOINT"] = endpoint;
    offsite_settings u;
    EXPECT_TRUE(read_offsite_settings(lookup_in(e), "host-a", &u).ok()) << endpoint;
  }
}

TEST_F(OffsiteSettings, AMissingOrMalformedSettingNamesItsVariableNeverItsValue) {
  write_file(keys_.file("with-identity"), age_identity_text(identity_) + "\n");
  write_file(keys_.file("empty"), "# nothing but a comment\n\n");
  write_file(keys_.file("garbage"),
             age_recipient_text(identity_.recipient()) + "\nnot-a-key-secretword\n");
  struct row {
    const char* variable;
    std::optional<std::string> value;  // nothing: unset
  };
  const std::vector<row> rows = {
      {"DRUSVIK_OFFSITE_ENDPOINT", std::nullopt},
      {"DRUSVIK_OFFSITE_ENDPOINT", "http://s3.example.org"},
      {"DRUSVIK_OFFSITE_ENDPOINT", "http://128.0.0.1"},
      {"DRUSVIK_OFFSITE_ENDPOINT", "ftp://127.0.0.1"},
      {"DRUSVIK_OFFSITE_ENDPOINT", "https://s3.example.org/path"},
      {"DRUSVIK_OFFSITE_BUCKET", std::nullopt},
      {"DRUSVIK_OFFSITE_BUCKET", "Not_A_Bucket"},
      {"DRUSVIK_OFFSITE_ACCESS_KEY", ""},
      {"DRUSVIK_OFFSITE_SECRET_KEY", std::nullopt},
      {"DRUSVIK_OFFSITE_RECIPIENTS", std::nullopt},
      {"DRUSVIK_OFFSITE_RECIPIENTS", keys_.file("missing")},
      {"DRUSVIK_OFFSITE_RECIPIENTS", keys_.file("with-identity")},
      {"DRUSVIK_OFFSITE_RECIPIENTS", keys_.file("empty")},
      {"DRUSVIK_OFFSITE_RECIPIENTS", keys_.file("garbage")},
      {"DRUSVIK_OFFSITE_PREFIX", "host-a/"},
      {"DRUSVIK_OFFSITE_PREFIX", "../other"},
      {"DRUSVIK_OFFSITE_REGION", "us east"},
      {"DRUSVIK_OFFSITE_KEEP", "0"},
      {"DRUSVIK_OFFSITE_KEEP", "70000"},
      {"DRUSVIK_OFFSITE_KEEP", "7days"},
      {"DRUSVIK_OFFSITE_MAX_AGE_DAYS", "-1"},
      {"DRUSVIK_OFFSITE_MAX_RATE", "fast"},
      {"DRUSVIK_OFFSITE_STATE_DIR", "relative/dir"},
  };
  for (const row& r : rows) {
    env_map e = env_;
    if (r.value) {
      e[r.variable] = *r.value;
    } else {
      e.erase(r.variable);
    }
    const command_result got = run_command({"push"}, e);
    const std::string label = std::string(r.variable) + "=" + r.value.value_or("(unset)");
    EXPECT_EQ(got.exit_status, 2) << label;
    EXPECT_EQ(got.out, "") << label;
    EXPECT_EQ(got.err.find(r.variable), 0u) << label << ": " << got.err;
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << label << ": " << got.err;
    // A value of a character or two may stand in any message by chance.
    if (r.value && r.value->size() > 2) {
      EXPECT_EQ(got.err.find(*r.value), std::string::npos) << label << ": " << got.err;
    }
    EXPECT_EQ(got.err.find("secretword"), std::string::npos) << label;
    EXPECT_EQ(got.err.find("AGE-SECRET-KEY"), std::string::npos) << label;
    EXPECT_EQ(got.err.find(test_s3_server::secret_key), std::string::npos) << label;
  }
  // Neither backup directory.
  env_map e = env_;
  e.erase("DRUSVIK_DB_BACKUP_DIR");
  const command_result got = run_command({"push"}, e);
  EXPECT_EQ(got.exit_status, 2);
  EXPECT_NE(got.err.find("DRUSVIK_DB_BACKUP_DIR"), std::string::npos) << got.err;
}

TEST_F(OffsiteSettings, HelpVersionAndUsageErrors) {
  const command_result help = run_command({"--help"}, {});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(
      help.out.find("usage: managed-backup-offsite push [--dry-run] [--json] [--textfile DIR]\n"),
      0u)
      << help.out;
  const command_result version = run_command({"--version"}, {});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "managed-backup-offsite " MANAGED_BACKUP_VERSION_TEXT "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"pull"}, {"push", "extra"}, {"push", "--fast"}}) {
    const command_result got = run_command(args, env_);
    EXPECT_EQ(got.exit_status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
  }
}

// ---- the push lock ----------------------------------------------------------

using OffsitePushLock = OffsiteFixture;

TEST_F(OffsitePushLock, ASecondPushFindsItHeldAndDoesNothing) {
  make_bucket(true);
  seal("5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d", {1'799'990'000, 0}, "archive");
  push_lock first;
  push_lock_state state = push_lock_state::held_elsewhere;
  ASSERT_TRUE(first.take(state_.file("offsite"), &state).ok());
  ASSERT_EQ(state, push_lock_state::taken);
  EXPECT_EQ(file_mode(state_.file("offsite/push.lock")), 0600u);

  const command_result held = run_command({"push"}, env_);
  EXPECT_EQ(held.exit_status, 0) << held.err;
  EXPECT_EQ(held.out, "push lock held by another push: nothing done\n");
  EXPECT_EQ(held.err, "");
  EXPECT_TRUE(remote_keys().empty());

  // Released with its owner.
  first = push_lock();
  const command_result free = run_command({"push"}, env_);
  EXPECT_EQ(free.exit_status, 0) << free.err;
  EXPECT_EQ(remote_keys().size(), 2u);
}

TEST_F(OffsitePushLock, NeverFollowsALinkOrWaitsOnAFifo) {
  ASSERT_EQ(symlink(keys_.file("target").c_str(), state_.file("offsite/push.lock").c_str()), 0);
  const command_result linked = run_command({"push"}, env_);
  EXPECT_EQ(linked.exit_status, 1);
  EXPECT_NE(linked.err.find("DRUSVIK_OFFSITE_STATE_DIR"), std::string::npos) << linked.err;
  EXPECT_EQ(access(keys_.file("target").c_str(), F_OK), -1);

  ASSERT_EQ(unlink(state_.file("offsite/push.lock").c_str()), 0);
  ASSERT_EQ(mkfifo(state_.file("offsite/push.lock").c_str(), 0600), 0);
  const command_result fifo = run_command({"push"}, env_);
  EXPECT_EQ(fifo.exit_status, 1);
  EXPECT_NE(fifo.err.find("not a regular file"), std::string::npos) << fifo.err;

  const command_result missing_dir = run_command({"push"}, [&] {
    env_map e = env_;
    e["DRUSVIK_OFFSITE_STATE_DIR"] = state_.file("absent");
    return e;
  }());
  EXPECT_EQ(missing_dir.exit_status, 1);
}

// ---- the push against the S3 server -----------------------------------------

using OffsitePush = OffsiteFixture;

constexpr const char* db_a = "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* db_b = "0b8e4f6a-7c2d-4e91-a3b5-c6d7e8f90a1b";

TEST_F(OffsitePush, CopiesNewestFirstEncryptedLockedAndDescribedOnce) {
  make_bucket(true);
  const timespec old_time{1'799'000'000, 5}, new_time{1'799'990'000, 0};
  const std::string a_old = seal(db_a, old_time, patterned(1000, 1));
  const std::string a_new = seal(db_a, new_time, patterned(70'000, 2));
  const std::string b_new = seal(db_b, {1'799'980'000, 0}, patterned(10, 3));
  // Not sealed yet: no sidecar.
  write_file(backups_.file(std::string(db_b) + "-20270114-000000.000000000.dump"), "partial");
  chmod(backups_.file(std::string(db_b) + "-20270114-000000.000000000.dump").c_str(), 0600);

  const command_result first = run_command({"push"}, env_);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The newest archive of every resource before any older one.
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = first.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(first.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 3u) << first.out;
  EXPECT_EQ(lines[0].find("sent databases " + a_new + " ("), 0u) << lines[0];
  EXPECT_EQ(lines[1].find("sent databases " + b_new + " ("), 0u) << lines[1];
  EXPECT_EQ(lines[2].find("sent databases " + a_old + " ("), 0u) << lines[2];

  EXPECT_EQ(remote_keys().size(), 6u);
  const std::string key = "host-a/databases/" + a_new + ".age";
  const std::string ciphertext = get(key);
  EXPECT_EQ(ciphertext.find("age-encryption.org/v1\n"), 0u);
  EXPECT_EQ(decrypt_with_age(ciphertext), read_file(backups_.file(a_new)));

  // Locked in compliance mode until creation + 35 days + 1 day, and the
  // old archive's lock, which would lie in the past, a day from now.
  s3_client client(server_options());
  const auto head = client.head_object(ctx_, key);
  ASSERT_TRUE(head.ok()) << head.status.message();
  EXPECT_EQ(head.value.lock.mode, s3_lock_mode::compliance);
  EXPECT_EQ(head.value.lock.retain_until, new_time.tv_sec + 36 * 86400);
  EXPECT_EQ(client.delete_object(ctx_, key, head.value.version_id).kind(), s3_error_kind::locked);
  const auto old_head = client.head_object(ctx_, "host-a/databases/" + a_old + ".age.json");
  ASSERT_TRUE(old_head.ok()) << old_head.status.message();
  EXPECT_EQ(old_head.value.lock.mode, s3_lock_mode::compliance);
  EXPECT_EQ(old_head.value.lock.retain_until,
            std::max<std::int64_t>(old_time.tv_sec + 36 * 86400, fixed_now + 86400));

  // The metadata object carries the sidecar and what was sent.
  const std::string metadata = get("host-a/databases/" + a_new + ".age.json");
  EXPECT_NE(metadata.find(read_file(backups_.file(a_new + ".json"))), std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find("\"ciphertext_bytes\":" + std::to_string(ciphertext.size())),
            std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find("\"ciphertext_sha256\":\"" + sha256_hex(ciphertext) + "\""),
            std::string::npos)
      << metadata;
  EXPECT_NE(metadata.find(age_recipient_text(identity_.recipient())), std::string::npos);

  // A second push finds every copy and sends nothing.
  const command_result second = run_command({"push"}, env_);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(remote_keys().size(), 6u);
}

TEST_F(OffsitePush, LargeArchivesGoInPartsAndStayDecryptable) {
  make_bucket(true);
  const std::string content = patterned(11u << 20, 7);
  const std::string name = seal(db_a, {1'799'990'000, 0}, content);
  // One part at a time, a slot used again, and every part at once.
  for (const int in_flight : {1, 2, 3}) {
    SCOPED_TRACE("parts in flight: " + std::to_string(in_flight));
    offsite_settings settings;
    ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &settings).ok());
    settings.part_bytes = min_offsite_part_bytes;
    settings.parts_in_flight = in_flight;
    settings.prefix = "host-a/" + std::to_string(in_flight);
    push_report report;
    const push_outcome outcome = run_push(
        settings, ctx_, [] { return fixed_now; }, {}, [](const pushed_archive&) {}, &report);
    ASSERT_EQ(outcome.refusal, push_refusal::none) << outcome.cause;
    ASSERT_TRUE(report.failed.empty()) << report.failed[0].cause;
    ASSERT_EQ(report.sent.size(), 1u);
    EXPECT_EQ(report.sent[0].parts, 3);

    const std::string key = settings.prefix + "/databases/" + name + ".age";
    s3_client client(server_options());
    const auto head = client.head_object(ctx_, key);
    ASSERT_TRUE(head.ok()) << head.status.message();
    EXPECT_NE(head.value.etag.find("-3"), std::string::npos) << head.value.etag;
    EXPECT_EQ(head.value.lock.mode, s3_lock_mode::compliance);
    EXPECT_EQ(client.delete_object(ctx_, key, head.value.version_id).kind(), s3_error_kind::locked);
    const std::string ciphertext = get(key);
    EXPECT_EQ(ciphertext.size(), report.sent[0].ciphertext_bytes);
    EXPECT_TRUE(decrypt_with_age(ciphertext) == content);
    // No upload is left behind.
    const auto uploads = client.list_multipart_uploads(ctx_, "");
    ASSERT_TRUE(uploads.ok());
    EXPECT_TRUE(uploads.value.empty());
  }
}

TEST_F(OffsitePush, RefusesABucketWithoutObjectLockAndWritesNothing) {
  make_bucket(false);
  seal(db_a, {1'799'990'000, 0}, "archive");
  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_NE(got.err.find("Object Lock"), std::string::npos) << got.err;
  EXPECT_TRUE(remote_keys().empty());
}

TEST_F(OffsitePush, AnArchiveThatDiffersFromItsSidecarIsNeverACopy) {
  make_bucket(true);
  const std::string small = seal(db_a, {1'799'990'000, 0}, "archive");
  write_file(backups_.file(small), "archivX");
  const std::string large = seal(db_b, {1'799'990'000, 0}, patterned(6u << 20, 9));
  // Same size, last byte changed: found only at the end of the multipart upload.
  std::string damaged = read_file(backups_.file(large));
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  write_file(backups_.file(large), damaged);

  offsite_settings settings;
  ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &settings).ok());
  settings.part_bytes = min_offsite_part_bytes;
  push_report report;
  const push_outcome outcome = run_push(
      settings, ctx_, [] { return fixed_now; }, {}, [](const pushed_archive&) {}, &report);
  ASSERT_EQ(outcome.refusal, push_refusal::none) << outcome.cause;
  EXPECT_TRUE(report.sent.empty());
  ASSERT_EQ(report.failed.size(), 2u);
  for (const failed_archive& f : report.failed) {
    EXPECT_EQ(f.cause, "archive differs from its sidecar") << f.name;
  }
  EXPECT_TRUE(remote_keys().empty());
  s3_client client(server_options());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  EXPECT_TRUE(uploads.value.empty());

  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_NE(got.err.find("databases " + small + ": archive differs from its sidecar\n"),
            std::string::npos)
      << got.err;
}

TEST_F(OffsitePush, WrongCredentialsFailWithoutTheSecret) {
  make_bucket(true);
  seal(db_a, {1'799'990'000, 0}, "archive");
  env_["DRUSVIK_OFFSITE_SECRET_KEY"] = "wrong-secret-key-that-must-not-show";
  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err.find("push refused: "), 0u) << got.err;
  EXPECT_EQ(got.err.find("wrong-secret-key"), std::string::npos) << got.err;
  EXPECT_TRUE(remote_keys().empty());
}

TEST_F(OffsitePush, AbortsUploadsThatAnEarlierPushLeftBehind) {
  make_bucket(true);
  s3_client client(server_options());
  const auto left = client.create_multipart_upload(ctx_, "host-a/databases/stale.age");
  ASSERT_TRUE(left.ok()) << left.status.message();
  // Another host's upload under its own prefix is not this push's.
  const auto other = client.create_multipart_upload(ctx_, "host-b/databases/busy.age");
  ASSERT_TRUE(other.ok()) << other.status.message();
  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 0) << got.err;
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok()) << uploads.status.message();
  ASSERT_EQ(uploads.value.size(), 1u);
  EXPECT_EQ(uploads.value[0].key, "host-b/databases/busy.age");
}

TEST_F(OffsitePush, DryRunPrintsThePlanAndChangesNothing) {
  make_bucket(true);
  const std::string name = seal(db_a, {1'799'990'000, 0}, "archive");
  s3_client client(server_options());
  ASSERT_TRUE(client.create_multipart_upload(ctx_, "host-a/databases/stale.age").ok());
  ASSERT_EQ(mkdir(state_.file("textfile").c_str(), 0755), 0);

  const command_result plan =
      run_command({"push", "--dry-run", "--textfile", state_.file("textfile")}, env_);
  EXPECT_EQ(plan.exit_status, 0) << plan.err;
  // Locked until creation + 35 days + 1 day.
  EXPECT_EQ(plan.out,
            "would send databases " + name + " (7 bytes), locked until 2027-02-20T05:13:20Z\n");
  EXPECT_TRUE(remote_keys().empty());
  EXPECT_TRUE(list_dir(state_.file("textfile")).empty());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  EXPECT_EQ(uploads.value.size(), 1u);

  const command_result json = run_command({"push", "--dry-run", "--json"}, env_);
  EXPECT_EQ(json.exit_status, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["dry_run"], true);
  ASSERT_EQ(parsed["planned"].size(), 1u);
  EXPECT_EQ(parsed["planned"][0]["archive"], name);
  EXPECT_EQ(parsed["planned"][0]["retain_until"], 1'799'990'000 + 36 * 86400);
  EXPECT_TRUE(parsed["sent"].empty());
}

TEST_F(OffsitePush, JsonAndMetricsTellWhatWasSentAndWhatIsPending) {
  make_bucket(true);
  const timespec older{1'799'900'000, 0}, newer{1'799'990'000, 0};
  const std::string copied = seal(db_a, older, "first");
  ASSERT_EQ(run_command({"push"}, env_).exit_status, 0);
  const std::string fresh = seal(db_a, newer, "second");
  const std::string damaged = seal(db_b, newer, "third");
  write_file(backups_.file(damaged), "thirX");
  ASSERT_EQ(mkdir(state_.file("textfile").c_str(), 0755), 0);

  const command_result got =
      run_command({"push", "--json", "--textfile", state_.file("textfile")}, env_);
  EXPECT_EQ(got.exit_status, 1);
  const auto parsed = nlohmann::json::parse(got.out);
  EXPECT_EQ(parsed["already_copied"], 1);
  ASSERT_EQ(parsed["sent"].size(), 1u);
  EXPECT_EQ(parsed["sent"][0]["archive"], fresh);
  ASSERT_EQ(parsed["failed"].size(), 1u);
  EXPECT_EQ(parsed["failed"][0]["cause"], "archive differs from its sidecar");

  const std::string metrics = read_file(state_.file("textfile/managed-backup-offsite.prom"));
  const std::string a = "{kind=\"databases\",resource_id=\"" + std::string(db_a) + "\"}";
  const std::string b = "{kind=\"databases\",resource_id=\"" + std::string(db_b) + "\"}";
  for (const std::string& line : {
           std::string("drusvik_managed_backup_offsite_last_run_success 0\n"),
           std::string("drusvik_managed_backup_offsite_last_success_timestamp_seconds 0\n"),
           std::string("drusvik_managed_backup_offsite_sent_objects 1\n"),
           // The oldest copy, created at `older`, locked a day past the push.
           "drusvik_managed_backup_offsite_earliest_lock_expiry_timestamp_seconds " +
               std::to_string(
                   std::max<std::int64_t>(older.tv_sec + 36 * 86400, fixed_now + 86400)) +
               "\n",
           "drusvik_managed_backup_offsite_newest_copy_created_timestamp_seconds" + a +
               " 1799990000\n",
           "drusvik_managed_backup_offsite_newest_copy_age_seconds" + a + " " +
               std::to_string(fixed_now - newer.tv_sec) + "\n",
           "drusvik_managed_backup_offsite_lag_seconds" + a + " 0\n",
           "drusvik_managed_backup_offsite_newest_copy_created_timestamp_seconds" + b + " 0\n",
           "drusvik_managed_backup_offsite_lag_seconds" + b + " 1799990000\n",
           "drusvik_managed_backup_offsite_pending_archives" + b + " 1\n",
           "drusvik_managed_backup_offsite_pending_bytes" + b + " 5\n",
       }) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  EXPECT_EQ(metrics.find("newest_copy_age_seconds" + b), std::string::npos) << metrics;
}

TEST_F(OffsitePush, PrunesOldVerifiedCopiesBeyondTheNewestKeepButNeverALockedOne) {
  make_bucket(true);
  env_["DRUSVIK_OFFSITE_KEEP"] = "2";
  s3_client client(server_options());
  // Copies of earlier pushes whose locks have run out, as objects without a
  // lock, one still locked, and an archive object without its receipt.
  auto remote_copy = [&](std::time_t created, bool locked, bool receipt) {
    const std::string name = std::string(db_a) + "-" + archive_time_stamp({created, 0}) + ".dump";
    const std::string base = "host-a/databases/" + name;
    s3_object_lock lock;
    if (locked)
      lock = {s3_lock_mode::compliance, static_cast<std::int64_t>(std::time(nullptr)) + 86400};
    EXPECT_TRUE(
        client.put_object(ctx_, base + ".age", s3_payload::of("old ciphertext"), lock).ok());
    if (receipt) {
      EXPECT_TRUE(client.put_object(ctx_, base + ".age.json", s3_payload::of("{}"), lock).ok());
    }
    return name;
  };
  const std::string oldest = remote_copy(1'700'000'000, false, true);
  const std::string locked = remote_copy(1'705'000'000, true, true);
  const std::string older = remote_copy(1'710'000'000, false, true);
  const std::string kept = remote_copy(1'720'000'000, false, true);
  const std::string orphan = remote_copy(1'690'000'000, false, false);
  const std::string fresh = seal(db_a, {1'799'990'000, 0}, "newest");

  const command_result plan = run_command({"push", "--dry-run"}, env_);
  EXPECT_EQ(plan.exit_status, 0) << plan.err;
  EXPECT_EQ(plan.out, "would send databases " + fresh +
                          " (6 bytes), locked until 2027-02-20T05:13:20Z\n"
                          "would prune databases " +
                          older + "\nwould prune databases " + locked + "\nwould prune databases " +
                          oldest + "\n");
  const std::size_t before = remote_keys().size();
  EXPECT_EQ(before, 9u);

  const command_result got = run_command({"push"}, env_);
  EXPECT_EQ(got.exit_status, 0) << got.err;
  EXPECT_NE(got.out.find("kept databases " + locked + " (still locked)\n"), std::string::npos)
      << got.out;
  EXPECT_NE(got.out.find("pruned databases " + older + "\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("pruned databases " + oldest + "\n"), std::string::npos) << got.out;
  const std::vector<std::string> keys = remote_keys();
  auto has = [&keys](const std::string& name, const char* suffix) {
    return std::find(keys.begin(), keys.end(), "host-a/databases/" + name + suffix) != keys.end();
  };
  EXPECT_TRUE(has(fresh, ".age") && has(fresh, ".age.json"));
  EXPECT_TRUE(has(kept, ".age") && has(kept, ".age.json"));
  EXPECT_TRUE(has(locked, ".age") && has(locked, ".age.json"));
  EXPECT_TRUE(has(orphan, ".age"));
  EXPECT_FALSE(has(older, ".age") || has(older, ".age.json"));
  EXPECT_FALSE(has(oldest, ".age") || has(oldest, ".age.json"));
  // Every version is gone, not hidden behind a delete marker.
  const auto versions = client.list_object_versions(ctx_, "host-a/databases/" + oldest);
  ASSERT_TRUE(versions.ok());
  EXPECT_TRUE(versions.value.empty());
}

TEST_F(OffsitePush, AStoppedPushLeavesNoHalfCopyAndRecordsAFailure) {
  make_bucket(true);
  const std::string first = seal(db_a, {1'799'990'000, 0}, "first");
  const std::string second = seal(db_b, {1'799'980'000, 0}, patterned(6u << 20, 4));
  offsite_settings settings;
  ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &settings).ok());
  settings.part_bytes = min_offsite_part_bytes;
  std::atomic<bool> stop{false};
  const run_context ctx = run_context::with_timeout(120s, &stop);
  push_report report;
  // The stop arrives once the first archive is copied, as a signal would.
  const push_outcome outcome = run_push(
      settings, ctx, [] { return fixed_now; }, {},
      [&stop](const pushed_archive&) { stop.store(true); }, &report);
  ASSERT_EQ(outcome.refusal, push_refusal::none) << outcome.cause;
  ASSERT_EQ(report.sent.size(), 1u);
  EXPECT_EQ(report.sent[0].name, first);
  ASSERT_EQ(report.failed.size(), 1u);
  EXPECT_EQ(report.failed[0].name, second);
  EXPECT_EQ(report.failed[0].cause, "push stopped");
  EXPECT_EQ(remote_keys().size(), 2u);
  s3_client client(server_options());
  const auto uploads = client.list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok());
  EXPECT_TRUE(uploads.value.empty());
}

TEST_F(OffsitePush, TlsNeedsTheConfiguredCaAndASkewedClockIsNamed) {
  make_bucket(true);
  seal(db_a, {1'799'990'000, 0}, "archive");
  env_["DRUSVIK_OFFSITE_ENDPOINT"] = test_s3_server::https_endpoint;
  // The test CA is not among the system's.
  const command_result untrusted = run_command({"push"}, env_);
  EXPECT_EQ(untrusted.exit_status, 1);
  EXPECT_EQ(untrusted.err.find("push refused: "), 0u) << untrusted.err;
  EXPECT_TRUE(remote_keys().empty());
  env_["DRUSVIK_OFFSITE_CA_FILE"] = test_s3_server::ca_file;
  const command_result trusted = run_command({"push"}, env_);
  EXPECT_EQ(trusted.exit_status, 0) << trusted.err;
  EXPECT_EQ(remote_keys().size(), 2u);

  seal(db_b, {1'799'990'000, 0}, "archive");
  offsite_settings settings;
  ASSERT_TRUE(read_offsite_settings(lookup_in(env_), "host-a", &settings).ok());
  settings.s3.clock = [] { return std::time(nullptr) - 3600; };
  push_report report;
  const push_outcome outcome = run_push(
      settings, ctx_, [] { return fixed_now; }, {}, [](const pushed_archive&) {}, &report);
  EXPECT_EQ(outcome.refusal, push_refusal::remote_unreachable);
  EXPECT_NE(outcome.cause.find("clock"), std::string::npos) << outcome.cause;
  EXPECT_EQ(remote_keys().size(), 2u);
}

// ---- the remote catalogue ---------------------------------------------------

TEST(OffsiteMetadata, ParsesWhatThePushWritesAndNamesTheFirstWrongMember) {
  age_identity one, two;
  ASSERT_TRUE(generate_age_identity(&one).ok());
  ASSERT_TRUE(generate_age_identity(&two).ok());
  const std::string name = std::string(db_a) + "-20270115-080000.000000000.dump";
  const std::string digest(64, 'a'), cipher_digest(64, 'b');
  const std::string sidecar =
      sidecar_text(name, 1234, created_at_text({1'800'000'000, 0}), db_a, digest);
  const std::string good =
      metadata_text("databases", sidecar, 5678, cipher_digest, {one.recipient(), two.recipient()},
                    16 << 20, 0, 1'803'110'400);
  remote_metadata m;
  std::string problem;
  ASSERT_TRUE(parse_metadata(good, &m, &problem)) << problem << "\n" << good;
  EXPECT_EQ(m.kind, "databases");
  EXPECT_EQ(m.sidecar_text, sidecar);
  EXPECT_EQ(m.archive, name);
  EXPECT_EQ(m.bytes, 1234u);
  EXPECT_EQ(m.created_at.tv_sec, 1'800'000'000);
  EXPECT_EQ(m.resource_id, db_a);
  EXPECT_EQ(m.sha256, digest);
  EXPECT_EQ(m.ciphertext_bytes, 5678u);
  EXPECT_EQ(m.ciphertext_sha256, cipher_digest);
  EXPECT_EQ(m.recipients, (std::vector<age_recipient>{one.recipient(), two.recipient()}));
  EXPECT_EQ(m.part_bytes, 16u << 20);
  EXPECT_EQ(m.parts, 0);
  EXPECT_EQ(m.retain_until, 1'803'110'400);

  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string first_recipient = age_recipient_text(one.recipient());
  struct bad_case {
    std::string text;
    std::string problem;
  };
  const bad_case cases[] = {
      {"", "format"},
      {replaced("\"format\":1", "\"format\":2"), "format"},
      {replaced("\"format\":1,", ""), "format"},
      {replaced("\"databases\"", "\"secrets\""), "kind"},
      {replaced("\"databases\"", "\"caches\""), "sidecar"},  // a .dump is no cache
      {replaced(sidecar, "{}"), "sidecar"},
      {replaced("\"bytes\":1234", "\"bytes\":-1"), "sidecar"},
      {replaced(db_a, "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4e"), "sidecar"},  // another resource
      {replaced("\"ciphertext_bytes\":5678", "\"ciphertext_bytes\":\"5678\""), "ciphertext_bytes"},
      {replaced("\"ciphertext_bytes\":5678", "\"ciphertext_bytes\":05678"), "ciphertext_bytes"},
      {replaced("\"ciphertext_bytes\":5678,", ""), "ciphertext_bytes"},
      {replaced(cipher_digest, cipher_digest.substr(1)), "ciphertext_sha256"},
      {replaced(cipher_digest, std::string(64, 'B')), "ciphertext_sha256"},
      {replaced(first_recipient, first_recipient.substr(0, 20)), "recipients"},
      {replaced(first_recipient, "AGE-SECRET-KEY-1"), "recipients"},
      {replaced(",\"" + age_recipient_text(two.recipient()) + "\"", ",\"\""), "recipients"},
      {metadata_text("databases", sidecar, 5678, cipher_digest, {}, 16 << 20, 0, 1), "recipients"},
      {replaced("\"part_bytes\":16777216", "\"part_bytes\":0"), "part_bytes"},
      {replaced("\"parts\":0", "\"parts\":x"), "parts"},
      {replaced("\"retain_until\":1803110400", "\"retain_until\":99999999999999999999"),
       "retain_until"},
      {good.substr(0, good.size() - 1), "trailing text"},
      {good + "\n", "trailing text"},
      {replaced("{\"format\"", "{ \"format\""), "format"},
  };
  for (const bad_case& c : cases) {
    remote_metadata parsed;
    std::string why;
    EXPECT_FALSE(parse_metadata(c.text, &parsed, &why)) << c.text;
    EXPECT_EQ(why, "metadata malformed: " + c.problem) << c.text;
  }
}

using OffsiteCatalog = OffsiteFixture;

// Two job hosts push into one bucket, under prefixes where one is the
// other's beginning, for the same resource ID: each push prunes only its
// own prefix's copies, and the catalogue of every prefix holds both.
TEST_F(OffsiteCatalog, TwoHostsShareABucketAndEachPrunesOnlyItsOwnPrefix) {
  make_bucket(true);
  env_["DRUSVIK_OFFSITE_KEEP"] = "1";
  s3_client client(server_options());
  // Copies of earlier pushes whose locks have run out, as objects without a
  // lock.
  auto plant = [&](const std::string& prefix, std::time_t created) {
    const std::string name = std::string(db_a) + "-" + archive_time_stamp({created, 0}) + ".dump";
    const std::string base = prefix + "/databases/" + name;
    EXPECT_TRUE(client.put_object(ctx_, base + ".age", s3_payload::of("old ciphertext")).ok());
    EXPECT_TRUE(client.put_object(ctx_, base + ".age.json", s3_payload::of("{}")).ok());
    return name;
  };
  const std::string a_old = plant("host-a", 1'700'000'000);
  const std::string other_old = plant("host-a2", 1'700'000'100);
  const std::string other_older = plant("host-a2", 1'690'000'000);
  ASSERT_TRUE(client.put_object(ctx_, "stray-top-level-object", s3_payload::of("x")).ok());
  const std::string fresh = seal(db_a, {1'799'990'000, 0}, "newest of host a");

  const command_result a = run_command({"push"}, env_);
  ASSERT_EQ(a.exit_status, 0) << a.err;
  EXPECT_EQ(a.out.find("sent databases " + fresh), 0u) << a.out;
  EXPECT_NE(a.out.find("pruned databases " + a_old + "\n"), std::string::npos) << a.out;
  EXPECT_EQ(a.out.find(other_old), std::string::npos) << a.out;
  EXPECT_EQ(a.out.find(other_older), std::string::npos) << a.out;

  remote_catalog every;
  ASSERT_TRUE(
      read_remote_catalog(client, ctx_, every_prefix, {.read_metadata = true}, &every).ok());
  ASSERT_EQ(every.resources.size(), 2u);
  const remote_resource& host_a = every.resources[0];
  const remote_resource& host_a2 = every.resources[1];
  EXPECT_EQ(host_a.prefix, "host-a");
  EXPECT_EQ(host_a.kind, "databases");
  EXPECT_EQ(host_a.resource_id, db_a);
  ASSERT_EQ(host_a.copies.size(), 1u);
  const remote_copy& copy = host_a.copies[0];
  EXPECT_EQ(copy.name, fresh);
  EXPECT_EQ(copy.archive_key, "host-a/databases/" + fresh + ".age");
  EXPECT_EQ(copy.metadata_key, "host-a/databases/" + fresh + ".age.json");
  ASSERT_TRUE(copy.metadata_read) << copy.metadata_problem;
  const std::string ciphertext = get(copy.archive_key);
  EXPECT_EQ(copy.metadata.ciphertext_bytes, ciphertext.size());
  EXPECT_EQ(copy.metadata.ciphertext_sha256, sha256_hex(ciphertext));
  EXPECT_EQ(copy.metadata.sha256, sha256_hex("newest of host a"));
  EXPECT_EQ(copy.metadata.recipients, std::vector<age_recipient>{identity_.recipient()});
  ASSERT_EQ(copy.archive_versions.size(), 1u);
  const auto head = client.head_object(ctx_, copy.archive_key);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(copy.archive_versions[0].version_id, head.value.version_id);
  EXPECT_EQ(copy.archive_versions[0].size, ciphertext.size());
  EXPECT_EQ(copy.metadata.retain_until, head.value.lock.retain_until);
  // The other host's copies, newest first, untouched; their receipts are
  // no metadata the push writes.
  EXPECT_EQ(host_a2.prefix, "host-a2");
  ASSERT_EQ(host_a2.copies.size(), 2u);
  EXPECT_EQ(host_a2.copies[0].name, other_old);
  EXPECT_EQ(host_a2.copies[1].name, other_older);
  EXPECT_FALSE(host_a2.copies[0].metadata_read);
  EXPECT_EQ(host_a2.copies[0].metadata_problem, "metadata malformed: format");
  EXPECT_EQ(every.foreign_keys, std::vector<std::string>{"stray-top-level-object"});

  // One prefix's catalogue holds that prefix alone.
  remote_catalog only_a;
  ASSERT_TRUE(read_remote_catalog(client, ctx_, "host-a", {}, &only_a).ok());
  ASSERT_EQ(only_a.resources.size(), 1u);
  EXPECT_EQ(only_a.resources[0].prefix, "host-a");
  EXPECT_FALSE(only_a.resources[0].copies[0].metadata_read);

  // The second host prunes its own older copy and leaves the first's.
  env_["DRUSVIK_OFFSITE_PREFIX"] = "host-a2";
  const command_result a2 = run_command({"push"}, env_);
  ASSERT_EQ(a2.exit_status, 0) << a2.err;
  EXPECT_NE(a2.out.find("sent databases " + fresh), std::string::npos) << a2.out;
  EXPECT_NE(a2.out.find("pruned databases " + other_old + "\n"), std::string::npos) << a2.out;
  EXPECT_NE(a2.out.find("pruned databases " + other_older + "\n"), std::string::npos) << a2.out;
  remote_catalog after;
  ASSERT_TRUE(read_remote_catalog(client, ctx_, every_prefix, {}, &after).ok());
  ASSERT_EQ(after.resources.size(), 2u);
  for (const remote_resource& r : after.resources) {
    ASSERT_EQ(r.copies.size(), 1u) << r.prefix;
    EXPECT_EQ(r.copies[0].name, fresh) << r.prefix;
  }
}

// A key deleted without a version (a delete marker on top) is no copy; an
// archive object without its receipt is listed as such.
TEST_F(OffsiteCatalog, ADeleteMarkerHidesAKeyAndAnArchiveWithoutReceiptIsListed) {
  make_bucket(true);
  s3_client client(server_options());
  const std::string name =
      std::string(db_b) + "-" + archive_time_stamp({1'799'000'000, 0}) + ".rdb";
  const std::string base = "host-a/caches/" + name;
  ASSERT_TRUE(client.put_object(ctx_, base + ".age", s3_payload::of("first")).ok());
  ASSERT_TRUE(client.put_object(ctx_, base + ".age", s3_payload::of("second")).ok());
  ASSERT_TRUE(client.put_object(ctx_, base + ".age.json", s3_payload::of("{}")).ok());
  ASSERT_TRUE(client.delete_object(ctx_, base + ".age.json").ok());
  remote_catalog catalog;
  ASSERT_TRUE(read_remote_catalog(client, ctx_, "host-a", {.read_metadata = true}, &catalog).ok());
  ASSERT_EQ(catalog.resources.size(), 1u);
  ASSERT_EQ(catalog.resources[0].copies.size(), 1u);
  const remote_copy& copy = catalog.resources[0].copies[0];
  EXPECT_EQ(copy.kind, "caches");
  EXPECT_FALSE(copy.has_metadata());
  ASSERT_EQ(copy.archive_versions.size(), 2u);
  EXPECT_EQ(copy.archive_versions[0].size, 6u);  // the current one first
  EXPECT_EQ(copy.archive_versions[1].size, 5u);
  EXPECT_FALSE(copy.metadata_read);
}

}  // namespace
