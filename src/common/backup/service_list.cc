/*
 * Packs gateway records into byte blocks as length-prefixed fields and decodes them back one at a
 * time through a forward iterator. push_back appends a record to the last block or opens a new
 * one. The iterator walks a block offset by offset and steps to the next block when an offset
 * reaches the block's used size.
 */
#include "common/backup/service_list.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Counts the 7-bit groups a length needs: 127 takes one byte and 300 takes two.
std::size_t varint_size(std::size_t n) {
  std::size_t bytes = 1;
  for (; n >= 0x80; n >>= 7) ++bytes;
  return bytes;
}

// Writes the low 7 bits first, with the high bit set on every byte but the last. For example, 300
// becomes 0xAC followed by 0x02.
char* put_varint(char* p, std::size_t n) {
  for (; n >= 0x80; n >>= 7) *p++ = static_cast<char>((n & 0x7F) | 0x80);
  *p++ = static_cast<char>(n);
  return p;
}

// Reads bytes until one has its high bit clear, placing each 7-bit group above the ones before it.
const char* get_varint(const char* p, std::size_t* n) {
  std::size_t value = 0;
  int shift = 0;
  unsigned char byte;
  do {
    byte = static_cast<unsigned char>(*p++);
    value |= static_cast<std::size_t>(byte & 0x7F) << shift;
    shift += 7;
  } while (byte & 0x80);
  *n = value;
  return p;
}

}  // namespace

// A copy holds each block's bytes in a block of just their size: the next
// record pushed starts a fresh block.
service_list::service_list(const service_list& other) : size_(other.size_) {
  blocks_.reserve(other.blocks_.size());
  for (const block& b : other.blocks_) {
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(b.used), b.used, b.used});
    std::memcpy(blocks_.back().data.get(), b.data.get(), b.used);
  }
}

service_list& service_list::operator=(const service_list& other) {
  // Builds the full copy first and then move-assigns it, so the copy constructor does all the
  // work.
  if (this != &other) *this = service_list(other);
  return *this;
}

void service_list::push_back(const service& record) {
  std::size_t need = 0;
  for (auto field : service_fields)
    need += varint_size((record.*field).size()) + (record.*field).size();
  // A record that does not fit the last block's free space starts a new block; a record larger
  // than block_bytes gets a block sized exactly to it.
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < need) {
    const std::size_t capacity = need > block_bytes ? need : block_bytes;
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(capacity), 0, capacity});
  }
  block& b = blocks_.back();
  char* p = b.data.get() + b.used;
  for (auto field : service_fields) {
    const std::string& text = record.*field;
    p = put_varint(p, text.size());
    // A length-prefixed field, not a C string: no terminator belongs here.
    if (!text.empty())
      std::memcpy(p, text.data(), text.size());  // NOLINT(bugprone-not-null-terminated-result)
    p += text.size();
  }
  // The bytes written above equal `need`, because both were computed from the same field sizes.
  b.used += need;
  ++size_;
}

void service_list::clear() {
  blocks_.clear();
  // Releases the vector's own storage as well as the blocks.
  blocks_.shrink_to_fit();
  size_ = 0;
}

service_list::iterator::iterator(const service_list* list, std::size_t block)
    : list_(list), block_(block) {
  load();
}

void service_list::iterator::load() {
  // A block index past the last block is the end position, and there is nothing to decode there.
  if (block_ >= list_->blocks_.size()) return;
  const char* start = list_->blocks_[block_].data.get();
  const char* p = start + offset_;
  for (auto field : service_fields) {
    std::size_t length = 0;
    p = get_varint(p, &length);
    (current_.*field).assign(p, length);
    p += length;
  }
  next_ = static_cast<std::size_t>(p - start);
}

service_list::iterator& service_list::iterator::operator++() {
  offset_ = next_;
  // Every block holds at least one record, so reaching `used` means moving to offset 0 of the next
  // block; after the last block this equals end().
  if (offset_ == list_->blocks_[block_].used) {
    ++block_;
    offset_ = 0;
  }
  load();
  return *this;
}

bool operator==(const service_list& a, const service_list& b) {
  // Comparing sizes first keeps std::equal from reading past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
