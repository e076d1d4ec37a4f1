// The environment that a dump tool starts with: the job's own, less what
// would let the tool reach another server, database, user or password than
// its record's, less the job's own secrets and less the libpq settings that
// are set but empty (which libpq reads as invalid values); then the entries
// that the archiver adds for the record.
#pragma once

#include <span>
#include <string>
#include <vector>

// The entries of `job_environment` (a null-terminated array such as environ)
// that a dump tool may inherit, followed by `additions`, merged as
// merge_environment does: of the entries that share a name only the last one
// is kept, at its own place. Of several entries of the job that share a name,
// the last decides whether the variable is withheld. The additions are never
// withheld.
std::vector<std::string> dump_tool_environment(const char* const* job_environment,
                                               std::span<const std::string> additions);
