#include "common/base/s3_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "test_bucket.h"
#include "test_gateway.h"
#include "test_s3_server.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

run_context test_context() { return run_context::with_timeout(60s); }

s3_object_lock compliance_for_a_day() {
  return {s3_lock_mode::compliance, static_cast<std::int64_t>(std::time(nullptr)) + 86400};
}

// ---- signing and encoding, without a server ----------------------------------

// The example requests of the SigV4 documentation for S3, with the example
// keys, bucket and time.
TEST(S3SigningTest, MatchesPublishedExamples) {
  constexpr const char* access = "AKIAIOSFODNN7EXAMPLE";
  constexpr const char* secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  constexpr const char* empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct row {
    const char* name;
    std::string method, uri, query, headers, signed_headers, payload, signature;
  };
  const std::string common = "host:examplebucket.s3.amazonaws.com\n";
  const std::vector<row> rows = {
      {"GET object", "GET", "/test.txt", "",
       common + "range:bytes=0-9\nx-amz-content-sha256:" + empty +
           "\nx-amz-date:20130524T000000Z\n",
       "host;range;x-amz-content-sha256;x-amz-date", empty,
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object", "PUT", "/test%24file.text", "",
       "date:Fri, 24 May 2013 00:00:00 GMT\n" + common +
           "x-amz-content-sha256:44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072\n"
           "x-amz-date:20130524T000000Z\nx-amz-storage-class:REDUCED_REDUNDANCY\n",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle", "GET", "/",
       "lifecycle=", common + "x-amz-content-sha256:" + empty + "\nx-amz-date:20130524T000000Z\n",
       "host;x-amz-content-sha256;x-amz-date", empty,
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects", "GET", "/", "max-keys=2&prefix=J",
       common + "x-amz-content-sha256:" + empty + "\nx-amz-date:20130524T000000Z\n",
       "host;x-amz-content-sha256;x-amz-date", empty,
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& r : rows) {
    const std::string authorization =
        sigv4_authorization(r.method, r.uri, r.query, r.headers, r.signed_headers, r.payload,
                            "20130524T000000Z", "us-east-1", access, secret);
    EXPECT_EQ(authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=" +
                  r.signed_headers + ", Signature=" + r.signature)
        << r.name;
  }
}

TEST(S3SigningTest, EncodesAsSigV4Wants) {
  const struct {
    const char* in;
    bool keep_slash;
    const char* out;
  } cases[] = {
      {"a-b_c.d~e", false, "a-b_c.d~e"},
      {"dir/file name+x=y", true, "dir/file%20name%2Bx%3Dy"},
      {"dir/file", false, "dir%2Ffile"},
      {"\xc3\xbc*%", true, "%C3%BC%2A%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(s3_uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

TEST(S3OptionsTest, RefusesUnsafeOrMalformedSettingsBeforeSending) {
  const struct {
    const char* endpoint;
    const char* bucket;
    bool usable;
  } cases[] = {
      {"https://objects.example.org", "backups", true},
      {"https://objects.example.org:8443/", "backups", true},
      {"http://127.0.0.1:57480", "backups", true},
      {"http://127.9.8.7:1", "backups", true},
      {"http://localhost:1", "backups", true},
      {"http://[::1]:1", "backups", true},
      // Plain HTTP leaves the host only in the clear: loopback alone.
      {"http://objects.example.org", "backups", false},
      {"http://128.0.0.1", "backups", false},
      {"http://[::2]:1", "backups", false},
      {"ftp://127.0.0.1", "backups", false},
      {"https://objects.example.org/base", "backups", false},
      {"https://objects.example.org/?x=1", "backups", false},
      {"https://user@objects.example.org", "backups", false},
      {"objects.example.org", "backups", false},
      {"", "backups", false},
      {"https://objects.example.org", "ab", false},
      {"https://objects.example.org", "Backups", false},
      {"https://objects.example.org", "back/ups", false},
  };
  for (const auto& c : cases) {
    s3_options o = test_bucket::options(c.bucket);
    o.endpoint = c.endpoint;
    s3_client client(o);
    const s3_status s = client.validate();
    EXPECT_EQ(s.ok(), c.usable) << c.endpoint << " " << c.bucket << ": " << s.message();
    if (!c.usable) {
      EXPECT_EQ(s.kind(), s3_error_kind::invalid_request) << c.endpoint;
      // Nothing is sent: the calls fail with the same status.
      const auto ctx = test_context();
      EXPECT_EQ(client.head_object(ctx, "k").status.message(), s.message()) << c.endpoint;
    }
  }
  s3_options no_secret = test_bucket::options("backups");
  no_secret.secret_key.clear();
  EXPECT_EQ(s3_client(no_secret).validate().kind(), s3_error_kind::invalid_request);
}

TEST(S3OptionsTest, EveryRequestIsBoundedInTime) {
  silent_listener listener;
  s3_options o = test_bucket::options("backups");
  o.endpoint = "http://127.0.0.1:" + std::to_string(listener.port());
  o.request_limit = 300ms;
  s3_client client(o);
  const auto ctx = test_context();
  const auto started = std::chrono::steady_clock::now();
  const s3_status s = client.head_object(ctx, "k").status;
  EXPECT_EQ(s.kind(), s3_error_kind::unreachable) << s.message();
  // Far below the context's minute: the request's own limit ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// ---- against a scripted server ------------------------------------------------------

s3_options scripted_options(const test_gateway& server) {
  s3_options o = test_bucket::options("backups");
  o.endpoint = server.address();
  return o;
}

std::string error_xml(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" +
         message + "</Message></Error>";
}

TEST(S3AnswersTest, AreReportedByKindWithTheServersCode) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<a>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  const struct {
    const char* name;
    int http;
    std::string body;
    s3_error_kind kind;
    const char* code;
  } cases[] = {
      {"slow down", 503, error_xml("SlowDown", "Please reduce your request rate."),
       s3_error_kind::slow_down, "SlowDown"},
      {"503 without a body", 503, "", s3_error_kind::slow_down, ""},
      {"internal error", 500, error_xml("InternalError", "oops"), s3_error_kind::slow_down,
       "InternalError"},
      {"denied", 403, error_xml("AccessDenied", "Access Denied"), s3_error_kind::denied,
       "AccessDenied"},
      {"locked", 403,
       error_xml("AccessDenied", "Access Denied because object protected by object lock."),
       s3_error_kind::locked, "AccessDenied"},
      {"clock", 403, error_xml("RequestTimeTooSkewed", "too skewed"), s3_error_kind::clock_skew,
       "RequestTimeTooSkewed"},
      {"no bucket", 404, error_xml("NoSuchBucket", ""), s3_error_kind::not_found, "NoSuchBucket"},
      {"other refusal", 400, error_xml("InvalidArgument", "bad"), s3_error_kind::other,
       "InvalidArgument"},
      {"not XML", 200, "versioning: on", s3_error_kind::other, ""},
      {"another document", 200, "<ListBucketResult/>", s3_error_kind::other, ""},
      {"nested too deep", 200, "<VersioningConfiguration>" + deep + "</VersioningConfiguration>",
       s3_error_kind::other, ""},
      // An entity could expand without bound; no S3 answer declares one.
      {"document type", 200,
       "<!DOCTYPE v [<!ENTITY e \"Enabled\">]><VersioningConfiguration><Status>&e;</Status>"
       "</VersioningConfiguration>",
       s3_error_kind::other, ""},
      {"error after a 200", 200, error_xml("InternalError", "late"), s3_error_kind::slow_down,
       "InternalError"},
  };
  for (const auto& c : cases) {
    test_gateway server;
    server.otherwise({.status = c.http, .body = c.body});
    s3_client client(scripted_options(server));
    const auto ctx = test_context();
    const auto r = client.get_bucket_versioning(ctx);
    EXPECT_EQ(r.status.kind(), c.kind) << c.name << ": " << r.status.message();
    EXPECT_EQ(r.status.code(), c.code) << c.name;
    EXPECT_FALSE(r.status.message().empty()) << c.name;
  }
}

TEST(S3AnswersTest, ServerTextIsShownEscapedAndWithoutTheSecret) {
  test_gateway server;
  const std::string secret = test_s3_server::secret_key;
  server.otherwise(
      {.status = 403, .body = error_xml("AccessDenied", "key " + secret + "\nforged line")});
  s3_client client(scripted_options(server));
  const auto ctx = test_context();
  const s3_status s = client.delete_object(ctx, "k");
  EXPECT_EQ(s.message(),
            "object storage refused DELETE: HTTP 403 AccessDenied: key [secret]\\x0aforged line");

  server.otherwise({.status = 403, .body = error_xml("RequestTimeTooSkewed", "skewed")});
  EXPECT_NE(client.delete_object(ctx, "k").message().find("clock"), std::string::npos);
}

// What goes on the wire: the query sorted and encoded as it was signed, the
// body's digests, a length, and nothing that libcurl adds unasked.
TEST(S3RequestsTest, CarryTheSignedQueryDigestsAndLength) {
  test_gateway server;
  server.otherwise({.status = 200,
                    .body = "<ListBucketResult><IsTruncated>false</IsTruncated>"
                            "</ListBucketResult>"});
  s3_client client(scripted_options(server));
  const auto ctx = test_context();
  ASSERT_TRUE(client.list_objects(ctx, "host a/").ok());
  server.otherwise({.status = 200, .headers = {{"ETag", "\"abc\""}}});
  const std::string data = "body bytes";
  ASSERT_TRUE(client.put_object(ctx, "host a/x+y", s3_payload::of(data)).ok());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/backups?list-type=2&max-keys=1000&prefix=host%20a%2F");
  EXPECT_EQ(requests[0].header("x-amz-content-sha256"), sha256_hex(""));
  EXPECT_FALSE(requests[0].has_header("Accept"));
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].target, "/backups/host%20a/x%2By");
  EXPECT_EQ(requests[1].body, data);
  EXPECT_EQ(requests[1].header("x-amz-content-sha256"), sha256_hex(data));
  EXPECT_EQ(requests[1].header("Content-MD5"), s3_payload::of(data).md5_base64);
  EXPECT_EQ(requests[1].header("Content-Length"), std::to_string(data.size()));
  EXPECT_FALSE(requests[1].has_header("Expect"));
  EXPECT_FALSE(requests[1].has_header("Transfer-Encoding"));
  for (const auto& r : requests) {
    const std::string authorization = r.header("Authorization");
    EXPECT_TRUE(authorization.starts_with(
        "AWS4-HMAC-SHA256 Credential=" + std::string(test_s3_server::access_key) + "/"))
        << authorization;
    const std::string signed_headers = r.method == "PUT"
                                           ? "content-md5;host;x-amz-content-sha256;x-amz-date"
                                           : "host;x-amz-content-sha256;x-amz-date";
    EXPECT_NE(authorization.find(", SignedHeaders=" + signed_headers + ", Signature="),
              std::string::npos)
        << authorization;
  }
}

// ---- against the server ----------------------------------------------------------

class S3ServerTest : public ::testing::Test {
 protected:
  // A new bucket, with or without Object Lock.
  std::unique_ptr<s3_client> make_bucket(bool object_lock, s3_options* used = nullptr) {
    s3_options o = test_bucket::options(test_bucket::fresh_name("mb"));
    auto client = std::make_unique<s3_client>(o);
    const s3_status s = client->create_bucket(ctx_, object_lock);
    EXPECT_TRUE(s.ok()) << s.message();
    if (used != nullptr) *used = o;
    return client;
  }

  run_context ctx_ = test_context();
};

TEST_F(S3ServerTest, PutHeadGetDeleteRoundTrip) {
  auto client = make_bucket(false);
  // A key that needs encoding in the path and in the signature.
  const std::string key = "host-a/dir/a b+c=\xc3\xbc.dump";
  const std::string data = patterned(300'000, 1);
  const s3_payload body = s3_payload::of(data);

  const auto put = client->put_object(ctx_, key, body);
  ASSERT_TRUE(put.ok()) << put.status.message();
  EXPECT_EQ(put.value.etag.size(), 32u);  // the body's MD5

  const auto head = client->head_object(ctx_, key);
  ASSERT_TRUE(head.ok()) << head.status.message();
  EXPECT_EQ(head.value.size, data.size());
  EXPECT_EQ(head.value.etag, put.value.etag);
  EXPECT_EQ(head.value.lock.mode, s3_lock_mode::none);

  std::string received;
  const auto got = client->get_object(ctx_, key, [&received](std::string_view piece) {
    received.append(piece);
    return status();
  });
  ASSERT_TRUE(got.ok()) << got.status.message();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);

  // A sink that fails stops the transfer with its own status.
  const auto stopped =
      client->get_object(ctx_, key, [](std::string_view) { return status::error("sink full"); });
  EXPECT_EQ(stopped.status.message(), "sink full");

  // An error answer never reaches the sink.
  bool sink_called = false;
  const auto missing = client->get_object(ctx_, "host-a/missing", [&](std::string_view) {
    sink_called = true;
    return status();
  });
  EXPECT_EQ(missing.status.kind(), s3_error_kind::not_found) << missing.status.message();
  EXPECT_EQ(missing.status.code(), "NoSuchKey");
  EXPECT_FALSE(sink_called);

  ASSERT_TRUE(client->delete_object(ctx_, key).ok());
  const auto gone = client->head_object(ctx_, key);
  EXPECT_EQ(gone.status.kind(), s3_error_kind::not_found) << gone.status.message();
  EXPECT_EQ(gone.status.http_status(), 404);
}

TEST_F(S3ServerTest, ListsFollowTheContinuationAndKeepToThePrefix) {
  s3_options o;
  auto setup = make_bucket(true, &o);
  o.page_size = 2;
  s3_client client(o);
  const std::vector<std::string> keys = {"host-a/1", "host-a/2", "host-a/3", "host-a/4 x",
                                         "host-a/5"};
  for (const auto& k : keys) ASSERT_TRUE(client.put_object(ctx_, k, s3_payload::of(k)).ok()) << k;
  ASSERT_TRUE(client.put_object(ctx_, "host-b/1", s3_payload::of("other")).ok());
  // A second version of one key.
  ASSERT_TRUE(client.put_object(ctx_, "host-a/3", s3_payload::of("again")).ok());

  const auto listed = client.list_objects(ctx_, "host-a/");
  ASSERT_TRUE(listed.ok()) << listed.status.message();
  std::vector<std::string> names;
  for (const auto& e : listed.value) names.push_back(e.key);
  EXPECT_EQ(names, keys);
  EXPECT_EQ(listed.value[0].size, 8u);

  const auto versions = client.list_object_versions(ctx_, "host-a/");
  ASSERT_TRUE(versions.ok()) << versions.status.message();
  EXPECT_EQ(versions.value.size(), keys.size() + 1);
  int latest_of_3 = 0;
  for (const auto& v : versions.value) {
    EXPECT_FALSE(v.version_id.empty()) << v.key;
    if (v.key == "host-a/3" && v.is_latest) ++latest_of_3;
  }
  EXPECT_EQ(latest_of_3, 1);
}

TEST_F(S3ServerTest, CompliancePinsAVersionAndReportsItLocked) {
  auto client = make_bucket(true);
  const auto lock_config = client->get_object_lock_configuration(ctx_);
  ASSERT_TRUE(lock_config.ok()) << lock_config.status.message();
  EXPECT_TRUE(lock_config.value.enabled);
  const auto versioning = client->get_bucket_versioning(ctx_);
  ASSERT_TRUE(versioning.ok()) << versioning.status.message();
  EXPECT_TRUE(versioning.value.enabled);

  const s3_object_lock lock = compliance_for_a_day();
  const auto put = client->put_object(ctx_, "host-a/locked", s3_payload::of("keep me"), lock);
  ASSERT_TRUE(put.ok()) << put.status.message();
  ASSERT_FALSE(put.value.version_id.empty());

  const auto head = client->head_object(ctx_, "host-a/locked", put.value.version_id);
  ASSERT_TRUE(head.ok()) << head.status.message();
  EXPECT_EQ(head.value.lock.mode, s3_lock_mode::compliance);
  EXPECT_EQ(head.value.lock.retain_until, lock.retain_until);
  EXPECT_EQ(head.value.version_id, put.value.version_id);

  const s3_status refused = client->delete_object(ctx_, "host-a/locked", put.value.version_id);
  EXPECT_EQ(refused.kind(), s3_error_kind::locked) << refused.message();
  EXPECT_EQ(refused.http_status(), 403);

  // A delete without a version only hides the object behind a marker; the
  // locked version stays readable.
  ASSERT_TRUE(client->delete_object(ctx_, "host-a/locked").ok());
  EXPECT_EQ(client->head_object(ctx_, "host-a/locked").status.kind(), s3_error_kind::not_found);
  std::string received;
  const auto got = client->get_object(
      ctx_, "host-a/locked",
      [&received](std::string_view piece) {
        received.append(piece);
        return status();
      },
      put.value.version_id);
  ASSERT_TRUE(got.ok()) << got.status.message();
  EXPECT_EQ(received, "keep me");
  const auto versions = client->list_object_versions(ctx_, "host-a/");
  ASSERT_TRUE(versions.ok()) << versions.status.message();
  ASSERT_EQ(versions.value.size(), 2u);
  EXPECT_TRUE(versions.value[0].delete_marker || versions.value[1].delete_marker);
}

TEST_F(S3ServerTest, ReportsABucketWithoutObjectLock) {
  auto client = make_bucket(false);
  const auto lock_config = client->get_object_lock_configuration(ctx_);
  ASSERT_TRUE(lock_config.ok()) << lock_config.status.message();
  EXPECT_FALSE(lock_config.value.enabled);
  const auto versioning = client->get_bucket_versioning(ctx_);
  ASSERT_TRUE(versioning.ok()) << versioning.status.message();
  EXPECT_FALSE(versioning.value.enabled);
}

TEST_F(S3ServerTest, MultipartUploadListsPartsAndCompletes) {
  s3_options o;
  auto setup = make_bucket(true, &o);
  o.page_size = 1;  // ListParts one part a page
  s3_client client(o);
  const std::string key = "host-a/big.dump";
  const auto created = client.create_multipart_upload(ctx_, key, compliance_for_a_day());
  ASSERT_TRUE(created.ok()) << created.status.message();
  const std::string& upload = created.value;

  const std::vector<std::string> pieces = {patterned(5 << 20, 2), patterned(5 << 20, 3),
                                           patterned(1000, 4)};
  std::vector<std::string> etags;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto part =
        client.upload_part(ctx_, key, upload, static_cast<int>(i + 1), s3_payload::of(pieces[i]));
    ASSERT_TRUE(part.ok()) << i << ": " << part.status.message();
    etags.push_back(part.value);
  }

  const auto uploads = client.list_multipart_uploads(ctx_, "host-a/");
  ASSERT_TRUE(uploads.ok()) << uploads.status.message();
  ASSERT_EQ(uploads.value.size(), 1u);
  EXPECT_EQ(uploads.value[0].upload_id, upload);
  EXPECT_EQ(uploads.value[0].key, key);

  const auto parts = client.list_parts(ctx_, key, upload);
  ASSERT_TRUE(parts.ok()) << parts.status.message();
  ASSERT_EQ(parts.value.size(), pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(parts.value[i].number, static_cast<int>(i + 1));
    EXPECT_EQ(parts.value[i].size, pieces[i].size());
    EXPECT_EQ(parts.value[i].etag, etags[i]);
  }

  const auto done = client.complete_multipart_upload(ctx_, key, upload, parts.value);
  ASSERT_TRUE(done.ok()) << done.status.message();
  ASSERT_FALSE(done.value.version_id.empty());
  if (!done.value.etag.empty()) {
    EXPECT_EQ(done.value.etag, multipart_etag(etags));
  }
  // The lock asked for at the start does not hold on every server (radosgw 16
  // drops it): it is set on the completed version.
  const s3_object_lock lock = compliance_for_a_day();
  const s3_status locked = client.put_object_retention(ctx_, key, done.value.version_id, lock);
  ASSERT_TRUE(locked.ok()) << locked.message();

  const auto head = client.head_object(ctx_, key);
  ASSERT_TRUE(head.ok()) << head.status.message();
  EXPECT_EQ(head.value.size, pieces[0].size() + pieces[1].size() + pieces[2].size());
  EXPECT_EQ(head.value.etag, multipart_etag(etags));
  EXPECT_EQ(head.value.lock.mode, s3_lock_mode::compliance);
  EXPECT_EQ(head.value.lock.retain_until, lock.retain_until);
  EXPECT_EQ(client.delete_object(ctx_, key, done.value.version_id).kind(), s3_error_kind::locked);
  std::string whole;
  ASSERT_TRUE(client
                  .get_object(ctx_, key,
                              [&whole](std::string_view piece) {
                                whole.append(piece);
                                return status();
                              })
                  .ok());
  EXPECT_EQ(sha256_hex(whole), sha256_hex(pieces[0] + pieces[1] + pieces[2]));
  EXPECT_TRUE(client.list_multipart_uploads(ctx_, "host-a/").value.empty());
}

TEST_F(S3ServerTest, AbortedMultipartUploadIsGone) {
  auto client = make_bucket(false);
  const auto created = client->create_multipart_upload(ctx_, "host-a/cut.dump");
  ASSERT_TRUE(created.ok()) << created.status.message();
  ASSERT_TRUE(
      client->upload_part(ctx_, "host-a/cut.dump", created.value, 1, s3_payload::of("part")).ok());
  ASSERT_EQ(client->list_multipart_uploads(ctx_, "").value.size(), 1u);

  ASSERT_TRUE(client->abort_multipart_upload(ctx_, "host-a/cut.dump", created.value).ok());
  const auto uploads = client->list_multipart_uploads(ctx_, "");
  ASSERT_TRUE(uploads.ok()) << uploads.status.message();
  EXPECT_TRUE(uploads.value.empty());
  const auto parts = client->list_parts(ctx_, "host-a/cut.dump", created.value);
  EXPECT_EQ(parts.status.kind(), s3_error_kind::not_found) << parts.status.message();
}

// A body that is not what its digests say, as if damaged on the way: the
// server refuses it and stores nothing.
TEST_F(S3ServerTest, RefusesABodyThatDoesNotMatchItsDigests) {
  auto client = make_bucket(false);
  const std::string sent = patterned(10'000, 5);
  const s3_payload meant = s3_payload::of(patterned(10'000, 6));
  const s3_payload right = s3_payload::of(sent);
  const struct {
    const char* name;
    s3_payload body;
  } cases[] = {
      {"both digests of other bytes", {sent, meant.sha256_hex, meant.md5_base64}},
      {"wrong Content-MD5", {sent, right.sha256_hex, meant.md5_base64}},
      {"wrong SHA-256", {sent, meant.sha256_hex, right.md5_base64}},
  };
  const auto created = client->create_multipart_upload(ctx_, "host-a/parts");
  ASSERT_TRUE(created.ok()) << created.status.message();
  for (const auto& c : cases) {
    const auto put = client->put_object(ctx_, "host-a/single", c.body);
    EXPECT_EQ(put.status.kind(), s3_error_kind::bad_digest)
        << c.name << ": " << put.status.message();
    EXPECT_EQ(client->head_object(ctx_, "host-a/single").status.kind(), s3_error_kind::not_found)
        << c.name;

    const auto part = client->upload_part(ctx_, "host-a/parts", created.value, 1, c.body);
    EXPECT_EQ(part.status.kind(), s3_error_kind::bad_digest)
        << c.name << ": " << part.status.message();
  }
  const auto parts = client->list_parts(ctx_, "host-a/parts", created.value);
  ASSERT_TRUE(parts.ok()) << parts.status.message();
  EXPECT_TRUE(parts.value.empty());
  ASSERT_TRUE(client->abort_multipart_upload(ctx_, "host-a/parts", created.value).ok());
}

TEST_F(S3ServerTest, WrongCredentialsAreReportedWithoutTheSecret) {
  s3_options o;
  auto setup = make_bucket(false, &o);
  const struct {
    const char* name;
    std::string access_key, secret_key;
  } cases[] = {
      {"wrong secret key", test_s3_server::access_key, "not-the-secret-key-of-this-user-000"},
      {"unknown access key", "MBUNKNOWNACCESSKEY99", test_s3_server::secret_key},
  };
  for (const auto& c : cases) {
    s3_options wrong = o;
    wrong.access_key = c.access_key;
    wrong.secret_key = c.secret_key;
    s3_client client(wrong);
    const auto put = client.put_object(ctx_, "host-a/x", s3_payload::of("x"));
    EXPECT_EQ(put.status.kind(), s3_error_kind::bad_credentials)
        << c.name << ": " << put.status.message();
    EXPECT_EQ(put.status.message().find(c.secret_key), std::string::npos) << c.name;
    const auto listed = client.list_objects(ctx_, "");
    EXPECT_EQ(listed.status.kind(), s3_error_kind::bad_credentials)
        << c.name << ": " << listed.status.message();
  }
}

TEST_F(S3ServerTest, ASkewedClockIsReportedAsSuch) {
  s3_options o;
  auto setup = make_bucket(false, &o);
  o.clock = [] { return std::time(nullptr) - 3600; };
  s3_client client(o);
  const auto put = client.put_object(ctx_, "host-a/late", s3_payload::of("x"));
  EXPECT_EQ(put.status.kind(), s3_error_kind::clock_skew) << put.status.message();
  EXPECT_NE(put.status.message().find("clock"), std::string::npos) << put.status.message();
}

TEST_F(S3ServerTest, TlsNeedsTheServersCa) {
  s3_options o;
  auto setup = make_bucket(false, &o);
  o.endpoint = test_s3_server::https_endpoint;
  o.ca_file = test_s3_server::ca_file;
  s3_client trusting(o);
  const auto put = trusting.put_object(ctx_, "host-a/over-tls", s3_payload::of("secret data"));
  ASSERT_TRUE(put.ok()) << put.status.message();
  const auto head = trusting.head_object(ctx_, "host-a/over-tls");
  ASSERT_TRUE(head.ok()) << head.status.message();
  EXPECT_EQ(head.value.size, 11u);

  // The system's CAs do not know the test CA.
  o.ca_file.clear();
  s3_client distrusting(o);
  const auto refused = distrusting.head_object(ctx_, "host-a/over-tls");
  EXPECT_EQ(refused.status.kind(), s3_error_kind::unreachable) << refused.status.message();
}

}  // namespace
