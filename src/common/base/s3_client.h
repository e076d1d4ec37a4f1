// A client of one bucket on S3-compatible object storage: one signed
// HTTP/1.1 request per call, path-style (endpoint/bucket/key), each bounded
// in time and by the run context. Requests are signed with AWS Signature
// Version 4 over the body's real SHA-256 and carry its Content-MD5, so that
// the server refuses a body damaged on the way. Answers are read with expat.
//
// Failures are values: an s3_status carries one message (the server's error
// code and message, or the transport's) and a kind that callers branch on.
// No message ever holds the secret key.
//
// A client holds one connection, reused from call to call, and is used by
// one thread at a time; uploads in parallel take a client each.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/run_context.h"
#include "common/base/status.h"

// What went wrong, for callers to branch on; the text is in the message.
enum class s3_error_kind {
  none,             // ok
  invalid_request,  // refused before sending: a bad option, key or argument
  unreachable,      // no answer: connection, TLS or time limit
  not_found,        // no such bucket, key, version or upload
  bad_credentials,  // unknown access key or a signature the server rejects
  denied,           // access denied for valid credentials
  locked,           // denied because the object is under Object Lock
  clock_skew,       // the request's time is too far from the server's
  slow_down,        // the server asks to come back later (503, SlowDown, 500)
  bad_digest,       // the body does not match its Content-MD5 or SHA-256
  other,            // any other refusal or an unreadable answer
};

class [[nodiscard]] s3_status {
 public:
  // An ok status.
  s3_status() = default;
  static s3_status failure(s3_error_kind kind, std::string message, std::string code = {},
                           long http_status = 0);

  bool ok() const { return kind_ == s3_error_kind::none; }
  s3_error_kind kind() const { return kind_; }
  // The server's error code ("NoSuchKey"), empty when it gave none.
  const std::string& code() const { return code_; }
  // The answer's HTTP status, 0 when there was none.
  long http_status() const { return http_status_; }
  // Empty for an ok status.
  const std::string& message() const { return message_; }
  // The same failure as the project's plain error value.
  status to_status() const { return ok() ? status() : status::error(message_); }

 private:
  s3_error_kind kind_ = s3_error_kind::none;
  std::string code_;
  long http_status_ = 0;
  std::string message_;
};

// A result and its status; `value` is meaningful only when ok().
template <typename T>
struct [[nodiscard]] s3_result {
  s3_status status;
  T value{};
  bool ok() const { return status.ok(); }
};

struct s3_options {
  // "https://host[:port]"; "http://" only to a loopback address (127.0.0.0/8,
  // [::1], localhost). No path, query or user part.
  std::string endpoint;
  std::string region = "us-east-1";
  std::string bucket;
  std::string access_key;
  std::string secret_key;
  // PEM file of the CAs that the server's certificate must chain to; empty:
  // the system's CAs.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{10'000};
  // A transfer slower than low_speed_bytes a second for low_speed_time ends
  // as unreachable.
  std::chrono::seconds low_speed_time{30};
  long low_speed_bytes = 1024;
  // Bounds one request from start to end, whatever the speed.
  std::chrono::milliseconds request_limit{3'600'000};
  // The time requests are signed with: the system's clock when empty. The
  // server refuses a request whose time is more than a few minutes off its
  // own (kind clock_skew).
  std::function<std::time_t()> clock;
  // Bytes a second that one request sends at most; 0: no limit.
  unsigned long long max_send_rate = 0;
  // Entries asked for per page of a listing; the listing calls follow the
  // continuation until the end.
  int page_size = 1000;
};

// A body to send with the digests of what its producer meant to send: the
// server compares what arrives with them.
struct s3_payload {
  std::string_view data;
  std::string sha256_hex;  // 64 lower-case hex digits
  std::string md5_base64;  // 24 characters

  // `data` with digests computed from it.
  static s3_payload of(std::string_view data);
};

enum class s3_lock_mode { none, governance, compliance };

struct s3_object_lock {
  s3_lock_mode mode = s3_lock_mode::none;
  // Seconds since the epoch; the server refuses a time in the past.
  std::int64_t retain_until = 0;
};

struct s3_put_result {
  std::string etag;  // without quotes
  std::string version_id;
};

struct s3_object_info {
  std::uint64_t size = 0;
  std::string etag;  // without quotes
  std::string version_id;
  s3_object_lock lock;
};

struct s3_object_entry {
  std::string key;
  std::uint64_t size = 0;
  std::string etag;
  std::string last_modified;  // as the server wrote it, ISO 8601
};

struct s3_version_entry {
  std::string key;
  std::string version_id;
  bool is_latest = false;
  bool delete_marker = false;
  std::uint64_t size = 0;
  std::string etag;
  std::string last_modified;  // as the server wrote it, ISO 8601
};

struct s3_part_entry {
  int number = 0;
  std::uint64_t size = 0;
  std::string etag;
};

struct s3_upload_entry {
  std::string key;
  std::string upload_id;
  std::string initiated;
};

struct s3_bucket_versioning {
  bool enabled = false;  // "Enabled"; never set and "Suspended" are both off
};

struct s3_object_lock_configuration {
  bool enabled = false;
  // The bucket's default retention, when it has one.
  s3_lock_mode default_mode = s3_lock_mode::none;
  int default_days = 0;
};

// Receives a GET's body piece by piece; a failed status stops the transfer
// and is returned by get_object().
using s3_sink = std::function<status(std::string_view)>;

class s3_client {
 public:
  explicit s3_client(s3_options options);
  ~s3_client();
  s3_client(const s3_client&) = delete;
  s3_client& operator=(const s3_client&) = delete;

  // Ok when the options can be used: the endpoint's form and scheme, the
  // bucket name, both keys present. Every call below fails with the same
  // status otherwise.
  s3_status validate() const;

  // Makes the bucket, with Object Lock (and so versioning) when asked.
  s3_status create_bucket(const run_context& ctx, bool object_lock);

  s3_result<s3_put_result> put_object(const run_context& ctx, std::string_view key,
                                      const s3_payload& body, const s3_object_lock& lock = {});
  // `version_id` empty: the current version. An answer to HEAD has no body,
  // so its refusals are told apart by status alone: 404 not_found, 403
  // denied (bad credentials included).
  s3_result<s3_object_info> head_object(const run_context& ctx, std::string_view key,
                                        std::string_view version_id = {});
  // Passes the body to `sink` as it arrives. A status other than 200 is
  // never passed to the sink. Returns the object's size and ETag.
  s3_result<s3_object_info> get_object(const run_context& ctx, std::string_view key,
                                       const s3_sink& sink, std::string_view version_id = {});
  // With a version: deletes that version (refused with kind locked while it
  // is locked); without: adds a delete marker on a versioned bucket.
  s3_status delete_object(const run_context& ctx, std::string_view key,
                          std::string_view version_id = {});

  s3_result<std::vector<s3_object_entry>> list_objects(const run_context& ctx,
                                                       std::string_view prefix);
  s3_result<std::vector<s3_version_entry>> list_object_versions(const run_context& ctx,
                                                                std::string_view prefix);

  // Multipart upload. Parts are numbered from 1; every part but the last
  // must hold at least 5 MiB. Returns the upload id.
  s3_result<std::string> create_multipart_upload(const run_context& ctx, std::string_view key,
                                                 const s3_object_lock& lock = {});
  // Returns the part's ETag.
  s3_result<std::string> upload_part(const run_context& ctx, std::string_view key,
                                     std::string_view upload_id, int part_number,
                                     const s3_payload& body);
  s3_result<std::vector<s3_part_entry>> list_parts(const run_context& ctx, std::string_view key,
                                                   std::string_view upload_id);
  // `parts` in ascending order of number. The result's ETag is empty when
  // the server gives none (radosgw 16 does not; its HEAD does).
  s3_result<s3_put_result> complete_multipart_upload(const run_context& ctx, std::string_view key,
                                                     std::string_view upload_id,
                                                     const std::vector<s3_part_entry>& parts);
  // Sets the retention of a version (the current one when `version_id` is
  // empty). radosgw 16 ignores the lock headers of
  // create_multipart_upload(), so a completed upload is locked with this.
  // COMPLIANCE can be extended, never shortened.
  s3_status put_object_retention(const run_context& ctx, std::string_view key,
                                 std::string_view version_id, const s3_object_lock& lock);
  s3_status abort_multipart_upload(const run_context& ctx, std::string_view key,
                                   std::string_view upload_id);
  s3_result<std::vector<s3_upload_entry>> list_multipart_uploads(const run_context& ctx,
                                                                 std::string_view prefix);

  s3_result<s3_bucket_versioning> get_bucket_versioning(const run_context& ctx);
  // A bucket made without Object Lock answers ok with enabled false.
  s3_result<s3_object_lock_configuration> get_object_lock_configuration(const run_context& ctx);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The ETag that S3 gives a completed multipart upload: the MD5 of the parts'
// binary MD5s, "-" and the number of parts. `part_md5_hex` are the parts'
// ETags (their MD5s in hex) in order. Empty when one is not 32 hex digits.
std::string multipart_etag(const std::vector<std::string>& part_md5_hex);

// The Authorization header's value of SigV4 for an S3 request: `signed
// headers` are the lower-case header names, sorted, and `canonical_headers`
// their "name:value\n" lines in the same order; `canonical_query` is already
// sorted and encoded; `amz_date` is "YYYYMMDDTHHMMSSZ". Exposed for its test
// against published example signatures.
std::string sigv4_authorization(std::string_view method, std::string_view canonical_uri,
                                std::string_view canonical_query,
                                std::string_view canonical_headers, std::string_view signed_headers,
                                std::string_view payload_sha256, std::string_view amz_date,
                                std::string_view region, std::string_view access_key,
                                std::string_view secret_key);

// `text` encoded as SigV4 wants it: every byte other than an unreserved
// character becomes %XX, and "/" too unless `keep_slash`.
std::string s3_uri_encode(std::string_view text, bool keep_slash);
