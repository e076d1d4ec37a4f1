// The check's rows on the store off the host, against the real radosgw of
// the test command, and against a loopback server that plays a store whose
// lock does not hold.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "check/check_report.h"
#include "check/offsite_probes.h"
#include "common/base/age_format.h"
#include "common/base/s3_client.h"
#include "test_bucket.h"
#include "test_gateway.h"
#include "test_s3_server.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using env_map = std::map<std::string, std::string>;

// Builds the lookup the probes read settings through, treating a missing or empty variable as
// unset, so a case can clear a setting by mapping it to "". The lambda holds env by reference, so
// env must outlive every call; probe uses it only inside its own call.
environment_lookup lookup_in(const env_map& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

// The time limit given to each probe: ten seconds converted to the run context's clock units,
// paired with the text used when it expires.
const probe_time ten_seconds{std::chrono::duration_cast<run_context::clock::duration>(10s),
                             "timeout expired after 10 s"};

// The default clock for probe; one fault case swaps in a clock an hour ahead to see the
// credentials row fail on it.
std::time_t system_now() { return std::time(nullptr); }

// The rows by name, and all their text together for the secret's search.
struct probed {
  // Keyed by row name, so a second row of the same name would replace the first here while order
  // would list the name twice.
  std::map<std::string, check_row> rows;
  // Names in the order the probes returned them, compared whole against the expected sequence of
  // rows.
  std::vector<std::string> order;
  std::string text;

  // A name with no row gives a shared failed row whose cause is "no row", so asserting on a
  // missing row fails the test instead of reading past the map's end.
  const check_row& operator[](const std::string& name) const {
    static const check_row none{.check = "none", .result = verdict::failed, .cause = "no row"};
    const auto it = rows.find(name);
    return it == rows.end() ? none : it->second;
  }
};

// Runs the offsite probes for host "host-a" with the ten-second limit and the given clock, and
// expects every row to belong to the "offsite" check. Each row's name, detail, cause and JSON line
// are appended to text, so one search finds a secret leaked into any of them, JSON fields
// included.
probed probe(const env_map& env, const std::function<std::time_t()>& clock = system_now) {
  probed p;
  for (check_row& row : probe_offsite_store(lookup_in(env), "host-a", clock, ten_seconds)) {
    EXPECT_EQ(row.check, "offsite");
    p.text += row.name + " " + row.detail + " " + row.cause + " " + json_line(row);
    p.order.push_back(row.name);
    p.rows[row.name] = std::move(row);
  }
  return p;
}

// One line per row in probe order, with verdict, detail and cause, used as the failure message so
// a broken expectation shows every row.
std::string describe(const probed& p) {
  std::string text;
  for (const std::string& name : p.order) {
    const check_row& row = p[name];
    text += name + ": " + std::string(verdict_text(row.result)) + " | " + row.detail + " | " +
            row.cause + "\n";
  }
  return text;
}

class CheckOffsiteTest : public ::testing::Test {
 protected:
  // Each test gets a new age identity whose recipient is the only line of the recipients file, and
  // store settings naming a bucket with a fresh name, so canaries from other runs are never seen.
  void SetUp() override {
    ASSERT_TRUE(generate_age_identity(&identity_).ok());
    write_file(keys_.file("recipients"), age_recipient_text(identity_.recipient()) + "\n");
    env_ = test_bucket::store_settings(test_bucket::fresh_name("mb-check"));
    env_["DRUSVIK_OFFSITE_RECIPIENTS"] = keys_.file("recipients");
  }

  s3_options server_options() const {
    return test_bucket::options(env_.at("DRUSVIK_OFFSITE_BUCKET"));
  }

  void make_bucket(bool object_lock) {
    test_bucket::make(ctx_, env_.at("DRUSVIK_OFFSITE_BUCKET"), object_lock);
  }

  // The canary's versions that are objects (not delete markers).
  std::vector<s3_version_entry> canary_versions() {
    // Lists all versions in the bucket (empty prefix) and keeps only host-a's canary key; delete
    // markers are skipped, so a deleted canary shows up as a missing version.
    s3_client client(server_options());
    const auto listed = client.list_object_versions(ctx_, "");
    EXPECT_TRUE(listed.ok()) << listed.status.message();
    std::vector<s3_version_entry> found;
    for (const s3_version_entry& v : listed.value) {
      if (v.key == offsite_canary_key("host-a") && !v.delete_marker) found.push_back(v);
    }
    return found;
  }

  scoped_temp_dir keys_;
  age_identity identity_;
  env_map env_;
  run_context ctx_ = run_context::with_timeout(60s);
};

// A host without a store has no rows; one whose settings are wrong has a
// failed row naming the variable, never its value, and still the row of
// its recipients file, which is read on its own.
TEST_F(CheckOffsiteTest, SettingsDecideTheRowsAndNameTheirVariable) {
  // No store variables at all give no rows, not failed ones.
  EXPECT_TRUE(probe({}).order.empty());
  EXPECT_TRUE(probe({{"DRUSVIK_OFFSITE_REGION", "eu-west-1"}}).order.empty())
      << "a region alone names no store";

  // A recipients file holding the identity's private text, for the case that must refuse a private
  // key among the recipients.
  write_file(keys_.file("private"), age_identity_text(identity_) + "\n");
  struct settings_case {
    const char* what;
    env_map changes;
    const char* failed_row;
    const char* cause_names;
  };
  const settings_case cases[] = {
      {"an endpoint of another scheme",
       {{"DRUSVIK_OFFSITE_ENDPOINT", "ftp://objects.example"}},
       "settings",
       "DRUSVIK_OFFSITE_ENDPOINT"},
      {"plain http off the loopback",
       {{"DRUSVIK_OFFSITE_ENDPOINT", "http://192.0.2.7:9000"}},
       "settings",
       "DRUSVIK_OFFSITE_ENDPOINT"},
      {"no secret key",
       {{"DRUSVIK_OFFSITE_SECRET_KEY", ""}},
       "settings",
       "DRUSVIK_OFFSITE_SECRET_KEY"},
      {"no recipients file",
       {{"DRUSVIK_OFFSITE_RECIPIENTS", ""}},
       "recipients",
       "DRUSVIK_OFFSITE_RECIPIENTS"},
      {"a private key among the recipients",
       {{"DRUSVIK_OFFSITE_RECIPIENTS", keys_.file("private")}},
       "recipients",
       "DRUSVIK_OFFSITE_RECIPIENTS"},
  };
  // Each case starts from the working settings and changes one thing; a value of "" removes the
  // variable, since lookup_in treats empty as unset.
  for (const settings_case& c : cases) {
    env_map env = env_;
    for (const auto& [name, value] : c.changes) env[name] = value;
    const probed p = probe(env);
    EXPECT_EQ(p[c.failed_row].result, verdict::failed) << c.what << "\n" << describe(p);
    EXPECT_NE(p[c.failed_row].cause.find(c.cause_names), std::string::npos) << c.what << "\n"
                                                                            << describe(p);
    // Across all rows' text the secret key, the temporary key directory's path and any value the
    // case set must all be absent, while the failed row's cause still names the variable.
    EXPECT_EQ(p.text.find(test_s3_server::secret_key), std::string::npos) << c.what;
    EXPECT_EQ(p.text.find(keys_.path()), std::string::npos) << c.what;
    for (const auto& [name, value] : c.changes) {
      // An empty value is skipped because find("") matches at position 0 in any text.
      if (!value.empty()) {
        EXPECT_EQ(p.text.find(value), std::string::npos) << c.what;
      }
    }
  }
}

// A protected bucket: every row ok, and the canary is written once, locked,
// and is still there after the refused delete of two checks.
TEST_F(CheckOffsiteTest, AProtectedBucketPassesAndItsCanaryIsWrittenOnceAndSurvives) {
  make_bucket(true);
  // Two checks in a row: the second must find the canary the first wrote and add no version.
  for (int run = 0; run < 2; ++run) {
    const probed p = probe(env_);
    EXPECT_EQ(p.order, (std::vector<std::string>{"endpoint", "credentials", "bucket", "recipients",
                                                 "protection"}))
        << describe(p);
    for (const std::string& name : p.order)
      EXPECT_EQ(p[name].result, verdict::ok) << name << "\n" << describe(p);
    // The detail names the refusal of the probe's delete of the locked canary.
    EXPECT_NE(p["protection"].detail.find("refused"), std::string::npos) << describe(p);
    EXPECT_EQ(p.text.find(test_s3_server::secret_key), std::string::npos);
  }
  const std::vector<s3_version_entry> versions = canary_versions();
  ASSERT_EQ(versions.size(), 1u) << "one canary, written by the first check only";
  s3_client client(server_options());
  const auto head = client.head_object(ctx_, versions[0].key, versions[0].version_id);
  ASSERT_TRUE(head.ok()) << head.status.message();
  // The canary must be in compliance mode and retained until at least the lock length less the
  // minimum time left, counted from now.
  EXPECT_EQ(head.value.lock.mode, s3_lock_mode::compliance);
  EXPECT_GE(head.value.lock.retain_until,
            system_now() + offsite_canary_lock_seconds - offsite_canary_min_left_seconds);

  // A canary whose lock runs out within a day (here one written by hand,
  // locked for an hour) is not trusted: a new version is written, locked
  // anew, and both old ones stay.
  const auto short_lock = client.put_object(
      ctx_, versions[0].key, s3_payload::of("canary"),
      s3_object_lock{.mode = s3_lock_mode::compliance, .retain_until = system_now() + 3600});
  ASSERT_TRUE(short_lock.ok()) << short_lock.status.message();
  const probed later = probe(env_);
  EXPECT_EQ(later["protection"].result, verdict::ok) << describe(later);
  // Three versions: the first check's, the hand-written one-hour one, and the one this check
  // wrote; none was removed.
  EXPECT_EQ(canary_versions().size(), 3u);
  // A head without a version id reads the newest version, which must be the renewed canary with at
  // least the minimum time left.
  const auto renewed = client.head_object(ctx_, versions[0].key);
  ASSERT_TRUE(renewed.ok()) << renewed.status.message();
  EXPECT_GE(renewed.value.lock.retain_until, system_now() + offsite_canary_min_left_seconds);
}

// Each fault fails its own row with its cause, and the rows that build on it
// say they were not checked.
TEST_F(CheckOffsiteTest, EachFaultFailsItsOwnRow) {
  // The bucket here has no Object Lock, so every case meets a store the protection row cannot
  // pass.
  make_bucket(false);
  struct fault_case {
    const char* what;
    env_map changes;
    std::function<std::time_t()> clock;
    const char* failed_row;
    const char* cause_has;
  };
  // Each case names the row that must fail; a cause_has of "" accepts any cause, since find("")
  // returns 0.
  const fault_case cases[] = {
      {"a bucket without Object Lock", {}, system_now, "bucket", "Object Lock"},
      {"no such bucket",
       {{"DRUSVIK_OFFSITE_BUCKET", test_bucket::fresh_name("mb-check")}},
       system_now,
       "bucket",
       ""},
      {"a wrong secret key",
       {{"DRUSVIK_OFFSITE_SECRET_KEY", "not-the-secret-key-of-this-user"}},
       system_now,
       "credentials",
       ""},
      {"a clock an hour ahead", {}, [] { return system_now() + 3600; }, "credentials", "clock"},
      {"nothing listening",
       {{"DRUSVIK_OFFSITE_ENDPOINT", "http://127.0.0.1:1"}},
       system_now,
       "endpoint",
       ""},
      {"TLS without the CA that signed the server",
       {{"DRUSVIK_OFFSITE_ENDPOINT", test_s3_server::https_endpoint}},
       system_now,
       "endpoint",
       ""},
  };
  for (const fault_case& c : cases) {
    env_map env = env_;
    for (const auto& [name, value] : c.changes) env[name] = value;
    const probed p = probe(env, c.clock);
    // Whatever fails, all five rows are still reported.
    ASSERT_EQ(p.order.size(), 5u) << c.what << "\n" << describe(p);
    EXPECT_EQ(p[c.failed_row].result, verdict::failed) << c.what << "\n" << describe(p);
    EXPECT_NE(p[c.failed_row].cause.find(c.cause_has), std::string::npos) << c.what << "\n"
                                                                          << describe(p);
    EXPECT_EQ(p["protection"].result, verdict::failed) << c.what << "\n" << describe(p);
    // rfind with a start of 0 returns 0 only if the cause begins with "not checked: ".
    EXPECT_EQ(p["protection"].cause.rfind("not checked: ", 0), 0u) << c.what << "\n" << describe(p);
    // The recipients row is ok in every case, since the file is read without the store.
    EXPECT_EQ(p["recipients"].result, verdict::ok) << c.what;
    EXPECT_EQ(p.text.find(test_s3_server::secret_key), std::string::npos) << c.what;
  }
  EXPECT_TRUE(canary_versions().empty()) << "nothing is written to an unprotected bucket";

  // The same server over TLS with the configured CA answers.
  env_map tls = env_;
  tls["DRUSVIK_OFFSITE_ENDPOINT"] = test_s3_server::https_endpoint;
  tls["DRUSVIK_OFFSITE_CA_FILE"] = test_s3_server::ca_file;
  const probed p = probe(tls);
  EXPECT_EQ(p["endpoint"].result, verdict::ok) << describe(p);
  EXPECT_NE(p["endpoint"].detail.find("TLS"), std::string::npos) << describe(p);
  EXPECT_EQ(p["credentials"].result, verdict::ok) << describe(p);
}

// A store that says it locks but lets the host's keys delete a locked
// version: the protection row fails, loudly, however fine the rest looks.
TEST(CheckOffsiteStoreTest, ADeleteOfALockedVersionThatSucceedsFailsTheProtectionRow) {
  scoped_temp_dir keys;
  age_identity identity;
  ASSERT_TRUE(generate_age_identity(&identity).ok());
  write_file(keys.file("recipients"), age_recipient_text(identity.recipient()) + "\n");
  // A scripted store: versioning and Object Lock both enabled, the canary's head shows version v1
  // in compliance mode retained far ahead, and the delete of that exact version answers 204, so
  // the store accepts the delete of a locked version.
  test_gateway store;
  store.on("GET", "/bucket?versioning=",
           {.body = "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>"});
  store.on("GET", "/bucket?object-lock=",
           {.body = "<ObjectLockConfiguration><ObjectLockEnabled>Enabled</ObjectLockEnabled>"
                    "</ObjectLockConfiguration>"});
  store.on("HEAD", "/bucket/host-a/check/canary",
           {.headers = {{"x-amz-version-id", "v1"},
                        {"ETag", "\"0123456789abcdef0123456789abcdef\""},
                        {"x-amz-object-lock-mode", "COMPLIANCE"},
                        {"x-amz-object-lock-retain-until-date", "2099-01-01T00:00:00.000Z"}}});
  store.on("DELETE", "/bucket/host-a/check/canary?versionId=v1", {.status = 204});
  const env_map env = {{"DRUSVIK_OFFSITE_ENDPOINT", store.address()},
                       {"DRUSVIK_OFFSITE_BUCKET", "bucket"},
                       {"DRUSVIK_OFFSITE_ACCESS_KEY", "AKIDEXAMPLE"},
                       {"DRUSVIK_OFFSITE_SECRET_KEY", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                       {"DRUSVIK_OFFSITE_RECIPIENTS", keys.file("recipients")}};
  const probed p = probe(env);
  EXPECT_EQ(p["bucket"].result, verdict::ok) << describe(p);
  EXPECT_EQ(p["protection"].result, verdict::failed) << describe(p);
  EXPECT_NE(p["protection"].cause.find("PROTECTION BROKEN"), std::string::npos) << describe(p);
  bool deleted = false;
  // Scans the recorded requests for a DELETE aimed at version v1, so the probe is shown to have
  // tried the locked version itself.
  for (const recorded_request& r : store.requests())
    deleted =
        deleted || (r.method == "DELETE" && r.target.find("versionId=v1") != std::string::npos);
  EXPECT_TRUE(deleted) << "the delete went to the canary's version";
}

}  // namespace
