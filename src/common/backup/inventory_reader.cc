#include "common/backup/inventory_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr char malformed_text[] = "malformed inventory answer";
constexpr char unexpected_text[] = "unexpected inventory value";
constexpr char too_large_text[] = "inventory answer too large";
constexpr char empty_text[] = "empty inventory answer";
constexpr char incomplete_text[] = "incomplete inventory answer";

// U+FFFD in UTF-8.
constexpr char replacement[] = "\xEF\xBF\xBD";

struct byte_tables {
  bool space[256] = {};
  // Bytes copied as they are inside a decoded string: printable ASCII other
  // than the quote and the backslash. Bytes from 0x80 up need UTF-8 checks.
  bool plain_decoded[256] = {};
  // Bytes that need no attention inside a skipped string, whose text is
  // never used: everything but the quote, the backslash and controls.
  bool plain_skipped[256] = {};
  std::int8_t hex[256] = {};
  // What a one-letter escape stands for, 0 for letters that are none.
  char unescaped[256] = {};
};

constexpr byte_tables make_tables() {
  byte_tables t;
  for (int c : {' ', '\t', '\n', '\r'}) t.space[c] = true;
  for (int c = 0x20; c < 0x100; ++c) {
    const bool special = c == '"' || c == '\\';
    t.plain_decoded[c] = !special && c < 0x80;
    t.plain_skipped[c] = !special;
  }
  for (int c = 0; c < 0x100; ++c) t.hex[c] = -1;
  for (int c = '0'; c <= '9'; ++c) t.hex[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) {
    t.hex[c] = static_cast<std::int8_t>(c - 'a' + 10);
    t.hex[c - 'a' + 'A'] = static_cast<std::int8_t>(c - 'a' + 10);
  }
  // Pairs of an escape letter and the character it stands for.
  for (const char* e = "\"\"\\\\//b\bf\fn\nr\rt\t"; *e; e += 2)
    t.unescaped[static_cast<unsigned char>(e[0])] = e[1];
  return t;
}

constexpr byte_tables tables = make_tables();

// A UTF-8 lead byte: the length of its sequence and the range allowed for
// the second byte, which rules out overlong forms, surrogates and code
// points above U+10FFFF. A length of 0 marks a byte that cannot start one.
struct utf8_lead {
  unsigned char length, low, high;
};

constexpr utf8_lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

void append_utf8(std::string* s, std::uint32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  s->append(b, n);
}

void append_replacements(std::string* s, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) s->append(replacement, 3);
}

constexpr int no_field = -1;

// The field that an exactly written name fills, or no_field.
int exact_field(const char* name, std::size_t size) {
  switch (size) {
    case 2:
      return std::memcmp(name, "id", 2) == 0 ? 0 : no_field;
    case 5:
      return std::memcmp(name, "vm_ip", 5) == 0 ? 4 : no_field;
    case 7:
      if (std::memcmp(name, "db_user", 7) == 0) return 2;
      return std::memcmp(name, "db_name", 7) == 0 ? 3 : no_field;
    case 8:
      return std::memcmp(name, "password", 8) == 0 ? 1 : no_field;
    default:
      return no_field;
  }
}

// The field that a decoded member name fills, or no_field. The name is
// valid UTF-8 here: invalid bytes were already replaced.
int match_field(std::string_view name) {
  const int exact = exact_field(name.data(), name.size());
  if (exact != no_field) return exact;
  // Under simple case folding only ASCII capitals, U+017F (long s, to 's')
  // and U+212A (Kelvin sign, to 'k') fold to ASCII letters; every other
  // non-ASCII character rules a match out.
  char folded[8];
  std::size_t n = 0;
  for (std::size_t i = 0; i < name.size();) {
    if (n == sizeof folded) return no_field;
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      folded[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
    } else if (name.compare(i, 2, "\xC5\xBF") == 0) {
      folded[n++] = 's';
      i += 2;
    } else if (name.compare(i, 3, "\xE2\x84\xAA") == 0) {
      folded[n++] = 'k';
      i += 3;
    } else {
      return no_field;
    }
  }
  return exact_field(folded, n);
}

// Word-at-a-time tests for runs of string bytes that need no attention.
constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highs = 0x8080808080808080;

constexpr std::uint64_t zero_bytes(std::uint64_t x) { return (x - ones) & ~x & highs; }

// Nonzero when the 8 bytes hold a quote, a backslash or a control byte.
constexpr std::uint64_t special_bytes(std::uint64_t x) {
  return zero_bytes(x ^ (ones * '"')) | zero_bytes(x ^ (ones * '\\')) |
         ((x - ones * 0x20) & ~x & highs);
}

// The first byte from `p` that is not copied as it is into decoded text.
const unsigned char* skip_plain_decoded(const unsigned char* p, const unsigned char* end) {
  for (std::uint64_t x; end - p >= 8; p += 8) {
    std::memcpy(&x, p, 8);
    if (special_bytes(x) | (x & highs)) break;
  }
  while (p != end && tables.plain_decoded[*p]) ++p;
  return p;
}

// The first byte from `p` that matters inside a skipped string.
const unsigned char* skip_plain_skipped(const unsigned char* p, const unsigned char* end) {
  for (std::uint64_t x; end - p >= 8; p += 8) {
    std::memcpy(&x, p, 8);
    if (special_bytes(x)) break;
  }
  while (p != end && tables.plain_skipped[*p]) ++p;
  return p;
}

// The states, in groups by what they read; run() relies on their order.
// Whitespace may come before the byte that a state up to skip_after looks
// at; the later ones are inside a token.
enum class state : unsigned char {
  // The list and its records.
  top,           // before the first value
  list_first,    // after the list's '[': an element or ']'
  list_element,  // after ',' in the list: an element
  list_after,    // after an element: ',' or ']'
  record_first,  // after a record's '{': a name or '}'
  record_name,   // after ',' in a record: a name
  record_colon,  // after a member name
  record_value,  // after ':' in a record
  record_after,  // after a member value: ',' or '}'
  // Skipped values.
  skip_value,  // a skipped value starts
  skip_array_first,
  skip_object_first,
  skip_key,  // after ',' in a skipped object
  skip_colon,
  skip_after,  // after a value inside a skipped container
  skip_string,
  skip_escape,
  skip_hex,
  // Decoded strings: a name, or a field's value.
  decode,
  decode_escape,  // after '\'
  decode_hex,     // inside \uXXXX
  decode_utf8,    // inside a multi-byte sequence cut by a piece's end
  // Literals: null anywhere, true and false only where skipped.
  literal,
  // Numbers, only ever skipped.
  number_minus,  // after '-'
  number_zero,   // a leading 0
  number_int,
  number_dot,  // after '.'
  number_frac,
  number_e,       // after 'e' or 'E'
  number_e_sign,  // after the exponent's sign
  number_exp,
};

// What a completed literal is.
enum class literal_role : unsigned char { top, element, member, skipped };

// The first byte from `p` that is not whitespace.
const unsigned char* skip_space(const unsigned char* p, const unsigned char* end) {
  while (p != end && tables.space[*p]) ++p;
  return p;
}

// The first byte from `p` that is not a digit.
const unsigned char* skip_digits(const unsigned char* p, const unsigned char* end) {
  while (p != end && *p >= '0' && *p <= '9') ++p;
  return p;
}

// Whether `c` starts a JSON value of any kind.
bool starts_value(unsigned char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

using progress = inventory_reader::progress;

// The reader's progress, kept from one piece to the next, and the readers of
// its states, one per group. It lives in this unit alone so that the
// compiler may inline each reader into run(): a call for every token
// measurably slows the reader down.
struct value_reader {
  service_list* out;
  std::size_t limit;
  // The record being read; appended to `*out` at its closing brace. Its
  // strings keep their capacity from one record to the next.
  service record;
  std::size_t consumed = 0;
  progress outcome = progress::need_more;
  const char* error = nullptr;

  state st = state::top;

  // The string being decoded: a member name into `name`, or a field's value
  // straight into `record`.
  std::string name;
  std::string* target = nullptr;
  bool target_is_name = false;
  int field = no_field;
  bool skipping_key = false;
  std::uint32_t escaped = 0;
  int hex_digits = 0;
  // An escaped high surrogate waiting for its low half.
  std::uint32_t pending_high = 0;
  unsigned char utf8[4] = {};
  unsigned char utf8_have = 0;
  unsigned char utf8_length = 0;
  unsigned char utf8_low = 0;
  unsigned char utf8_high = 0;

  const char* literal_rest = nullptr;
  literal_role role = literal_role::top;

  // Kinds of the open skipped containers, one bit each (1 for an object), so
  // that nesting costs no C stack and at most one bit per byte read.
  std::vector<std::uint64_t> kinds;
  std::size_t depth = 0;

  value_reader(service_list* o, std::size_t l) : out(o), limit(l) {}

  // The first value has ended, or has failed with `text`: both return the
  // null position that stops run().
  const unsigned char* end_value() {
    outcome = progress::done;
    return nullptr;
  }

  const unsigned char* fail(const char* text) {
    error = text;
    outcome = progress::failed;
    return nullptr;
  }

  // Fails on `c` where the first value, an element or a field's value is due
  // and `c` starts none of the kinds allowed there: a value of another kind
  // is unexpected, any other byte malformed.
  const unsigned char* refuse(unsigned char c) {
    return fail(starts_value(c) ? unexpected_text : malformed_text);
  }

  void push(bool object) {
    if ((depth >> 6) >= kinds.size()) kinds.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (depth & 63);
    if (object)
      kinds[depth >> 6] |= bit;
    else
      kinds[depth >> 6] &= ~bit;
    ++depth;
  }

  bool top_is_object() const {
    const std::size_t i = depth - 1;
    return (kinds[i >> 6] >> (i & 63)) & 1;
  }

  state after_skipped() const { return depth ? state::skip_after : state::record_after; }

  // The innermost skipped container has ended.
  void pop() {
    --depth;
    st = after_skipped();
  }

  void begin_literal(const char* rest, literal_role r) {
    literal_rest = rest;
    role = r;
    st = state::literal;
  }

  void flush_pending_high() {
    if (pending_high) {
      target->append(replacement, 3);
      pending_high = 0;
    }
  }

  void add_escaped(std::uint32_t cp) {
    if (pending_high) {
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        append_utf8(target, 0x10000 + ((pending_high - 0xD800) << 10) + (cp - 0xDC00));
        pending_high = 0;
        return;
      }
      flush_pending_high();
    }
    if (cp >= 0xD800 && cp <= 0xDBFF)
      pending_high = cp;
    else if (cp >= 0xDC00 && cp <= 0xDFFF)
      target->append(replacement, 3);
    else
      append_utf8(target, cp);
  }

  progress run(const unsigned char* p, const unsigned char* end);

  // Each reader takes one step of a state of its group from `p`, which is
  // short of `end` and, between tokens, past the whitespace. Returns the
  // position after the bytes it used, or null once the value has ended or
  // failed.
  const unsigned char* read_structure(const unsigned char* p, const unsigned char* end);
  const unsigned char* read_skipped(const unsigned char* p, const unsigned char* end);
  const unsigned char* read_string(const unsigned char* p, const unsigned char* end);
  const unsigned char* read_literal(const unsigned char* p, const unsigned char* end);
  const unsigned char* read_number(const unsigned char* p, const unsigned char* end);
  // Closes the skipped container whose closing byte is at `p`.
  const unsigned char* pop_past(const unsigned char* p) {
    pop();
    return p + 1;
  }
  // A digit at `p` moves on to `next`; anything else is malformed.
  const unsigned char* digit_then(const unsigned char* p, state next) {
    if (*p < '0' || *p > '9') return fail(malformed_text);
    st = next;
    return p + 1;
  }
};

// One loop over the bytes: past the whitespace between tokens, the reader of
// the state's group takes what it can and hands on. A reader that runs out
// of bytes keeps its progress in the state, so a piece may end anywhere.
progress value_reader::run(const unsigned char* p, const unsigned char* end) {
  while (p != end) {
    if (st <= state::skip_after) {
      p = skip_space(p, end);
      if (p == end) break;
    }
    if (st <= state::record_after)
      p = read_structure(p, end);
    else if (st <= state::skip_hex)
      p = read_skipped(p, end);
    else if (st <= state::decode_utf8)
      p = read_string(p, end);
    else if (st == state::literal)
      p = read_literal(p, end);
    else
      p = read_number(p, end);
    if (p == nullptr) return outcome;
  }
  return progress::need_more;
}

// The list, its elements and the members of each record. Names and field
// values hand on to read_string when they do not end plainly within the
// piece, other members' values to read_skipped.
const unsigned char* value_reader::read_structure(const unsigned char* p,
                                                  const unsigned char* end) {
  switch (st) {
    case state::top:
      if (*p == '[') {
        st = state::list_first;
      } else if (*p == 'n') {
        begin_literal("ull", literal_role::top);
      } else {
        return refuse(*p);
      }
      return p + 1;

    case state::list_first:
    case state::list_element:
      if (*p == '{') {
        for (auto member : service_fields) (record.*member).clear();
        st = state::record_first;
      } else if (*p == 'n') {
        begin_literal("ull", literal_role::element);
      } else if (*p == ']' && st == state::list_first) {
        return end_value();
      } else {
        return refuse(*p);
      }
      return p + 1;

    case state::list_after:
      if (*p == ',') {
        st = state::list_element;
        return p + 1;
      }
      if (*p == ']') return end_value();
      return fail(malformed_text);

    case state::record_first:
    case state::record_name:
      if (*p == '"') {
        // Most names are plain and whole within the piece: match them where
        // they lie.
        const unsigned char* start = ++p;
        p = skip_plain_decoded(p, end);
        if (p != end && *p == '"') {
          field = match_field(std::string_view(reinterpret_cast<const char*>(start),
                                               static_cast<std::size_t>(p - start)));
          st = state::record_colon;
          return p + 1;
        }
        name.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        target = &name;
        target_is_name = true;
        st = state::decode;
        return p;
      }
      if (*p == '}' && st == state::record_first) {
        out->push_back(record);
        st = state::list_after;
        return p + 1;
      }
      return fail(malformed_text);

    case state::record_colon:
      if (*p != ':') return fail(malformed_text);
      st = field == no_field ? state::skip_value : state::record_value;
      return p + 1;

    case state::record_value:
      if (*p == '"') {
        const unsigned char* start = ++p;
        p = skip_plain_decoded(p, end);
        target = &(record.*service_fields[field]);
        target->assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        if (p != end && *p == '"') {
          st = state::record_after;
          return p + 1;
        }
        target_is_name = false;
        st = state::decode;
        return p;
      }
      if (*p == 'n') {
        begin_literal("ull", literal_role::member);
        return p + 1;
      }
      return refuse(*p);

    case state::record_after:
      if (*p == ',') {
        st = state::record_name;
      } else if (*p == '}') {
        out->push_back(record);
        st = state::list_after;
      } else {
        return fail(malformed_text);
      }
      return p + 1;

    default:
      return fail(malformed_text);
  }
}

// A skipped value of any kind, nested to any depth: checked as strictly as a
// read one, but its text is never kept.
const unsigned char* value_reader::read_skipped(const unsigned char* p, const unsigned char* end) {
  switch (st) {
    case state::skip_array_first:
      if (*p == ']') return pop_past(p);
      [[fallthrough]];
    case state::skip_value:
      switch (*p) {
        case '{':
          push(true);
          st = state::skip_object_first;
          break;
        case '[':
          push(false);
          st = state::skip_array_first;
          break;
        case '"':
          skipping_key = false;
          st = state::skip_string;
          break;
        case 't':
          begin_literal("rue", literal_role::skipped);
          break;
        case 'f':
          begin_literal("alse", literal_role::skipped);
          break;
        case 'n':
          begin_literal("ull", literal_role::skipped);
          break;
        case '-':
          st = state::number_minus;
          break;
        case '0':
          st = state::number_zero;
          break;
        default:
          if (*p < '1' || *p > '9') return fail(malformed_text);
          st = state::number_int;
          break;
      }
      return p + 1;

    case state::skip_object_first:
      if (*p == '}') return pop_past(p);
      [[fallthrough]];
    case state::skip_key:
      if (*p != '"') return fail(malformed_text);
      skipping_key = true;
      st = state::skip_string;
      return p + 1;

    case state::skip_colon:
      if (*p != ':') return fail(malformed_text);
      st = state::skip_value;
      return p + 1;

    case state::skip_after:
      if (*p == ',') {
        st = top_is_object() ? state::skip_key : state::skip_value;
      } else if (*p == (top_is_object() ? '}' : ']')) {
        pop();
      } else {
        return fail(malformed_text);
      }
      return p + 1;

    case state::skip_string:
      p = skip_plain_skipped(p, end);
      if (p == end) return p;
      if (*p == '"') {
        st = skipping_key ? state::skip_colon : after_skipped();
      } else if (*p == '\\') {
        st = state::skip_escape;
      } else {
        return fail(malformed_text);
      }
      return p + 1;

    case state::skip_escape:
      if (*p == 'u') {
        hex_digits = 0;
        st = state::skip_hex;
      } else if (tables.unescaped[*p] != 0) {
        st = state::skip_string;
      } else {
        return fail(malformed_text);
      }
      return p + 1;

    case state::skip_hex:
      do {
        if (tables.hex[*p] < 0) return fail(malformed_text);
        ++p;
      } while (++hex_digits < 4 && p != end);
      if (hex_digits == 4) st = state::skip_string;
      return p;

    default:
      return fail(malformed_text);
  }
}

// A name or a field's value, unescaped and with invalid UTF-8 replaced, into
// `*target`; at its closing quote, on to the name's colon or the record.
const unsigned char* value_reader::read_string(const unsigned char* p, const unsigned char* end) {
  switch (st) {
    case state::decode: {
      if (pending_high && *p != '\\') flush_pending_high();
      const unsigned char* run = p;
      p = skip_plain_decoded(p, end);
      if (p != run)
        target->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      if (p == end) return p;
      const unsigned char c = *p;
      if (c == '"') {
        if (target_is_name) {
          field = match_field(name);
          st = state::record_colon;
        } else {
          st = state::record_after;
        }
        return p + 1;
      }
      if (c == '\\') {
        st = state::decode_escape;
        return p + 1;
      }
      if (c < 0x20) return fail(malformed_text);
      const utf8_lead lead = lead_of(c);
      if (lead.length == 0) {
        target->append(replacement, 3);
        return p + 1;
      }
      std::size_t have = 1;
      while (have < lead.length && p + have < end) {
        const unsigned char low = have == 1 ? lead.low : 0x80;
        const unsigned char high = have == 1 ? lead.high : 0xBF;
        if (p[have] < low || p[have] > high) break;
        ++have;
      }
      if (have == lead.length) {
        target->append(reinterpret_cast<const char*>(p), have);
      } else if (p + have < end) {
        // Each byte of a broken sequence stands alone: the lead and the
        // continuation bytes after it become one U+FFFD each, and the byte
        // that broke it is read afresh.
        append_replacements(target, have);
      } else {
        std::memcpy(utf8, p, have);
        utf8_have = static_cast<unsigned char>(have);
        utf8_length = lead.length;
        utf8_low = lead.low;
        utf8_high = lead.high;
        st = state::decode_utf8;
      }
      return p + have;
    }

    case state::decode_utf8: {
      const unsigned char low = utf8_have == 1 ? utf8_low : 0x80;
      const unsigned char high = utf8_have == 1 ? utf8_high : 0xBF;
      if (*p < low || *p > high) {
        append_replacements(target, utf8_have);
        st = state::decode;
        return p;
      }
      utf8[utf8_have++] = *p;
      if (utf8_have == utf8_length) {
        target->append(reinterpret_cast<const char*>(utf8), utf8_length);
        st = state::decode;
      }
      return p + 1;
    }

    case state::decode_escape: {
      if (*p == 'u') {
        escaped = 0;
        hex_digits = 0;
        st = state::decode_hex;
        return p + 1;
      }
      const char simple = tables.unescaped[*p];
      if (simple == 0) return fail(malformed_text);
      flush_pending_high();
      target->push_back(simple);
      st = state::decode;
      return p + 1;
    }

    case state::decode_hex:
      do {
        const int h = tables.hex[*p];
        if (h < 0) return fail(malformed_text);
        escaped = (escaped << 4) | static_cast<std::uint32_t>(h);
        ++p;
      } while (++hex_digits < 4 && p != end);
      if (hex_digits == 4) {
        add_escaped(escaped);
        st = state::decode;
      }
      return p;

    default:
      return fail(malformed_text);
  }
}

// The rest of a literal's letters, then on to what follows the value.
const unsigned char* value_reader::read_literal(const unsigned char* p, const unsigned char* end) {
  for (; *literal_rest; ++literal_rest) {
    if (p == end) return p;
    if (*p != static_cast<unsigned char>(*literal_rest)) return fail(malformed_text);
    ++p;
  }
  switch (role) {
    case literal_role::top:
      return end_value();
    case literal_role::element:
      out->push_back(service{});
      st = state::list_after;
      break;
    case literal_role::member:
      st = state::record_after;
      break;
    case literal_role::skipped:
      st = after_skipped();
      break;
  }
  return p;
}

// Numbers, only ever skipped. A number that ends hands its last byte on,
// unread, to the state after the value.
const unsigned char* value_reader::read_number(const unsigned char* p, const unsigned char* end) {
  switch (st) {
    case state::number_minus:
      if (*p < '0' || *p > '9') return fail(malformed_text);
      st = *p == '0' ? state::number_zero : state::number_int;
      return p + 1;

    case state::number_int:
      p = skip_digits(p, end);
      if (p == end) return p;
      [[fallthrough]];
    case state::number_zero:
      if (*p == '.') {
        st = state::number_dot;
        return p + 1;
      }
      break;

    case state::number_dot:
      return digit_then(p, state::number_frac);

    case state::number_frac:
      p = skip_digits(p, end);
      if (p == end) return p;
      break;

    case state::number_e:
      if (*p == '+' || *p == '-') {
        st = state::number_e_sign;
        return p + 1;
      }
      [[fallthrough]];
    case state::number_e_sign:
      return digit_then(p, state::number_exp);

    case state::number_exp:
      p = skip_digits(p, end);
      if (p == end) return p;
      st = after_skipped();
      return p;

    default:
      return fail(malformed_text);
  }
  // After the integer or the fraction: an exponent, or the end.
  if (*p == 'e' || *p == 'E') {
    st = state::number_e;
    return p + 1;
  }
  st = after_skipped();
  return p;
}

}  // namespace

struct inventory_reader::impl : value_reader {
  using value_reader::value_reader;
};

inventory_reader::inventory_reader(service_list* out, std::size_t limit)
    : impl_(std::make_unique<impl>(out, limit)) {}

inventory_reader::~inventory_reader() = default;

inventory_reader::progress inventory_reader::feed(std::string_view chunk) {
  impl& r = *impl_;
  if (r.outcome != progress::need_more || chunk.empty()) return r.outcome;
  // Bytes past the limit are never looked at: a value still open when the
  // limit is reached has failed, whatever would follow.
  const std::size_t n = std::min(chunk.size(), r.limit - r.consumed);
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  if (r.run(p, p + n) == progress::need_more) {
    r.consumed += n;
    if (r.consumed == r.limit) r.fail(too_large_text);
  }
  return r.outcome;
}

status inventory_reader::finish() {
  impl& r = *impl_;
  if (r.outcome == progress::need_more) r.fail(r.st == state::top ? empty_text : incomplete_text);
  if (r.outcome == progress::failed) return status::error(r.error);
  return status();
}

status read_inventory(std::string_view body, service_list* out, std::size_t limit) {
  inventory_reader reader(out, limit);
  (void)reader.feed(body);
  return reader.finish();
}
