// Where the real servers that the test command starts can be reached. They
// are started once for the whole suite by tests/servers.sh (a ctest fixture)
// and stopped after it.
#pragma once

namespace test_servers {

// PostgreSQL 15 on the loopback, scram-sha-256 for TCP logins.
inline constexpr const char* pg_host = "127.0.0.1";
inline constexpr const char* pg_port = "55432";
// Owns the sample database; logs in with its password only.
inline constexpr const char* pg_app_user = "app";
inline constexpr const char* pg_app_password = "app-secret-pw";
inline constexpr const char* pg_sample_db = "sample";
// A role that may take advisory locks in the database "postgres" and end
// other sessions (for tests that cut a connection).
inline constexpr const char* pg_lock_url =
    "postgresql://locker:locker-secret-pw@127.0.0.1:55432/postgres";

// A second PostgreSQL 15 on another loopback address, same port: the login
// pg_app_user with pg_app_password and a database pg_sample_db that holds
// only the table "origin" with the row pg2_origin.
inline constexpr const char* pg2_host = "127.0.0.2";
inline constexpr const char* pg2_origin = "second test server";

// A second PostgreSQL 15 on the loopback (tests/tls_server.sh) that takes
// only TLS logins of one role with its client certificate; its own
// certificate (for 127.0.0.1) and the client's are signed by pg_tls_ca. The
// client's key is encrypted with pg_tls_key_password.
inline constexpr const char* pg_tls_port = "55433";
inline constexpr const char* pg_tls_user = "certuser";
inline constexpr const char* pg_tls_ca = "/tmp/managed-backup-tls-server/certs/ca.crt";
inline constexpr const char* pg_tls_cert = "/tmp/managed-backup-tls-server/certs/client.crt";
inline constexpr const char* pg_tls_key = "/tmp/managed-backup-tls-server/certs/client.key";
inline constexpr const char* pg_tls_key_password = "client-key-secret-pw";

// Redis on the loopback with requirepass.
inline constexpr const char* redis_host = "127.0.0.1";
inline constexpr const char* redis_port = "56379";
inline constexpr const char* redis_password = "cache-secret-pw";

}  // namespace test_servers
