// Whole-process figures of the job: the real executable run inside a private
// network and mount namespace against a throwaway PostgreSQL (for the backup
// lock), the benchmark gateway on 127.0.0.1:18081 and the stand-in dump tool
// in place of /usr/bin/pg_dump; and, for reference, a shell loop doing the
// same steps with standard tools.
//
// Prints one "name value" line per figure on standard output. Must run as
// root. Archives go to a directory under BENCH_DIR (default /var/tmp, a real
// disk, so that the flushes cost what they cost), removed at exit.
//
// Usage: job_bench [quick]   (quick: fewer repetitions, no 4 GiB dump)
//        job_bench check   (only the check command's figure)
//        job_bench exec COMMAND   (runs COMMAND in that world; $JOB is the job)
//
// It also times managed-backup-check over 1,000 databases of which 100 never
// answer (a listener that lets connections in and never replies), next to
// the bound 100 x timeout / jobs.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <net/if.h>
#include <netinet/in.h>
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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_gateway.h"
#include "job/retention.h"
#include "private_mounts.h"

namespace {

constexpr const char* lock_url = "postgresql://locker:bench-locker-pw@127.0.0.1:5432/postgres";
constexpr const char* token = "bench-gateway-token";
constexpr const char* eatmydata = "/usr/lib/x86_64-linux-gnu/libeatmydata.so";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "job_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

struct process_result {
  int exit_status = -1;
  double seconds = 0;
  long max_rss_kib = 0;
  // The most anonymous memory (heap, stacks, written private pages; not the
  // shared libraries' pages) seen while it ran.
  long max_anonymous_kib = 0;
};

// The "Anonymous:" figure of /proc/PID/smaps_rollup in KiB, or 0.
long anonymous_kib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/smaps_rollup", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* at = std::strstr(text, "\nAnonymous:");
  return at != nullptr ? std::strtol(at + 11, nullptr, 10) : 0;
}

// Runs `argv` with exactly `env`, output to /dev/null (or `out_path`), and
// measures its wall time and peak resident set; with `sample_memory`, also
// its anonymous memory, read every few hundred microseconds while it runs.
process_result run_measured(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env,
                            const std::string& out_path = "/dev/null", bool sample_memory = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/tmp/bench-stderr", O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  process_result r;
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return r;
  int st = 0;
  rusage usage{};
  for (;;) {
    const pid_t ended = wait4(pid, &st, sample_memory ? WNOHANG : 0, &usage);
    if (ended == pid || (ended < 0 && errno != EINTR)) break;
    if (ended == 0) {
      r.max_anonymous_kib = std::max(r.max_anonymous_kib, anonymous_kib(pid));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.max_rss_kib = usage.ru_maxrss;
  return r;
}

int run_quiet(const std::vector<std::string>& argv) {
  return run_measured(argv, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}).exit_status;
}

void bring_up_loopback() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) die("loopback");
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) die("loopback");
  close(fd);
}

void copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  if (!out) die("copy");
  chmod(to.c_str(), 0755);
}

pid_t postgres_pid = -1;

bool superuser_exec(const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectdb("host=/tmp port=5432 user=postgres dbname=postgres connect_timeout=2"), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return false;
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), sql.c_str()), PQclear);
  return PQresultStatus(result.get()) == PGRES_COMMAND_OK;
}

// The private world: network and mounts of its own, the stand-in at the
// dump tools' fixed paths, PostgreSQL with the lock role.
void enter_private_world() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "job_bench: must run as root (private network and mount namespace)\n");
    std::exit(1);
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) die("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private mounts");
  bring_up_loopback();
  for (const char* dir : {"/tmp", "/run", "/var/lib"}) {
    if (!mount_private_tmpfs(dir, {JOB_EXECUTABLE, STANDIN_DUMP, CHECK_EXECUTABLE})) die(dir);
  }
  chmod("/tmp", 01777);
  if (run_quiet({"/bin/mkdir", "-p", "/var/lib/drusvik-noc/textfile", "/tmp/bench-bin"}) != 0)
    die("mkdir");
  copy_file(STANDIN_DUMP, "/tmp/bench-bin/pg_dump");
  copy_file(STANDIN_DUMP, "/tmp/bench-bin/valkey-cli");
  if (mount("overlay", "/usr/bin", "overlay", MS_RDONLY, "lowerdir=/tmp/bench-bin:/usr/bin") != 0)
    die("overlay on /usr/bin");

  // The cluster and its server come from the scripts' one way of making a
  // throwaway PostgreSQL; the server dies with this process.
  if (run_quiet({"/bin/bash", SCRIPTS_DIR "/lib.sh", "pg_init", "/tmp/bench-pg"}) != 0)
    die("initdb");
  postgres_pid = fork();
  if (postgres_pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execl("/bin/bash", "bash", SCRIPTS_DIR "/lib.sh", "pg_run", "/tmp/bench-pg", "127.0.0.1",
          "5432", "unix_socket_directories=/tmp", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; !superuser_exec("SELECT 1") && i < 300; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!superuser_exec("CREATE ROLE locker LOGIN PASSWORD 'bench-locker-pw'")) die("create role");
  if (!superuser_exec("CREATE ROLE tenant LOGIN PASSWORD 'bench-tenant-pw'")) die("create role");
}

void leave_private_world() {
  if (postgres_pid > 0) {
    kill(postgres_pid, SIGQUIT);
    waitpid(postgres_pid, nullptr, 0);
  }
}

std::string uuid(std::mt19937_64& random) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
    s += digits[random() % 16];
  }
  return s;
}

struct inventory {
  std::vector<std::string> ids;
  std::string body;
};

// `count` databases, or, with `at_least_bytes`, as many as fill that size.
inventory make_inventory(std::size_t count, std::size_t at_least_bytes = 0) {
  std::mt19937_64 random(count * 31 + at_least_bytes);
  inventory inv;
  inv.body = "[";
  for (std::size_t n = 0; at_least_bytes ? inv.body.size() < at_least_bytes : n < count; ++n) {
    if (n > 0) inv.body += ",\n";
    inv.ids.push_back(uuid(random));
    std::string name = "tenant_";
    name += std::to_string(n);
    for (const std::string& part :
         {std::string(R"({"id":")"), inv.ids.back(), std::string(R"(","password":"pw-)"),
          uuid(random), std::string(R"(","db_user":")"), name,
          std::string(R"(_owner","db_name":")"), name, std::string(R"(","vm_ip":"127.0.0.1"})")})
      inv.body += part;
  }
  inv.body += "]";
  return inv;
}

std::string work_dir;

std::string fresh_dir(const std::string& name) {
  std::string dir = work_dir + "/" + name;
  run_quiet({"/bin/rm", "-rf", dir});
  if (mkdir(dir.c_str(), 0700) != 0) die("mkdir backup dir");
  return dir;
}

// One run of the job over `inv` (as databases, or as secrets pools with
// `as_pools`); exits the harness if the run failed.
process_result job_run(bench_gateway& gateway, const inventory& inv, bool flushes,
                       std::size_t dump_bytes = 4096, bool as_pools = false,
                       bool sample_memory = false) {
  gateway.set_databases(as_pools ? "[]" : inv.body);
  gateway.set_pools(as_pools ? inv.body : "[]");
  gateway.reset_notices();
  const std::string dir = fresh_dir("job");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", std::string("DATABASE_URL=") + lock_url,
                                  std::string("GATEWAY_TOKEN=") + token,
                                  "BENCH_DUMP_BYTES=" + std::to_string(dump_bytes)};
  env.push_back("DRUSVIK_DB_BACKUP_DIR=" + dir);
  if (!flushes) env.push_back(std::string("LD_PRELOAD=") + eatmydata);
  process_result r = run_measured({JOB_EXECUTABLE}, env, "/dev/null", sample_memory);
  if (r.exit_status != 0 || gateway.notices() != static_cast<long>(inv.ids.size())) {
    std::fprintf(
        stderr,
        "job_bench: unexpected job outcome (exit %d, %ld notices of %zu); see /tmp/bench-stderr\n",
        r.exit_status, gateway.notices(), inv.ids.size());
    run_quiet({"/bin/cp", "/tmp/bench-stderr", work_dir + "/../job_bench-failed-stderr"});
    std::exit(1);
  }
  run_quiet({"/bin/rm", "-rf", dir});
  return r;
}

// What an operator would write instead: per resource the stand-in tool,
// sha256sum, chmod, mv, a here-document for the sidecar and curl for the
// notice (five children; the size is taken as known, which spares the loop
// a sixth).
constexpr const char* shell_loop = R"(#!/bin/bash
set -euo pipefail
dir=$1 ids=$2 bytes=$3
while read -r id; do
  printf -v stamp '%(%Y%m%d-%H%M%S)T' -1
  archive="$dir/$id-$stamp.${EPOCHREALTIME#*.}.dump"
  BENCH_DUMP_BYTES=$bytes /usr/bin/pg_dump -h 127.0.0.1 -p 5432 -U u -d d -Fc -f "$archive.partial"
  read -r sum _ < <(sha256sum "$archive.partial")
  chmod 600 "$archive.partial"
  mv "$archive.partial" "$archive"
  IFS= read -r -d '' sidecar <<EOF || true
{"archive":"${archive##*/}","bytes":$bytes,"resource_id":"$id","sha256":"$sum"}
EOF
  printf '%s' "$sidecar" > "$archive.json"
  curl -sf -o /dev/null -X POST -H "Authorization: Bearer $GATEWAY_TOKEN" \
    "http://127.0.0.1:18081/v1/gateway/databases/$id/backup"
done < "$ids"
)";

process_result loop_run(bench_gateway& gateway, const inventory& inv) {
  gateway.reset_notices();
  const std::string dir = fresh_dir("loop");
  {
    std::ofstream ids("/tmp/bench-ids");
    for (const auto& id : inv.ids) ids << id << "\n";
  }
  process_result r =
      run_measured({"/bin/bash", "/tmp/bench-loop.sh", dir, "/tmp/bench-ids", "4096"},
                   {"PATH=/usr/bin:/bin", std::string("GATEWAY_TOKEN=") + token});
  if (r.exit_status != 0 || gateway.notices() != static_cast<long>(inv.ids.size())) {
    std::fprintf(stderr, "job_bench: shell loop failed (exit %d, %ld notices)\n", r.exit_status,
                 gateway.notices());
    std::exit(1);
  }
  run_quiet({"/bin/rm", "-rf", dir});
  return r;
}

void print(const char* name, double value) { std::printf("%s %.6g\n", name, value); }

// The least a listing of `dir` costs: its entries read with a large buffer,
// each record stepped over, nothing looked at.
void bare_listing(const std::string& dir) {
  static std::vector<char> buffer(64 * 1024);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) die("bare listing");
  std::size_t entries = 0;
  for (long got; (got = syscall(SYS_getdents64, fd, buffer.data(), buffer.size())) > 0;) {
    for (long at = 0; at < got; ++entries)
      at += reinterpret_cast<const dirent64*>(buffer.data() + at)->d_reclen;
  }
  close(fd);
  if (entries == 0) die("bare listing");
}

// The job over a database inventory of `body`, whose records all fail:
// exit status 1 and no notice.
process_result empty_records_run(bench_gateway& gateway, const std::string& body) {
  gateway.set_databases(body);
  gateway.set_pools("[]");
  gateway.reset_notices();
  const std::string dir = fresh_dir("job");
  process_result r =
      run_measured({JOB_EXECUTABLE},
                   {"PATH=/usr/bin:/bin", std::string("DATABASE_URL=") + lock_url,
                    std::string("GATEWAY_TOKEN=") + token, "DRUSVIK_DB_BACKUP_DIR=" + dir},
                   "/dev/null", true);
  if (r.exit_status != 1 || gateway.notices() != 0) {
    std::fprintf(stderr, "job_bench: unexpected outcome of the empty records (exit %d)\n",
                 r.exit_status);
    std::exit(1);
  }
  run_quiet({"/bin/rm", "-rf", dir});
  return r;
}

// The check command over `count` databases, of which every tenth (with
// `with_silent`) is on an address where a listener lets connections in and
// never answers; the others log in to the throwaway server. Returns the
// check's wall time; exits the harness unless exactly the silent ones failed.
double check_run(bench_gateway& gateway, std::size_t count, bool with_silent,
                 const std::string& timeout, const std::string& jobs) {
  constexpr const char* silent_address = "127.0.0.2";
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5432);
  inet_pton(AF_INET, silent_address, &address.sin_addr);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4096) != 0)
    die("silent listener");
  std::mt19937_64 random(count);
  std::string body = "[";
  std::size_t silent = 0;
  for (std::size_t n = 0; n < count; ++n) {
    const bool never_answers = with_silent && n % 10 == 9;
    silent += never_answers;
    if (n > 0) body += ",\n";
    body += R"({"id":")" + uuid(random) +
            R"(","password":"bench-tenant-pw","db_user":"tenant","db_name":"postgres","vm_ip":")" +
            (never_answers ? silent_address : "127.0.0.1") + "\"}";
  }
  gateway.set_databases(body + "]");
  const std::string dir = fresh_dir("check");
  const std::string out = work_dir + "/check.out";
  process_result r = run_measured(
      {CHECK_EXECUTABLE, "--json", "--kind", "databases", "--timeout", timeout, "--jobs", jobs},
      {"PATH=/usr/bin:/bin", std::string("DATABASE_URL=") + lock_url,
       std::string("GATEWAY_TOKEN=") + token, "DRUSVIK_DB_BACKUP_DIR=" + dir},
      out);
  close(listener);
  std::size_t failed = 0, ok = 0;
  {
    std::ifstream rows(out);
    for (std::string line; std::getline(rows, line);) {
      if (line.find(R"("check":"database")") == std::string::npos) continue;
      if (line.find(R"("verdict":"ok")") != std::string::npos) ++ok;
      if (line.find(R"("cause":"timeout expired after )") != std::string::npos) ++failed;
    }
  }
  if (r.exit_status != (silent > 0 ? 1 : 0) || failed != silent || ok != count - silent) {
    std::fprintf(stderr,
                 "job_bench: unexpected check outcome (exit %d, %zu ok, %zu timed out); see %s\n",
                 r.exit_status, ok, failed, out.c_str());
    std::exit(1);
  }
  run_quiet({"/bin/rm", "-rf", dir});
  return r.seconds;
}

// The check command: the time of the whole check against what its 100
// silent databases cost at least, 100 x timeout / jobs, with the default
// timeout and jobs (a shorter timeout when quick).
void print_check_figures(bench_gateway& gateway, bool quick) {
  const int timeout = quick ? 2 : 10;
  const int jobs = 8;
  print("check_1000_seconds",
        check_run(gateway, 1000, true, std::to_string(timeout), std::to_string(jobs)));
  // What the 900 that answer cost by themselves: logins to a real server.
  print("check_900_answering_seconds",
        check_run(gateway, 900, false, std::to_string(timeout), std::to_string(jobs)));
  print("check_bound_seconds", 100.0 * timeout / jobs);
  print("check_timeout_seconds", timeout);
  print("check_jobs", jobs);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "quick") == 0;
  const int repeats = quick ? 1 : 3;
  const char* base = std::getenv("BENCH_DIR");
  std::string templ =
      std::string(base && *base ? base : "/var/tmp") + "/managed-backup-bench.XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) die("mkdtemp");
  work_dir = templ;

  enter_private_world();
  if (argc > 2 && std::strcmp(argv[1], "exec") == 0) {
    // For looking into a figure: runs a shell command in the world, with the
    // gateway listing BENCH_N databases and the job's environment set.
    bench_gateway gateway("127.0.0.1", 18081);
    const char* n = std::getenv("BENCH_N");
    gateway.set_databases(make_inventory(n ? std::strtoul(n, nullptr, 10) : 1).body);
    const std::string dir = fresh_dir("job");
    setenv("DATABASE_URL", lock_url, 1);
    setenv("GATEWAY_TOKEN", token, 1);
    setenv("DRUSVIK_DB_BACKUP_DIR", dir.c_str(), 1);
    setenv("JOB", JOB_EXECUTABLE, 1);
    const int rc = std::system(argv[2]);
    leave_private_world();
    run_quiet({"/bin/rm", "-rf", work_dir});
    return rc == 0 ? 0 : 1;
  }
  if (argc > 1 && std::strcmp(argv[1], "check") == 0) {
    {
      bench_gateway gateway("127.0.0.1", 18081);
      print_check_figures(gateway, false);
    }
    leave_private_world();
    run_quiet({"/bin/rm", "-rf", work_dir});
    return 0;
  }
  {
    std::ofstream script("/tmp/bench-loop.sh");
    script << shell_loop;
  }
  {
    bench_gateway gateway("127.0.0.1", 18081);
    // Warms the page cache for the executable, its libraries and the tool.
    job_run(gateway, make_inventory(1), true);

    // The job's own cost per resource, with and without the flushes.
    for (bool flushes : {true, false}) {
      for (std::size_t n : {1, 100, 1000}) {
        const inventory inv = make_inventory(n);
        std::vector<double> times;
        for (int i = 0; i < repeats; ++i) times.push_back(job_run(gateway, inv, flushes).seconds);
        const std::string key =
            std::string(flushes ? "job" : "job_noflush") + "_" + std::to_string(n) + "_seconds";
        print(key.c_str(), median(times));
      }
    }
    {
      const inventory inv = make_inventory(100);
      std::vector<double> times;
      for (int i = 0; i < repeats; ++i) times.push_back(loop_run(gateway, inv).seconds);
      print("loop_100_seconds", median(times));
    }

    // The floor under the job's time per resource: starting the stand-in
    // and waiting for it, nothing else, writing into the same file system.
    {
      const std::string dir = fresh_dir("spawn");
      std::vector<double> times;
      for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < 1000; ++k) {
          const std::string file = dir + "/" + std::to_string(i) + "-" + std::to_string(k);
          if (run_measured({"/usr/bin/pg_dump", "-f", file}, {"BENCH_DUMP_BYTES=4096"})
                  .exit_status != 0)
            die("stand-in");
        }
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      print("spawn_1000_seconds", median(times));
      run_quiet({"/bin/rm", "-rf", dir});
    }

    // What the retention sweep pays to list a backup directory holding the
    // archives and sidecars of 1,000 and of 10,000 resources, as it does
    // after each one, next to the bare directory read over the same entries.
    for (const int resources : {1000, 10000}) {
      const std::string dir = fresh_dir("prune");
      std::mt19937_64 random(5);
      for (int k = 0; k < resources; ++k) {
        const std::string archive = dir + "/" + uuid(random) + "-20250101-000000.000000000.dump";
        for (const std::string& name : {archive, archive + ".json"}) {
          int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          if (fd < 0) die("prune files");
          close(fd);
        }
      }
      const std::string id = uuid(random);
      const int rounds = resources == 1000 ? 400 : 40;
      const std::string entries = std::to_string(2 * resources);
      std::vector<double> prune_times;
      std::vector<double> bare_times;
      for (int i = 0; i < std::max(repeats, 3); ++i) {
        auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < rounds; ++k) prune(dir, id, ".dump");
        prune_times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
            rounds);
        start = std::chrono::steady_clock::now();
        for (int k = 0; k < rounds; ++k) bare_listing(dir);
        bare_times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
            rounds);
      }
      print(("prune_" + entries + "_entries_seconds").c_str(), median(prune_times));
      print(("bare_listing_" + entries + "_entries_seconds").c_str(), median(bare_times));
      run_quiet({"/bin/rm", "-rf", dir});
    }

    // Peak resident set: no resource, a 1 MiB and a 4 GiB dump, and an
    // 8 MiB inventory. The large inventory is served as the secrets pools
    // (records of the same form, read by the same reader), each of which
    // costs one request: as 47,000 databases the run would take minutes.
    // With the anonymous memory beside it, sampled while the job runs.
    auto print_memory = [](const std::string& key, const process_result& r) {
      print(("rss_" + key + "_kib").c_str(), static_cast<double>(r.max_rss_kib));
      print(("anon_" + key + "_kib").c_str(), static_cast<double>(r.max_anonymous_kib));
    };
    print_memory("empty", job_run(gateway, make_inventory(0), true, 4096, false, true));
    print_memory("1mib", job_run(gateway, make_inventory(1), true, 1 << 20, false, true));
    if (!quick) {
      process_result big =
          job_run(gateway, make_inventory(1), true, std::size_t{4} << 30, false, true);
      print_memory("4gib", big);
      print("job_4gib_seconds", big.seconds);
    }
    const inventory large = make_inventory(0, 8 * 1024 * 1024 - 512);
    print("inventory_8mib_records", static_cast<double>(large.ids.size()));
    print("inventory_8mib_bytes", static_cast<double>(large.body.size()));
    print_memory("inventory_8mib", job_run(gateway, large, true, 4096, true, true));
    {
      // Records with no member at all: each is a failed resource.
      std::string body = "[{}";
      std::size_t records = 1;
      while (body.size() + 4 < 8 * 1024 * 1024 - 512) {
        body += ",{}";
        ++records;
      }
      body += "]";
      print("empty_records_8mib_records", static_cast<double>(records));
      print_memory("empty_records_8mib", empty_records_run(gateway, body));
    }

    print_check_figures(gateway, quick);
  }
  leave_private_world();
  run_quiet({"/bin/rm", "-rf", work_dir});
  return 0;
}
