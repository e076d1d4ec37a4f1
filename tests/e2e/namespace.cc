#include "namespace.h"

#include "private_mounts.h"
#include "test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <malloc.h>
#include <net/if.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace e2e {
namespace {

constexpr const char* pg_dir = "/tmp/e2e-pg";
pid_t postgres_pid = -1;
pid_t redis_pid = -1;

bool fail(const char* what) {
  std::fprintf(stderr, "end-to-end setup: %s: %s\n", what, std::strerror(errno));
  return false;
}

bool bring_up_loopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts a server as a child that dies with this process.
pid_t start_server(const std::vector<std::string>& argv, const passwd* as_user) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null_fd = open("/dev/null", O_RDWR);
  dup2(null_fd, 0);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  if (as_user) {
    if (setgid(as_user->pw_gid) != 0 || initgroups(as_user->pw_name, as_user->pw_gid) != 0 ||
        setuid(as_user->pw_uid) != 0)
      _exit(127);
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<char*> args = c_strings(argv);
  execv(args[0], args.data());
  _exit(127);
}

bool wait_until(const std::function<bool()>& ready) {
  for (int i = 0; i < 300; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool pg_ready() {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectdb("host=/tmp port=5432 user=postgres dbname=postgres connect_timeout=2"), PQfinish);
  return PQstatus(conn.get()) == CONNECTION_OK;
}

bool superuser_exec(const std::string& database, const std::string& sql) {
  std::string conninfo = "host=/tmp port=5432 user=postgres dbname=" + database;
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), PQclear);
  ExecStatusType st = PQresultStatus(result.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::fprintf(stderr, "end-to-end setup: %s: %s", sql.c_str(), PQerrorMessage(conn.get()));
    return false;
  }
  return true;
}

}  // namespace

std::string superuser_value(const std::string& database, const std::string& sql) {
  std::string conninfo = "host=/tmp port=5432 user=postgres dbname=" + database;
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), PQclear);
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK || PQntuples(result.get()) < 1) return "";
  return PQgetvalue(result.get(), 0, 0);
}

std::string run_command(const std::vector<std::string>& argv, int* exit_status,
                        const std::vector<std::string>& env) {
  job_result r;
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args = c_strings(argv);
  std::vector<std::string> environment = env;
  if (environment.empty()) environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> envp = c_strings(environment);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  std::string out;
  if (spawned == 0) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(out_pipe[0], buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    int st = 0;
    waitpid(pid, &st, 0);
    *exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  } else {
    *exit_status = 127;
  }
  close(out_pipe[0]);
  return out;
}

running_job start_job(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  // posix_spawn's child shares this process's memory until its exec, and the
  // kernel then counts this process's peak resident size as the child's: give
  // back what earlier tests freed and reset the peak, so that the job's
  // figure is its own.
  malloc_trim(0);
  {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    // Ignoring a failure on purpose: the reset only keeps the figure true.
    if (fd >= 0) {
      (void)!write(fd, "5", 1);
      close(fd);
    }
  }
  std::vector<std::string> argv = {JOB_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  piped_child child = spawn_piped(argv, env);
  return running_job{child.pid, child.out_fd, child.err_fd};
}

job_result finish_job(running_job& job) {
  job_result r;
  if (job.pid < 0) return r;
  read_until_closed(job.out_fd, job.err_fd, &r.out, &r.err);
  int st = 0;
  rusage usage{};
  while (wait4(job.pid, &st, 0, &usage) < 0 && errno == EINTR) {
  }
  r.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.max_rss_kb = usage.ru_maxrss;
  job = running_job{};
  return r;
}

job_result run_job(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  running_job job = start_job(env, args);
  return finish_job(job);
}

bool process_ended(pid_t pid) {
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return true;
  }
  // The state follows the command name, which is in parentheses and may
  // hold any character.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return true;
  const char state = stat[name_end + 2];
  return state == 'Z' || state == 'X';
}

scoped_tool::scoped_tool(const std::string& tool_path, const std::string& stand_in) {
  char resolved[PATH_MAX];
  if (realpath(tool_path.c_str(), resolved) == nullptr) return;
  if (mount(stand_in.c_str(), resolved, nullptr, MS_BIND, nullptr) != 0) {
    std::fprintf(stderr, "bind %s over %s: %s\n", stand_in.c_str(), resolved, std::strerror(errno));
    return;
  }
  target_ = resolved;
}

scoped_tool::~scoped_tool() {
  if (!target_.empty()) umount2(target_.c_str(), MNT_DETACH);
}

bool enter_private_world() {
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "end-to-end tests need root (for a private network and mount namespace)\n");
    return false;
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail("private mounts");
  if (!bring_up_loopback()) return fail("loopback");
  // Private /tmp, /run and /var/lib: nothing written there reaches the
  // machine, and libpq's default socket directory /var/run/postgresql is gone.
  const std::vector<std::string> keep = {JOB_EXECUTABLE, TOOLS_DIR, TESTDATA_DIR};
  for (const char* dir : {"/tmp", "/run", "/var/lib"}) {
    if (!mount_private_tmpfs(dir, keep)) return fail(dir);
  }
  chmod("/tmp", 01777);
  if (system("mkdir -p /var/lib/drusvik-noc/textfile /tmp/e2e-bin") != 0) return fail("mkdir");
  // The job's fixed cache tool path, provided by Redis's client.
  if (symlink("/usr/bin/redis-cli", "/tmp/e2e-bin/valkey-cli") != 0) return fail("symlink");
  if (mount("overlay", "/usr/bin", "overlay", MS_RDONLY, "lowerdir=/tmp/e2e-bin:/usr/bin") != 0)
    return fail("overlay on /usr/bin");

  // The cluster and its server come from the scripts' one way of making a
  // throwaway PostgreSQL; the server runs as postgres and dies with this
  // process.
  mkdir(pg_dir, 0700);
  int st = 0;
  run_command({"/bin/bash", SCRIPTS_DIR "/lib.sh", "pg_init", pg_dir}, &st);
  if (st != 0) return fail("initdb");
  postgres_pid = start_server({"/bin/bash", SCRIPTS_DIR "/lib.sh", "pg_run", pg_dir, "127.0.0.1",
                               "5432", "unix_socket_directories=/tmp"},
                              nullptr);
  if (!wait_until(pg_ready)) return fail("postgres start");
  const char* setup[] = {
      "CREATE ROLE app LOGIN PASSWORD 'e2e-app-pw'",
      "CREATE ROLE locker LOGIN PASSWORD 'e2e-locker-pw'",
      "CREATE DATABASE sales OWNER app",
      "CREATE DATABASE stock OWNER app",
      // Its try-lock statement is held up for a minute: a function of that
      // name ahead of the built-in one on the search path.
      "CREATE DATABASE slowlock",
      "ALTER DATABASE slowlock SET search_path = public, pg_catalog",
  };
  for (const char* sql : setup) {
    if (!superuser_exec("postgres", sql)) return false;
  }
  const char* tables[] = {
      "CREATE TABLE items (id integer PRIMARY KEY, name text) ; ALTER TABLE items OWNER TO app",
      "INSERT INTO items SELECT g, 'item ' || g FROM generate_series(1, 500) g",
  };
  for (const char* db : {"sales", "stock"}) {
    for (const char* sql : tables) {
      if (!superuser_exec(db, sql)) return false;
    }
  }
  if (!superuser_exec("slowlock",
                      "CREATE FUNCTION public.pg_try_advisory_lock(bigint) RETURNS boolean "
                      "LANGUAGE sql AS 'SELECT pg_sleep(60); SELECT true'"))
    return false;
  if (!superuser_exec("sales",
                      "CREATE TABLE invoices AS SELECT g AS id, g * 2 AS amount "
                      "FROM generate_series(1, 321) g; ALTER TABLE invoices OWNER TO app"))
    return false;

  redis_pid =
      start_server({"/usr/bin/redis-server", "--port", "6379", "--bind", "127.0.0.1",
                    "--requirepass", redis_password, "--dir", "/tmp", "--save", "", "--appendonly",
                    "no", "--daemonize", "no", "--repl-diskless-sync-delay", "0"},
                   nullptr);
  std::string auth = std::string("REDISCLI_AUTH=") + redis_password;
  auto redis_ping = [&] {
    int code = 0;
    return run_command({"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", "6379", "ping"}, &code,
                       {auth}) == "PONG\n";
  };
  if (!wait_until(redis_ping)) return fail("redis start");
  run_command(
      {"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", "6379", "mset", "k1", "v1", "k2", "v2"}, &st,
      {auth});
  return true;
}

void leave_private_world() {
  // An immediate shutdown for PostgreSQL; Redis keeps nothing worth saving.
  for (auto [pid, signal] : {std::pair{&postgres_pid, SIGQUIT}, std::pair{&redis_pid, SIGKILL}}) {
    if (*pid <= 0) continue;
    kill(*pid, signal);
    int st;
    waitpid(*pid, &st, 0);
    *pid = -1;
  }
}

}  // namespace e2e
