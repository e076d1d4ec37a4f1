// The gateway's names of the resources whose archives a restore lists: the
// database name and host of each record, looked up once in a short bound so
// that a gateway that is down never holds up or fails a restore, and the
// resolution of a name given where a resource ID is expected.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/backup/gateway_client.h"

// How long the look-up of the gateway's records may take in all.
inline constexpr std::chrono::seconds resource_names_limit{3};

// What the gateway lists of one resource; its secrets are never kept.
struct resource_record {
  std::string kind;  // "databases" or "caches"
  std::string id;
  std::string name;  // the record's database name, may be empty
  std::string host;  // the record's address
};

struct resource_names {
  // Whether every inventory asked for was read; when not, `records` is
  // empty and `failure` holds the client's error.
  bool answered = false;
  std::string failure;
  std::vector<resource_record> records;

  // The record of `id` of `kind`, if listed.
  const resource_record* record_of(std::string_view kind, std::string_view id) const;
};

// Reads the inventories of `kinds` through `gateway` within
// resource_names_limit, keeping of each record only its ID, name and host.
resource_names look_up_resource_names(gateway_client& gateway,
                                      const std::vector<std::string>& kinds);

// How `word`, given where a resource of `kind` is expected, names one.
enum class resolution { id, name, unknown, ambiguous };
struct resolved_resource {
  resolution how = resolution::unknown;
  std::string id;  // for id and name
};

// `word` is taken as an ID when `archived_ids` holds it; else as the
// database name of exactly one record of `kind` (of any kind when empty) in
// `names`; else it is
// unknown, or ambiguous when several records have that name.
resolved_resource resolve_resource(std::string_view kind, const std::string& word,
                                   const std::vector<std::string>& archived_ids,
                                   const resource_names& names);
