#include "inventory_reader.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_util.h"

namespace {

using progress = inventory_reader::progress;
using record = std::array<std::string, 5>;

std::vector<record> as_records(const std::vector<service>& list) {
  std::vector<record> r;
  for (const service& s : list)
    r.push_back({s.ID, s.Password, s.DBUser, s.DBName, s.VMIP});
  return r;
}

// A small JSON reader for the vector file alone, which is trusted ASCII: it
// throws on anything it does not expect.
struct json {
  enum class kind {
    null,
    boolean,
    number,
    string,
    array,
    object
  } k = kind::null;
  bool b = false;
  std::int64_t n = 0;
  std::string s;
  std::vector<json> items;
  std::map<std::string, json> members;

  const json& at(const std::string& name) const {
    auto it = members.find(name);
    if (it == members.end()) throw std::runtime_error("no member " + name);
    return it->second;
  }
  bool has(const std::string& name) const { return members.count(name) > 0; }
};

class json_parser {
 public:
  explicit json_parser(std::string_view text) : t_(text) {}

  json parse_document() {
    json v = parse_value();
    skip_space();
    if (i_ != t_.size()) throw std::runtime_error("trailing text");
    return v;
  }

 private:
  void skip_space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' ||
                              t_[i_] == '\r' || t_[i_] == '\t'))
      ++i_;
  }
  char next() {
    if (i_ >= t_.size()) throw std::runtime_error("unexpected end");
    return t_[i_++];
  }
  void expect(std::string_view word) {
    if (t_.substr(i_, word.size()) != word)
      throw std::runtime_error("bad literal");
    i_ += word.size();
  }
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int d = 0; d < 4; ++d) {
      const char c = next();
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        throw std::runtime_error("bad hex");
    }
    return v;
  }
  static void put_utf8(std::string* out, std::uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  std::string parse_string() {
    std::string out;
    for (;;) {
      const char c = next();
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      const char e = next();
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            expect("\\u");
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF)
              throw std::runtime_error("unpaired surrogate in vector file");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          put_utf8(&out, cp);
          break;
        }
        default:
          throw std::runtime_error("bad escape");
      }
    }
  }
  json parse_value() {
    skip_space();
    json v;
    const char c = next();
    if (c == '{') {
      v.k = json::kind::object;
      skip_space();
      if (t_[i_] == '}') return ++i_, v;
      for (;;) {
        skip_space();
        if (next() != '"') throw std::runtime_error("expected name");
        std::string name = parse_string();
        skip_space();
        if (next() != ':') throw std::runtime_error("expected colon");
        v.members[name] = parse_value();
        skip_space();
        const char d = next();
        if (d == '}') return v;
        if (d != ',') throw std::runtime_error("expected comma");
      }
    }
    if (c == '[') {
      v.k = json::kind::array;
      skip_space();
      if (t_[i_] == ']') return ++i_, v;
      for (;;) {
        v.items.push_back(parse_value());
        skip_space();
        const char d = next();
        if (d == ']') return v;
        if (d != ',') throw std::runtime_error("expected comma");
      }
    }
    if (c == '"') {
      v.k = json::kind::string;
      v.s = parse_string();
      return v;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      --i_;
      if (c == 'n') return expect("null"), v;
      v.k = json::kind::boolean;
      v.b = c == 't';
      expect(v.b ? "true" : "false");
      return v;
    }
    if (c >= '0' && c <= '9') {
      v.k = json::kind::number;
      v.n = c - '0';
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9')
        v.n = v.n * 10 + (t_[i_++] - '0');
      return v;
    }
    throw std::runtime_error("unexpected value");
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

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

struct vector_case {
  std::string name;
  std::string body;
  bool ok = false;
  std::vector<record> records;
};

std::vector<vector_case> load_vector_cases() {
  const json doc =
      json_parser(read_file(testdata_dir() + "/inventory-cases.json"))
          .parse_document();
  std::vector<vector_case> cases;
  for (const json& c : doc.items) {
    vector_case vc;
    vc.name = c.at("name").s;
    if (c.has("body_b64")) {
      vc.body = decode_base64(c.at("body_b64").s);
    } else {
      const json& gen = c.at("gen");
      for (const json& part : gen.at("parts").items) {
        const std::string bytes = part.has("ascii")
                                      ? part.at("ascii").s
                                      : decode_base64(part.at("b64").s);
        const std::int64_t repeat =
            part.has("repeat") ? part.at("repeat").n : 1;
        for (std::int64_t r = 0; r < repeat; ++r) vc.body += bytes;
      }
      EXPECT_EQ(vc.body.size(), static_cast<std::size_t>(gen.at("length").n))
          << vc.name;
      EXPECT_EQ(sha256_hex(vc.body), gen.at("sha256").s) << vc.name;
    }
    vc.ok = c.at("ok").b;
    if (vc.ok) {
      for (const json& r : c.at("records").items) {
        record rec;
        for (std::size_t f = 0; f < 5; ++f) rec[f] = r.items.at(f).s;
        vc.records.push_back(rec);
      }
    }
    cases.push_back(std::move(vc));
  }
  return cases;
}

struct read_result {
  bool ok = false;
  std::string error;
  std::vector<record> records;
};

// Feeds `body` in pieces whose sizes `next_size` picks (0 included) and
// checks the reader's promises on the way: need_more until the first final
// answer, the same answer afterwards with nothing more appended, and finish()
// agreeing with it.
read_result read_in_pieces(std::string_view body,
                           const std::function<std::size_t()>& next_size,
                           std::size_t limit = max_answer_bytes) {
  std::vector<service> list;
  inventory_reader reader(&list, limit);
  progress last = progress::need_more;
  for (std::size_t pos = 0; pos < body.size() && last == progress::need_more;) {
    const std::size_t n = std::min(next_size(), body.size() - pos);
    last = reader.feed(body.substr(pos, n));
    pos += n;
  }
  if (last != progress::need_more) {
    const std::size_t kept = list.size();
    EXPECT_EQ(reader.feed("[{\"id\":\"late\"}]"), last);
    EXPECT_EQ(list.size(), kept);
  }
  const status s = reader.finish();
  // Every value that succeeds ends inside the body, so the reader must have
  // said done by then.
  EXPECT_EQ(s.ok(), last == progress::done) << s.message();
  read_result r;
  r.ok = s.ok();
  r.error = s.message();
  r.records = as_records(list);
  return r;
}

std::size_t whole_body() { return SIZE_MAX; }

// Reads `body` whole (both forms) and in several split patterns, with fixed
// seeds, and expects the same outcome from each.
void expect_read(std::string_view label, std::string_view body, bool ok,
                 const std::vector<record>& records,
                 std::size_t limit = max_answer_bytes) {
  std::vector<std::pair<std::string, std::function<std::size_t()>>> splits;
  splits.emplace_back("whole", whole_body);
  splits.emplace_back("1-byte pieces", [] { return std::size_t{1}; });
  for (unsigned seed : {1u, 2u, 3u}) {
    auto rng = std::make_shared<std::mt19937>(seed);
    const std::size_t top = seed == 1 ? 7 : seed == 2 ? 100 : 20000;
    splits.emplace_back("random pieces up to " + std::to_string(top) +
                            " seed " + std::to_string(seed),
                        [rng, top] {
                          return std::uniform_int_distribution<std::size_t>(
                              0, top)(*rng);
                        });
  }

  {
    SCOPED_TRACE(std::string(label) + " / read_inventory");
    std::vector<service> list;
    const status s = read_inventory(body, &list, limit);
    EXPECT_EQ(s.ok(), ok) << s.message();
    if (ok && s.ok()) {
      EXPECT_EQ(as_records(list), records);
    }
  }
  for (const auto& [split_name, next_size] : splits) {
    SCOPED_TRACE(std::string(label) + " / " + split_name);
    const read_result r = read_in_pieces(body, next_size, limit);
    EXPECT_EQ(r.ok, ok) << r.error;
    if (ok && r.ok) {
      EXPECT_EQ(r.records, records);
    }
  }
}

std::string printable(std::string_view body) {
  std::string s;
  for (unsigned char c : body) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      s.push_back(static_cast<char>(c));
    } else {
      static constexpr char digits[] = "0123456789abcdef";
      s += "\\x";
      s.push_back(digits[c >> 4]);
      s.push_back(digits[c & 15]);
    }
  }
  return s;
}

TEST(InventoryReaderTest, PassesEveryVectorCase) {
  const std::vector<vector_case> cases = load_vector_cases();
  ASSERT_FALSE(cases.empty());
  for (const vector_case& c : cases)
    expect_read(c.name, c.body, c.ok, c.records);
}

const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD

record id_only(std::string id) { return {std::move(id), "", "", "", ""}; }

struct body_case {
  std::string body;
  bool ok;
  std::vector<record> records;
};

// Cases beside the shared vectors: folding and names after unescaping,
// repeated names, UTF-8 repair, and strictness inside skipped values.
TEST(InventoryReaderTest, ReadsEdgeCasesBesideTheVectors) {
  const body_case cases[] = {
      // Names: long s folds to 's' however written; nothing else non-ASCII
      // reaches an ASCII letter (dotted capital I, fullwidth letters).
      {R"([{"pa\u017f\u017fword":"p"}])", true, {{"", "p", "", "", ""}}},
      {"[{\"PA\xC5\xBFSWORD\":\"p\"}]", true, {{"", "p", "", "", ""}}},
      {R"([{"\u0130D":"x","\uff49d":"y"}])", true, {id_only("")}},
      {R"([{"d\u0062\u005F\u0055SER":"u"}])", true, {{"", "", "u", "", ""}}},
      {"[{\"id\xFF\":\"x\",\"\xFFid\":\"y\",\"id\\u0000\":\"z\"}]",
       true,
       {id_only("")}},
      {R"([{"\ud800id":"x","i\udc00d":"y"}])", true, {id_only("")}},
      // The last string value of a name wins, whatever its letter case; a
      // null changes nothing.
      {R"([{"id":"a","ID":"b"}])", true, {id_only("b")}},
      {R"([{"ID":"a","id":"b","Id":null}])", true, {id_only("b")}},
      {R"([{"vm_ip":"a","vm_ip":"","Vm_Ip":null}])", true, {id_only("")}},
      // Invalid UTF-8: every byte outside a valid sequence is one U+FFFD,
      // and the byte that breaks a sequence is read afresh.
      {"[{\"id\":\"\xE4\xB8\"}]", true, {id_only(fffd + fffd)}},
      {"[{\"id\":\"\xE4\xB8x\"}]", true, {id_only(fffd + fffd + "x")}},
      {"[{\"id\":\"\xC2\xC3\xA9\"}]", true, {id_only(fffd + "\xC3\xA9")}},
      {"[{\"id\":\"\xED\xA0\x80\xED\xBF\xBF\"}]",
       true,
       {id_only(fffd + fffd + fffd + fffd + fffd + fffd)}},
      {"[{\"id\":\"\xF4\x90\x80\x80|\xF5\x80|\xFF\xFE\"}]",
       true,
       {id_only(fffd + fffd + fffd + fffd + "|" + fffd + fffd + "|" + fffd +
                fffd)}},
      {"[{\"id\":\"\xE0\x80\xAF|\xF0\x8F\xBF\xBF|\xC1\xBF\"}]",
       true,
       {id_only(fffd + fffd + fffd + "|" + fffd + fffd + fffd + fffd + "|" +
                fffd + fffd)}},
      {"[{\"id\":\"\xF0\x9F\x98\"}]", true, {id_only(fffd + fffd + fffd)}},
      {"[{\"id\":\"\\u00e9\xE9\"}]", true, {id_only("\xC3\xA9" + fffd)}},
      // Escaped surrogates.
      {R"([{"id":"\uD83D\uDE00"}])", true, {id_only("\xF0\x9F\x98\x80")}},
      {R"([{"id":"\ude00"}])", true, {id_only(fffd)}},
      {R"([{"id":"\ud83d"}])", true, {id_only(fffd)}},
      {R"([{"id":"\ude00\ud83d"}])", true, {id_only(fffd + fffd)}},
      {R"([{"id":"\ud83d\ud83d\ude00"}])",
       true,
       {id_only(fffd + "\xF0\x9F\x98\x80")}},
      {R"([{"id":"\ud83d\ude00\ude00"}])",
       true,
       {id_only("\xF0\x9F\x98\x80" + fffd)}},
      {R"([{"id":"\ud83d\n\ud83d\u0041"}])",
       true,
       {id_only(fffd + "\n" + fffd + "A")}},
      {"[{\"id\":\"\\udbff\xC3\xA9\\udbff\\udfff\"}]",
       true,
       {id_only(fffd + "\xC3\xA9\xF4\x8F\xBF\xBF")}},
      {R"([{"id":"a\u0000b"}])", true, {id_only(std::string("a\0b", 3))}},
      // Skipped values are checked as strictly as read ones, but their text
      // does not matter.
      {"[{\"x\":\"\xFF\xC0\",\"id\":\"a\"}]", true, {id_only("a")}},
      {"[{\"x\":\"\x1F\"}]", false, {}},
      {"[{\"x\ty\":1}]", false, {}},
      {"[{\"i\x01\x64\":\"a\"}]", false, {}},
      {"[{\"id\":\"\x7F\"}]", true, {id_only("\x7F")}},
      {R"([{"x":"\q"}])", false, {}},
      {R"([{"x":"\u12g4"}])", false, {}},
      {R"([{"x":"\U0041"}])", false, {}},
      {R"([{"x":-}])", false, {}},
      {R"([{"x":- 1}])", false, {}},
      {R"([{"x":-01}])", false, {}},
      {R"([{"x":1.e5}])", false, {}},
      {R"([{"x":1e}])", false, {}},
      {R"([{"x":1e+}])", false, {}},
      {R"([{"x":0x10}])", false, {}},
      {R"([{"x":[-0,0e+0,1E-9,12.5e10]}])", true, {id_only("")}},
      {R"([{"x":tru}])", false, {}},
      {R"([{"x":nulll}])", false, {}},
      {R"([{"id":nul}])", false, {}},
      {R"([nul])", false, {}},
      {"nul", false, {}},
      {"nulx", false, {}},
      {"nullgarbage", true, {}},
      {R"([{"x":[1}]}])", false, {}},
      {R"([{"x":{"a":1]}])", false, {}},
      {R"([{"x":{"a"}}])", false, {}},
      {R"([{"x":{"a":}}])", false, {}},
      {R"([{"x":{,}}])", false, {}},
      {R"([{"x":{"a":1,}}])", false, {}},
      {R"([{"x":[1,]}])", false, {}},
      {R"([{"x":[,1]}])", false, {}},
      {R"([{"x":{"a":1 "b":2}}])", false, {}},
      {R"([{"x":{1:2}}])", false, {}},
      {"[\f]", false, {}},
      {"[\v]", false, {}},
      {"[\xC2\xA0]", false, {}},
      {"[{\"id\":\"a\"}\f]", false, {}},
  };
  for (const body_case& c : cases)
    expect_read(printable(c.body), c.body, c.ok, c.records);
}

// Nesting inside a skipped member is limited only by the answer limit and
// never by the C stack.
TEST(InventoryReaderTest, SkipsDeepNesting) {
  constexpr std::size_t depth = 1'000'000;
  const std::string arrays = R"([{"x":)" + std::string(depth, '[') + "1" +
                             std::string(depth, ']') + R"(,"id":"a"}])";
  std::string objects = R"([{"x":)";
  for (std::size_t i = 0; i < depth / 10; ++i) objects += R"({"k":)";
  objects += "1" + std::string(depth / 10, '}') + R"(,"id":"b"}])";
  std::string mixed = R"([{"x":)";
  for (std::size_t i = 0; i < depth / 10; ++i)
    mixed += i % 2 ? R"({"id":)" : "[0,";
  mixed += "1";
  for (std::size_t i = depth / 10; i-- > 0;) mixed += i % 2 ? "}" : "]";
  mixed += R"(,"id":"c"}])";
  std::string wrong_closer = arrays;
  wrong_closer[wrong_closer.size() - 100] = '}';

  expect_read("deep arrays", arrays, true, {id_only("a")});
  expect_read("deep objects", objects, true, {id_only("b")});
  expect_read("deep mixed", mixed, true, {id_only("c")});
  expect_read("deep arrays left open", arrays.substr(0, arrays.size() / 2),
              false, {});
  expect_read("deep arrays with a brace", wrong_closer, false, {});
}

struct limit_case {
  std::string body;
  std::size_t limit;
  bool ok;
  std::vector<record> records;
};

// The first value must end within the first `limit` bytes: its last byte
// ('l' of a top null, the list's ']') may be byte `limit` itself.
TEST(InventoryReaderTest, AppliesTheLimitToTheByte) {
  const limit_case cases[] = {
      {"[]", 2, true, {}},
      {"[]", 1, false, {}},
      {"[]", 0, false, {}},
      {"", 0, false, {}},
      {"null", 4, true, {}},
      {"null", 3, false, {}},
      {"nullxyz", 4, true, {}},
      {"  []", 4, true, {}},
      {"  []", 3, false, {}},
      {"\n\n", 1, false, {}},
      {R"([{"id":"a"}])", 12, true, {id_only("a")}},
      {R"([{"id":"a"}])", 11, false, {}},
      {R"([{"id":"a"}] trailing text)", 12, true, {id_only("a")}},
      {"[null]\n", 6, true, {id_only("")}},
      {"[null]", 5, false, {}},
  };
  for (const limit_case& c : cases) {
    expect_read(printable(c.body) + " limit " + std::to_string(c.limit), c.body,
                c.ok, c.records, c.limit);
  }

  // The same at the real limit: the list's ']' is byte 8,388,608.
  const std::string exact =
      "[null," + std::string(max_answer_bytes - 17, ' ') + R"({"id":"a"}])";
  ASSERT_EQ(exact.size(), max_answer_bytes);
  expect_read("list ending at the limit", exact + "tail", true,
              {id_only(""), id_only("a")});
  expect_read("list ending one byte later", " " + exact, false, {});
}

TEST(InventoryReaderTest, AnswersAsSoonAsTheOutcomeIsKnown) {
  std::vector<service> list;
  {
    inventory_reader reader(&list);
    EXPECT_EQ(reader.feed(R"([{"id":"a"})"), progress::need_more);
    EXPECT_EQ(reader.feed(""), progress::need_more);
    EXPECT_EQ(reader.feed("]{not json"), progress::done);
    EXPECT_EQ(reader.feed("[{\"id\":\"b\"}]"), progress::done);
    EXPECT_TRUE(reader.finish().ok());
    EXPECT_EQ(as_records(list), std::vector<record>{id_only("a")});
  }
  // A top null has ended at its last letter.
  {
    inventory_reader reader(&list);
    EXPECT_EQ(reader.feed(" nul"), progress::need_more);
    EXPECT_EQ(reader.feed("l"), progress::done);
  }
  // A wrong value fails at its first byte, a broken one at the first byte
  // that breaks it, without waiting for the rest.
  for (std::string_view start :
       {R"([{"id":1)", R"([{"id":[)", "[\"", "{", R"([{"x":01)",
        "[{\"id\":\"\x01", "[{\"x\":[1}"}) {
    SCOPED_TRACE(start);
    inventory_reader reader(&list);
    EXPECT_EQ(reader.feed(start), progress::failed);
    EXPECT_FALSE(reader.finish().ok());
  }
  // Reaching the limit with the value open fails then and there.
  {
    inventory_reader reader(&list, 5);
    EXPECT_EQ(reader.feed("[nu"), progress::need_more);
    EXPECT_EQ(reader.feed("ll,null]"), progress::failed);
    EXPECT_EQ(reader.finish().message(), "inventory answer too large");
  }
}

TEST(InventoryReaderTest, AppendsToTheList) {
  std::vector<service> list(1);
  list[0].ID = "kept";
  ASSERT_TRUE(read_inventory(R"([{"id":"new"}])", &list).ok());
  EXPECT_EQ(as_records(list),
            (std::vector<record>{id_only("kept"), id_only("new")}));
}

// The texts are fixed phrases: they never carry bytes of the answer.
TEST(InventoryReaderTest, ReportsFixedTexts) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "empty inventory answer"},
      {" \r\n", "empty inventory answer"},
      {R"([{"id":"secret)", "incomplete inventory answer"},
      {R"({"id":"secret"})", "unexpected inventory value"},
      {R"(["secret"])", "unexpected inventory value"},
      {R"([{"password":123}])", "unexpected inventory value"},
      {R"([{"password":"secret",}])", "malformed inventory answer"},
      {"secret", "malformed inventory answer"},
  };
  for (const auto& [body, text] : cases) {
    std::vector<service> list;
    EXPECT_EQ(read_inventory(body, &list).message(), text) << printable(body);
  }
  std::vector<service> list;
  EXPECT_EQ(read_inventory(R"([{"id":"secret"}])", &list, 10).message(),
            "inventory answer too large");
}

}  // namespace
