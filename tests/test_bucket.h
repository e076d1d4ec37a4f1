// Buckets of their own on the S3 server that the test command starts, for
// the cases of the off-host copies: their names, the options and settings
// that reach them, and objects read and rewritten behind the commands' backs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <string_view>

#include "common/base/run_context.h"
#include "common/base/s3_client.h"
#include "test_s3_server.h"

namespace test_bucket {

// A bucket name that no other case of this run uses, beginning with `tag`.
inline std::string fresh_name(const std::string& tag) {
  static std::mt19937_64 random(std::random_device{}());
  static int counter = 0;
  return tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
         std::to_string(random() % 1'000'000);
}

// What reaches `bucket` over plain HTTP with the server's one user's keys.
inline s3_options options(const std::string& bucket) {
  s3_options o;
  o.endpoint = test_s3_server::http_endpoint;
  o.region = test_s3_server::region;
  o.bucket = bucket;
  o.access_key = test_s3_server::access_key;
  o.secret_key = test_s3_server::secret_key;
  return o;
}

// The settings of the commands that name the same: endpoint, bucket, keys.
inline std::map<std::string, std::string> store_settings(const std::string& bucket) {
  return {{"DRUSVIK_OFFSITE_ENDPOINT", test_s3_server::http_endpoint},
          {"DRUSVIK_OFFSITE_BUCKET", bucket},
          {"DRUSVIK_OFFSITE_ACCESS_KEY", test_s3_server::access_key},
          {"DRUSVIK_OFFSITE_SECRET_KEY", test_s3_server::secret_key}};
}

// Makes `bucket`, with Object Lock or without; a failure fails the case.
inline void make(run_context& ctx, const std::string& bucket, bool object_lock) {
  s3_client client(options(bucket));
  const s3_status made = client.create_bucket(ctx, object_lock);
  ASSERT_TRUE(made.ok()) << bucket << ": " << made.message();
}

// The body of the current version of `key`; a failure fails the case.
inline std::string read(run_context& ctx, const std::string& bucket, const std::string& key) {
  s3_client client(options(bucket));
  std::string body;
  const auto got = client.get_object(ctx, key, [&body](std::string_view piece) {
    body.append(piece);
    return status();
  });
  EXPECT_TRUE(got.ok()) << key << ": " << got.status.message();
  return body;
}

// Puts `body` as a new current version of `key`; returns the version it hid.
inline std::string put_new_version(run_context& ctx, const std::string& bucket,
                                   const std::string& key, const std::string& body) {
  s3_client client(options(bucket));
  const auto head = client.head_object(ctx, key);
  EXPECT_TRUE(head.ok()) << key << ": " << head.status.message();
  const auto put = client.put_object(ctx, key, s3_payload::of(body));
  EXPECT_TRUE(put.ok()) << key << ": " << put.status.message();
  return head.value.version_id;
}

}  // namespace test_bucket
