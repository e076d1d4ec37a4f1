// Where the S3 server that the test command starts can be reached: Ceph
// radosgw started once for the suites that use it by tests/rgw.sh (the ctest
// fixture "s3") and stopped after them.
#pragma once

namespace test_s3_server {

inline constexpr const char* http_endpoint = "http://127.0.0.1:57480";
// The same server over TLS; its certificate (for 127.0.0.1 and localhost)
// is signed by the test CA in ca_file, made at each start.
inline constexpr const char* https_endpoint = "https://127.0.0.1:57443";
inline constexpr const char* ca_file = "/tmp/managed-backup-s3-server/certs/ca.crt";
inline constexpr const char* region = "us-east-1";
// The one S3 user's keys.
inline constexpr const char* access_key = "MBTESTS3ACCESSKEY001";
inline constexpr const char* secret_key = "mb-test-s3-secret-key-do-not-print-0001";

}  // namespace test_s3_server
