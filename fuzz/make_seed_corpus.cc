// Writes the bodies of the shared inventory test vectors into a folder, one
// file per case, as the inventory reader fuzzer's seed corpus. Bodies larger
// than the given size are left out: they test the answer limit, which the
// fuzzer reaches with its own small limits.
//   make_seed_corpus CASES.json OUT_DIR MAX_BYTES
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string decode_base64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const std::size_t v = alphabet.find(c);
    if (v == std::string::npos) continue;
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_seed_corpus CASES.json OUT_DIR MAX_BYTES\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json cases = nlohmann::json::parse(text.str(), nullptr, false);
  if (cases.is_discarded() || !cases.is_array()) {
    std::cerr << "make_seed_corpus: cannot read " << argv[1] << "\n";
    return 1;
  }
  const std::size_t max_bytes = std::strtoul(argv[3], nullptr, 10);
  int written = 0;
  for (const auto& c : cases) {
    std::string body;
    if (c.contains("body_b64")) {
      body = decode_base64(c["body_b64"].get<std::string>());
    } else {
      if (c["gen"]["length"].get<std::size_t>() > max_bytes) continue;
      for (const auto& part : c["gen"]["parts"]) {
        const std::string bytes = part.contains("ascii") ? part["ascii"].get<std::string>()
                                                         : decode_base64(part["b64"].get<std::string>());
        const int repeat = part.contains("repeat") ? part["repeat"].get<int>() : 1;
        for (int r = 0; r < repeat; ++r) body += bytes;
      }
    }
    if (body.size() > max_bytes) continue;
    std::ofstream out(std::string(argv[2]) + "/" + c["name"].get<std::string>(), std::ios::binary);
    out << body;
    ++written;
  }
  std::cout << written << " seed bodies\n";
  return written > 0 ? 0 : 1;
}
