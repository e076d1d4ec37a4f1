#include "common/backup/service_list.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "test_util.h"

namespace {

using namespace std::string_literals;

// Records that sit at the edges of the packing: empty fields, lengths whose
// varint takes one, two and three bytes, NUL bytes, a record that fills most
// of a block and one larger than a block.
std::vector<service> edge_records() {
  const std::size_t block = service_list::block_bytes;
  return {
      {},
      {.ID = "db-1", .Password = "pw", .DBUser = "u", .DBName = "n", .VMIP = "10.0.0.1"},
      {.Password = std::string(127, 'a'), .VMIP = std::string(128, 'b')},
      {.ID = "a\0b"s, .DBName = "\0"s, .VMIP = "\0\0"s},
      {.ID = std::string(16383, 'c'), .Password = std::string(16384, 'd')},
      {.DBUser = std::string(block - 20, 'e')},
      {.ID = "after a nearly full block"},
      {.Password = std::string(block, 'f'), .DBName = std::string(3 * block + 7, 'g')},
      {},
      {.ID = "last"},
  };
}

TEST(ServiceListTest, ReadsBackWhatWasPushedInOrder) {
  const std::vector<service> edges = edge_records();
  // Many small records between the large ones, so that records meet block
  // boundaries at many offsets.
  std::vector<service> records;
  for (int round = 0; round < 3; ++round) {
    for (const service& e : edges) {
      records.push_back(e);
      for (int i = 0; i < 5000; ++i)
        records.push_back({.ID = std::to_string(round) + "-" + std::to_string(i),
                           .VMIP = std::string(static_cast<std::size_t>(i % 37), 'x')});
    }
  }

  service_list list;
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.begin(), list.end());
  for (const service& r : records) list.push_back(r);
  EXPECT_FALSE(list.empty());
  EXPECT_EQ(list.size(), records.size());
  EXPECT_EQ(as_vector(list), records);

  // A copy holds the same records and takes more of its own.
  service_list copy = list;
  copy.push_back(edges[1]);
  EXPECT_EQ(copy.size(), records.size() + 1);
  EXPECT_EQ(*std::next(copy.begin(), static_cast<std::ptrdiff_t>(records.size())), edges[1]);
  EXPECT_EQ(as_vector(list), records);

  // A copy of the iterator reads on independently.
  auto it = list.begin();
  auto kept = it++;
  EXPECT_EQ(*kept, records[0]);
  EXPECT_EQ(*it, records[1]);

  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.begin(), list.end());
  list.push_back(edges[1]);
  EXPECT_EQ(as_vector(list), std::vector<service>{edges[1]});
}

TEST(ServiceListTest, ComparesRecordsInOrder) {
  const service a{.ID = "a"}, b{.ID = "b"}, a_nul{.ID = "a\0"s};
  const std::vector<std::vector<service>> lists = {{}, {a}, {b}, {a, b}, {b, a}, {a_nul}, {{}}};
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (std::size_t j = 0; j < lists.size(); ++j) {
      service_list x, y;
      for (const service& r : lists[i]) x.push_back(r);
      for (const service& r : lists[j]) y.push_back(r);
      EXPECT_EQ(x == y, i == j) << i << " " << j;
    }
  }
}

}  // namespace
