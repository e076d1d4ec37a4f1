#include "check/check_command.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "check/check_probes.h"
#include "check/check_report.h"
#include "check/offsite_probes.h"
#include "common/backup/archive_name.h"
#include "common/backup/backup_lock.h"
#include "common/backup/dump_tools.h"
#include "common/backup/gateway_client.h"
#include "common/backup/job_constants.h"
#include "common/backup/tool_environment.h"
#include "common/base/child_process.h"
#include "common/base/command_line.h"
#include "common/base/metrics_file.h"
#include "common/base/path_join.h"
#include "common/base/posix_helpers.h"
#include "common/base/printable_text.h"
#include "common/base/scoped_environment.h"
#include "common/base/status.h"

extern char** environ;

namespace {

using clock_type = run_context::clock;

constexpr const char* usage_text =
    "usage: managed-backup-check [--json] [--kind KIND]... [--textfile DIR] [--jobs N]\n"
    "                            [--timeout SECONDS] [--total-timeout SECONDS] [ID ...]\n"
    "Checks, with the job's environment and without changing anything, what a\n"
    "backup run needs: the lock database and who holds the backup lock, the\n"
    "gateway's inventories, the backup and metrics directories, the dump tools,\n"
    "each database (a connection as pg_dump makes it, and pg_dump --schema-only)\n"
    "and cache (PING, and SYNC by its name), and the space tonight's archives need;\n"
    "with DRUSVIK_OFFSITE_* set, the store off the host too (endpoint, keys, bucket,\n"
    "recipients, and that its lock holds against the host's own keys).\n"
    "One row per check: ok, warning or failed, and the cause.\n"
    "  --json                  one JSON object per row and line\n"
    "  --kind KIND             only databases, caches or secrets (repeatable)\n"
    "  ID ...                  only these resources\n"
    "  --textfile DIR          also write DIR/managed-backup-check.prom (0644)\n"
    "  --jobs N                probes at a time (default 8)\n"
    "  --timeout SECONDS       limit of each probe (default 10)\n"
    "  --total-timeout SECONDS limit of the whole check (default 300)\n"
    "  --help, --version       print this text, or the version\n"
    "Exit status: 0 nothing failed, 1 something failed, 2 usage error.\n";

constexpr double max_seconds = 86400;
constexpr std::string_view all_kinds[] = {"databases", "caches", "secrets"};

struct command_line {
  bool help = false;
  bool version = false;
  bool json = false;
  std::set<std::string, std::less<>> kinds;  // empty: every kind
  std::optional<std::string> textfile_dir;
  unsigned jobs = default_probe_jobs;
  double timeout_seconds = static_cast<double>(default_probe_timeout.count());
  double total_seconds = static_cast<double>(default_total_timeout.count());
  std::vector<std::string> ids;

  bool wants(std::string_view kind) const { return kinds.empty() || kinds.contains(kind); }
  bool wants(resource_kind kind) const { return wants(kind_text(kind)); }
};

bool read_seconds(const std::string& text, double* seconds) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(value) || value <= 0 ||
      value > max_seconds)
    return false;
  *seconds = value;
  return true;
}

// Fills `line` from `args`; returns the usage error's text, or "".
std::string parse_command_line(const std::vector<std::string>& args, command_line* line) {
  command_words words(args, {"--kind", "--textfile", "--jobs", "--timeout", "--total-timeout"});
  while (const std::optional<command_word> word = words.next()) {
    if (word->operand) {
      line->ids.push_back(word->text);
      continue;
    }
    if (word->text == "--help" || word->text == "-h") {
      line->help = true;
      continue;
    }
    if (word->text == "--version") {
      line->version = true;
      continue;
    }
    if (word->text == "--json") {
      line->json = true;
      continue;
    }
    // The options with a value, as "--name VALUE" or "--name=VALUE".
    const std::string& name = word->name;
    if (name != "--kind" && name != "--textfile" && name != "--jobs" && name != "--timeout" &&
        name != "--total-timeout")
      return "unknown option " + printable_id(name) + " (see --help)";
    if (word->missing_value) return "option " + name + " needs a value";
    const std::string* value = &*word->value;
    if (name == "--kind") {
      bool known = false;
      for (std::string_view kind : all_kinds) known = known || kind == *value;
      if (!known) return "option --kind takes databases, caches or secrets";
      line->kinds.insert(*value);
    } else if (name == "--textfile") {
      if (value->empty()) return "option --textfile needs a directory";
      line->textfile_dir = *value;
    } else if (name == "--jobs") {
      if (!read_job_count(*value, &line->jobs))
        return "option --jobs takes a whole number from 1 to 256";
    } else if (!read_seconds(*value,
                             name == "--timeout" ? &line->timeout_seconds : &line->total_seconds)) {
      return "option " + name + " takes a number of seconds above 0, at most 86400";
    }
  }
  return "";
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// The job's settings as the check reads them, once, at its start; "" for
// a variable that is unset.
struct check_settings {
  std::string gateway_token;
  lock_settings lock;
  // The dump tools' passwords, for the secret filter.
  std::vector<std::string> tool_passwords;
  // The value of each kind's directory variable, in the order of
  // default_dump_tools().
  std::vector<std::string> backup_dirs;
  bool no_color = false;
  // The key of the store off the host, for the secret filter.
  std::string offsite_secret_key;
  // The environment read at the entry, from which the store's probe reads
  // the store's settings (and names any that is malformed).
  environment_lookup environment;
};

check_settings read_check_settings(const environment_lookup& env) {
  check_settings settings{.gateway_token = value_or_empty(env, "GATEWAY_TOKEN"),
                          .lock = read_lock_settings(env)};
  for (const char* name : {"PGPASSWORD", "VALKEYCLI_AUTH", "REDISCLI_AUTH"})
    settings.tool_passwords.push_back(value_or_empty(env, name));
  for (const dump_tool& tool : default_dump_tools())
    settings.backup_dirs.push_back(value_or_empty(env, std::string(tool.dir_env_var).c_str()));
  settings.no_color = !value_or_empty(env, "NO_COLOR").empty();
  settings.offsite_secret_key = value_or_empty(env, "DRUSVIK_OFFSITE_SECRET_KEY");
  settings.environment = env;
  return settings;
}

// The secrets of the job's own environment: the token, the lock database's
// connection string and every password it or a PG variable gives.
secret_filter environment_secrets(const check_settings& settings) {
  secret_filter secrets;
  add_secret(&secrets, settings.gateway_token);
  const std::string& url = settings.lock.database_url;
  add_secret(&secrets, url);
  if (!url.empty()) {
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(url.c_str(), nullptr), PQconninfoFree);
    for (PQconninfoOption* o = options.get(); o && o->keyword; ++o) {
      if (o->val &&
          (std::strcmp(o->keyword, "password") == 0 || std::strcmp(o->keyword, "sslpassword") == 0))
        add_secret(&secrets, o->val);
    }
  }
  add_secret(&secrets, settings.lock.client_key_password);
  for (const std::string& password : settings.tool_passwords) add_secret(&secrets, password);
  add_secret(&secrets, settings.offsite_secret_key);
  return secrets;
}

// Set when a probe's thread ran out of memory; the check then ends with its
// failed row.
std::atomic<bool> memory_exhausted{false};
// Fits in a string's own storage: setting it allocates nothing.
constexpr const char* out_of_memory = "out of memory";

// Runs `work`; when it runs out of memory (an allocation, or a thread that
// cannot start), marks `row`, if given, failed and sets memory_exhausted
// instead of letting the exception end the process.
template <typename work_type>
void guard_memory(work_type&& work, check_row* row) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    memory_exhausted = true;
  } catch (const std::system_error&) {
    memory_exhausted = true;
  }
  if (memory_exhausted && row && row->result != verdict::failed) {
    row->result = verdict::failed;
    row->cause = out_of_memory;
  }
}

// Prints the rows in their order as they become ready, each line whole.
class ordered_printer {
 public:
  ordered_printer(std::vector<check_row>* rows, std::FILE* out, bool json, table_layout layout)
      : rows_(rows), ready_(rows->size(), false), out_(out), json_(json), layout_(layout) {}

  void ready(std::size_t index) {
    std::lock_guard lock(mutex_);
    ready_[index] = true;
    while (next_ < ready_.size() && ready_[next_]) {
      const check_row& row = (*rows_)[next_++];
      const std::string line = json_ ? json_line(row) : table_line(row, layout_);
      // A failed write changes no row and no exit status.
      std::fputs(line.c_str(), out_);
      std::fflush(out_);
    }
  }

 private:
  std::vector<check_row>* rows_;
  std::mutex mutex_;
  std::vector<bool> ready_;
  std::size_t next_ = 0;
  std::FILE* out_;
  bool json_;
  table_layout layout_;
};

struct resource_task {
  std::size_t row;  // its place among the rows
  resource_kind kind;
  // A copy: the inventory decodes its records one at a time.
  service record;
};

// The place of `kind`'s dump tool among default_dump_tools().
std::size_t tool_index(resource_kind kind) {
  const auto tools = default_dump_tools();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (tools[i].kind == kind) return i;
  }
  return 0;
}

// The limits of the probes: each its own, within what is left of the whole
// check's.
class probe_clock {
 public:
  probe_clock(double timeout_seconds, double total_seconds)
      : timeout_(seconds(timeout_seconds)),
        deadline_(clock_type::now() + seconds(total_seconds)),
        expired_("timeout expired after " + seconds_text(timeout_seconds)),
        total_("the check's total time limit of " + seconds_text(total_seconds)) {}

  // The time of a probe that starts now.
  probe_time next() const {
    const auto left = deadline_ - clock_type::now();
    if (left <= clock_type::duration::zero())
      return {clock_type::duration::zero(), "not checked: " + total_ + " had passed"};
    if (left < timeout_) return {left, total_ + " passed"};
    return {timeout_, expired_};
  }

 private:
  static clock_type::duration seconds(double count) {
    return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(count));
  }

  clock_type::duration timeout_;
  clock_type::time_point deadline_;
  std::string expired_, total_;
};

struct inventory {
  std::optional<resource_kind> kind;  // none: the secrets pools
  const char* path;
  inventory_probe probe;

  // The word of --kind that selects it.
  std::string_view word() const { return kind ? kind_text(*kind) : "secrets"; }
};

// What the probes of the databases and caches build on.
struct groundwork {
  check_row lock;
  std::vector<inventory> inventories = {{resource_kind::database, "/v1/gateway/databases", {}},
                                        {resource_kind::cache, "/v1/gateway/caches", {}},
                                        {std::nullopt, "/v1/gateway/secretspool", {}}};
  std::vector<directory_probe> directories;
  std::vector<tool_probe> tools = std::vector<tool_probe>(default_dump_tools().size());
  // The store off the host: no rows when there is none.
  std::vector<check_row> offsite;
};

std::string host_name() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return host;
}

// The lock database and the dump tools, each on a thread of its own beside
// the gateway's inventories; then the directories, which need to know the
// inventories' resources.
groundwork lay_groundwork(const command_line& line, const check_settings& settings,
                          const char* const* job_env, const probe_clock& clock) {
  groundwork ground;
  // Joined on every way out, an exception's included.
  std::jthread lock_probe([&ground, &settings, &clock] {
    guard_memory([&] { ground.lock = probe_lock(settings.lock, clock.next()); }, &ground.lock);
  });
  // Out of memory, the whole check ends with its one failed row.
  std::jthread offsite_probe([&ground, &settings, &clock] {
    guard_memory(
        [&] {
          ground.offsite = probe_offsite_store(
              settings.environment, host_name(), [] { return std::time(nullptr); }, clock.next());
        },
        nullptr);
  });
  std::vector<std::jthread> tool_probes;
  for (std::size_t i = 0; i < ground.tools.size(); ++i) {
    if (!line.wants(default_dump_tools()[i].kind)) continue;
    tool_probes.emplace_back([&ground, &clock, job_env, i] {
      guard_memory(
          [&] {
            ground.tools[i] = probe_tool(default_dump_tools()[i].program, job_env, clock.next());
          },
          &ground.tools[i].row);
    });
  }
  {
    gateway_client gateway({.token = fixed_gateway_token(settings.gateway_token)});
    for (inventory& inv : ground.inventories) {
      if (line.wants(inv.word())) inv.probe = probe_inventory(gateway, inv.path, clock.next());
    }
  }

  for (std::size_t t = 0; t < default_dump_tools().size(); ++t) {
    const dump_tool& tool = default_dump_tools()[t];
    if (!line.wants(tool.kind)) continue;
    std::vector<std::string> ids;
    const inventory_probe* listed = nullptr;
    for (const inventory& inv : ground.inventories) {
      if (inv.kind == tool.kind && inv.probe.read) listed = &inv.probe;
    }
    if (listed) {
      for (const service& record : listed->records) {
        if (valid_resource_id(record.ID)) ids.push_back(record.ID);
      }
    }
    const std::string variable(tool.dir_env_var);
    ground.directories.push_back(probe_directory(variable, settings.backup_dirs[t], tool.extension,
                                                 listed ? &ids : nullptr));
  }
  ground.directories.push_back(probe_directory("", join_path(metrics_path, ".."), "", nullptr));

  lock_probe.join();
  offsite_probe.join();
  for (std::jthread& probe : tool_probes) probe.join();
  return ground;
}

// The records of one inventory whose IDs the job would refuse: how many, and
// the first few.
struct refused_records {
  static constexpr std::size_t shown = 5;
  unsigned long long records = 0;
  std::vector<std::string> first;

  void count(const std::string& id) {
    if (records++ < shown) first.push_back(id);
  }

  check_row row(resource_kind kind) const {
    std::string shown_ids;
    for (const std::string& id : first) {
      shown_ids += shown_ids.empty() ? "" : ", ";
      shown_ids += '"' + printable_id(id) + '"';
    }
    check_row summary{.check = std::string(kind_noun(kind)),
                      .name = "invalid identifiers",
                      .result = verdict::failed};
    summary.detail = std::to_string(records) + (records == 1 ? " record" : " records") +
                     (records > first.size() ? ", the first: " : ": ") + shown_ids;
    summary.cause = "invalid resource identifier";
    summary.fields.emplace_back("records", static_cast<long long>(records));
    summary.fields.emplace_back("first_ids", shown_ids);
    return summary;
  }
};

// The rows in their order, a task for each row of a database or cache,
// which its probe fills, and the rows of tonight's space, which wait for
// every probe's size.
struct row_plan {
  std::vector<check_row> rows;
  std::vector<resource_task> tasks;
  std::vector<std::size_t> space_rows;
  std::vector<resource_size> sizes;  // by task
};

row_plan plan_rows(const command_line& line, groundwork& ground) {
  row_plan plan;
  std::vector<check_row>& rows = plan.rows;
  rows.push_back(std::move(ground.lock));
  for (inventory& inv : ground.inventories) {
    if (line.wants(inv.word())) rows.push_back(inv.probe.row);
  }
  // A copy: the space rows are named after their directory's.
  for (const directory_probe& dir : ground.directories) rows.push_back(dir.row);
  for (std::size_t i = 0; i < ground.tools.size(); ++i) {
    if (line.wants(default_dump_tools()[i].kind)) rows.push_back(ground.tools[i].row);
  }
  for (check_row& row : ground.offsite) rows.push_back(std::move(row));

  const std::set<std::string, std::less<>> wanted(line.ids.begin(), line.ids.end());
  std::set<std::string, std::less<>> found;  // of `wanted`
  bool every_inventory_read = true;
  for (const inventory& inv : ground.inventories) {
    if (!line.wants(inv.word())) continue;
    every_inventory_read = every_inventory_read && inv.probe.read;
    refused_records refused;
    for (const service& record : inv.probe.records) {
      if (!wanted.empty()) {
        if (!wanted.contains(record.ID)) continue;
        found.insert(record.ID);
      }
      if (!inv.kind) {
        // A pool is only listed: its one operation, the snapshot request,
        // is not for a check to send. Its row answers for an ID asked for.
        if (wanted.empty()) continue;
        check_row row{.check = "secrets",
                      .name = record.ID,
                      .detail = "listed; the check sends no snapshot request"};
        row.fields.emplace_back("id", record.ID);
        rows.push_back(std::move(row));
        continue;
      }
      if (!valid_resource_id(record.ID)) {
        // The job refuses these without reaching out: one row says how many
        // there are, however many, and shows the first few.
        refused.count(record.ID);
        continue;
      }
      plan.tasks.push_back({rows.size(), *inv.kind, record});
      rows.push_back(check_row{.check = std::string(kind_noun(*inv.kind)), .name = record.ID});
    }
    if (refused.records > 0) rows.push_back(refused.row(*inv.kind));
  }
  std::set<std::string_view> reported;
  for (const std::string& id : line.ids) {
    if (found.contains(id) || !reported.insert(id).second) continue;
    check_row row{.check = "resource", .name = id, .result = verdict::failed};
    row.cause =
        every_inventory_read ? "not listed" : "not listed in the inventories that could be read";
    row.fields.emplace_back("id", id);
    rows.push_back(std::move(row));
  }
  for (const directory_probe& dir : ground.directories) {
    if (!dir.estimated()) continue;
    plan.space_rows.push_back(rows.size());
    rows.push_back(check_row{.check = "space", .name = dir.row.name});
  }
  plan.sizes.resize(plan.tasks.size());
  return plan;
}

// Runs the probes of the plan's tasks, at most `jobs` at a time, and hands
// each row to `printer` as it is ready.
void probe_resources(row_plan& plan, unsigned jobs, const groundwork& ground,
                     const char* const* job_env, const probe_clock& clock,
                     const secret_filter& secrets, ordered_printer& printer) {
  // The database probes' libpq sees what pg_dump sees: the tools'
  // environment with the additions for a record; the record's own password
  // goes as a setting of the connection. The cache probes hand their
  // children an environment of their own, so nothing else reads it meanwhile.
  const std::size_t pg_dump = tool_index(resource_kind::database);
  scoped_environment tools_environment(dump_tool_environment(
      job_env, dump_tool_additions(default_dump_tools()[pg_dump], service{})));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t n = next++; n < plan.tasks.size(); n = next++) {
      const resource_task& task = plan.tasks[n];
      guard_memory(
          [&] {
            resource_probe probe = task.kind == resource_kind::database
                                       ? probe_database_record(task.record, ground.tools[pg_dump],
                                                               job_env, clock.next())
                                       : probe_cache(task.record, job_env, clock.next());
            plan.sizes[n] = {task.kind, task.record.ID, probe.size_bytes};
            check_row& row = probe.row;
            finish_row(&row, secrets);
            plan.rows[task.row] = std::move(row);
          },
          &plan.rows[task.row]);
      guard_memory([&] { printer.ready(task.row); }, nullptr);
    }
  };
  std::vector<std::jthread> workers;
  const std::size_t count = std::min<std::size_t>(jobs, plan.tasks.size());
  for (std::size_t i = 0; i < count; ++i) workers.emplace_back(work);
  for (std::jthread& worker : workers) worker.join();
}

int run_check(const command_line& line, std::FILE* out, std::FILE* err);

}  // namespace

int check_command_main(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  command_line line;
  if (std::string usage_error = parse_command_line(args, &line); !usage_error.empty()) {
    std::fprintf(err, "%s\n", usage_error.c_str());
    return 2;
  }
  if (line.help || line.version) {
    std::fputs(line.help ? usage_text : "managed-backup-check " MANAGED_BACKUP_VERSION "\n", out);
    return std::fflush(out) == 0 ? 0 : 2;
  }
  if (line.textfile_dir) {
    struct stat st;
    const int found = stat(line.textfile_dir->c_str(), &st);
    if (found != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(err, "%s: %s\n", printable_id(*line.textfile_dir).c_str(),
                   status::from_errno(found != 0 ? errno : ENOTDIR).message().c_str());
      return 2;
    }
  }
  try {
    const int exit_status = run_check(line, out, err);
    if (!memory_exhausted) return exit_status;
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error&) {
  }
  // What ran out of memory has been unwound and freed, so the row can be
  // made; should it fail too, a fixed line says the same.
  try {
    const check_row row{.check = "check",
                        .name = "managed-backup-check",
                        .result = verdict::failed,
                        .cause = out_of_memory};
    const std::string text = line.json ? json_line(row) : table_line(row, table_layout{});
    std::fputs(text.c_str(), out);
  } catch (const std::exception&) {
    std::fputs("failed  check  out of memory\n", out);
  }
  std::fflush(out);
  return 1;
}

namespace {

int run_check(const command_line& line, std::FILE* out, std::FILE* err) {
  // While this is the only thread.
  forget_empty_pg_variables();
  // Every setting of the job's that the check looks at, read once here.
  const check_settings settings = read_check_settings(process_environment());
  const probe_clock clock(line.timeout_seconds, line.total_seconds);

  // The job's environment as it is now, for the tools' environments.
  const std::vector<std::string> job_environment = merge_environment(environ, {});
  std::vector<const char*> job_env;
  for (const std::string& entry : job_environment) job_env.push_back(entry.c_str());
  job_env.push_back(nullptr);
  secret_filter secrets = environment_secrets(settings);

  groundwork ground = lay_groundwork(line, settings, job_env.data(), clock);
  for (const inventory& inv : ground.inventories) {
    for (const service& record : inv.probe.records) add_secret(&secrets, record.Password);
  }
  row_plan plan = plan_rows(line, ground);

  const table_layout layout{.name_width = name_column_width(plan.rows),
                            .colour = isatty(fileno(out)) == 1 && !settings.no_color};
  if (!line.json) {
    std::fputs(table_heading(layout).c_str(), out);
    std::fflush(out);
  }
  ordered_printer printer(&plan.rows, out, line.json, layout);
  std::vector<bool> is_task(plan.rows.size(), false);
  for (const resource_task& task : plan.tasks) is_task[task.row] = true;
  for (std::size_t row : plan.space_rows) is_task[row] = true;
  for (std::size_t i = 0; i < plan.rows.size(); ++i) {
    if (is_task[i]) continue;
    finish_row(&plan.rows[i], secrets);
    printer.ready(i);
  }
  probe_resources(plan, line.jobs, ground, job_env.data(), clock, secrets, printer);
  std::vector<check_row> space = estimate_space(ground.directories, plan.sizes);
  for (std::size_t i = 0; i < plan.space_rows.size() && i < space.size(); ++i) {
    finish_row(&space[i], secrets);
    plan.rows[plan.space_rows[i]] = std::move(space[i]);
    printer.ready(plan.space_rows[i]);
  }

  if (!line.json) {
    std::fputs(summary_line(plan.rows).c_str(), out);
    std::fflush(out);
  }
  if (line.textfile_dir && !publish_metrics(join_path(*line.textfile_dir, check_metrics_name),
                                            check_metrics_content(plan.rows, wall_clock_now()))) {
    std::fprintf(err, "check metrics publication failed\n");
    return 1;
  }
  for (const check_row& row : plan.rows) {
    if (row.result == verdict::failed) return 1;
  }
  return 0;
}

}  // namespace
