/*
 * Reads the gateway's inventories into flat records and resolves a word given for a resource into
 * its ID. look_up_resource_names fills the resource_names that record_of and resolve_resource then
 * only read.
 */
#include "restore/resource_names.h"

#include <algorithm>

#include "common/backup/service_list.h"
#include "common/base/run_context.h"

// This is a linear scan, so when one kind and ID are listed twice, the first record wins.
const resource_record* resource_names::record_of(std::string_view kind, std::string_view id) const {
  for (const resource_record& record : records) {
    if (record.kind == kind && record.id == id) return &record;
  }
  return nullptr;
}

resource_names look_up_resource_names(gateway_client& gateway,
                                      const std::vector<std::string>& kinds) {
  resource_names names;
  // A single context bounds the requests for every kind together, so all kinds share one
  // three-second budget rather than getting three seconds each.
  const run_context ctx = run_context::with_timeout(resource_names_limit);
  for (const std::string& kind : kinds) {
    service_list listed;
    const status read = gateway.api(ctx, "GET", "/v1/gateway/" + kind, &listed);
    if (!read.ok()) {
      // A partial answer is dropped, so `answered` being false always comes with no records at
      // all.
      names.records.clear();
      names.failure = read.message();
      return names;
    }
    for (const service& record : listed) {
      names.records.push_back(
          {.kind = kind, .id = record.ID, .name = record.DBName, .host = record.VMIP});
    }
  }
  names.answered = true;
  return names;
}

resolved_resource resolve_resource(std::string_view kind, const std::string& word,
                                   const std::vector<std::string>& archived_ids,
                                   const resource_names& names) {
  // An archived ID wins over a name, even when some record's database name equals that word.
  if (std::find(archived_ids.begin(), archived_ids.end(), word) != archived_ids.end()) {
    return {resolution::id, word};
  }
  resolved_resource found;
  for (const resource_record& record : names.records) {
    if ((!kind.empty() && record.kind != kind) || record.name.empty() || record.name != word) {
      continue;
    }
    // Only differing IDs make a name ambiguous. For example, records {a, "shop"} and {b, "shop"}
    // give ambiguous, while the same ID listed twice resolves as a name.
    if (found.how == resolution::name && found.id != record.id) {
      return {resolution::ambiguous, ""};
    }
    found = {resolution::name, record.id};
  }
  return found;
}
