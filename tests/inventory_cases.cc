#include "inventory_cases.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "test_util.h"

namespace {

// Standard base64 with padding; anything else throws.
std::string decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) throw std::runtime_error("bad base64 length");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int pads = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      int v = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pads;
      } else if (pads > 0 || (v = value(c)) < 0) {
        throw std::runtime_error("bad base64");
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pads < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pads < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

// The parts of a generated body, each repeated as often as it says, checked
// against the stated length and digest.
std::string expand(const std::string& name, const nlohmann::json& gen) {
  std::string body;
  for (const nlohmann::json& part : gen.at("parts")) {
    const std::string bytes = part.contains("ascii")
                                  ? part.at("ascii").get<std::string>()
                                  : decode_base64(part.at("b64").get<std::string>());
    const int repeat = part.value("repeat", 1);
    for (int r = 0; r < repeat; ++r) body += bytes;
  }
  if (body.size() != gen.at("length").get<std::size_t>() ||
      sha256_hex(body) != gen.at("sha256").get<std::string>())
    throw std::runtime_error(name + ": expanded body differs from its length or digest");
  return body;
}

}  // namespace

std::vector<inventory_case> load_inventory_cases() {
  const nlohmann::json doc =
      nlohmann::json::parse(read_file(testdata_dir() + "/inventory-cases.json"));
  if (!doc.is_array()) throw std::runtime_error("inventory-cases.json: not an array");
  std::vector<inventory_case> cases;
  for (const nlohmann::json& c : doc) {
    inventory_case vc;
    vc.name = c.at("name").get<std::string>();
    vc.body = c.contains("body_b64") ? decode_base64(c.at("body_b64").get<std::string>())
                                     : expand(vc.name, c.at("gen"));
    vc.ok = c.at("ok").get<bool>();
    if (vc.ok) vc.records = c.at("records").get<std::vector<std::array<std::string, 5>>>();
    cases.push_back(std::move(vc));
  }
  return cases;
}
