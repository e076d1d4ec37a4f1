// Feeds an arbitrary answer body to the inventory reader in pseudo-random
// chunk splits and one byte at a time, and holds every run to the reading of
// the whole body at once: the same outcome and, on success, the same records.
// Also checks what a caller relies on: done and failed are final, nothing is
// appended after them, a value read within a small limit reads the same
// within the full one, and a body that a strict JSON parser accepts as a
// whole document is refused whenever its shape breaks the rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/backup/inventory_reader.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

struct outcome {
  bool ok = false;
  service_list records;
};

outcome read_whole(std::string_view body, std::size_t limit) {
  outcome o;
  o.ok = read_inventory(body, &o.records, limit).ok();
  return o;
}

// Splits come from a small generator seeded by the body, so every input
// replays the same splits.
struct split_source {
  std::uint64_t state;
  std::size_t next(std::size_t left) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t r = state >> 33;
    // Mostly short chunks, now and then a long one, sometimes empty.
    const std::size_t cap = (r & 7) == 0 ? 4096 : 17;
    return static_cast<std::size_t>(r % (cap + 1)) % (left + 1);
  }
};

std::uint64_t hash_of(std::string_view body) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ULL;
  return h;
}

outcome read_in_chunks(std::string_view body, std::size_t limit, split_source* splits,
                       bool one_byte_each) {
  outcome o;
  inventory_reader reader(&o.records, limit);
  inventory_reader::progress last = inventory_reader::progress::need_more;
  std::size_t at = 0;
  while (at < body.size() && last == inventory_reader::progress::need_more) {
    const std::size_t n = one_byte_each ? 1 : splits->next(body.size() - at);
    last = reader.feed(body.substr(at, n));
    at += n;
  }
  if (last != inventory_reader::progress::need_more) {
    // Final: further bytes change nothing and get the same answer.
    const std::size_t before = o.records.size();
    require(reader.feed(body.substr(at)) == last);
    require(reader.feed("[{\"id\":\"x\"}]") == last);
    require(o.records.size() == before);
  }
  o.ok = reader.finish().ok();
  if (last == inventory_reader::progress::done) require(o.ok);
  if (last == inventory_reader::progress::failed) require(!o.ok);
  return o;
}

void require_same(const outcome& a, const outcome& b) {
  require(a.ok == b.ok);
  if (a.ok) require(a.records == b.records);
}

// Whether a strictly parsed document breaks the shape rules: the top value
// is neither an array nor null, or an element is neither an object nor null.
bool breaks_shape(const nlohmann::json& doc) {
  if (doc.is_null()) return false;
  if (!doc.is_array()) return true;
  for (const auto& element : doc) {
    if (!element.is_null() && !element.is_object()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::uint64_t seed = hash_of(body);

  const outcome whole = read_whole(body, max_answer_bytes);
  split_source splits{seed};
  require_same(read_in_chunks(body, max_answer_bytes, &splits, false), whole);
  require_same(read_in_chunks(body, max_answer_bytes, &splits, true), whole);

  // A limit somewhere inside the body.
  const std::size_t limit = static_cast<std::size_t>(seed % (size + 2));
  const outcome limited = read_whole(body, limit);
  require_same(read_in_chunks(body, limit, &splits, false), limited);
  if (limited.ok) require_same(limited, whole);

  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_discarded()) {
    if (breaks_shape(doc)) require(!whole.ok);
    if (whole.ok) require(whole.records.size() == (doc.is_null() ? 0 : doc.size()));
  }
  return 0;
}
