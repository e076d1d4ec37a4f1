// Writes the bodies of the inventory test vectors into a folder, one file
// per case, as the inventory reader fuzzer's seed corpus. Bodies larger than
// the given size are left out: they test the answer limit, which the fuzzer
// reaches with its own small limits.
//   make_seed_corpus OUT_DIR MAX_BYTES
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "inventory_cases.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_seed_corpus OUT_DIR MAX_BYTES\n";
    return 2;
  }
  std::vector<inventory_case> cases;
  try {
    cases = load_inventory_cases();
  } catch (const std::exception& e) {
    std::cerr << "make_seed_corpus: " << e.what() << "\n";
    return 1;
  }
  const std::size_t max_bytes = std::strtoul(argv[2], nullptr, 10);
  int written = 0;
  for (const inventory_case& c : cases) {
    if (c.body.size() > max_bytes) continue;
    std::ofstream out(std::string(argv[1]) + "/" + c.name, std::ios::binary);
    out << c.body;
    if (!out.flush()) {
      std::cerr << "make_seed_corpus: cannot write " << argv[1] << "/" << c.name << "\n";
      return 1;
    }
    ++written;
  }
  std::cout << written << " seed bodies\n";
  return written > 0 ? 0 : 1;
}
