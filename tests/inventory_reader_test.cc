#include "common/backup/inventory_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "inventory_cases.h"

namespace {

using progress = inventory_reader::progress;
using record = std::array<std::string, 5>;

std::vector<record> as_records(const service_list& list) {
  std::vector<record> r;
  for (const service& s : list) r.push_back({s.ID, s.Password, s.DBUser, s.DBName, s.VMIP});
  return r;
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
read_result read_in_pieces(std::string_view body, const std::function<std::size_t()>& next_size,
                           std::size_t limit = max_answer_bytes) {
  service_list list;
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
                 const std::vector<record>& records, std::size_t limit = max_answer_bytes) {
  std::vector<std::pair<std::string, std::function<std::size_t()>>> splits;
  splits.emplace_back("whole", whole_body);
  splits.emplace_back("1-byte pieces", [] { return std::size_t{1}; });
  for (unsigned seed : {1u, 2u, 3u}) {
    auto rng = std::make_shared<std::mt19937>(seed);
    const std::size_t top = seed == 1 ? 7 : seed == 2 ? 100 : 20000;
    splits.emplace_back(
        "random pieces up to " + std::to_string(top) + " seed " + std::to_string(seed),
        [rng, top] { return std::uniform_int_distribution<std::size_t>(0, top)(*rng); });
  }

  {
    SCOPED_TRACE(std::string(label) + " / read_inventory");
    service_list list;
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
  const std::vector<inventory_case> cases = load_inventory_cases();
  ASSERT_FALSE(cases.empty());
  for (const inventory_case& c : cases) expect_read(c.name, c.body, c.ok, c.records);
}

const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD

record id_only(std::string id) { return {std::move(id), "", "", "", ""}; }

struct body_case {
  std::string body;
  bool ok;
  std::vector<record> records;
};

// Cases beside the vector file: folding and names after unescaping,
// repeated names, UTF-8 repair, and strictness inside skipped values.
TEST(InventoryReaderTest, ReadsEdgeCasesBesideTheVectors) {
  const body_case cases[] = {
      // Names: long s folds to 's' however written; nothing else non-ASCII
      // reaches an ASCII letter (dotted capital I, fullwidth letters).
      {R"([{"pa\u017f\u017fword":"p"}])", true, {{"", "p", "", "", ""}}},
      {"[{\"PA\xC5\xBFSWORD\":\"p\"}]", true, {{"", "p", "", "", ""}}},
      {R"([{"\u0130D":"x","\uff49d":"y"}])", true, {id_only("")}},
      {R"([{"d\u0062\u005F\u0055SER":"u"}])", true, {{"", "", "u", "", ""}}},
      {"[{\"id\xFF\":\"x\",\"\xFFid\":\"y\",\"id\\u0000\":\"z\"}]", true, {id_only("")}},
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
       {id_only(fffd + fffd + fffd + fffd + "|" + fffd + fffd + "|" + fffd + fffd)}},
      {"[{\"id\":\"\xE0\x80\xAF|\xF0\x8F\xBF\xBF|\xC1\xBF\"}]",
       true,
       {id_only(fffd + fffd + fffd + "|" + fffd + fffd + fffd + fffd + "|" + fffd + fffd)}},
      {"[{\"id\":\"\xF0\x9F\x98\"}]", true, {id_only(fffd + fffd + fffd)}},
      {"[{\"id\":\"\\u00e9\xE9\"}]", true, {id_only("\xC3\xA9" + fffd)}},
      // Escaped surrogates.
      {R"([{"id":"\uD83D\uDE00"}])", true, {id_only("\xF0\x9F\x98\x80")}},
      {R"([{"id":"\ude00"}])", true, {id_only(fffd)}},
      {R"([{"id":"\ud83d"}])", true, {id_only(fffd)}},
      {R"([{"id":"\ude00\ud83d"}])", true, {id_only(fffd + fffd)}},
      {R"([{"id":"\ud83d\ud83d\ude00"}])", true, {id_only(fffd + "\xF0\x9F\x98\x80")}},
      {R"([{"id":"\ud83d\ude00\ude00"}])", true, {id_only("\xF0\x9F\x98\x80" + fffd)}},
      {R"([{"id":"\ud83d\n\ud83d\u0041"}])", true, {id_only(fffd + "\n" + fffd + "A")}},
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
  for (const body_case& c : cases) expect_read(printable(c.body), c.body, c.ok, c.records);
}

// Nesting inside a skipped member is limited only by the answer limit and
// never by the C stack.
TEST(InventoryReaderTest, SkipsDeepNesting) {
  constexpr std::size_t depth = 1'000'000;
  const std::string arrays =
      R"([{"x":)" + std::string(depth, '[') + "1" + std::string(depth, ']') + R"(,"id":"a"}])";
  std::string objects = R"([{"x":)";
  for (std::size_t i = 0; i < depth / 10; ++i) objects += R"({"k":)";
  objects += "1" + std::string(depth / 10, '}') + R"(,"id":"b"}])";
  std::string mixed = R"([{"x":)";
  for (std::size_t i = 0; i < depth / 10; ++i) mixed += i % 2 ? R"({"id":)" : "[0,";
  mixed += "1";
  for (std::size_t i = depth / 10; i-- > 0;) mixed += i % 2 ? "}" : "]";
  mixed += R"(,"id":"c"}])";
  std::string wrong_closer = arrays;
  wrong_closer[wrong_closer.size() - 100] = '}';

  expect_read("deep arrays", arrays, true, {id_only("a")});
  expect_read("deep objects", objects, true, {id_only("b")});
  expect_read("deep mixed", mixed, true, {id_only("c")});
  expect_read("deep arrays left open", arrays.substr(0, arrays.size() / 2), false, {});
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
    expect_read(printable(c.body) + " limit " + std::to_string(c.limit), c.body, c.ok, c.records,
                c.limit);
  }

  // The same at the real limit: the list's ']' is byte 8,388,608.
  const std::string exact = "[null," + std::string(max_answer_bytes - 17, ' ') + R"({"id":"a"}])";
  ASSERT_EQ(exact.size(), max_answer_bytes);
  expect_read("list ending at the limit", exact + "tail", true, {id_only(""), id_only("a")});
  expect_read("list ending one byte later", " " + exact, false, {});
}

TEST(InventoryReaderTest, AnswersAsSoonAsTheOutcomeIsKnown) {
  service_list list;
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
  for (std::string_view start : {R"([{"id":1)", R"([{"id":[)", "[\"", "{", R"([{"x":01)",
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
  service_list list;
  list.push_back({.ID = "kept"});
  ASSERT_TRUE(read_inventory(R"([{"id":"new"}])", &list).ok());
  EXPECT_EQ(as_records(list), (std::vector<record>{id_only("kept"), id_only("new")}));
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
    service_list list;
    EXPECT_EQ(read_inventory(body, &list).message(), text) << printable(body);
  }
  service_list list;
  EXPECT_EQ(read_inventory(R"([{"id":"secret"}])", &list, 10).message(),
            "inventory answer too large");
}

}  // namespace
