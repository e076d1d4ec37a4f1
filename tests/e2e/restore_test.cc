// managed-backup-restore, the real executable, inside the private network
// and mount namespace: the real job archives a real database and a real
// cache through the test gateway, and the command restores them with the
// real pg_restore into fresh databases, compared table by table and row for
// row, and into a snapshot file that a real Redis server loads. Choosing
// older archives, refusing damaged ones, a target that refuses the
// password, the JSON list and the usage errors.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "namespace.h"
#include "pg_test_util.h"
#include "test_gateway.h"
#include "test_util.h"

namespace {

using json = nlohmann::json;

// Bearer token for the job and for gateway lookups; the names test checks that every request the
// gateway saw carried "Bearer " plus this value.
constexpr const char* token = "e2e-restore-token";
// Gateway ID of the ledger database; archive names begin with it and a hyphen, so stamp_of skips
// its 36 characters and one more.
const std::string ledger_id = "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// Gateway ID of the cache; at 45 characters it is the widest ID, which the list's 46-wide resource
// column pads with a single space.
const std::string cache_id = "urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2";
// Superuser connection over the Unix socket in /tmp; callers append a database name, which is why
// it ends in "dbname=". Used to set up and inspect databases apart from the restore's own login.
constexpr const char* superuser = "host=/tmp port=5432 user=postgres dbname=";
// A password the target refuses for app; it must never show in the command's output.
constexpr const char* wrong_password = "e2e-not-the-restore-pw";

// Connection string over TCP to the local server as app, the login the gateway record names, with
// the password inside the string itself, which the command must keep off pg_restore's command line
// and out of its messages.
std::string target_conninfo(const std::string& db, const std::string& password) {
  return "host=127.0.0.1 port=5432 user=app dbname=" + db + " password=" + password;
}

// Outcome of one run: exit_status stays -1 if the process never started, otherwise it is the exit
// code, or 128 plus the signal number when a signal ended it.
struct restore_result {
  int exit_status = -1;
  std::string out, err;
};

restore_result run_program(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  restore_result r;
  piped_child child = spawn_piped(argv, env);
  // A failed spawn returns the default result, exit -1, which every test's exit check then
  // reports.
  if (child.pid < 0) return r;
  // Both pipes are drained to end of file before waiting, so a child that writes more than a pipe
  // holds cannot block against a parent stuck in waitpid.
  read_until_closed(child.out_fd, child.err_fd, &r.out, &r.err);
  int st = 0;
  // waitpid is retried only when a signal interrupted it.
  while (waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Shell convention: a child killed by SIGKILL (9) yields 137, which never collides with the
  // command's own statuses 0, 1 and 2.
  r.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

restore_result run_restore(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  // RESTORE_EXECUTABLE becomes argv[0], the program that is run; `args` follow it unchanged.
  std::vector<std::string> argv = {RESTORE_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env);
}

// Splits on newlines and drops them; a trailing newline adds no empty element, so "a\nb\n" gives
// {"a", "b"} and "" gives no lines, which the tests' line counts rely on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Failure text for assertions: exit status, standard output and standard error together.
std::string describe(const restore_result& r) {
  return "exit " + std::to_string(r.exit_status) + "\nout:\n" + r.out + "err:\n" + r.err;
}

// The public tables of `db` by name, each with its rows as text, sorted.
std::map<std::string, std::string> table_contents(const std::string& db) {
  // tables_at connects with the superuser prefix plus `db`; two such maps compare equal only if
  // every public table and every row match.
  return tables_at(superuser + db);
}

void create_database(const std::string& db) {
  // Works from the postgres database, since a session cannot drop the database it is connected to.
  pg_session session(std::string(superuser) + "postgres");
  // Dropping first gives an empty database on every call, even when an earlier case restored into
  // the same name.
  session.value("DROP DATABASE IF EXISTS " + db);
  // OWNER app lets app, the login of the restores, create tables in it.
  session.value("CREATE DATABASE " + db + " OWNER app");
}

// Cuts the 25-character stamp "YYYYMMDD-HHMMSS.nnnnnnnnn" after "<id>-": for the ledger 36 + 1 =
// 37 characters are skipped, so "<ledger_id>-20261217-100000.000000000.dump" gives
// "20261217-100000.000000000".
std::string stamp_of(const std::string& archive_name, const std::string& id) {
  return archive_name.substr(id.size() + 1, 25);
}

// "YYYYMMDD-HHMMSS.nnnnnnnnn" as "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ".
std::string utc_text_of_stamp(const std::string& stamp) {
  // Position 8 is the hyphen and 15 the dot, which substr(15) keeps with the nine digits:
  // "20261217-100000.000000000" becomes "2026-12-17T10:00:00.000000000Z".
  return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" +
         stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2) +
         stamp.substr(15) + "Z";
}

// Toggles the lowest bit of one byte in place: the file keeps its size and mode, yet its SHA-256
// no longer matches the sidecar, which is how the tests damage an archive. Doing it twice restores
// the byte.
void flip_byte(const std::string& path, off_t at) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  // An ASSERT here returns only from this helper; the calling test goes on, with the failure
  // recorded.
  ASSERT_GE(fd, 0) << path;
  unsigned char byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, at), 1);
  byte ^= 0x01;
  ASSERT_EQ(pwrite(fd, &byte, 1, at), 1);
  close(fd);
}

// gtest builds the fixture anew for each test, so every test gets a fresh gateway and fresh, empty
// archive directories and its archive counts start at zero; only the ledger database is shared by
// the whole suite.
class RestoreTest : public ::testing::Test {
 protected:
  // The ledger: 201 accounts and 3000 entries with a foreign key, an index, NULL notes on every
  // third entry and one name holding a quote, backslash, tab and newline, so a round trip must
  // keep escaping and NULLs exact. Entries reference account 1 + g % 201, which ranges over 1 to
  // 201, so every reference exists. The tables are handed to app last, the user the gateway record
  // names.
  static void SetUpTestSuite() {
    create_database("ledger");
    pg_session ledger(std::string(superuser) + "ledger");
    for (const char* sql : {
             "CREATE TABLE accounts (id integer PRIMARY KEY, name text NOT NULL, "
             "balance numeric(12,2))",
             "CREATE TABLE entries (id serial PRIMARY KEY, account integer REFERENCES "
             "accounts, amount numeric(12,2) NOT NULL, note text)",
             "CREATE INDEX entries_by_account ON entries (account)",
             "INSERT INTO accounts SELECT g, 'account ' || g, g * 1.5 FROM "
             "generate_series(1, 200) g",
             "INSERT INTO accounts VALUES (201, 'quote '' backslash \\ tab \t line\nbreak', NULL)",
             "INSERT INTO entries (account, amount, note) SELECT 1 + g % 201, g / 7.0, "
             "CASE WHEN g % 3 = 0 THEN NULL ELSE 'entry ' || g END FROM "
             "generate_series(1, 3000) g",
             "ALTER TABLE accounts OWNER TO app",
             "ALTER TABLE entries OWNER TO app",
         }) {
      // The order matters: entries references accounts, and each insert needs its table.
      ledger.value(sql);
    }
  }

  void SetUp() override {
    gateway_ = std::make_unique<test_gateway>("127.0.0.1", 18081);
    gateway_->otherwise(canned_answer{.status = 200, .body = ""});
    // One database record: ID, password, user app, name ledger and host; the job archives this
    // database, and the list shows its name and host.
    gateway_->on("GET", "/v1/gateway/databases",
                 canned_answer{.status = 200,
                               .body = R"([{"id":")" + ledger_id + R"(","password":")" +
                                       e2e::pg_app_password +
                                       R"(","db_user":"app","db_name":"ledger",)"
                                       R"("vm_ip":"127.0.0.1"}])"});
    // One cache record with the cache's password, the same one the cache test uses through
    // REDISCLI_AUTH to read the source on port 6379.
    gateway_->on("GET", "/v1/gateway/caches",
                 canned_answer{.status = 200,
                               .body = R"([{"id":")" + cache_id + R"(","password":")" +
                                       e2e::redis_password + R"(","vm_ip":"127.0.0.1"}])"});
    // An empty secrets pool.
    gateway_->on("GET", "/v1/gateway/secretspool", canned_answer{.status = 200, .body = "[]"});
  }

  // Runs the real job once: one more archive of the ledger and of the cache.
  void archive_everything() {
    // The job reads its lock database from DATABASE_URL and writes into this test's two
    // directories; a nonzero exit fails the test at once.
    e2e::job_result r = e2e::run_job(
        {"PATH=/usr/bin:/bin", std::string("DATABASE_URL=") + e2e::pg_lock_url,
         std::string("GATEWAY_TOKEN=") + token, "DRUSVIK_DB_BACKUP_DIR=" + db_dir_.path(),
         "DRUSVIK_CACHE_BACKUP_DIR=" + cache_dir_.path()});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    // Archive names differ in their time stamps' nanoseconds at least.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // The command's base environment: only PATH and the two archive directories, so it has no
  // gateway token unless `extra`, appended last, brings one.
  std::vector<std::string> restore_env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DRUSVIK_DB_BACKUP_DIR=" + db_dir_.path(),
                                    "DRUSVIK_CACHE_BACKUP_DIR=" + cache_dir_.path()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // The archives of `id` in `dir`, newest first.
  static std::vector<std::string> archives_of(const std::string& dir, const std::string& id,
                                              const std::string& extension) {
    // Keeps names of the form "<id>-...<extension>"; a sidecar "<name>.dump.json" ends in ".json"
    // and is left out.
    std::vector<std::string> names;
    for (const std::string& name : list_dir(dir)) {
      if (name.starts_with(id + "-") && name.ends_with(extension)) names.push_back(name);
    }
    // Reverse order gives newest first: the names share the "<id>-" prefix and their fixed-width
    // stamps sort by time as text, e.g. ...-20261217-100000.000000001 comes before
    // ...-20261217-100000.000000000.
    std::sort(names.rbegin(), names.rend());
    return names;
  }

  // Answers the gateway routes for the length of one test.
  std::unique_ptr<test_gateway> gateway_;
  // Where the job writes database and cache archives and where the command reads them.
  scoped_temp_dir db_dir_, cache_dir_;
};

// Fails once for each secret found anywhere in standard output or standard error.
void expect_no_secret(const restore_result& r, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << "secret " << secret << " in " << r.out;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << "secret " << secret << " in " << r.err;
  }
}

// Restores the newest ledger archive into a new database in three ways and compares the result
// with the source. The third case first restores without --clean, changes the target, and shows
// that a plain restore then fails while --clean brings back the source exactly.
TEST_F(RestoreTest, DatabaseRestoresMatchTheSourceTableByTableRowForRow) {
  archive_everything();
  // Taken after archiving with no change to the ledger in between, so it is what the archive
  // holds.
  const std::map<std::string, std::string> source = table_contents("ledger");
  ASSERT_EQ(source.size(), 2u);
  // The entries text is checked to begin with "3000", the row count the suite built.
  ASSERT_TRUE(source.at("entries").starts_with("3000\n"));

  struct round_trip {
    const char* title;
    const char* db;
    std::vector<std::string> args;
    bool password_in_environment;  // PGPASSWORD rather than the connection string
    bool target_holds_tables;      // restored once and changed before
  };
  const round_trip cases[] = {
      {"default", "restored_plain", {}, false, false},
      {"two jobs, password from the environment", "restored_jobs", {"--jobs", "2"}, true, false},
      {"clean over the tables", "restored_clean", {"--clean"}, false, true},
  };
  for (const round_trip& c : cases) {
    SCOPED_TRACE(c.title);
    create_database(c.db);
    // With the password in the environment the connection string carries none, so the command must
    // take PGPASSWORD for the login.
    const std::string conninfo =
        c.password_in_environment ? std::string("host=127.0.0.1 port=5432 user=app dbname=") + c.db
                                  : target_conninfo(c.db, e2e::pg_app_password);
    std::vector<std::string> args = {"databases", ledger_id, "--to", conninfo};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::vector<std::string> env = restore_env(
        c.password_in_environment
            ? std::vector<std::string>{std::string("PGPASSWORD=") + e2e::pg_app_password}
            : std::vector<std::string>{});
    // Puts the target in a state unlike the source, so only a restore that drops and recreates the
    // tables can make them equal again.
    if (c.target_holds_tables) {
      restore_result first = run_restore({"databases", ledger_id, "--to", conninfo}, env);
      ASSERT_EQ(first.exit_status, 0) << describe(first);
      pg_session target(superuser + std::string(c.db));
      target.value("DELETE FROM entries WHERE id % 2 = 0");
      target.value("UPDATE accounts SET name = 'changed' WHERE id < 10");
      ASSERT_NE(table_contents(c.db), source);
      // Without --clean the tables are in the way.
      restore_result again = run_restore({"databases", ledger_id, "--to", conninfo}, env);
      // Exit 1 is the command's failure status; usage errors use 2, as RestoreCommandTest shows.
      EXPECT_EQ(again.exit_status, 1) << describe(again);
    }
    restore_result r = run_restore(args, env);
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    // Element 0 of archives_of is the newest, the one a restore without --archive or --before
    // chooses.
    const std::string archive = db_dir_.file(archives_of(db_dir_.path(), ledger_id, ".dump")[0]);
    // The first line reports the check against the sidecar, the second the restore and how long it
    // took.
    EXPECT_TRUE(r.out.starts_with(archive + ": size and digest match its sidecar\nrestored " +
                                  archive + " into the target database in "))
        << r.out;
    EXPECT_EQ(r.err, "");
    // Equal maps mean every public table and every row came back.
    EXPECT_EQ(table_contents(c.db), source);
    // Without the source's owners: every table belongs to the login.
    EXPECT_EQ(pg_session(superuser + std::string(c.db))
                  .value("SELECT string_agg(DISTINCT tableowner, ',') FROM pg_tables WHERE "
                         "schemaname = 'public'"),
              "app");
    // The whole connection string is checked too, not only the password, so no echo of --to may
    // appear.
    expect_no_secret(r, {e2e::pg_app_password, conninfo});
  }
}

// The newest cache archive is written to a new file, which must be a byte-for-byte copy with mode
// 0600; a second run must leave that file alone; and a Redis server started on the file must hold
// the same keys and values as the cache the job archived.
TEST_F(RestoreTest, CacheSnapshotIsLoadedKeyForKeyByARealServer) {
  archive_everything();
  scoped_temp_dir server_dir;
  const std::string snapshot = server_dir.file("restored.rdb");
  // --to-file names a file that does not exist yet.
  restore_result r = run_restore({"caches", cache_id, "--to-file", snapshot}, restore_env());
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  const std::string archive = cache_dir_.file(archives_of(cache_dir_.path(), cache_id, ".rdb")[0]);
  EXPECT_TRUE(r.out.starts_with(archive +
                                ": size and digest match its sidecar, snapshot whole\n"
                                "wrote " +
                                snapshot))
      << r.out;
  // The output also tells the operator to stop the server and set dir and dbfilename; only these
  // phrases are checked.
  EXPECT_NE(r.out.find("stop the server"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dir and dbfilename"), std::string::npos) << r.out;
  EXPECT_EQ(file_mode(snapshot), 0600u);
  EXPECT_EQ(read_file(snapshot), read_file(archive));

  // An existing file is never replaced.
  restore_result again = run_restore({"caches", cache_id, "--to-file", snapshot}, restore_env());
  EXPECT_EQ(again.exit_status, 1) << describe(again);
  EXPECT_EQ(again.err, snapshot + ": File exists\n");
  EXPECT_EQ(read_file(snapshot), read_file(archive));

  // A separate server on port 6390 loads the restored file when it starts: --dir and --dbfilename
  // point at it, --save "" keeps it from writing snapshots, and --appendonly no makes it start
  // from the snapshot alone.
  piped_child server = spawn_piped(
      {"/usr/bin/redis-server", "--port", "6390", "--bind", "127.0.0.1", "--dir", server_dir.path(),
       "--dbfilename", "restored.rdb", "--save", "", "--appendonly", "no"},
      {"PATH=/usr/bin:/bin"});
  ASSERT_GT(server.pid, 0);
  // SIGKILL ends the server with no shutdown of its own; it is then reaped and its pipes closed.
  auto stop_server = [&server] {
    kill(server.pid, SIGKILL);
    int st = 0;
    waitpid(server.pid, &st, 0);
    close(server.out_fd);
    close(server.err_fd);
  };
  // Returns "key=<output of GET>" for every key, sorted by key, so two servers with equal contents
  // give equal text whatever order KEYS returns.
  auto keys_and_values = [](const char* port, const std::vector<std::string>& env) {
    int st = 0;
    std::string keys = e2e::run_command(
        {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", port, "--no-raw", "keys", "*"}, &st, env);
    // Lines of the form: 1) "name"
    std::vector<std::string> names;
    // --no-raw quotes each name; the text between a line's first and last quote is the name, and
    // lines without such a pair, such as an empty reply, are skipped.
    std::istringstream in(keys);
    for (std::string line; std::getline(in, line);) {
      const std::size_t open = line.find('"'), close = line.rfind('"');
      if (open != std::string::npos && close > open) {
        names.push_back(line.substr(open + 1, close - open - 1));
      }
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& key : names) {
      text += key + "=" +
              e2e::run_command({"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", port, "get", key},
                               &st, env);
    }
    return text;
  };
  std::string restored;
  // The server may not accept connections yet; up to 100 tries 50 ms apart, about 5 s, until the
  // reply is not empty.
  for (int i = 0; i < 100 && restored.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    restored = keys_and_values("6390", {"PATH=/usr/bin:/bin"});
  }
  // Stopped as soon as its contents are read.
  stop_server();
  // The source cache on port 6379 needs the gateway record's password, given through REDISCLI_AUTH
  // rather than on the command line.
  const std::string source =
      keys_and_values("6379", {std::string("REDISCLI_AUTH=") + e2e::redis_password});
  // k1=v1 must be among the source's keys, so two empty caches cannot make the comparison pass.
  EXPECT_NE(source.find("k1=v1\n"), std::string::npos) << source;
  EXPECT_EQ(restored, source);
}

// Two archives differ by one entry: the newest holds 3001, the older 3000. Each way of choosing is
// checked by the count restored; then the newest is damaged, and both a default and a named
// restore of it must be refused while the older one still restores.
TEST_F(RestoreTest, OlderArchivesAreChosenByNameOrTimeAndDamagedOnesAreRefused) {
  archive_everything();
  pg_session ledger(std::string(superuser) + "ledger");
  // Added between the two archives, so only the newest holds it.
  ledger.value("INSERT INTO entries (account, amount, note) VALUES (1, 1, 'after the first')");
  archive_everything();
  // Removed again so the suite's shared ledger keeps its 3000 entries for the tests that follow.
  ledger.value("DELETE FROM entries WHERE note = 'after the first'");
  const std::vector<std::string> names = archives_of(db_dir_.path(), ledger_id, ".dump");
  ASSERT_EQ(names.size(), 2u);
  const std::string newest = db_dir_.file(names[0]), older = db_dir_.file(names[1]);
  // Recreates restored_choice, restores with `choice` added to the arguments, and returns the
  // result with the entries count as text, or "no table" when the restore left no entries table.
  auto entries_after_restore = [&](const std::vector<std::string>& choice, int* exit_status) {
    create_database("restored_choice");
    std::vector<std::string> args = {"databases", ledger_id, "--to",
                                     target_conninfo("restored_choice", e2e::pg_app_password)};
    args.insert(args.end(), choice.begin(), choice.end());
    restore_result r = run_restore(args, restore_env());
    *exit_status = r.exit_status;
    // Rows are counted only when pg_tables shows the table, so a refused restore yields "no
    // table".
    return std::make_pair(r, pg_session(std::string(superuser) + "restored_choice")
                                         .value("SELECT count(*) FROM pg_tables WHERE tablename = "
                                                "'entries'") == "1"
                                 ? pg_session(std::string(superuser) + "restored_choice")
                                       .value("SELECT count(*) FROM entries")
                                 : std::string("no table"));
  };

  // `restored` is the path the output must begin with; `entries` is the count expected afterwards.
  struct choice_case {
    const char* title;
    std::vector<std::string> args;
    const std::string* restored;  // the archive named in the output
    const char* entries;
  };
  // The newest's own instant in UTC: "before" is strict, so only the older archive qualifies.
  const std::string before_newest = utc_text_of_stamp(stamp_of(names[0], ledger_id));
  const choice_case choices[] = {
      {"newest", {}, &newest, "3001"},
      {"by name", {"--archive", names[1]}, &older, "3000"},
      {"before the newest", {"--before", before_newest}, &older, "3000"},
  };
  for (const choice_case& c : choices) {
    SCOPED_TRACE(c.title);
    int exit_status = -1;
    auto [r, entries] = entries_after_restore(c.args, &exit_status);
    EXPECT_EQ(exit_status, 0) << describe(r);
    EXPECT_TRUE(r.out.starts_with(*c.restored + ": size and digest match its sidecar\n")) << r.out;
    EXPECT_EQ(entries, c.entries);
  }

  int exit_status = -1;
  // A date alone, long before any archive: nothing qualifies and nothing is restored.
  auto [none_before, nothing] = entries_after_restore({"--before", "2000-01-01"}, &exit_status);
  EXPECT_EQ(exit_status, 1) << describe(none_before);
  EXPECT_EQ(none_before.err, "no archive of databases " + ledger_id + " made before that time\n");
  EXPECT_EQ(nothing, "no table");

  // 4096 bytes into the newest dump; its size still matches, its digest does not.
  flip_byte(newest, 4096);
  auto [refused, untouched] = entries_after_restore({}, &exit_status);
  EXPECT_EQ(exit_status, 1) << describe(refused);
  EXPECT_EQ(refused.out, "");
  // The refusal names the newest archive that passes and the --archive word that restores it.
  EXPECT_EQ(refused.err, newest + ": digest differs from sidecar: not restored\n" +
                             "newest archive that passes: " + older +
                             " (restore it with --archive " + names[1] + ")\n");
  EXPECT_EQ(untouched, "no table");
  // Named, the damaged one is still refused; the older one is restored.
  auto [named, still_untouched] = entries_after_restore({"--archive", names[0]}, &exit_status);
  EXPECT_EQ(exit_status, 1) << describe(named);
  EXPECT_EQ(still_untouched, "no table");
  auto [fallback, restored] = entries_after_restore({"--archive", names[1]}, &exit_status);
  EXPECT_EQ(exit_status, 0) << describe(fallback);
  EXPECT_EQ(restored, "3000");

  // A damaged snapshot is refused the same way, and no file is written.
  const std::string cache = cache_dir_.file(archives_of(cache_dir_.path(), cache_id, ".rdb")[0]);
  // Offset 10 of the newest snapshot.
  flip_byte(cache, 10);
  scoped_temp_dir out_dir;
  restore_result cache_refused =
      run_restore({"caches", cache_id, "--to-file", out_dir.file("x.rdb")}, restore_env());
  EXPECT_EQ(cache_refused.exit_status, 1) << describe(cache_refused);
  EXPECT_TRUE(
      cache_refused.err.starts_with(cache + ": digest differs from sidecar: not restored\n"))
      << cache_refused.err;
  // Nothing at all, not even a partial file, appears in the target's directory.
  EXPECT_TRUE(list_dir(out_dir.path()).empty());
}

// First a real pg_restore against a target that rejects the password: the failure and the server's
// reason reach standard error, the password does not. Then, with the recording-restore tool in
// /usr/bin/pg_restore for the scope of `tool`, the exact arguments, environment and input are
// compared for two ways of giving the password.
TEST_F(RestoreTest, PasswordReachesPgRestoreOnlyThroughItsEnvironment) {
  archive_everything();
  create_database("restored_refused");
  const std::string refused_conninfo = target_conninfo("restored_refused", wrong_password);
  restore_result refused =
      run_restore({"databases", ledger_id, "--to", refused_conninfo}, restore_env());
  EXPECT_EQ(refused.exit_status, 1) << describe(refused);
  const std::string archive = db_dir_.file(archives_of(db_dir_.path(), ledger_id, ".dump")[0]);
  EXPECT_TRUE(refused.err.starts_with(archive +
                                      ": restore into the target database failed: "
                                      "/usr/bin/pg_restore: command exited with a non-zero "
                                      "status\n"))
      << refused.err;
  EXPECT_NE(refused.err.find("password authentication failed"), std::string::npos) << refused.err;
  // "password=" is checked as well, so not even the keyword of the connection string may be
  // echoed.
  expect_no_secret(refused, {wrong_password, refused_conninfo, "password="});

  // What pg_restore is given, recorded by a stand-in.
  scoped_temp_dir record;
  e2e::scoped_tool tool("/usr/bin/pg_restore", std::string(TOOLS_DIR) + "/recording-restore");
  ASSERT_TRUE(tool.ok());
  struct handover_case {
    const char* title;
    std::vector<std::string> args;
    std::vector<std::string> extra_env;
    std::string expected_arguments;
    std::string expected_password;  // PGPASSWORD in its environment
  };
  // The target as the command hands it on: keywords in a fixed order, values single-quoted, no
  // password, whether --to was a keyword string or a URI.
  const std::string target = "user='app' dbname='x y' host='127.0.0.1' port='5432'";
  // Case one: the string's password wins over PGPASSWORD, and PGHOST, PGPORT and PGUSER must not
  // reach pg_restore. Case two: the URI's "x%20y" decodes to "x y", --keep-owners drops --no-owner
  // and --no-privileges, and --clean brings --if-exists.
  const handover_case cases[] = {
      {"password in the connection string",
       {"--to", "host=127.0.0.1 port=5432 user=app dbname='x y' password=pw-in-string"},
       {"PGPASSWORD=pw-of-the-operator", "PGHOST=127.0.0.9", "PGPORT=9", "PGUSER=postgres"},
       "--no-owner\n--no-privileges\n--exit-on-error\n--no-password\n--jobs\n1\n--dbname\n" +
           target + "\n/dev/stdin\n",
       "pw-in-string"},
      {"password from the environment, every switch",
       {"--to", "postgresql://app@127.0.0.1:5432/x%20y", "--jobs", "3", "--clean", "--keep-owners"},
       {"PGPASSWORD=pw-of-the-operator", "PGDATABASE=postgres"},
       "--exit-on-error\n--no-password\n--jobs\n3\n--clean\n--if-exists\n--dbname\n" + target +
           "\n/dev/stdin\n",
       "pw-of-the-operator"},
  };
  for (const handover_case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> args = {"databases", ledger_id};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> extra = c.extra_env;
    // Where the tool writes "arguments", "environment" and "input-sha256".
    extra.push_back("RESTORE_TEST_RECORD_DIR=" + record.path());
    // DATABASE_URL is set here only to show that it is withheld from pg_restore.
    extra.push_back(std::string("DATABASE_URL=") + e2e::pg_lock_url);
    restore_result r = run_restore(args, restore_env(extra));
    ASSERT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(read_file(record.file("arguments")), c.expected_arguments);
    // A leading newline lets every variable, the first one included, be matched as
    // "\nNAME=value\n".
    const std::string environment = "\n" + read_file(record.file("environment"));
    EXPECT_NE(environment.find("\nPGPASSWORD=" + c.expected_password + "\n"), std::string::npos)
        << environment;
    // None of these may reach pg_restore, so nothing but --dbname decides where it connects.
    for (const char* withheld : {"PGHOST=", "PGPORT=", "PGUSER=", "PGDATABASE=", "DATABASE_URL="}) {
      EXPECT_EQ(environment.find(withheld), std::string::npos) << withheld << " in " << environment;
    }
    // It read the very content that was checked.
    const std::string sidecar = read_file(archive + ".json");
    EXPECT_NE(sidecar.find("\"sha256\":\"" + read_file(record.file("input-sha256")).substr(0, 64)),
              std::string::npos);
    expect_no_secret(r, {"pw-in-string", "pw-of-the-operator"});
  }
}

// Five rows in a fixed order: the database archives newest first, the damaged one, the one without
// a sidecar, then the two cache archives. Each row's ten fields are compared with the files
// themselves.
TEST_F(RestoreTest, ListShowsEveryArchiveNewestFirstWithItsCheck) {
  archive_everything();
  archive_everything();
  const std::vector<std::string> dumps = archives_of(db_dir_.path(), ledger_id, ".dump");
  const std::vector<std::string> snapshots = archives_of(cache_dir_.path(), cache_id, ".rdb");
  ASSERT_EQ(dumps.size(), 2u);
  // The older dump is damaged at offset 100 and must be listed with its problem, not left out.
  flip_byte(db_dir_.file(dumps[1]), 100);
  // An entry of the archive form without its sidecar.
  const std::string lone = ledger_id + "-20200101-000000.000000000.dump";
  write_file(db_dir_.file(lone), "no sidecar");
  // 0600, the mode write_sealed_archive also gives an archive.
  chmod(db_dir_.file(lone).c_str(), 0600);

  restore_result r = run_restore({"list", "--json"}, restore_env());
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  std::vector<json> rows;
  std::istringstream lines(r.out);
  // One JSON object per line.
  for (std::string line; std::getline(lines, line);) rows.push_back(json::parse(line));
  struct expected_row {
    std::string kind, archive, dir;
    bool verified;
    json problem;
  };
  const expected_row expected[] = {
      {"databases", dumps[0], db_dir_.path(), true, nullptr},
      {"databases", dumps[1], db_dir_.path(), false, "digest differs from sidecar"},
      {"databases", lone, db_dir_.path(), false, "sidecar missing"},
      {"caches", snapshots[0], cache_dir_.path(), true, nullptr},
      {"caches", snapshots[1], cache_dir_.path(), true, nullptr},
  };
  ASSERT_EQ(rows.size(), std::size(expected)) << r.out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const expected_row& e = expected[i];
    const json& row = rows[i];
    SCOPED_TRACE(e.archive);
    const std::string path = e.dir + "/" + e.archive;
    // Exactly ten keys, so an added or a missing field fails here.
    EXPECT_EQ(row.size(), 10u) << row.dump();
    EXPECT_EQ(row.value("kind", ""), e.kind);
    EXPECT_EQ(row.value("resource_id", ""), e.kind == "caches" ? cache_id : ledger_id);
    // The gateway's record: the cache's lists no database name.
    EXPECT_EQ(row.value("name", "?"), e.kind == "caches" ? "" : "ledger");
    EXPECT_EQ(row.value("host", "?"), "127.0.0.1");
    EXPECT_EQ(row.value("archive", ""), e.archive);
    EXPECT_EQ(row.value("path", ""), path);
    EXPECT_EQ(row.value("bytes", 0ull), read_file(path).size());
    // The default is the opposite of the expected value, so a missing key fails.
    EXPECT_EQ(row.value("verified", !e.verified), e.verified);
    EXPECT_EQ(row["problem"], e.problem);
    // With no sidecar there is no creation time.
    if (e.archive == lone) {
      EXPECT_TRUE(row["created_at"].is_null());
    } else {
      const std::string sidecar = read_file(path + ".json");
      // created_at is copied from the sidecar as written there.
      EXPECT_NE(sidecar.find("\"created_at\":\"" + row.value("created_at", "?") + "\""),
                std::string::npos)
          << sidecar;
    }
  }

  restore_result caches = run_restore({"list", "caches", cache_id, "--json"}, restore_env());
  EXPECT_EQ(caches.exit_status, 0) << describe(caches);
  // Two lines, one for each cache archive.
  EXPECT_EQ(std::count(caches.out.begin(), caches.out.end(), '\n'), 2) << caches.out;
  restore_result table = run_restore({"list", "databases"}, restore_env());
  EXPECT_EQ(table.exit_status, 0) << describe(table);
  EXPECT_TRUE(table.out.starts_with("KIND ")) << table.out;
  // In the table form the problem is followed by two spaces and the archive's path.
  EXPECT_NE(table.out.find("digest differs from sidecar  " + db_dir_.file(dumps[1]) + "\n"),
            std::string::npos)
      << table.out;
  EXPECT_EQ(table.out.find(cache_id), std::string::npos) << table.out;
}

std::string write_sealed_archive(const std::string& dir, const std::string& id,
                                 const std::string& extension, const std::string& content);

// The instant of an archive name's time stamp, `shift_seconds` later, as
// RFC 3339 local time at `offset_minutes` east of UTC, with `separator`
// between date and time.
std::string local_text_of_stamp(const std::string& stamp, long shift_seconds, int offset_minutes,
                                char separator) {
  // Reads the stamp's date and time as UTC broken-down time; timegm turns it into seconds since
  // the epoch without the local zone.
  tm utc{};
  utc.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  utc.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
  utc.tm_mday = std::stoi(stamp.substr(6, 2));
  utc.tm_hour = std::stoi(stamp.substr(9, 2));
  utc.tm_min = std::stoi(stamp.substr(11, 2));
  utc.tm_sec = std::stoi(stamp.substr(13, 2));
  // Adding the offset to the instant and formatting with gmtime_r gives the wall clock east of
  // UTC: 10:00:00Z at offset 60 is 11:00:00, at -330 it is 04:30:00.
  const time_t local = timegm(&utc) + shift_seconds + offset_minutes * 60L;
  tm fields{};
  gmtime_r(&local, &fields);
  char text[64];
  // The sign goes separately and the magnitude splits into hours and minutes, so -330 becomes
  // "-05:30" and 60 "+01:00".
  const int east = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  // substr(15) keeps the dot and nine digits, so the text names the same nanosecond as the stamp,
  // e.g. "2026-12-17T11:00:00.000000000+01:00".
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d%s%c%02d:%02d",
                fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, separator, fields.tm_hour,
                fields.tm_min, fields.tm_sec, stamp.substr(15).c_str(),
                offset_minutes < 0 ? '-' : '+', east / 60, east % 60);
  return text;
}

// For each spelling of a time, the list and a dry-run restore must agree: the list shows the
// ledger's archives made strictly before it, and the restore picks the first of those or fails
// when there are none.
TEST_F(RestoreTest, BeforeATimeInAnyOffsetListsAndRestoresTheSameArchives) {
  archive_everything();
  archive_everything();
  const std::vector<std::string> names = archives_of(db_dir_.path(), ledger_id, ".dump");
  ASSERT_EQ(names.size(), 2u);
  const std::string newest = stamp_of(names[0], ledger_id), older = stamp_of(names[1], ledger_id);
  struct time_case {
    std::string before;
    std::vector<std::string> listed;  // the ledger's archives, newest first
  };
  // The newest's instant in UTC, at +01:00, at -05:30 and with a space for T all leave only the
  // older; one second later admits both; the older's own instant and 2000-01-01 admit none.
  const time_case cases[] = {
      {utc_text_of_stamp(newest), {names[1]}},
      {local_text_of_stamp(newest, 0, 60, 'T'), {names[1]}},
      {local_text_of_stamp(newest, 0, -330, 'T'), {names[1]}},
      {local_text_of_stamp(newest, 0, 0, ' '), {names[1]}},
      {local_text_of_stamp(newest, 1, 120, 'T'), {names[0], names[1]}},
      {local_text_of_stamp(older, 0, -600, 'T'), {}},
      {"2000-01-01", {}},
  };
  for (const time_case& c : cases) {
    SCOPED_TRACE(c.before);
    // Only the ledger has database archives here, so "list databases" shows nothing else.
    restore_result listed = run_restore({"list", "databases", "--before", c.before, "--json"},
                                        restore_env({std::string("GATEWAY_TOKEN=") + token}));
    ASSERT_EQ(listed.exit_status, 0) << describe(listed);
    std::vector<std::string> archives;
    for (const std::string& line : lines_of(listed.out)) {
      archives.push_back(json::parse(line).value("archive", ""));
    }
    EXPECT_EQ(archives, c.listed);
    // A restore before the same time chooses the newest of them.
    restore_result chosen =
        run_restore({"databases", ledger_id, "--to", "dbname=x", "--before", c.before, "--dry-run"},
                    restore_env());
    if (c.listed.empty()) {
      EXPECT_EQ(chosen.exit_status, 1) << describe(chosen);
      EXPECT_EQ(chosen.err, "no archive of databases " + ledger_id + " made before that time\n");
    } else {
      EXPECT_EQ(chosen.exit_status, 0) << describe(chosen);
      EXPECT_TRUE(chosen.out.starts_with(db_dir_.file(c.listed[0]) + ": size and digest match"))
          << chosen.out;
    }
  }
}

// A dry run prints four lines, the check, the command with its shell quoting, where the secrets
// are, and that nothing changed; the database stays empty, and the printed command, run by bash,
// then restores the archive.
TEST_F(RestoreTest, DryRunShowsTheArchiveItsCheckAndTheExactCommandAndChangesNothing) {
  archive_everything();
  archive_everything();
  const std::vector<std::string> names = archives_of(db_dir_.path(), ledger_id, ".dump");
  const std::string newest = db_dir_.file(names[0]);
  create_database("restored_dry");
  const std::string password = "dry-pw-secret";
  restore_result r =
      run_restore({"databases", ledger_id, "--to", target_conninfo("restored_dry", password),
                   "--jobs", "2", "--clean", "--dry-run"},
                  restore_env());
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], newest + ": size and digest match its sidecar");
  const std::string prefix = "would run: ";
  // The connection string is one shell word in single quotes; each quote inside becomes '\'',
  // closing, escaping and reopening, so bash hands pg_restore user='app' dbname='restored_dry' ...
  // and stdin comes from the archive.
  EXPECT_EQ(lines[1], prefix +
                          "/usr/bin/pg_restore --no-owner --no-privileges --exit-on-error "
                          "--no-password --jobs 2 --clean --if-exists --dbname "
                          R"('user='\''app'\'' dbname='\''restored_dry'\'' host='\''127.0.0.1'\'')"
                          R"( port='\''5432'\''' /dev/stdin < )" +
                          newest);
  // The password of --to is named by its source and shown only as [secret].
  EXPECT_EQ(lines[2], "secrets in its environment: PGPASSWORD=[secret] (the password of --to)");
  EXPECT_EQ(lines[3], "dry run: nothing was changed");
  expect_no_secret(r, {password, "password="});
  EXPECT_TRUE(table_contents("restored_dry").empty());

  // The command as printed, run by a shell with the password in the
  // variable named, restores the archive.
  ASSERT_TRUE(lines[1].starts_with(prefix));
  // Run with the real password through PGPASSWORD; the dry run's own password was never printed,
  // so the line must work with a password the environment supplies.
  restore_result by_hand =
      run_program({"/bin/bash", "-c", lines[1].substr(prefix.size())},
                  {"PATH=/usr/bin:/bin", std::string("PGPASSWORD=") + e2e::pg_app_password});
  EXPECT_EQ(by_hand.exit_status, 0) << describe(by_hand);
  EXPECT_EQ(table_contents("restored_dry"), table_contents("ledger"));

  // A password from the environment is named as such; none at all, as none.
  struct secret_case {
    std::vector<std::string> env;
    std::string line;
  };
  // With no password in --to, an operator's PGPASSWORD is reported as from this environment; with
  // none at all, as none.
  const secret_case secret_cases[] = {
      {{"PGPASSWORD=env-pw-secret"},
       "secrets in its environment: PGPASSWORD=[secret] (from this environment)"},
      {{}, "secrets in its environment: none"},
  };
  for (const secret_case& c : secret_cases) {
    restore_result from_env =
        run_restore({"databases", ledger_id, "--to", "host=127.0.0.1 dbname=x", "--dry-run"},
                    restore_env(c.env));
    EXPECT_EQ(from_env.exit_status, 0) << describe(from_env);
    ASSERT_EQ(lines_of(from_env.out).size(), 4u) << from_env.out;
    EXPECT_EQ(lines_of(from_env.out)[2], c.line) << from_env.out;
    expect_no_secret(from_env, {"env-pw-secret"});
  }

  // A control character in a word cannot split the line: the word is
  // written for the shell with the byte escaped.
  restore_result odd = run_restore(
      {"databases", ledger_id, "--to", "host=127.0.0.1 dbname='x\ny'", "--dry-run"}, restore_env());
  EXPECT_EQ(odd.exit_status, 0) << describe(odd);
  ASSERT_EQ(lines_of(odd.out).size(), 4u) << odd.out;
  // The newline inside dbname is written as \x0a within bash's $'...' quoting, where single quotes
  // become \', so the command stays on one line.
  EXPECT_NE(lines_of(odd.out)[1].find(R"( $'dbname=\'x\x0ay\' host=\'127.0.0.1\'' /dev/stdin)"),
            std::string::npos)
      << odd.out;

  // A snapshot: the file it would write, and nothing written.
  const std::string snapshot_archive =
      cache_dir_.file(archives_of(cache_dir_.path(), cache_id, ".rdb")[0]);
  scoped_temp_dir out_dir;
  restore_result cache = run_restore(
      {"caches", cache_id, "--to-file", out_dir.file("dump.rdb"), "--dry-run"}, restore_env());
  EXPECT_EQ(cache.exit_status, 0) << describe(cache);
  // The plan gives the target, the archive's size in bytes and the mode 0600 the file would get.
  EXPECT_EQ(cache.out, snapshot_archive + ": size and digest match its sidecar, snapshot whole\n" +
                           "would write " + out_dir.file("dump.rdb") + " (" +
                           std::to_string(read_file(snapshot_archive).size()) +
                           " bytes, mode 0600) from " + snapshot_archive +
                           "\ndry run: nothing was changed\n");
  EXPECT_TRUE(list_dir(out_dir.path()).empty());
  // An existing target is refused in a dry run just as in a restore.
  write_file(out_dir.file("taken.rdb"), "");
  restore_result taken = run_restore(
      {"caches", cache_id, "--to-file", out_dir.file("taken.rdb"), "--dry-run"}, restore_env());
  EXPECT_EQ(taken.exit_status, 1) << describe(taken);
  EXPECT_EQ(taken.err, out_dir.file("taken.rdb") + ": File exists: would not be restored\n");

  // Refused as a restore would be, with the same lines and no plan printed.
  flip_byte(newest, 4096);
  // Recreated empty, dropping what the hand-run command restored, so the check below shows the
  // refused dry run wrote nothing.
  create_database("restored_dry");
  restore_result refused = run_restore(
      {"databases", ledger_id, "--to", target_conninfo("restored_dry", "x"), "--dry-run"},
      restore_env());
  EXPECT_EQ(refused.exit_status, 1) << describe(refused);
  EXPECT_EQ(refused.out, "");
  // The same two lines a real restore prints when it refuses.
  EXPECT_EQ(refused.err, newest + ": digest differs from sidecar: not restored\n" +
                             "newest archive that passes: " + db_dir_.file(names[1]) +
                             " (restore it with --archive " + names[1] + ")\n");
  EXPECT_TRUE(table_contents("restored_dry").empty());
}

// Gateway records put names and hosts in the list, and a name may stand where an ID is expected.
// Names that match nothing or several databases are refused in one line, and a gateway that fails
// or never answers leaves the columns empty without failing the list.
TEST_F(RestoreTest, GatewayNamesAndHostsShowInTheListAndNameResources) {
  archive_everything();
  const std::string odd_id = "0b8e4f6a-7c2d-4e91-a3b5-c6d7e8f90a1b";
  // An archive of a resource whose gateway record holds an escape in its name and a newline in its
  // host.
  write_sealed_archive(db_dir_.path(), odd_id, ".dump", "an archive");
  // Two records share the name "twin", so that name picks no single resource.
  const std::string twin_a = "11111111-2222-4333-8444-555555555555",
                    twin_b = "66666666-7777-4888-8999-aaaaaaaaaaaa";
  // Replaces the fixture's answer for this route for the rest of the test.
  gateway_->on("GET", "/v1/gateway/databases",
               canned_answer{.status = 200,
                             .body = R"([{"id":")" + ledger_id +
                                     R"(","password":"rec-pw-secret","db_user":"app",)"
                                     R"("db_name":"ledger","vm_ip":"127.0.0.1"},)"
                                     R"({"id":")" +
                                     odd_id +
                                     R"(","password":"p","db_user":"u",)"
                                     R"("db_name":"odd\u001bname","vm_ip":"10.0.0.9\n"},)"
                                     R"({"id":")" +
                                     twin_a +
                                     R"(","password":"p","db_user":"u","db_name":"twin",)"
                                     R"("vm_ip":"h"},{"id":")" +
                                     twin_b +
                                     R"(","password":"p","db_user":"u","db_name":"twin",)"
                                     R"("vm_ip":"h"}])"});
  const std::vector<std::string> env = restore_env({std::string("GATEWAY_TOKEN=") + token});

  restore_result table = run_restore({"list"}, env);
  ASSERT_EQ(table.exit_status, 0) << describe(table);
  EXPECT_EQ(table.err, "");
  const std::vector<std::string> rows = lines_of(table.out);
  // A heading and three archives: the odd one's, the ledger's and the cache's.
  ASSERT_EQ(rows.size(), 4u) << table.out;
  // Columns of 10, 46, 17 and 16 characters: "KIND" plus six spaces, "RESOURCE" plus 38, "NAME"
  // plus 13, "HOST" plus 12.
  EXPECT_TRUE(rows[0].starts_with("KIND      RESOURCE" + std::string(38, ' ') +
                                  "NAME             HOST            CREATED"))
      << rows[0];
  // Each column as wide as its heading's column; the gateway's texts printable.
  auto resource_column = [](const std::string& id) {
    // Pads an ID to 46 characters: a 36-character UUID gets ten spaces, the 45-character cache ID
    // one.
    return id + std::string(46 - id.size(), ' ');
  };
  EXPECT_TRUE(rows[1].starts_with("databases " + resource_column(odd_id) +
                                  "odd\\x1bname      10.0.0.9\\x0a    2026-12-17T10:00:00Z "))
      << rows[1];
  EXPECT_TRUE(rows[2].starts_with("databases " + resource_column(ledger_id) +
                                  "ledger           127.0.0.1       2"))
      << rows[2];
  // The cache's record has no name, so its name column is 17 spaces.
  EXPECT_TRUE(rows[3].starts_with("caches    " + resource_column(cache_id) + std::string(17, ' ') +
                                  "127.0.0.1       2"))
      << rows[3];
  expect_no_secret(table, {"rec-pw-secret"});
  // Every request the gateway saw must carry the token as a bearer.
  for (const recorded_request& request : gateway_->requests()) {
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + token) << request.target;
  }

  // A name where an ID is: in the list and in a restore.
  restore_result by_name = run_restore({"list", "ledger", "--json"}, env);
  ASSERT_EQ(by_name.exit_status, 0) << describe(by_name);
  ASSERT_EQ(lines_of(by_name.out).size(), 1u) << by_name.out;
  EXPECT_EQ(json::parse(by_name.out).value("resource_id", ""), ledger_id);
  EXPECT_EQ(json::parse(by_name.out).value("name", ""), "ledger");
  restore_result restore_by_name =
      run_restore({"databases", "ledger", "--to", "dbname=x", "--dry-run"}, env);
  EXPECT_EQ(restore_by_name.exit_status, 0) << describe(restore_by_name);
  EXPECT_TRUE(restore_by_name.out.starts_with(
      db_dir_.file(archives_of(db_dir_.path(), ledger_id, ".dump")[0]) + ": size and digest"))
      << restore_by_name.out;

  // Unknown or ambiguous: one line, exit 1, nothing on standard output.
  struct unknown_case {
    std::vector<std::string> args;
    std::string err;
  };
  // A name that matches nothing; a database's name asked for as a cache; an escape in the name,
  // shown escaped in the message; twin_a, which is no cache; and a name two databases share.
  const unknown_case unknown[] = {
      {{"databases", "nosuch", "--to", "dbname=x"},
       "no archive of databases nosuch and no database of that name in the gateway's records"},
      {{"caches", "ledger", "--to-file", "/tmp/x.rdb", "--dry-run"},
       "no archive of caches ledger and no cache of that name in the gateway's records"},
      {{"list", "nosuch\x1b"},
       "no archive of any kind nosuch\\x1b and no resource of that name in the gateway's records"},
      {{"list", "caches", cache_id, twin_a},
       "no archive of caches " + twin_a + " and no cache of that name in the gateway's records"},
      {{"databases", "twin", "--to", "dbname=x", "--dry-run"},
       "twin is the name of several databases in the gateway's records: name one by its ID"},
  };
  for (const unknown_case& c : unknown) {
    SCOPED_TRACE(c.args[1]);
    restore_result r = run_restore(c.args, env);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }

  // A gateway that fails or never answers leaves the columns empty, says so
  // once, and never fails the list; a restore by ID never needs it.
  struct fault_case {
    const char* title;
    canned_answer answer;
    std::string cause;
  };
  // A 500 reply and one that never comes; `cause` is the text each must produce.
  const fault_case faults[] = {
      {"status 500", canned_answer{.status = 500}, "internal API status 500"},
      {"no answer", canned_answer{.hang = true}, "internal API unavailable"},
  };
  for (const fault_case& c : faults) {
    SCOPED_TRACE(c.title);
    // Only the databases route fails; the list of databases must still show both archives, with
    // name and host null.
    gateway_->on("GET", "/v1/gateway/databases", c.answer);
    restore_result r = run_restore({"list", "databases", "--json"}, env);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.err,
              "gateway: " + c.cause + ": the names and hosts of the resources are left empty\n");
    const std::vector<std::string> listed = lines_of(r.out);
    ASSERT_EQ(listed.size(), 2u) << r.out;
    for (const std::string& line : listed) {
      EXPECT_TRUE(json::parse(line)["name"].is_null()) << line;
      EXPECT_TRUE(json::parse(line)["host"].is_null()) << line;
    }
    // A name cannot be resolved without the gateway, so the restore fails and says why.
    restore_result named = run_restore({"databases", "ledger", "--to", "dbname=x"}, env);
    EXPECT_EQ(named.exit_status, 1) << describe(named);
    EXPECT_EQ(named.err,
              "no archive of databases ledger, and names could not be looked up: gateway: " +
                  c.cause + "\n");
    // An ID needs no lookup, so a dry run by ID still succeeds.
    restore_result by_id =
        run_restore({"databases", ledger_id, "--to", "dbname=x", "--dry-run"}, env);
    EXPECT_EQ(by_id.exit_status, 0) << describe(by_id);
  }
}

// Runs the restore command with its standard error on a terminal; returns
// what the terminal received.
std::string run_restore_on_terminal(const std::vector<std::string>& args,
                                    const std::vector<std::string>& env, int* exit_status) {
  // A pseudo-terminal pair: the command gets the side named by ptsname as its standard error, and
  // this process keeps and reads the other end; O_NOCTTY keeps it from becoming a controlling
  // terminal.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // On any failure here the caller gets "" and *exit_status keeps its value, as it also does when
  // the spawn fails.
  if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) return "";
  const std::string side = ptsname(terminal);
  std::vector<std::string> argv = {RESTORE_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv, c_env;
  for (std::string& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  // posix_spawn takes char* arrays; the copies give writable strings that outlive the spawn.
  std::vector<std::string> env_copy = env;
  for (std::string& e : env_copy) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output go to /dev/null, so only what the command writes to standard error
  // reaches the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, side.c_str(), O_RDWR | O_NOCTTY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  std::string seen;
  if (spawned == 0) {
    int st = 0;
    char buffer[4096];
    // The terminal is read while the command runs and once more after it has
    // ended, so that it never fills up.
    for (bool ended = false; !ended;) {
      // WNOHANG checks for the end without blocking; once it has ended, the loop drains what is
      // left with a zero timeout and stops.
      ended = waitpid(pid, &st, WNOHANG) == pid;
      for (;;) {
        pollfd ready{terminal, POLLIN, 0};
        // Waits up to 100 ms while the command runs; poll returning 0 or an error, or read
        // returning end or error, ends this round of reading.
        if (poll(&ready, 1, ended ? 0 : 100) <= 0) break;
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(got));
      }
    }
    *exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  close(terminal);
  return seen;
}

// An 8 MiB archive is restored through the slow-restore tool with standard error on a terminal:
// progress is one line rewritten in place, counting whole MiB read, and the last write clears it.
TEST_F(RestoreTest, ProgressShowsOnATerminalAndIsClearedAtTheEnd) {
  // A fixed stamp; the sidecar below is written by hand with the fields write_sealed_archive also
  // writes.
  const std::string name = ledger_id + "-20261217-100000.000000000.dump";
  std::string content(8 << 20, 'a');
  // The first byte of each 4096-byte block holds its block number, i >> 12, modulo 256, so blocks
  // differ from one another.
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i >> 12);
  write_file(db_dir_.file(name), content);
  write_file(db_dir_.file(name + ".json"),
             R"({"archive":")" + name + R"(","bytes":)" + std::to_string(content.size()) +
                 R"(,"created_at":"2026-12-17T10:00:00Z","resource_id":")" + ledger_id +
                 R"(","sha256":")" + sha256_hex(content) + R"("})");
  e2e::scoped_tool tool("/usr/bin/pg_restore", std::string(TOOLS_DIR) + "/slow-restore");
  ASSERT_TRUE(tool.ok());
  int exit_status = -1;
  const std::string seen = run_restore_on_terminal({"databases", ledger_id, "--to", "dbname=x"},
                                                   restore_env(), &exit_status);
  EXPECT_EQ(exit_status, 0) << seen;
  // \r returns to the start of the line and \033[K erases to its end, so a shorter text leaves no
  // remnant.
  EXPECT_NE(seen.find("\rrestoring: read 0 MiB of 8 MiB, 0:00 elapsed\033[K"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("\rrestoring: read 4 MiB of 8 MiB, "), std::string::npos) << seen;
  // Cleared before the command ends, and nothing but progress lines there.
  EXPECT_TRUE(seen.ends_with("\r\033[K")) << seen;
  // No newline at all: progress never adds a line.
  EXPECT_EQ(seen.find('\n'), std::string::npos) << seen;
}

// An archive of `id` in `dir` with its sidecar, as the job would seal it.
std::string write_sealed_archive(const std::string& dir, const std::string& id,
                                 const std::string& extension, const std::string& content) {
  const std::string name = id + "-20261217-100000.000000000" + extension;
  const std::string path = dir + "/" + name;
  write_file(path, content);
  // 0600: writable by no group or other user, which a database restore requires, as the
  // writable-archive test shows.
  chmod(path.c_str(), 0600);
  write_file(path + ".json", R"({"archive":")" + name + R"(","bytes":)" +
                                 std::to_string(content.size()) +
                                 R"(,"created_at":"2026-12-17T10:00:00Z","resource_id":")" + id +
                                 R"(","sha256":")" + sha256_hex(content) + R"("})");
  return path;
}

// The archive is sealed by hand, so no job run is needed; the output must show the total read by
// all workers and never the text for the furthest position any one of them has reached.
TEST_F(RestoreTest, ProgressSumsWhatParallelWorkersRead) {
  // 8 MiB of one byte, sealed with a matching sidecar.
  const std::string content(8 << 20, 'p');
  write_sealed_archive(db_dir_.path(), ledger_id, ".dump", content);
  // Four workers, each at the start of its own quarter, read a mebibyte and
  // pause: 4 MiB read, while the furthest of them is 7 MiB into the archive.
  e2e::scoped_tool tool("/usr/bin/pg_restore", std::string(TOOLS_DIR) + "/parallel-restore");
  ASSERT_TRUE(tool.ok());
  int exit_status = -1;
  const std::string seen = run_restore_on_terminal(
      {"databases", ledger_id, "--to", "dbname=x", "--jobs", "4"}, restore_env(), &exit_status);
  EXPECT_EQ(exit_status, 0) << seen;
  EXPECT_NE(seen.find("\rrestoring: read 4 MiB of 8 MiB, 0:01 elapsed"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("read 7 MiB of 8 MiB, 0:01"), std::string::npos) << seen;
}

// Looked up once and kept; without such a user the tests cannot run as an unprivileged one, so the
// process aborts.
const passwd& nobody_user() {
  static const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) std::abort();
  return *nobody;
}

// Prefixes argv with setpriv so the command runs with nobody's user and group IDs and no
// supplementary groups.
std::vector<std::string> as_nobody(const std::vector<std::string>& argv) {
  std::vector<std::string> wrapped = {
      "/usr/bin/setpriv", "--reuid=" + std::to_string(nobody_user().pw_uid),
      "--regid=" + std::to_string(nobody_user().pw_gid), "--clear-groups"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

// A restore command whose standard output is a pipe that is full from the
// start, so that it halts at its first line, that the check passed, until
// finish() reads the pipe.
class halted_restore {
 public:
  // The output pipe is shrunk and then filled completely before the spawn, so the command's first
  // write to standard output blocks; standard error has its own empty pipe, and standard input is
  // /dev/null.
  halted_restore(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    out_fd_ = out[0];
    err_fd_ = err[0];
    // F_SETPIPE_SZ asks for 4096 bytes; the kernel may give more, so the size is read back and
    // exactly that many bytes are written.
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    filler_ = std::string(static_cast<std::size_t>(fcntl(out[1], F_GETPIPE_SZ)), '.');
    // A short write returns with pid_ still -1, so halted() returns false and the destructor does
    // nothing.
    if (write(out[1], filler_.data(), filler_.size()) != static_cast<ssize_t>(filler_.size())) {
      return;
    }
    std::vector<std::string> argv = {RESTORE_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv, c_env;
    for (std::string& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (std::string& e : env_copy) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The write ends are duplicated onto descriptors 1 and 2; the O_CLOEXEC originals close at
    // exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (posix_spawn(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copies of the write ends, so finish() sees end of file once the
    // command exits.
    close(out[1]);
    close(err[1]);
  }
  // Drains and reaps a command still running, so no test leaves one blocked.
  ~halted_restore() {
    if (pid_ > 0) finish();
  }

  pid_t pid() const { return pid_; }

  // Waits (up to 30 s) until the command is blocked writing its first line.
  bool halted() const {
    // Up to 3000 polls 10 ms apart.
    for (int i = 0; i < 3000 && pid_ > 0; ++i) {
      // The write system call (1 on x86-64) on descriptor 1.
      if (read_file("/proc/" + std::to_string(pid_) + "/syscall").starts_with("1 0x1 ")) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  restore_result finish() {
    restore_result r;
    // Reading empties the pipe and lets the blocked write finish; the filler, read first, is
    // stripped so `out` holds only what the command wrote.
    read_until_closed(out_fd_, err_fd_, &r.out, &r.err);
    if (r.out.starts_with(filler_)) r.out.erase(0, filler_.size());
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // Marked finished so the destructor does not wait a second time.
    pid_ = -1;
    r.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string filler_;
};

// A cache restore is halted just after its check while the target's directory, owned by nobody, is
// swapped for a link to a directory only root may enter, or while the archive is changed. Each
// must end in exit 1 with nothing written where the copy would have gone.
TEST_F(RestoreTest, SnapshotIsWrittenOnlyIntoItsDirectoryAndOnlyAsChecked) {
  archive_everything();
  const std::string archive = cache_dir_.file(archives_of(cache_dir_.path(), cache_id, ".rdb")[0]);
  const std::string sealed = read_file(archive);
  // The target's directory belongs to another user, who may swap it.
  scoped_temp_dir base;
  const std::string dir = base.file("dir"), moved = base.file("moved");
  scoped_temp_dir root_only;
  // Mode 0700 keeps nobody out of it, so anything that appears there came from the command.
  ASSERT_EQ(chmod(root_only.path().c_str(), 0700), 0);
  struct swap_case {
    const char* title;
    std::function<void()> between_check_and_copy;
    std::string err;            // after the target's path
    std::string untouched_dir;  // where nothing may appear
  };
  const swap_case cases[] = {
      {"its directory swapped for a link to a root-only one",
       [&] {
         int st = -1;
         // As nobody, who owns base and dir: rename dir to moved and put a link named dir to
         // root_only in its place; $0, $1 and $2 are dir, moved and root_only.
         e2e::run_command(as_nobody({"/bin/sh", "-c", "mv \"$0\" \"$1\" && ln -s \"$2\" \"$0\"",
                                     dir, moved, root_only.path()}),
                          &st);
         EXPECT_EQ(st, 0);
       },
       ": Not a directory\n", root_only.path()},
      {"the archive changed after its check",
       [&] { flip_byte(archive, static_cast<off_t>(sealed.size() / 2)); },
       ": copy differs from sidecar: the archive changed after its check\n", dir},
  };
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.title);
    // Set up for each case: base and dir belong to nobody, so nobody may rename dir.
    ASSERT_EQ(chown(base.path().c_str(), nobody_user().pw_uid, nobody_user().pw_gid), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), nobody_user().pw_uid, nobody_user().pw_gid), 0);
    const std::string target = dir + "/restored.rdb";
    halted_restore restore({"caches", cache_id, "--to-file", target}, restore_env());
    ASSERT_TRUE(restore.halted());
    c.between_check_and_copy();
    restore_result r = restore.finish();
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    // Only the check's line, the one that blocked, reaches standard output.
    EXPECT_EQ(r.out, archive + ": size and digest match its sidecar, snapshot whole\n");
    EXPECT_EQ(r.err, target + c.err);
    // The directory the swap led to, or dir itself, must stay empty.
    EXPECT_EQ(list_dir(c.untouched_dir), std::vector<std::string>{});
    // moved exists only after the first case; it must be empty and is removed.
    if (access(moved.c_str(), F_OK) == 0) {
      EXPECT_EQ(list_dir(moved), std::vector<std::string>{});
      ASSERT_EQ(rmdir(moved.c_str()), 0);
    }
    // The archive is put back for the next case.
    if (read_file(archive) != sealed) write_file(archive, sealed);
    // dir is a link after the first case and a directory after the second, so one of unlink and
    // rmdir must succeed.
    ASSERT_EQ(unlink(dir.c_str()) == 0 || rmdir(dir.c_str()) == 0, true);
  }
}

// Group-writable 0620 and other-writable 0602 are both refused before anything reaches the target.
TEST_F(RestoreTest, DatabaseArchiveThatOthersMayWriteIsRefused) {
  archive_everything();
  const std::string archive = db_dir_.file(archives_of(db_dir_.path(), ledger_id, ".dump")[0]);
  for (const mode_t mode : {0620, 0602}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(archive.c_str(), mode), 0);
    create_database("restored_writable");
    restore_result r = run_restore({"databases", ledger_id, "--to",
                                    target_conninfo("restored_writable", e2e::pg_app_password)},
                                   restore_env());
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    char octal[8];
    // %04o prints the mode as four octal digits, e.g. 0620.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(r.err, archive + ": others may write it (mode " + octal +
                         "), so what is restored could differ from what was checked: not "
                         "restored\n");
    // No public table appeared in the target.
    EXPECT_EQ(pg_session(std::string(superuser) + "restored_writable")
                  .value("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
              "0");
  }
}

// The scripted-restore tool in workers mode writes the pids of four workers to record/pids; each
// stop signal must end the command with exit 1 and one line naming the signal, and every worker
// must be gone.
TEST_F(RestoreTest, StopSignalsEndPgRestoreAndEveryWorkerAndLeaveNoSnapshot) {
  archive_everything();
  scoped_temp_dir record;
  e2e::scoped_tool tool("/usr/bin/pg_restore", std::string(TOOLS_DIR) + "/scripted-restore");
  ASSERT_TRUE(tool.ok());
  const std::vector<std::string> env =
      restore_env({"RESTORE_TEST_MODE=workers", "RESTORE_TEST_RECORD_DIR=" + record.path()});
  struct stop_case {
    const char* title;
    std::vector<int> signals;  // sent in order
    bool hup_ignored;          // SIGHUP ignored when the command starts
    const char* named;
  };
  const stop_case cases[] = {
      {"SIGTERM", {SIGTERM}, false, "SIGTERM"},
      {"SIGINT", {SIGINT}, false, "SIGINT"},
      {"SIGHUP", {SIGHUP}, false, "SIGHUP"},
      {"SIGHUP ignored from the start stays ignored", {SIGHUP, SIGTERM}, true, "SIGTERM"},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.title);
    // Removed before each case, so the wait below sees only this case's file.
    unlink(record.file("pids").c_str());
    std::vector<std::string> argv = {RESTORE_EXECUTABLE,        "databases", ledger_id, "--to",
                                     "host=127.0.0.1 dbname=x", "--jobs",    "4"};
    // sh makes HUP ignored and execs the command, which inherits that disposition; "sh" fills $0,
    // so "$@" is the command's argv. The SIGHUP sent then does nothing and SIGTERM stops it.
    if (c.hup_ignored)
      argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' HUP; exec \"$@\"", "sh"});
    piped_child child = spawn_piped(argv, env);
    ASSERT_GT(child.pid, 0);
    // Up to 1000 polls 10 ms apart for the file of pids.
    for (int i = 0; i < 1000 && access(record.file("pids").c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::istringstream pid_text(read_file(record.file("pids")));
    std::vector<pid_t> pids;
    for (pid_t pid; pid_text >> pid;) pids.push_back(pid);
    ASSERT_EQ(pids.size(), 4u);
    // Sent to the command alone; it must end the workers itself.
    for (const int sig : c.signals) kill(child.pid, sig);
    restore_result r;
    read_until_closed(child.out_fd, child.err_fd, &r.out, &r.err);
    int st = 0;
    waitpid(child.pid, &st, 0);
    r.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_EQ(r.err, std::string("restore stopped by ") + c.named +
                         ": pg_restore and its workers were ended; the target database may hold "
                         "part of the archive\n");
    for (const pid_t pid : pids) {
      // Each worker must have ended; the SIGKILL that follows ends any that did not, so a failing
      // case leaves nothing running.
      EXPECT_TRUE(e2e::process_ended(pid)) << pid;
      kill(pid, SIGKILL);
    }
  }

  // Stopped between the check and the snapshot's name: nothing is left.
  scoped_temp_dir out_dir;
  const std::string target = out_dir.file("restored.rdb");
  // Halted after the check and before the snapshot gets its name, then stopped with SIGTERM.
  halted_restore restore({"caches", cache_id, "--to-file", target}, restore_env());
  ASSERT_TRUE(restore.halted());
  kill(restore.pid(), SIGTERM);
  restore_result r = restore.finish();
  EXPECT_EQ(r.exit_status, 1) << describe(r);
  EXPECT_EQ(r.err, "restore stopped by SIGTERM: nothing was written at " + target + "\n");
  EXPECT_EQ(list_dir(out_dir.path()), std::vector<std::string>{});
}

// The scripted-restore tool in flood mode writes a great deal and exits nonzero; the message keeps
// only its tail, each line indented by two spaces, after a note that earlier output was left out.
TEST_F(RestoreTest, PgRestoreOutputIsKeptAsABoundedTail) {
  archive_everything();
  e2e::scoped_tool tool("/usr/bin/pg_restore", std::string(TOOLS_DIR) + "/scripted-restore");
  ASSERT_TRUE(tool.ok());
  restore_result r = run_restore({"databases", ledger_id, "--to", "host=127.0.0.1 dbname=x"},
                                 restore_env({"RESTORE_TEST_MODE=flood"}));
  // Only the first 1000 bytes are shown on failure, as the error text may be large.
  EXPECT_EQ(r.exit_status, 1) << r.err.substr(0, 1000);
  const std::string archive = db_dir_.file(archives_of(db_dir_.path(), ledger_id, ".dump")[0]);
  EXPECT_TRUE(r.err.starts_with(archive +
                                ": restore into the target database failed: /usr/bin/pg_restore: "
                                "command exited with a non-zero status\n  [earlier output left "
                                "out]\n  NOTICE:  the target says this once more\n"))
      << r.err.substr(0, 1000);
  // Of 20 MiB, the last 64 KiB at most, each line indented by two spaces.
  EXPECT_TRUE(r.err.ends_with("\n  pg_restore: error: the last thing said\n"))
      << r.err.substr(r.err.size() - std::min<std::size_t>(r.err.size(), 1000));
  // 65536 × 42 / 40 is 68812 in integer arithmetic, so the bound is 69836 bytes.
  EXPECT_LT(r.err.size(), 64 * 1024 * 42 / 40 + 1024);
}

TEST_F(RestoreTest, SecretsStayOffCommandLinesAndOutOfMessages) {
  // Run as an unprivileged user, whose other processes may read what root's
  // may not.
  scoped_temp_dir dir, record;
  // dir and record belong to nobody, who runs the command and the tool.
  for (const std::string& path : {dir.path(), record.path()}) {
    ASSERT_EQ(chown(path.c_str(), nobody_user().pw_uid, nobody_user().pw_gid), 0);
  }
  const std::string archive = write_sealed_archive(dir.path(), ledger_id, ".dump", "an archive");
  for (const std::string& path : {archive, archive + ".json"}) {
    ASSERT_EQ(chown(path.c_str(), nobody_user().pw_uid, nobody_user().pw_gid), 0);
  }
  e2e::scoped_tool tool("/usr/bin/pg_restore", std::string(TOOLS_DIR) + "/scripted-restore");
  ASSERT_TRUE(tool.ok());
  const std::string password = "pw-on-the-command-line";
  // Both spellings: --to followed by its value, and --to=value as one word.
  for (const std::vector<std::string>& to :
       {std::vector<std::string>{"--to", "host=127.0.0.1 dbname=x password=" + password},
        std::vector<std::string>{"--to=host=127.0.0.1 dbname=x password=" + password}}) {
    SCOPED_TRACE(to[0]);
    // --dir points the command at this directory; the environment here sets no
    // DRUSVIK_DB_BACKUP_DIR.
    std::vector<std::string> argv = {RESTORE_EXECUTABLE, "databases", ledger_id, "--dir",
                                     dir.path()};
    argv.insert(argv.end(), to.begin(), to.end());
    int st = -1;
    const std::string out = e2e::run_command(as_nobody(argv), &st,
                                             {"PATH=/usr/bin:/bin", "RESTORE_TEST_MODE=cmdline",
                                              "RESTORE_TEST_RECORD_DIR=" + record.path()});
    EXPECT_EQ(st, 0) << out;
    // pg_restore, a process of the same user, saw the command's words but
    // not the password, and could not read the command's environment.
    const std::string cmdline = read_file(record.file("cmdline"));
    // The recorded command line holds one word per line, and the ID must be one of them.
    EXPECT_NE(cmdline.find("\n" + ledger_id + "\n"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find(password), std::string::npos) << cmdline;
    // The tool records "unreadable" when it cannot read the command's environment.
    EXPECT_EQ(read_file(record.file("environ")), "unreadable\n");
  }

  // A password of the environment is kept out of pg_restore's messages.
  restore_result r =
      run_restore({"databases", ledger_id, "--dir", dir.path(), "--to", "dbname=x"},
                  {"PATH=/usr/bin:/bin", "PGPASSWORD=ENV-PW-SECRET", "RESTORE_TEST_MODE=password"});
  // The tool's error comes back with the password of PGPASSWORD replaced by [secret].
  EXPECT_EQ(r.exit_status, 1) << describe(r);
  EXPECT_NE(r.err.find("\n  pg_restore: error: FATAL:  password [secret] rejected\n"),
            std::string::npos)
      << r.err;
  expect_no_secret(r, {"ENV-PW-SECRET"});
}

// With allocations above 65535 bytes made to fail, the list's check cannot get its read buffer,
// and the command must end with exit 1 and a last line saying memory ran out.
TEST_F(RestoreTest, OutOfMemoryEndsInAFailureLine) {
#if defined(__SANITIZE_ADDRESS__)
  // The failing allocator is preloaded in place of operator new, which
  // AddressSanitizer's runtime must own: the plain suite runs this case.
  GTEST_SKIP() << "operator new belongs to AddressSanitizer here";
#endif
  write_sealed_archive(db_dir_.path(), ledger_id, ".dump", "an archive");
  // The check's read buffer is the first allocation this large.
  restore_result r =
      run_restore({"list"}, restore_env({std::string("LD_PRELOAD=") + ALLOCATION_FAULTS_LIBRARY,
                                         "ALLOCATION_FAULT_ABOVE=65535"}));
  EXPECT_EQ(r.exit_status, 1) << describe(r);
  EXPECT_TRUE(
      r.err.ends_with("managed-backup-restore: out of memory: the restore did not finish\n"))
      << r.err;
}

// Each usage error gives exit 2, exactly one line on standard error and nothing on standard
// output; --help and --version exit 0. It runs without the fixture, so there is no gateway and
// there are no archives.
TEST(RestoreCommandTest, UsageErrorsAreOneLineAndExitTwo) {
  const std::string id = "5a1d2c3b-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string bad_time =
      "option --before needs a time: YYYY-MM-DD[THH:MM[:SS[.fraction]]] (UTC), with Z or "
      "+hh:mm or -hh:mm after a time of day";
  struct usage_case {
    std::vector<std::string> args;
    std::string err;
  };
  // Among the time cases, 2026-02-30 is no date, "+0100" lacks the colon, "+25:00" is past any
  // offset and a space before the offset is refused; --jobs is tried at 0 and 65, just outside 1
  // to 64.
  const usage_case cases[] = {
      {{}, "no command: list, databases or caches (see --help)"},
      {{"restore"}, "unknown command restore (see --help)"},
      {{"list", "--frobnicate"}, "unknown option --frobnicate (see --help)"},
      {{"list", "--json=yes"}, "option --json takes no value"},
      {{"databases", "--to", "dbname=x"}, "name exactly one resource ID or name"},
      {{"databases", id}, "option --to is needed"},
      {{"caches", id}, "option --to-file is needed"},
      {{"databases", id, "--to"}, "option --to needs a value"},
      {{"databases", id, "--to", "dbname=x", "--jobs", "0"},
       "option --jobs needs a number from 1 to 64"},
      {{"databases", id, "--to", "dbname=x", "--jobs", "65"},
       "option --jobs needs a number from 1 to 64"},
      {{"databases", id, "--to", "dbname=x", "--archive", "a", "--before", "2026-01-01"},
       "options --archive and --before exclude each other"},
      {{"databases", id, "--to", "dbname=x", "--before", "yesterday"}, bad_time},
      {{"databases", id, "--to", "dbname=x", "--before", "2026-02-30"}, bad_time},
      {{"databases", id, "--to", "dbname=x", "--before", "2026-12-01T03:00:00+0100"}, bad_time},
      {{"caches", id, "--to-file", "/tmp/x", "--before", "2026-12-01T03:00+25:00"}, bad_time},
      {{"list", "--before", "2026-12-01T03:00:00 +01:00"}, bad_time},
      {{"list", "--dry-run"}, "option --dry-run belongs to a restore"},
      {{"databases", id, "--to", "dbname=x", "--dry-run=yes"}, "option --dry-run takes no value"},
      {{"caches", id, "--to-file", "/tmp/x", "--jobs", "2"},
       "option --jobs does not belong to this command"},
      {{"list", "--to", "dbname=x"}, "option --to does not belong to this command"},
      {{"list", "--archive", "a"}, "option --archive belongs to a restore"},
      {{"databases", id, "--to", "host=x password=hush-hush bogus=1"},
       "option --to: not a connection string"},
      {{"databases", id, "--to", "dbname='host=x password=hush-hush'"},
       "option --to: dbname holds a connection string"},
      {{"databases", id, "--to", "dbname=x sslkey=/k sslpassword=key-hush"},
       "option --to: sslpassword is a secret that libpq reads from no environment variable"},
      {{"list", "--from", "s3"}, "option --from takes only offsite"},
      {{"databases", id, "--to", "dbname=x", "--from", "offsite"},
       "option --identity is needed with --from offsite"},
      {{"databases", id, "--to", "dbname=x", "--identity", "/k"},
       "option --identity belongs to --from offsite"},
      {{"list", "--host", "h"}, "option --host belongs to --from offsite"},
      {{"databases", id, "--to", "dbname=x", "--version", "v1"},
       "option --version ID belongs to --from offsite"},
      {{"list", "--from", "offsite", "--dir", "/tmp"},
       "options --dir and --from offsite exclude each other"},
      {{"list", "--from", "offsite", "--identity", "/k"}, "option --identity belongs to a restore"},
      {{"list", "--from", "offsite", "--version=v1"}, "option --version ID belongs to a restore"},
      {{"list", "--from", "offsite", "--version=-v1"}, "option --version ID belongs to a restore"},
      {{"caches", id, "--to-file", "/tmp/x", "--from", "offsite", "--identity", "/k", "--host",
        "*"},
       "option --host '*' belongs to a list: name one prefix"},
  };
  for (const usage_case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " " + arg;
    SCOPED_TRACE(shown);
    restore_result r = run_restore(c.args, {"PATH=/usr/bin:/bin", "DRUSVIK_DB_BACKUP_DIR=/tmp"});
    EXPECT_EQ(r.exit_status, 2) << describe(r);
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Alone, --version is the program's own switch, unlike "--version v1" after a command in the
  // cases above.
  for (const char* word : {"--help", "--version"}) {
    restore_result r = run_restore({word}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_TRUE(r.out.starts_with(std::string(word) == "--help" ? "usage: managed-backup-restore"
                                                                : "managed-backup-restore "))
        << r.out;
  }
}

}  // namespace
