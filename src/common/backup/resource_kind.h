// The kinds of resource that have archives, as one value each. Everything
// that differs between them (the extension, the backup directory's variable,
// the dump tool and its arguments) is a row of the kind's table in
// dump_tools; the words of a kind are made here, where a line is printed, a
// path sent or a name read.
#pragma once

#include <optional>
#include <string_view>

enum class resource_kind { database, cache };

// Both kinds, databases first, as the job archives them.
inline constexpr resource_kind resource_kinds[] = {resource_kind::database, resource_kind::cache};

// "databases" or "caches": the kind as the gateway's paths, the job's lines,
// the metrics' labels and the commands' words spell it.
std::string_view kind_text(resource_kind kind);

// "database" or "cache": one resource of the kind, in messages.
std::string_view kind_noun(resource_kind kind);

// The kind that kind_text spells as `text`, or nothing.
std::optional<resource_kind> kind_of_text(std::string_view text);
