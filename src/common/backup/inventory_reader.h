// Streaming reader of the gateway's inventory answers: a JSON array of
// resource objects, decoded as the body arrives.
//
// Reading rules, which the gateway may rely on:
//  - Only the first JSON value of the body is read; whatever follows it is
//    not examined. Whitespace may precede it; a byte-order mark may not.
//  - The value is an array or null (both give an empty list). Elements are
//    objects or null (a null element gives a record of five empty fields).
//  - Members "id", "password", "db_user", "db_name" and "vm_ip" fill the
//    record's fields; names match exactly first, else under Unicode simple
//    case folding. Other members are skipped whatever their value. A null
//    value leaves the field as it was; any other non-string value fails.
//    The last string value of a repeated name wins.
//  - Strings are unescaped as JSON defines; invalid UTF-8 bytes and unpaired
//    escaped surrogates each become U+FFFD.
//  - The first value must end within the first `limit` bytes.
// After a failure the list must not be used.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/backup/service_list.h"
#include "common/base/status.h"

inline constexpr std::size_t max_answer_bytes = 8'388'608;

class inventory_reader {
 public:
  enum class progress { need_more, done, failed };

  // Appends the records read to `*out`, which must outlive the reader.
  explicit inventory_reader(service_list* out, std::size_t limit = max_answer_bytes);
  ~inventory_reader();
  inventory_reader(const inventory_reader&) = delete;
  inventory_reader& operator=(const inventory_reader&) = delete;

  // Reads the next piece of the body. Returns done once the first value has
  // ended (the rest of `chunk` and every later byte is then ignored), failed
  // once the body is known to break a rule, need_more otherwise. After done
  // or failed, further calls change nothing and return the same.
  progress feed(std::string_view chunk);

  // Tells the reader that the body has ended. Returns the outcome: ok when
  // the first value was complete, the decoding error otherwise.
  status finish();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Reads a whole body at once; the same rules as feeding it in pieces.
[[nodiscard]] status read_inventory(std::string_view body, service_list* out,
                                    std::size_t limit = max_answer_bytes);
