// The inventory reader's test vectors, tests/data/inventory-cases.json (its
// format is told in tests/data/README.md), read in one place for the
// reader's tests and the fuzz target's seed corpus.
#pragma once

#include <array>
#include <string>
#include <vector>

// One case: a body, whether reading it succeeds, and the records it gives.
struct inventory_case {
  std::string name;
  std::string body;
  bool ok = false;
  // When ok, in order; each record as ID, Password, DBUser, DBName, VMIP.
  std::vector<std::array<std::string, 5>> records;
};

// Every case of the vector file, generated bodies expanded. Throws when the
// file cannot be read or is not in the vector format, or when an expanded
// body differs from its stated length or SHA-256.
std::vector<inventory_case> load_inventory_cases();
