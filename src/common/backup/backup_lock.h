// The backup lock: a PostgreSQL session-level advisory lock on one fixed
// key, held by the run's one connection, so that two runs reaching the same
// database never overlap. The session's end releases the lock too. The check
// command uses the same connection without taking the lock, to look up who
// holds it, and probe_database() to see whether a resource's server lets a
// client in.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/base/environment_lookup.h"
#include "common/base/run_context.h"
#include "common/base/status.h"

// Bounds the unlock statement: it runs after the run deadline too, so it
// needs a limit of its own. A trivial statement on an idle connection answers
// at once; a server that stays silent this long is hung, and closing the
// connection ends the session, which releases the lock anyway.
inline constexpr std::chrono::seconds unlock_limit{10};

// A session that holds the backup lock, as the server's activity view shows
// it. The fields that the view hides from the looking role are empty.
struct lock_holder {
  long pid = 0;
  std::string application_name;
  std::string client_addr;    // "" for a Unix-socket session
  std::string backend_start;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string state_change;   // UTC, the same form: when it last went idle
};

// Removes from the process environment the PG variables of the connection
// rule that are set but empty, which count as unset (libpq would read them
// as empty values). A command that connects calls it once at its start,
// before any other thread runs: the environment is then never changed while
// another thread may read it. connect() calls it too, and so changes
// nothing once the command's entry has.
void forget_empty_pg_variables();

// The settings of the lock connection that are the job's own rather than
// libpq's.
struct lock_settings {
  std::string database_url;         // DATABASE_URL; "" when unset
  std::string client_key_password;  // PGSSLPASSWORD; "" when unset
};

// DATABASE_URL and PGSSLPASSWORD through `env`.
lock_settings read_lock_settings(const environment_lookup& env);

class lock_session {
 public:
  // Connects with settings.database_url (expanded by libpq, so both connection string
  // forms, the PG environment variables, the service file and the password
  // file apply as libpq defines), bounded by `ctx` and by the effective
  // connect_timeout. A PG variable that is set but empty counts as unset, and
  // settings.client_key_password gives the client key's password unless the
  // service entry or the URL gives one. Every setting of its own reaches libpq as a
  // parameter; once forget_empty_pg_variables() has run, the environment is
  // only read. Returns "backup lock database unavailable" on
  // failure, without trying to connect when the URL is neither empty nor a
  // connection string.
  [[nodiscard]] static status connect(const run_context& ctx, const lock_settings& settings,
                                      std::unique_ptr<lock_session>* out);
  // As connect(). On failure `*cause` also receives what went wrong: libpq's
  // own message; "timeout expired" when `ctx` or connect_timeout ended the
  // attempt; or "connection settings refused" when DATABASE_URL cannot be
  // parsed (libpq's message would quote it, and it may hold a password).
  [[nodiscard]] static status connect(const run_context& ctx, const lock_settings& settings,
                                      std::unique_ptr<lock_session>* out, std::string* cause);

  ~lock_session();  // closes the connection; never blocks on the server
  lock_session(const lock_session&) = delete;
  lock_session& operator=(const lock_session&) = delete;

  // Runs the try-lock statement under `ctx`. On success stores whether this
  // session now holds the lock. Returns "backup lock failed" when the
  // statement fails, yields no boolean, or `ctx` ends first (the statement is
  // then cancelled).
  [[nodiscard]] status try_lock(const run_context& ctx, bool* locked);

  // Runs the unlock statement under its own limit, ignoring the outcome.
  void unlock();

  // The server's version as it reported it at the connect ("15.4 (Debian
  // 15.4-1)"); "" when it did not.
  std::string server_version() const;

  // Looks up, without taking the lock, the session of this database that
  // holds the backup lock: pg_locks joined with pg_stat_activity. On success
  // stores that session, or nullopt when the lock is free. Returns libpq's
  // message when the statement fails or yields an unreadable row, and
  // "timeout expired" when `ctx` ends first (the statement is then
  // cancelled).
  [[nodiscard]] status find_holder(const run_context& ctx, std::optional<lock_holder>* holder);

 private:
  explicit lock_session(PGconn* conn) : conn_(conn) {}

  struct conn_closer {
    void operator()(PGconn* conn) const;
  };
  std::unique_ptr<PGconn, conn_closer> conn_;
};

// One setting of a libpq connection: its keyword and value.
using pg_setting = std::pair<std::string, std::string>;

// What a connection to a server showed of it.
struct database_probe {
  std::string server_version;             // as the server reported it
  int server_version_num = 0;             // as libpq reads it: 150004 for 15.4
  unsigned long long database_bytes = 0;  // pg_database_size() of its database
  // A sequence that a dump would read and the user may not (its schema and
  // name, quoted as SQL quotes them), or "" when there is none: the schema
  // alone of a sequence needs no right, its current value does.
  std::string unreadable_sequence;
};

// Connects with exactly `settings`, reads the database's size and looks for
// a sequence the user may not read, and closes again. "dbname" is taken as
// a name, never expanded as a connection string; what the settings leave out
// comes from libpq's defaults and the environment. Bounded by `ctx`. On
// success stores what it found. Returns libpq's or the server's message when
// the connection or the query fails and "timeout expired" when `ctx` ends
// first.
[[nodiscard]] status probe_database(const run_context& ctx, std::span<const pg_setting> settings,
                                    database_probe* found);
