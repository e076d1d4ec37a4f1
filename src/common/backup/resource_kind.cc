/*
 * Turns each resource kind into its plural text and singular noun through one two-row table;
 * kind_text and kind_noun pick a row by kind, and kind_of_text does the reverse by searching the
 * rows for matching text.
 */
#include "common/backup/resource_kind.h"

namespace {

struct kind_words {
  resource_kind kind;
  std::string_view text;
  std::string_view noun;
};

constexpr kind_words words[] = {
    {resource_kind::database, "databases", "database"},
    {resource_kind::cache, "caches", "cache"},
};

const kind_words& words_of(resource_kind kind) {
  // Any kind other than database gets the second row, so the row order in words must stay database
  // first, cache second.
  return kind == resource_kind::database ? words[0] : words[1];
}

}  // namespace

std::string_view kind_text(resource_kind kind) { return words_of(kind).text; }

std::string_view kind_noun(resource_kind kind) { return words_of(kind).noun; }

std::optional<resource_kind> kind_of_text(std::string_view text) {
  for (const kind_words& row : words) {
    if (row.text == text) return row.kind;
  }
  return std::nullopt;
}
