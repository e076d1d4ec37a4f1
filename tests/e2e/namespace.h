// The private world of the end-to-end tests: a network and mount namespace
// of their own (as root), with the job's fixed paths and ports free, and the
// real servers the job talks to started inside it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

// Inside the namespace: PostgreSQL 15 on 127.0.0.1:5432 (socket in /tmp),
// Redis on 127.0.0.1:6379 under requirepass, /usr/bin/valkey-cli (Redis's
// client), a private /tmp, /run and /var/lib with the metrics directory.
inline constexpr const char* pg_app_password = "e2e-app-pw";
inline constexpr const char* pg_lock_url =
    "postgresql://locker:e2e-locker-pw@127.0.0.1:5432/postgres";
// The lock database whose try-lock statement the server holds up.
inline constexpr const char* pg_slow_lock_url =
    "postgresql://locker:e2e-locker-pw@127.0.0.1:5432/slowlock";
inline constexpr const char* redis_password = "e2e-cache-pw";
inline constexpr const char* metrics_dir = "/var/lib/drusvik-noc/textfile";

// Enters the namespace and starts the servers. Returns false (after saying
// why on standard error) when that is not possible.
bool enter_private_world();
// Stops the servers.
void leave_private_world();

// Runs `sql` as the superuser on `database` over the socket; returns the
// first column of the first row.
std::string superuser_value(const std::string& database, const std::string& sql);

struct job_result {
  int exit_status = -1;
  std::string out, err;
  long max_rss_kb = 0;  // the job's peak resident set size
};
// Runs the real job executable with exactly `env` and `args`.
job_result run_job(const std::vector<std::string>& env, const std::vector<std::string>& args = {});

// A started job executable; finish_job() collects it.
struct running_job {
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
};
running_job start_job(const std::vector<std::string>& env,
                      const std::vector<std::string>& args = {});
// Reads the job's standard output and error to their end and reaps it.
job_result finish_job(running_job& job);

// Puts the executable `stand_in` over the tool at `tool_path` (through any
// symbolic link) for the scope: a bind mount in this private mount
// namespace, undone on destruction.
class scoped_tool {
 public:
  scoped_tool(const std::string& tool_path, const std::string& stand_in);
  ~scoped_tool();
  scoped_tool(const scoped_tool&) = delete;
  scoped_tool& operator=(const scoped_tool&) = delete;
  bool ok() const { return !target_.empty(); }

 private:
  std::string target_;
};

// Whether process `pid` has ended, as /proc shows it: gone, or a zombie
// waiting for whichever process inherited it.
bool process_ended(pid_t pid);

// Runs a command (absolute path, no shell) and returns its standard output;
// `*exit_status` receives its exit status.
std::string run_command(const std::vector<std::string>& argv, int* exit_status,
                        const std::vector<std::string>& env = {});

}  // namespace e2e
