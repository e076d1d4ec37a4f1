#include "common/backup/backup_lock.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/backup/connection_string.h"

namespace {

constexpr const char* lock_unavailable = "backup lock database unavailable";
constexpr const char* lock_failed = "backup lock failed";
constexpr const char* try_lock_sql = "SELECT pg_try_advisory_lock(714882991)";
constexpr const char* unlock_sql = "SELECT pg_advisory_unlock(714882991)";
// The session holding the backup lock: the lock's key split as the server
// stores a single bigint key (high half, low half, 1).
constexpr const char* holder_sql =
    "SELECT coalesce(l.pid, 0), coalesce(a.application_name, ''),"
    " coalesce(pg_catalog.host(a.client_addr), ''),"
    " coalesce(pg_catalog.to_char(a.backend_start AT TIME ZONE 'UTC',"
    " 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), ''),"
    " coalesce(pg_catalog.to_char(a.state_change AT TIME ZONE 'UTC',"
    " 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), '')"
    " FROM pg_catalog.pg_locks l LEFT JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid"
    " WHERE l.locktype = 'advisory' AND l.granted AND l.classid = 0"
    " AND l.objid = 714882991 AND l.objsubid = 1 AND l.database ="
    " (SELECT oid FROM pg_catalog.pg_database WHERE datname = pg_catalog.current_database())"
    " ORDER BY 1 LIMIT 1";
constexpr const char* settings_refused = "connection settings refused";
constexpr const char* timeout_expired = "timeout expired";
constexpr unsigned bool_type_oid = 16;
// Bounds the cancel request sent when the lock statement outlives the run.
constexpr std::chrono::seconds cancel_limit{5};
// The longest single poll of a wait: a stop of the run, which no descriptor
// signals, is noticed within this time.
constexpr int max_wait_slice_ms = 100;

struct result_clearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using owned_result = std::unique_ptr<PGresult, result_clearer>;

struct conninfo_freer {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// Server notices would otherwise go to standard error, which carries at most
// the job's final line.
void ignore_notice(void*, const char*) {}

bool is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The host used when no setting names one: the first socket directory that
// exists, else TCP to the local host.
const char* default_host() {
  for (const char* dir : {"/var/run/postgresql", "/private/tmp", "/tmp"}) {
    if (is_directory(dir)) return dir;
  }
  return "localhost";
}

using owned_options = std::unique_ptr<PQconninfoOption, conninfo_freer>;

// The value of option `keyword` in `options` (which may be null), or "".
std::string option_value(const owned_options& options, const char* keyword) {
  if (!options) return {};
  for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
    if (std::strcmp(o->keyword, keyword) == 0) return o->val ? o->val : "";
  }
  return {};
}

// The effective value of connection option `keyword`, or "".
std::string conn_option(PGconn* conn, const char* keyword) {
  return option_value(owned_options(PQconninfo(conn)), keyword);
}

// The PG variables that libpq reads when no setting names their value. A set
// but empty one counts as unset, while libpq reads it as an empty value: an
// empty PGSSLMODE or PGTARGETSESSIONATTRS is refused, an empty PGSERVICE
// names a service that no file defines, an empty PGSSLSNI turns SNI off.
// (PGSSLPASSWORD, which libpq does not read, is handled by client_key_password.)
constexpr const char* pg_variables[] = {"PGHOST",        "PGPORT",
                                        "PGDATABASE",    "PGUSER",
                                        "PGPASSWORD",    "PGPASSFILE",
                                        "PGAPPNAME",     "PGCONNECT_TIMEOUT",
                                        "PGSSLMODE",     "PGSSLKEY",
                                        "PGSSLCERT",     "PGSSLSNI",
                                        "PGSSLROOTCERT", "PGTARGETSESSIONATTRS",
                                        "PGSERVICE",     "PGSERVICEFILE"};

// A value libpq refuses before it starts to connect (it checks sslmode
// before it resolves or opens anything): a connection object made with it
// holds the settings as libpq read them, and has reached nothing.
constexpr const char* refused_sslmode = "settings-only";

// The client key's password that the settings themselves give: DATABASE_URL
// or the entry of the service file that they or PGSERVICE name. libpq reads
// the service file only while it makes a connection object, so one is made
// that stops before connecting, and asked.
std::string settings_key_password(const std::string& url) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  if (!url.empty()) {
    keywords.push_back("dbname");
    values.push_back(url.c_str());
  }
  keywords.push_back("sslmode");
  values.push_back(refused_sslmode);
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectStartParams(keywords.data(), values.data(), 1), PQfinish);
  if (!conn) return {};
  return conn_option(conn.get(), "sslpassword");
}

// The client key's password: PGSSLPASSWORD's when given, unless the
// settings give one (the URL's, or the service entry's, which overrides the
// variables). libpq does not read the variable itself.
std::string client_key_password(const lock_settings& settings) {
  if (settings.client_key_password.empty()) return {};
  if (!settings_key_password(settings.database_url).empty()) return {};
  return settings.client_key_password;
}

PGconn* start_connect(const std::string& url, const std::string& key_password, const char* host) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  if (!key_password.empty()) {
    // Before the expanded dbname, whose settings override it.
    keywords.push_back("sslpassword");
    values.push_back(key_password.c_str());
  }
  if (!url.empty()) {
    keywords.push_back("dbname");
    values.push_back(url.c_str());
  }
  if (host) {
    // After the expanded dbname, but only ever used when nothing else names
    // a host, so it overrides nothing.
    keywords.push_back("host");
    values.push_back(host);
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), 1);
  if (conn) PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  return conn;
}

// The connect's own limit from connect_timeout, as libpq reads it: zero or
// less means none, and less than two seconds means two.
std::optional<run_context::clock::time_point> connect_deadline(PGconn* conn) {
  std::string text = conn_option(conn, "connect_timeout");
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long seconds = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || seconds <= 0) return std::nullopt;
  if (seconds < 2) seconds = 2;
  return run_context::clock::now() + std::chrono::seconds(seconds);
}

// Waits until `conn`'s socket is ready for `events`, `ctx` ends, or `limit`
// passes. Returns false when it stopped waiting for the latter two reasons.
bool wait_socket(PGconn* conn, short events, const run_context& ctx,
                 std::optional<run_context::clock::time_point> limit) {
  for (;;) {
    if (ctx.done()) return false;
    int timeout = ctx.poll_timeout_ms();
    if (timeout < 0 || timeout > max_wait_slice_ms) timeout = max_wait_slice_ms;
    if (limit) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*limit - run_context::clock::now()).count();
      if (left <= 0) return false;
      if (left < timeout) timeout = static_cast<int>(left);
    }
    pollfd pfd{PQsocket(conn), events, 0};
    if (pfd.fd < 0) return true;  // let libpq report the broken connection
    int ready = poll(&pfd, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

enum class connect_outcome { ok, failed, timed_out };

// Drives a started connection attempt to its end under `ctx` and `limit`.
connect_outcome finish_connect(PGconn* conn, const run_context& ctx,
                               std::optional<run_context::clock::time_point> limit) {
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return connect_outcome::failed;
    short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!wait_socket(conn, events, ctx, limit)) return connect_outcome::timed_out;
    state = PQconnectPoll(conn);
  }
  return connect_outcome::ok;
}

// The lock connection's failure, with what went wrong for a caller that asks.
status unavailable(std::string* cause, const char* text) {
  if (cause) *cause = text;
  return status::error(lock_unavailable);
}

// What made a connection attempt fail at its start: libpq's message, unless
// DATABASE_URL cannot be parsed, since the message would then quote it.
const char* start_failure(const std::string& url, PGconn* conn) {
  if (!conn) return "out of memory";
  if (!url.empty()) {
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, conninfo_freer> parsed(PQconninfoParse(url.c_str(), &error));
    PQfreemem(error);
    if (!parsed) return settings_refused;
  }
  return PQerrorMessage(conn);
}

// Asks the server to cancel the running statement, waiting at most
// cancel_limit. The request runs on a thread of its own because libpq's
// cancel blocks without a limit; a thread that is still waiting is left
// behind and ends with the process.
void cancel_statement(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (!cancel) return;
  auto sent = std::make_shared<std::promise<void>>();
  auto finished = sent->get_future();
  std::thread([cancel, sent] {
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
    sent->set_value();
  }).detach();
  finished.wait_for(cancel_limit);
}

enum class exec_outcome { ok, failed, timed_out };

// The database's size, and the first sequence that a dump reads the value of
// and the user may not: those of the user's schemas, less an extension's own.
constexpr const char* database_probe_sql =
    "SELECT pg_database_size(current_database()), "
    "coalesce((SELECT format('%I.%I', n.nspname, c.relname) "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind = 'S' AND n.nspname <> 'information_schema' "
    "AND n.nspname NOT LIKE 'pg\\_%' "
    "AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d "
    "WHERE d.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.objid = c.oid "
    "AND d.deptype = 'e') "
    "AND NOT pg_catalog.has_table_privilege(c.oid, 'SELECT') ORDER BY 1 LIMIT 1), '')";

// Sends `sql` and collects its results under `ctx` and `limit`. Stores the
// first result in `*first`.
exec_outcome exec(PGconn* conn, const char* sql, const run_context& ctx,
                  std::optional<run_context::clock::time_point> limit, owned_result* first) {
  if (ctx.done()) return exec_outcome::timed_out;
  if (!PQsendQuery(conn, sql)) return exec_outcome::failed;
  for (;;) {
    int flushed = PQflush(conn);
    if (flushed == 0) break;
    if (flushed < 0) return exec_outcome::failed;
    if (!wait_socket(conn, POLLIN | POLLOUT, ctx, limit)) return exec_outcome::timed_out;
    if (!PQconsumeInput(conn)) return exec_outcome::failed;
  }
  for (;;) {
    while (PQisBusy(conn)) {
      if (!wait_socket(conn, POLLIN, ctx, limit)) return exec_outcome::timed_out;
      if (!PQconsumeInput(conn)) return exec_outcome::failed;
    }
    owned_result result(PQgetResult(conn));
    if (!result) return exec_outcome::ok;
    if (!*first) *first = std::move(result);
  }
}

// Runs the query `sql` for its rows, its first result in `*result`. Returns
// ok, timeout_expired once `ctx` has ended (the statement then cancelled), or
// libpq's message of the failure.
status query_rows(PGconn* conn, const char* sql, const run_context& ctx, owned_result* result) {
  exec_outcome outcome = exec(conn, sql, ctx, std::nullopt, result);
  if (outcome == exec_outcome::timed_out) {
    cancel_statement(conn);
    return status::error(timeout_expired);
  }
  if (outcome != exec_outcome::ok || !*result) return status::error(PQerrorMessage(conn));
  if (PQresultStatus(result->get()) != PGRES_TUPLES_OK)
    return status::error(PQresultErrorMessage(result->get()));
  return {};
}

}  // namespace

void forget_empty_pg_variables() {
  // The one place below the entries that reads the process environment: it
  // prepares what libpq itself reads there, and holds no setting of ours.
  for (const char* name : pg_variables) {
    const char* value = std::getenv(name);
    if (value && !*value) unsetenv(name);
  }
}

void lock_session::conn_closer::operator()(PGconn* conn) const {
  // The connection is non-blocking, so the goodbye message is sent if the
  // socket takes it and the close never waits for the server.
  PQfinish(conn);
}

lock_settings read_lock_settings(const environment_lookup& env) {
  return {.database_url = value_or_empty(env, "DATABASE_URL"),
          .client_key_password = value_or_empty(env, "PGSSLPASSWORD")};
}

status lock_session::connect(const run_context& ctx, const lock_settings& settings,
                             std::unique_ptr<lock_session>* out, std::string* cause) {
  const std::string& url = settings.database_url;
  if (!url.empty() && !is_connection_string(url)) return status::error(lock_unavailable);
  // Changes the environment only where the command's entry has not already.
  forget_empty_pg_variables();
  std::string key_password = client_key_password(settings);

  std::unique_ptr<PGconn, conn_closer> conn(start_connect(url, key_password, nullptr));
  if (conn && conn_option(conn.get(), "host").empty() &&
      conn_option(conn.get(), "hostaddr").empty() && !is_directory("/var/run/postgresql")) {
    // Nothing names a host and libpq's own default socket directory is
    // missing: its attempt there has already failed without reaching any
    // server, so start again with the first host of the default rule.
    conn.reset(start_connect(url, key_password, default_host()));
  }
  if (!conn || PQstatus(conn.get()) == CONNECTION_BAD)
    return unavailable(cause, start_failure(url, conn.get()));

  auto limit = connect_deadline(conn.get());
  switch (finish_connect(conn.get(), ctx, limit)) {
    case connect_outcome::ok:
      break;
    case connect_outcome::failed:
      return unavailable(cause, PQerrorMessage(conn.get()));
    case connect_outcome::timed_out:
      return unavailable(cause, timeout_expired);
  }
  if (PQsetnonblocking(conn.get(), 1) != 0) return unavailable(cause, PQerrorMessage(conn.get()));
  out->reset(new lock_session(conn.release()));
  return {};
}

status lock_session::connect(const run_context& ctx, const lock_settings& settings,
                             std::unique_ptr<lock_session>* out) {
  return connect(ctx, settings, out, nullptr);
}

lock_session::~lock_session() = default;

status lock_session::try_lock(const run_context& ctx, bool* locked) {
  owned_result result;
  exec_outcome outcome = exec(conn_.get(), try_lock_sql, ctx, std::nullopt, &result);
  if (outcome == exec_outcome::timed_out) {
    cancel_statement(conn_.get());
    return status::error(lock_failed);
  }
  if (outcome != exec_outcome::ok || !result || PQresultStatus(result.get()) != PGRES_TUPLES_OK ||
      PQntuples(result.get()) < 1 || PQnfields(result.get()) < 1 ||
      PQftype(result.get(), 0) != bool_type_oid || PQgetisnull(result.get(), 0, 0)) {
    return status::error(lock_failed);
  }
  std::string_view value = PQgetvalue(result.get(), 0, 0);
  if (value != "t" && value != "f") return status::error(lock_failed);
  *locked = value == "t";
  return {};
}

void lock_session::unlock() {
  run_context background = run_context::background();
  owned_result ignored;
  // Ignoring the outcome on purpose: a failed unlock is mended by the close.
  (void)exec(conn_.get(), unlock_sql, background, run_context::clock::now() + unlock_limit,
             &ignored);
}

std::string lock_session::server_version() const {
  const char* version = PQparameterStatus(conn_.get(), "server_version");
  return version ? version : "";
}

status lock_session::find_holder(const run_context& ctx, std::optional<lock_holder>* holder) {
  owned_result result;
  RETURN_IF_ERROR(query_rows(conn_.get(), holder_sql, ctx, &result));
  if (PQntuples(result.get()) < 1) {
    holder->reset();
    return {};
  }
  if (PQnfields(result.get()) != 5) return status::error("unexpected lock holder row");
  lock_holder found;
  const char* pid = PQgetvalue(result.get(), 0, 0);
  char* end = nullptr;
  found.pid = std::strtol(pid, &end, 10);
  if (end == pid || *end != '\0') return status::error("unexpected lock holder row");
  found.application_name = PQgetvalue(result.get(), 0, 1);
  found.client_addr = PQgetvalue(result.get(), 0, 2);
  found.backend_start = PQgetvalue(result.get(), 0, 3);
  found.state_change = PQgetvalue(result.get(), 0, 4);
  *holder = std::move(found);
  return {};
}

status probe_database(const run_context& ctx, std::span<const pg_setting> settings,
                      database_probe* found) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : settings) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  struct finisher {
    void operator()(PGconn* conn) const { PQfinish(conn); }
  };
  std::unique_ptr<PGconn, finisher> conn(
      PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/0));
  if (!conn) return status::error("out of memory");
  PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) return status::error(PQerrorMessage(conn.get()));
  switch (finish_connect(conn.get(), ctx, connect_deadline(conn.get()))) {
    case connect_outcome::ok:
      break;
    case connect_outcome::failed:
      return status::error(PQerrorMessage(conn.get()));
    case connect_outcome::timed_out:
      return status::error(timeout_expired);
  }
  const char* version = PQparameterStatus(conn.get(), "server_version");
  found->server_version = version ? version : "";
  found->server_version_num = PQserverVersion(conn.get());

  owned_result result;
  RETURN_IF_ERROR(query_rows(conn.get(), database_probe_sql, ctx, &result));
  if (PQntuples(result.get()) != 1 || PQnfields(result.get()) != 2)
    return status::error("unexpected database size row");
  const char* size = PQgetvalue(result.get(), 0, 0);
  char* end = nullptr;
  errno = 0;
  found->database_bytes = std::strtoull(size, &end, 10);
  if (end == size || *end != '\0' || errno != 0)
    return status::error("unexpected database size row");
  found->unreadable_sequence = PQgetvalue(result.get(), 0, 1);
  return {};
}
