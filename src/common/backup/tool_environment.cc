#include "common/backup/tool_environment.h"

#include <string_view>

#include "common/base/child_process.h"
#include "common/base/environment_entry.h"

namespace {

struct withheld_variable {
  std::string_view name;
  std::string_view reason;
};

// Measured with pg_dump 15 (libpq 15) and redis-cli 7.0 in the archiver's
// argument vectors. A variable is here when it made a tool reach another
// server, database, user or password than the record's, or when it is a
// secret of the job's own.
constexpr withheld_variable withheld_variables[] = {
    {"GATEWAY_TOKEN", "the job's own secret"},
    {"DATABASE_URL", "the job's own secret: the lock database and often its password"},
    {"PGHOSTADDR", "pg_dump connects to this address whatever the host argument names"},
    {"PGSERVICE", "a service entry outranks the environment: its hostaddr and password win"},
    {"PGHOST", "names the server when the record's host is empty"},
    {"PGUSER", "names the user when the record's user is empty"},
    {"PGDATABASE", "names the database when the record's database name is empty"},
    {"PGPASSFILE", "supplies a password, sent to the record's server, when the record has none"},
    {"PGOPTIONS", "\"-c role=...\" makes the dump run as another role"},
    {"PGPASSWORD", "the job's own password; pg_dump gets the record's as an addition"},
    {"PGSSLPASSWORD", "the job's own secret: the password of the lock database's client key"},
    {"REDISCLI_AUTH", "the job's own password; the cache tool gets the record's as an addition"},
    {"VALKEYCLI_AUTH", "the job's own password; the cache tool gets the record's as an addition"},
    {"DRUSVIK_OFFSITE_ACCESS_KEY", "the key of the store off the host, which the check holds"},
    {"DRUSVIK_OFFSITE_SECRET_KEY", "the secret of the store off the host, which the check holds"},
};
// Measured and left to the tools: PGPORT (the port argument is never empty),
// PGSERVICEFILE and PGSYSCONFDIR (read only for a named service), the
// transport and session settings (PGSSLMODE and the other PGSSL* settings
// but PGSSLPASSWORD, the GSS settings, PGCHANNELBINDING, PGTARGETSESSIONATTRS, PGCONNECT_TIMEOUT,
// PGAPPNAME, PGCLIENTENCODING, PGTZ, PGDATESTYLE, PGGEQO), which connect to
// the same server or fail, and REDISCLI_HISTFILE, REDISCLI_RCFILE and
// REDISCLI_CLUSTER_YES, which the cache tool does not read for a snapshot.

bool withheld_from_dump_tools(std::string_view entry) {
  const std::string_view name = environment_entry_name(entry);
  for (const withheld_variable& variable : withheld_variables) {
    if (variable.name == name) return true;
  }
  // libpq takes a variable that is set but empty as a value: an empty
  // PGSSLMODE, PGGSSENCMODE, PGTZ or PGSERVICE makes every connection fail.
  return name.starts_with("PG") && entry.size() == name.size() + 1;
}

}  // namespace

std::vector<std::string> dump_tool_environment(const char* const* job_environment,
                                               std::span<const std::string> additions) {
  std::vector<std::string> inherited = merge_environment(job_environment, {});
  std::vector<const char*> kept;
  kept.reserve(inherited.size() + 1);
  for (const std::string& entry : inherited) {
    if (!withheld_from_dump_tools(entry)) kept.push_back(entry.c_str());
  }
  kept.push_back(nullptr);
  return merge_environment(kept.data(), additions);
}
