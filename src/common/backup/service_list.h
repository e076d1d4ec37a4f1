// A compact list of the gateway's records, for inventories of millions of
// entries. Records are packed one after another into blocks of bytes, each
// field as its length (a base-128 varint) followed by its bytes, so that an
// empty record costs five bytes and no allocation of its own. A record never
// spans two blocks; one larger than a block gets a block of its own, so the
// slack is at most one block and the store never grows by doubling.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

#include "common/backup/service.h"

class service_list {
 public:
  static constexpr std::size_t block_bytes = 65536;

  // Forward iteration; each record is decoded on the fly into a value the
  // iterator holds, valid until the iterator moves.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = service;
    using difference_type = std::ptrdiff_t;
    using pointer = const service*;
    using reference = const service&;

    iterator() = default;
    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) {
      return a.block_ == b.block_ && a.offset_ == b.offset_;
    }

   private:
    friend class service_list;
    iterator(const service_list* list, std::size_t block);
    void load();

    const service_list* list_ = nullptr;
    std::size_t block_ = 0;
    std::size_t offset_ = 0;  // where the current record starts
    std::size_t next_ = 0;    // where the next one starts
    service current_;
  };

  service_list() = default;
  service_list(const service_list& other);
  service_list& operator=(const service_list& other);
  service_list(service_list&&) noexcept = default;
  service_list& operator=(service_list&&) noexcept = default;

  void push_back(const service& record);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

  // The same records in the same order.
  friend bool operator==(const service_list& a, const service_list& b);

  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, blocks_.size()); }

 private:
  struct block {
    std::unique_ptr<char[]> data;
    std::size_t used = 0;
    std::size_t capacity = 0;
  };
  std::vector<block> blocks_;
  std::size_t size_ = 0;
};
