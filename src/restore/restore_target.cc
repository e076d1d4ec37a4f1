/*
 * Splits a libpq connection string into its non-secret settings and its secrets, and builds
 * pg_restore's environment from it. parse_restore_target fills a restore_target, sending each
 * secret setting to an environment variable rather than into the connection text;
 * restore_environment then adds those variables to the inherited environment that the dump tools
 * are given. The target must be parsed before its environment is built.
 */
#include "restore/restore_target.h"

#include <libpq-fe.h>

#include <memory>
#include <string_view>

#include "common/backup/connection_string.h"
#include "common/backup/tool_environment.h"

namespace {

// Lets unique_ptr release libpq's option array with PQconninfoFree.
struct conninfo_options_free {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

}  // namespace

status parse_restore_target(const std::string& conninfo, restore_target* target) {
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, conninfo_options_free> options(
      PQconninfoParse(conninfo.c_str(), &error));
  // Its text may quote the connection string, and so the password.
  if (error != nullptr) PQfreemem(error);
  // A null array means libpq refused the text; the target is not touched then.
  if (!options) return status::error("not a connection string");
  // Cleared only after a successful parse, so a reused target keeps nothing from an earlier
  // string.
  target->connection.clear();
  target->password.reset();
  target->other_secrets.clear();
  // libpq ends the option array with an entry whose keyword is null.
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    // Settings the string did not give, or gave as empty, are left out.
    if (option->val == nullptr || *option->val == '\0') continue;
    const std::string_view keyword = option->keyword;
    // libpq marks the settings that are never to be shown with "*": the
    // password and the client key's password, and whatever a later libpq
    // adds.
    const bool secret = option->dispchar != nullptr && std::string_view(option->dispchar) == "*";
    if (secret && keyword == "password") {
      target->password = option->val;
      continue;
    }
    if (secret) {
      // Without a variable, a secret could reach pg_restore only on its command line, so the whole
      // parse fails.
      if (option->envvar == nullptr || *option->envvar == '\0') {
        return status::error(std::string(keyword) +
                             " is a secret that libpq reads from no environment variable");
      }
      target->other_secrets.push_back({option->envvar, option->val});
      continue;
    }
    // Rejected because a dbname that is itself a connection string would be expanded by libpq into
    // further settings.
    if (keyword == "dbname" && is_connection_string(option->val)) {
      return status::error("dbname holds a connection string");
    }
    if (!target->connection.empty()) target->connection += ' ';
    // Every value goes through quoted_conninfo_value, so spaces or quotes in it cannot start a new
    // setting.
    target->connection += std::string(keyword) + "=" + quoted_conninfo_value(option->val);
  }
  return {};
}

std::vector<std::string> restore_environment(const char* const* environment,
                                             const restore_target& target) {
  std::vector<std::string> additions;
  // A password from the connection string takes the place of any inherited PGPASSWORD or
  // PGPASSFILE.
  if (target.password) {
    additions.push_back("PGPASSWORD=" + *target.password);
  } else {
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      if (text.starts_with("PGPASSWORD=") || text.starts_with("PGPASSFILE=")) {
        // Kept only when the target has no password of its own.
        additions.emplace_back(text);
      }
    }
  }
  for (const restore_secret& secret : target.other_secrets) {
    additions.push_back(secret.variable + "=" + secret.value);
  }
  std::vector<std::string> entries = dump_tool_environment(environment, additions);
  // Done after the merge, so PGPORT is dropped from whichever source supplied it.
  std::erase_if(entries, [](const std::string& entry) { return entry.starts_with("PGPORT="); });
  return entries;
}
