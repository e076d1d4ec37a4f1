// Helpers shared by the tests.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/backup/service_list.h"
#include "common/base/environment_lookup.h"
#include "common/base/unique_fd.h"

// A fresh directory under /tmp, removed with everything in it on destruction.
class scoped_temp_dir {
 public:
  scoped_temp_dir();
  ~scoped_temp_dir();
  scoped_temp_dir(const scoped_temp_dir&) = delete;
  scoped_temp_dir& operator=(const scoped_temp_dir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `name`.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope and restores it afterwards.
class scoped_env {
 public:
  // A null value unsets the variable.
  scoped_env(const char* name, const char* value);
  ~scoped_env();
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::string name_;
  bool had_old_ = false;
  std::string old_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

// The instant of a UTC calendar time, month and day counted from 1; for the
// archive names that form_archive_name makes.
timespec utc_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                  long nanoseconds = 0);

// The repository's test data folder, tests/data.
std::string testdata_dir();

// Reads two pipes (a child's standard output and standard error) until both
// are closed, appending to `*out` and `*err`; closes both descriptors.
void read_until_closed(int out_fd, int err_fd, std::string* out, std::string* err);

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The names in `dir` other than "." and "..", sorted; none when it cannot be
// read.
std::vector<std::string> list_dir(const std::string& dir);

// A command's environment as a table of names and values, which must
// outlive the lookup; the process's own is not read.
using env_map = std::map<std::string, std::string>;
environment_lookup lookup_in(const env_map& env);

// What was written to `f` (a temporary file), read from its start; closes it.
std::string read_stream(std::FILE* f);

// The wall clock in whole seconds since the epoch.
std::int64_t now_seconds();

// `size` bytes of a fixed pseudo-random pattern chosen by `seed`.
std::string patterned(std::size_t size, unsigned seed);

// Whether `path` names anything, a dangling link included.
bool exists(const std::string& path);

// The names in `dir` other than "." and ".."; a directory's (not a link's to
// one) ends in "/".
std::set<std::string> entries_of(const std::string& dir);

// `names` one to an indented line, for a failure message.
std::string listed(const std::set<std::string>& names);

// Sets both times of `path` to `age` ago (of a link itself with
// AT_SYMLINK_NOFOLLOW); fails the test when it cannot.
void set_age(const std::string& path, std::chrono::seconds age, int flags = 0);

// The permission bits of `path` (following links), 0 when it cannot be
// examined.
mode_t file_mode(const std::string& path);

// A child started with its standard output and standard error on pipes.
struct piped_child {
  pid_t pid = -1;  // -1 when it could not be started
  int out_fd = -1, err_fd = -1;
};

// Starts `argv` (argv[0] an absolute path, or searched on PATH when
// `search_path`) with exactly `env`, standard input from `stdin_path`, and
// its standard output and standard error on pipes, whose reading ends the
// caller owns (read_until_closed() closes them).
piped_child spawn_piped(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& stdin_path = "/dev/null", bool search_path = false);

// A TCP listener on the IPv4 loopback that never answers: connects succeed
// (into its backlog), nothing comes back.
class silent_listener {
 public:
  silent_listener();  // aborts the test binary when it cannot listen
  int port() const { return port_; }

 private:
  unique_fd fd_;
  int port_ = 0;
};

// The records of `list` in order, for comparing with a table of expected ones.
std::vector<service> as_vector(const service_list& list);
