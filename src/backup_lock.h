// The backup lock: a PostgreSQL session-level advisory lock on one fixed
// key, held by the run's one connection, so that two runs reaching the same
// database never overlap. The session's end releases the lock too.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>

#include "run_context.h"
#include "status.h"

// Bounds the unlock statement: it runs after the run deadline too, so it
// needs a limit of its own. A trivial statement on an idle connection answers
// at once; a server that stays silent this long is hung, and closing the
// connection ends the session, which releases the lock anyway.
inline constexpr std::chrono::seconds unlock_limit{10};

class lock_session {
 public:
  // Connects with DATABASE_URL (expanded by libpq, so both connection string
  // forms, the PG environment variables, the service file and the password
  // file apply as libpq defines), bounded by `ctx` and by the effective
  // connect_timeout. A PG variable that is set but empty counts as unset, and
  // PGSSLPASSWORD gives the client key's password unless the service entry or
  // DATABASE_URL gives one. Returns "backup lock database unavailable" on
  // failure, without trying to connect when DATABASE_URL is neither empty nor
  // a connection string.
  [[nodiscard]] static status connect(const run_context& ctx,
                                      std::unique_ptr<lock_session>* out);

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

 private:
  explicit lock_session(PGconn* conn) : conn_(conn) {}

  struct conn_closer {
    void operator()(PGconn* conn) const;
  };
  std::unique_ptr<PGconn, conn_closer> conn_;
};
