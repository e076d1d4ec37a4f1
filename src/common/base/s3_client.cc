// Requests are signed here over OpenSSL's HMAC-SHA256 rather than with
// libcurl's CURLOPT_AWS_SIGV4. The libcurl of Debian 12 (7.88) signs the
// query and the headers as it is given them: it neither sorts nor encodes
// the query and adds no payload hash, so most of the canonical request had
// to be built here anyway, and later libcurl versions canonicalise
// differently. Signing here makes the signature the same whatever libcurl
// is linked, and lets it be checked against the published example
// signatures without a server.
#include "common/base/s3_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <expat.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include "common/base/curl_request.h"
#include "common/base/printable_text.h"
#include "common/base/secret_filter.h"

namespace {

// An error answer or a listing page is a few KiB; a page of 1,000 keys of
// 1 KiB each stays well below this.
constexpr std::size_t max_answer_bytes = 8u << 20;
// How deep an answer's elements may nest; S3's answers nest four deep.
constexpr int max_xml_depth = 16;
// A server's error message is shown up to this many bytes.
constexpr std::size_t max_shown_message = 300;
// Stops a listing that never ends (a server that repeats its marker).
constexpr int max_list_pages = 100'000;
// The payload hash that exchange signs and sends in x-amz-content-sha256 for every request that
// does not carry a body.
constexpr std::string_view empty_sha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using xml_parser = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;

// An invalid_request failure, used for checks made before anything is sent.
s3_status invalid(std::string message) {
  return s3_status::failure(s3_error_kind::invalid_request, std::move(message));
}

// The bytes that s3_uri_encode leaves as they are: ASCII letters, digits, '-', '.', '_' and '~'.
// Every other byte is percent-encoded.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// ---- digests -------------------------------------------------------------

std::string digest(const EVP_MD* md, std::string_view data) {
  // The raw digest bytes of `data` under `md`, not hex. A failed library call gives an empty
  // string, and hex_of turns that into empty text.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), length);
}

// Reads the chars as unsigned bytes, so a 32-byte SHA-256 becomes 64 lower-case hex digits.
std::string hex_of(std::string_view bytes) {
  return hex_text({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

std::string base64_of(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, padding the last group, and then
  // a terminating NUL, which is why there is one extra byte. A 16-byte MD5 needs 4 * 6 = 24
  // characters in a 25-byte buffer.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // Resizing to the returned count drops the NUL. A negative count leaves the text empty.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// The raw HMAC-SHA256 bytes of `data` under `key`, or an empty string when the call fails. HMAC
// takes the key length as an int.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &length) == nullptr)
    return {};
  return std::string(reinterpret_cast<char*>(out), length);
}

// Overwrites a text that held key material before it is freed.
struct cleansed_text {
  std::string text;
  // OPENSSL_cleanse overwrites the buffer's current bytes in a way the compiler does not remove,
  // before the string releases them.
  ~cleansed_text() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// ---- XML answers -----------------------------------------------------------

struct xml_node {
  // The element's name without its prefix, the character data directly inside it, and its child
  // elements in document order.
  std::string name;
  std::string text;
  std::vector<xml_node> children;

  // Only the first child with that name is found. Later namesakes are reached by walking
  // `children`.
  const xml_node* child(std::string_view wanted) const {
    for (const auto& c : children)
      if (c.name == wanted) return &c;
    return nullptr;
  }
  // A missing child and an empty one both give empty text, so callers that need a value test for
  // emptiness.
  std::string child_text(std::string_view wanted) const {
    const xml_node* c = child(wanted);
    return c != nullptr ? c->text : std::string();
  }
};

// Parsing state that the expat callbacks share through the user-data pointer. `open` is the stack
// of elements not yet closed, innermost last, each pointing into `root`'s tree.
struct xml_builder {
  XML_Parser parser = nullptr;
  xml_node root;
  std::vector<xml_node*> open;
  // Set by the first start tag. A second top-level element is then refused.
  bool has_root = false;
  // Set whenever a callback stops the parse, so parse_xml rejects the document whatever status
  // expat returns.
  bool refused = false;

  void stop() {
    refused = true;
    // XML_FALSE asks expat to abort rather than suspend in a resumable state.
    XML_StopParser(parser, XML_FALSE);
  }
};

void on_xml_start(void* user, const XML_Char* name, const XML_Char**) {
  auto& b = *static_cast<xml_builder*>(user);
  // With 16 elements already open, a 17th stops the parse, which bounds how deep the tree and the
  // open stack can grow.
  if (static_cast<int>(b.open.size()) >= max_xml_depth) return b.stop();
  // A prefix ("s3:Key") is dropped: the names are compared without it.
  std::string_view local(name);
  // Keeps what follows the last colon: "s3:Key" becomes "Key".
  if (const auto colon = local.rfind(':'); colon != std::string_view::npos)
    local.remove_prefix(colon + 1);
  // Nothing is open, so this is a top-level element, and only one is accepted.
  if (b.open.empty()) {
    if (b.has_root) return b.stop();
    b.has_root = true;
    b.root.name = local;
    b.open.push_back(&b.root);
    return;
  }
  // Only the open node's own children grow; the open node itself stays put.
  auto& siblings = b.open.back()->children;
  // This push may move earlier siblings in memory, but they are already closed and off the stack.
  // The stack holds only ancestors, whose vectors are not touched here.
  siblings.push_back(xml_node{std::string(local), {}, {}});
  b.open.push_back(&siblings.back());
}

void on_xml_end(void* user, const XML_Char*) {
  auto& b = *static_cast<xml_builder*>(user);
  // Pops without comparing names, because expat itself rejects mismatched end tags.
  if (!b.open.empty()) b.open.pop_back();
}

void on_xml_text(void* user, const XML_Char* text, int length) {
  auto& b = *static_cast<xml_builder*>(user);
  // expat may deliver one element's text in several pieces, so each piece is appended. Whitespace
  // between child elements also lands in the parent's text.
  if (!b.open.empty()) b.open.back()->text.append(text, static_cast<std::size_t>(length));
}

// A document type may declare entities; no S3 answer has one, so any is
// refused before it is read.
void on_xml_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Stopping at the start of the doctype means no declared entity is ever expanded.
  static_cast<xml_builder*>(user)->stop();
}

std::optional<xml_node> parse_xml(std::string_view text) {
  xml_parser parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
  // The size limit also keeps the cast to int in XML_Parse in range. The unique_ptr frees the
  // parser on every return path.
  if (parser == nullptr || text.size() > max_answer_bytes) return std::nullopt;
  xml_builder b;
  b.parser = parser.get();
  XML_SetUserData(parser.get(), &b);
  XML_SetElementHandler(parser.get(), on_xml_start, on_xml_end);
  XML_SetCharacterDataHandler(parser.get(), on_xml_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_xml_doctype);
  // The whole text goes in one final call. A parse error, a refusal by a handler, or a document
  // with no element all give nullopt.
  if (XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE) !=
          XML_STATUS_OK ||
      b.refused || !b.has_root)
    return std::nullopt;
  // Moving out the root is harmless: the pointers into it are discarded with `b`.
  return std::move(b.root);
}

// ---- texts -----------------------------------------------------------------

std::string format_utc(std::int64_t seconds) {
  // Formats seconds as UTC in the 20-character form with a trailing Z, as the lock headers and the
  // Retention document take it. gmtime_r does not depend on the local time zone.
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// The x-amz-date form, 16 characters. sigv4_authorization takes its first 8 as the day of the
// credential scope.
std::string format_amz_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

// "2030-01-01T00:00:00.000000000Z" and the like; fractions are dropped.
std::optional<std::int64_t> parse_utc(std::string_view text) {
  std::tm tm{};
  // Only the first 19 characters, the date and time to the second, are parsed, so the fraction and
  // the Z after them are ignored.
  const std::string copy(text.substr(0, 19));
  const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  // strptime must consume every one of those characters. A shorter or malformed text fails.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, not local time.
  return static_cast<std::int64_t>(timegm(&tm));
}

// S3 sends ETags in double quotes. One surrounding pair is removed, and any other text is returned
// unchanged.
std::string unquote(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return text.substr(1, text.size() - 2);
  return text;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  // At most 19 digits keeps n below 10^19, under the uint64 maximum of about 1.8 * 10^19, so it
  // cannot overflow. Empty text, signs and spaces fail.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

s3_lock_mode parse_lock_mode(std::string_view text) {
  // strncasecmp compares only text.size() characters, so the length test is what rules out a
  // prefix such as "COMP". Together the two tests match the whole word in any case.
  if (strncasecmp(text.data(), "COMPLIANCE", text.size()) == 0 && text.size() == 10)
    return s3_lock_mode::compliance;
  if (strncasecmp(text.data(), "GOVERNANCE", text.size()) == 0 && text.size() == 10)
    return s3_lock_mode::governance;
  // Anything else, including empty text, means no lock.
  return s3_lock_mode::none;
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  // Tries every starting position. An empty `part` matches at the first.
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
    if (strncasecmp(text.data() + i, part.data(), part.size()) == 0) return true;
  return false;
}

bool is_loopback_host(std::string_view host) {
  // Loopback here means the name localhost in any case, the literal [::1], or a dotted IPv4
  // address whose first octet is 127, such as 127.0.0.2.
  if (strcasecmp(std::string(host).c_str(), "localhost") == 0 || host == "[::1]") return true;
  in_addr address{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return false;
  // s_addr is in network order. After ntohl, the first octet is the top 8 bits.
  return (ntohl(address.s_addr) >> 24) == 127;
}

bool is_valid_bucket(std::string_view name) {
  // 3 to 63 characters, each a lower-case letter, a digit, '-' or '.'. No other naming rule is
  // tested.
  return name.size() >= 3 && name.size() <= 63 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
         });
}

bool is_valid_key(std::string_view key) {
  // 1 to 1024 bytes with no C0 control byte and no DEL. Other bytes, UTF-8 included, pass and are
  // percent-encoded in the URI.
  return !key.empty() && key.size() <= 1024 && std::none_of(key.begin(), key.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// ---- one exchange ------------------------------------------------------------

using query_list = std::vector<std::pair<std::string, std::string>>;

// One S3 call in the form exchange consumes. The body and sink are borrowed and must outlive the
// exchange.
struct request {
  std::string method;
  std::string key;  // empty: the bucket itself
  // In any order: exchange sorts a copy for both the URL and the signature.
  query_list query;
  // Lower-case names; sent and signed.
  std::vector<std::pair<std::string, std::string>> headers;
  const s3_payload* body = nullptr;  // PUT and POST; none: an empty body
  const s3_sink* sink = nullptr;     // GET
};

// The final answer: its status code, the headers of the last header block only, and the body
// unless it was streamed to a sink.
struct answer {
  long code = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// The state of one transfer, shared by the four libcurl callbacks and living in exchange's frame.
struct transfer {
  const run_context* ctx = nullptr;
  const s3_sink* sink = nullptr;
  // The body being sent. `uploaded` is how much of it on_read has handed out, and on_seek moves it
  // back.
  std::string_view upload;
  std::size_t uploaded = 0;
  answer result;
  // Set at the blank line that ends a header block with code 200 or above. A transfer that ends
  // without it counts as unreachable.
  bool headers_complete = false;
  // Set when a buffered body would grow past max_answer_bytes.
  bool too_long = false;
  // The sink's last result. A failure stops the transfer.
  status sink_status;
};

// libcurl calls this with one header line at a time, status lines and line endings included.
// Returning the full length accepts the line.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers are forgotten.
    t.result.code = 0;
    t.result.headers.clear();
    t.headers_complete = false;
    // Reads the digits after the first space: "HTTP/1.1 200 OK" gives 2, 20, then 200, and the
    // space stops it. Reading stops once the code reaches 1000, so a long run of digits cannot
    // overflow.
    const auto space = line.find(' ');
    if (space != std::string_view::npos)
      for (std::size_t i = space + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9' && t.result.code < 1000; ++i)
        t.result.code = t.result.code * 10 + (line[i] - '0');
    return length;
  }
  // A 100 Continue also ends with a blank line. The test for 200 or above keeps it from counting
  // as the final answer.
  if (line == "\r\n" || line == "\n") {
    if (t.result.code >= 200) t.headers_complete = true;
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  // Names are lower-cased for lookup. Values lose leading spaces and tabs and trailing CR, LF and
  // spaces. A repeated header keeps its last value.
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  t.result.headers[name] = std::string(value);
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  const std::size_t length = size * count;
  // Only a 2xx body goes to the sink. An error body is buffered even for a GET, so failure_of can
  // read its XML.
  if (t.sink != nullptr && t.result.code >= 200 && t.result.code < 300) {
    t.sink_status = (*t.sink)(std::string_view(data, length));
    // Returning 0 makes libcurl end the transfer with a write error, and exchange then reports
    // sink_status instead.
    return t.sink_status.ok() ? length : 0;
  }
  // With 8,388,000 bytes buffered, a 1,000-byte piece would pass 8,388,608 (8 MiB), so the
  // transfer is stopped.
  if (t.result.body.size() + length > max_answer_bytes) {
    t.too_long = true;
    return 0;
  }
  t.result.body.append(data, length);
  return length;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<transfer*>(user);
  // Hands out at most what is left of the body. Returning 0 once it is all sent tells libcurl the
  // upload is complete.
  const std::size_t n = std::min(size * count, t.upload.size() - t.uploaded);
  std::memcpy(buffer, t.upload.data() + t.uploaded, n);
  t.uploaded += n;
  return n;
}

// libcurl rewinds when it must send the body again (a redirect is not
// followed, but an authentication or a 100-continue may need it).
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<transfer*>(user);
  // Only an absolute seek to a point within the body, its end included, is accepted. Anything else
  // fails, and the body is not sent again.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t.upload.size())
    return CURL_SEEKFUNC_FAIL;
  t.uploaded = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The first matching test wins. A NoSuchKey on a 500 is therefore not_found, and the Object Lock
// test must come before the plain AccessDenied one.
s3_error_kind kind_of(long http, std::string_view code, std::string_view message) {
  if (code == "NoSuchKey" || code == "NoSuchBucket" || code == "NoSuchVersion" ||
      code == "NoSuchUpload")
    return s3_error_kind::not_found;
  if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch")
    return s3_error_kind::bad_credentials;
  // Object Lock's refusal is an AccessDenied whose message names the lock:
  // "forbidden by object lock" here, "...protected by object lock" elsewhere.
  if (code == "AccessDenied" && contains_ignoring_case(message, "object lock"))
    return s3_error_kind::locked;
  if (code == "AccessDenied") return s3_error_kind::denied;
  if (code == "RequestTimeTooSkewed") return s3_error_kind::clock_skew;
  if (code == "BadDigest" || code == "XAmzContentSHA256Mismatch" || code == "InvalidDigest")
    return s3_error_kind::bad_digest;
  // A 500 or 503 counts as slow_down whatever its code, unless an earlier code matched.
  if (code == "SlowDown" || code == "ServiceUnavailable" || code == "InternalError" ||
      http == 500 || http == 503)
    return s3_error_kind::slow_down;
  // With no code, as for a HEAD, whose answer has no body, the HTTP status alone decides.
  if (code.empty() && http == 404) return s3_error_kind::not_found;
  if (code.empty() && http == 403) return s3_error_kind::denied;
  return s3_error_kind::other;
}

}  // namespace

// ---- public helpers ----------------------------------------------------------

s3_status s3_status::failure(s3_error_kind kind, std::string message, std::string code,
                             long http_status) {
  s3_status s;
  // A failure is never built with kind none, which would not mark it as a failure.
  s.kind_ = kind == s3_error_kind::none ? s3_error_kind::other : kind;
  s.message_ = std::move(message);
  s.code_ = std::move(code);
  s.http_status_ = http_status;
  return s;
}

s3_payload s3_payload::of(std::string_view data) {
  // Both digests are computed here, once per payload: the hex SHA-256 for x-amz-content-sha256 and
  // the base64 MD5 for Content-MD5.
  return s3_payload{data, hex_of(digest(EVP_sha256(), data)), base64_of(digest(EVP_md5(), data))};
}

// Each byte is kept or written as %XX in upper-case hex, so a multi-byte character becomes several
// escapes. With keep_slash, "a b/c" becomes "a%20b/c"; without it, "a%20b%2Fc".
std::string s3_uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out += ch;
    } else {
      static constexpr char digits[] = "0123456789ABCDEF";
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    }
  }
  return out;
}

std::string sigv4_authorization(std::string_view method, std::string_view canonical_uri,
                                std::string_view canonical_query,
                                std::string_view canonical_headers, std::string_view signed_headers,
                                std::string_view payload_sha256, std::string_view amz_date,
                                std::string_view region, std::string_view access_key,
                                std::string_view secret_key) {
  // The canonical request has six parts joined by newlines. canonical_headers ends with its own
  // newline, so a blank line separates it from the signed-header list.
  std::string canonical_request;
  canonical_request.append(method).append("\n");
  canonical_request.append(canonical_uri).append("\n");
  canonical_request.append(canonical_query).append("\n");
  canonical_request.append(canonical_headers).append("\n");
  canonical_request.append(signed_headers).append("\n");
  canonical_request.append(payload_sha256);

  // amz_date is in the form YYYYMMDDTHHMMSSZ, so its first 8 characters are the day in the
  // credential scope.
  const std::string_view day = amz_date.substr(0, 8);
  std::string scope;
  scope.append(day).append("/").append(region).append("/s3/aws4_request");
  std::string string_to_sign = "AWS4-HMAC-SHA256\n";
  string_to_sign.append(amz_date).append("\n").append(scope).append("\n");
  string_to_sign.append(hex_of(digest(EVP_sha256(), canonical_request)));

  // The signing key comes from an HMAC chain: "AWS4" plus the secret keys the day, whose result
  // keys the region, then "s3", then "aws4_request". Every intermediate key is overwritten when
  // the function returns.
  cleansed_text key{"AWS4"};
  key.text.append(secret_key);
  cleansed_text day_key{hmac_sha256(key.text, day)};
  cleansed_text region_key{hmac_sha256(day_key.text, region)};
  cleansed_text service_key{hmac_sha256(region_key.text, "s3")};
  cleansed_text signing_key{hmac_sha256(service_key.text, "aws4_request")};
  // The signature is the hex HMAC of the string to sign under the last key in the chain.
  const std::string signature = hex_of(hmac_sha256(signing_key.text, string_to_sign));

  // This is the value of the Authorization header.
  std::string out = "AWS4-HMAC-SHA256 Credential=";
  out.append(access_key).append("/").append(scope);
  out.append(", SignedHeaders=").append(signed_headers);
  out.append(", Signature=").append(signature);
  return out;
}

// Each part's 32-digit hex MD5 is decoded to 16 raw bytes, the bytes are concatenated, and their
// MD5 in hex gets "-" and the part count appended. For 3 parts, 48 bytes are hashed and the result
// ends in "-3". Any entry that is not exactly 32 hex digits gives empty text.
std::string multipart_etag(const std::vector<std::string>& part_md5_hex) {
  std::string joined;
  for (const auto& hex : part_md5_hex) {
    if (hex.size() != 32) return {};
    for (std::size_t i = 0; i < 32; i += 2) {
      unsigned int byte = 0;
      const char* pair = hex.data() + i;
      // from_chars with base 16 accepts either case. A sign or a non-hex character sets an error
      // or stops short of the pair's end.
      const auto [end, error] = std::from_chars(pair, pair + 2, byte, 16);
      if (error != std::errc{} || end != pair + 2) return {};
      joined += static_cast<char>(byte);
    }
  }
  return hex_of(digest(EVP_md5(), joined)) + "-" + std::to_string(part_md5_hex.size());
}

// ---- the client ----------------------------------------------------------------

// A listing in pages: the root of its answers, and the markers that carry it
// on from one page to the next, each as the query word that sends it and the
// answer's element that gives its next value. A truncated answer always
// gives the first; the second, where there is one, may be empty. A listing
// of the bucket's keys under a prefix is asked for by a query word with its
// value and takes its page size under a word of its own.
struct paging {
  // The name that each page's root element must have.
  const char* root;
  // Pairs of query word and answer element. An unused second pair stays null and is skipped.
  std::array<std::pair<const char*, const char*>, 2> markers;
  // The query word and value that select this listing. It is left empty for parts, whose first
  // request list_parts builds itself.
  std::pair<const char*, const char*> listing{};
  const char* page_size_word = nullptr;
};

// Keys are paged by a single continuation token, chosen with list-type=2.
constexpr paging object_paging = {.root = "ListBucketResult",
                                  .markers = {{{"continuation-token", "NextContinuationToken"}}},
                                  .listing = {"list-type", "2"},
                                  .page_size_word = "max-keys"};
// Versions carry two markers, and the version-id marker may come back empty.
constexpr paging version_paging = {
    .root = "ListVersionsResult",
    .markers = {{{"key-marker", "NextKeyMarker"}, {"version-id-marker", "NextVersionIdMarker"}}},
    .listing = {"versions", ""},
    .page_size_word = "max-keys"};
// No listing word or page size: this paging is used only by list_parts, which sends max-parts and
// uploadId itself.
constexpr paging part_paging = {.root = "ListPartsResult",
                                .markers = {{{"part-number-marker", "NextPartNumberMarker"}}}};
constexpr paging upload_paging = {
    .root = "ListMultipartUploadsResult",
    .markers = {{{"key-marker", "NextKeyMarker"}, {"upload-id-marker", "NextUploadIdMarker"}}},
    .listing = {"uploads", ""},
    .page_size_word = "max-uploads"};

// The checked endpoint and one libcurl easy handle, which each exchange reuses and resets before
// and after its transfer.
struct s3_client::impl {
  s3_options options;
  curl_handle curl{nullptr, curl_easy_cleanup};
  // The result of the constructor's checks. exchange returns it unchanged while it is not ok.
  s3_status usable;
  std::string scheme;     // "http" or "https"
  std::string authority;  // the Host header: host[:port] as given
  std::string base_url;   // scheme://authority
  // Holds the secret key, so that shown can mask it in any text passed on.
  secret_filter secrets;

  s3_result<answer> exchange(const run_context& ctx, const request& req);
  // The failure that a non-2xx answer stands for.
  s3_status failure_of(const request& req, const answer& a) const;
  // Runs `req` and wants a 2xx answer, or fails.
  s3_result<answer> expect_success(const run_context& ctx, const request& req);
  // Deletes `key` (an object, a version or an upload, as `query` says)
  // and wants a 2xx answer.
  s3_status delete_key(const run_context& ctx, std::string_view key, query_list query);
  // Runs `req`, wants a 2xx answer with an XML document whose root is
  // `root`.
  s3_result<xml_node> expect_document(const run_context& ctx, const request& req,
                                      std::string_view root);
  // Reads every page of the listing that `first` asks for, each later
  // request with the markers of `pages` added, handing each child element
  // of each answer to `take`, which returns false for one it cannot read.
  // Returns ok, the exchange's failure, or the unreadable answer's failure
  // for a malformed page or a listing whose markers do not move on.
  s3_status list_pages(const run_context& ctx, const request& first, const paging& pages,
                       const std::function<bool(const xml_node&)>& take);
  // list_pages of the bucket's keys under `prefix`, as `pages` asks for them.
  s3_status list_keys(const run_context& ctx, std::string_view prefix, const paging& pages,
                      const std::function<bool(const xml_node&)>& take);
  std::string shown(std::string_view server_text) const;
};

// The endpoint is parsed with libcurl's URL API and checked step by step, and the first failure is
// stored in `usable`. The handle test comes last, so a configuration error is reported even when
// allocation also fails.
s3_client::s3_client(s3_options options) : impl_(std::make_unique<impl>()) {
  impl& d = *impl_;
  d.options = std::move(options);
  // The secret is registered before any check, so even a failure's text is masked.
  d.secrets.add(d.options.secret_key);
  d.curl.reset(curl_easy_init());

  curl_url_handle url(curl_url(), curl_url_cleanup);
  const std::optional<std::string> scheme =
      url != nullptr &&
              curl_url_set(url.get(), CURLUPART_URL, d.options.endpoint.c_str(), 0) == CURLUE_OK
          ? url_part(url.get(), CURLUPART_SCHEME)
          : std::nullopt;
  const std::optional<std::string> host =
      scheme ? url_part(url.get(), CURLUPART_HOST) : std::nullopt;
  const std::optional<std::string> port =
      scheme ? url_part(url.get(), CURLUPART_PORT) : std::nullopt;
  const std::optional<std::string> path =
      scheme ? url_part(url.get(), CURLUPART_PATH) : std::nullopt;
  // A query, fragment or user part makes the endpoint invalid.
  const bool extra =
      scheme && (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT) ||
                 url_part(url.get(), CURLUPART_USER));
  // The path may be absent, empty or "/". Anything longer is refused, because every URI is built
  // as /bucket/key.
  if (!scheme || !host || host->empty() || extra || (path && *path != "/" && !path->empty())) {
    d.usable = invalid("object storage endpoint is not of the form scheme://host[:port]");
  } else if (*scheme != "https" && *scheme != "http") {
    d.usable = invalid("object storage endpoint must use https");
  } else if (*scheme == "http" && !is_loopback_host(*host)) {
    d.usable = invalid("object storage endpoint must use https unless it is on the loopback");
  } else if (!is_valid_bucket(d.options.bucket)) {
    d.usable = invalid("object storage bucket name is not valid");
  } else if (d.options.access_key.empty() || d.options.secret_key.empty()) {
    d.usable = invalid("object storage access key or secret key is missing");
  } else if (d.curl == nullptr) {
    d.usable = s3_status::failure(s3_error_kind::other, "out of memory");
  } else {
    d.scheme = *scheme;
    d.authority = *host;
    if (port) d.authority += ":" + *port;
    d.base_url = d.scheme + "://" + d.authority;
  }
}

s3_client::~s3_client() = default;

// Reports the constructor's result without contacting the server.
s3_status s3_client::validate() const { return impl_->usable; }

std::string s3_client::impl::shown(std::string_view server_text) const {
  // The text is cut to 300 bytes first, then escaped, which may lengthen it, then the secret is
  // masked. A cut through a UTF-8 sequence leaves bytes that printable_id writes as \xNN.
  std::string text = printable_id(server_text.substr(0, max_shown_message));
  return secrets.apply(text);
}

// Builds, signs and performs one request. It returns the answer whatever its HTTP status and fails
// only when the request cannot be made or the transfer breaks; callers judge the code.
s3_result<answer> s3_client::impl::exchange(const run_context& ctx, const request& req) {
  if (!usable.ok()) return {usable};
  if (!req.key.empty() && !is_valid_key(req.key)) return {invalid("object key is not valid")};
  // The deadline is checked before anything is built or sent.
  if (ctx.done()) return {s3_status::failure(s3_error_kind::unreachable, "deadline reached")};

  // The canonical query: names sorted, names and values encoded, a bare
  // name written "name=".
  query_list query = req.query;
  // Sorting the pairs orders them by name, then by value. {uploadId, X} and {partNumber, 3} give
  // "partNumber=3&uploadId=X", and a bare "uploads" gives "uploads=". The same text goes into both
  // the URL and the signature.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += s3_uri_encode(name, false) + "=" + s3_uri_encode(value, false);
  }
  // A path-style URI: the bucket is the first path segment, and the key is encoded with its
  // slashes kept.
  std::string uri = "/" + options.bucket;
  if (!req.key.empty()) uri += "/" + s3_uri_encode(req.key, true);
  const std::string url = base_url + uri + (canonical_query.empty() ? "" : "?" + canonical_query);

  const bool sends_body = req.method == "PUT" || req.method == "POST";
  // A request without a payload still has valid payload fields to sign.
  const s3_payload empty_body{{}, std::string(empty_sha256), base64_of(digest(EVP_md5(), {}))};
  const s3_payload& body = req.body != nullptr ? *req.body : empty_body;

  // The map orders headers by name, the order the canonical form needs. Callers' names must
  // already be lower-case, because they are compared byte by byte. The assignments below replace
  // any caller value for these names.
  std::map<std::string, std::string> headers(req.headers.begin(), req.headers.end());
  headers["host"] = authority;
  // options.clock, when set, supplies the signing time. A time too far from the server's yields
  // RequestTimeTooSkewed.
  headers["x-amz-date"] = format_amz_date(options.clock ? options.clock() : std::time(nullptr));
  // A method without a body signs the empty hash even if req.body is set.
  headers["x-amz-content-sha256"] = sends_body ? body.sha256_hex : std::string(empty_sha256);
  if (sends_body) headers["content-md5"] = body.md5_base64;
  std::string canonical_headers, signed_headers;
  // Every header in the map is both signed and sent, so a header added after this loop would go
  // unsigned.
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  const std::string authorization =
      sigv4_authorization(req.method, uri, canonical_query, canonical_headers, signed_headers,
                          headers["x-amz-content-sha256"], headers["x-amz-date"], options.region,
                          options.access_key, options.secret_key);

  curl_headers header_list(nullptr, curl_slist_free_all);
  // "Name:" removes a header that libcurl would add on its own; those left
  // are not signed and change nothing on the server.
  bool ok = append_header(header_list, "Accept:") && append_header(header_list, "Expect:") &&
            (headers.contains("content-type") || append_header(header_list, "Content-Type:")) &&
            append_header(header_list, "Authorization: " + authorization);
  for (const auto& [name, value] : headers)
    ok = ok && append_header(header_list, name + ": " + value);

  CURL* h = curl.get();
  // The handle is reused, so options left by the previous exchange are cleared first.
  curl_easy_reset(h);
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  transfer t;
  t.ctx = &ctx;
  t.sink = req.sink;
  if (sends_body) t.upload = body.data;
  char error_text[CURL_ERROR_SIZE] = "";

  ok = ok && set_request_basics(h, url, scheme.c_str());
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text));
  if (!options.ca_file.empty()) {
    // The named CAs only: the system's CA directory is not searched too.
    set(curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str()));
    set(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr));
  }
  set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options.connect_timeout.count())));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes));
  set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(options.low_speed_time.count())));
  // The per-request limit is shortened to the context's remaining time, rounded up. It is clamped
  // to at least 1 ms, because libcurl reads 0 as no timeout: 2.3 ms left gives 3 ms, and none left
  // gives 1 ms.
  auto limit = options.request_limit;
  if (const auto left = ctx.remaining())
    limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(*left));
  set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::clamp<std::int64_t>(limit.count(), 1, LONG_MAX))));

  // CUSTOMREQUEST lets the upload go out as POST as well as PUT.
  if (sends_body) {
    // An upload of a known length: the server refuses one without it.
    set(curl_easy_setopt(h, CURLOPT_UPLOAD, 1L));
    set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
    set(curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.data.size())));
    set(curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read));
    set(curl_easy_setopt(h, CURLOPT_READDATA, &t));
    set(curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek));
    set(curl_easy_setopt(h, CURLOPT_SEEKDATA, &t));
    // The send rate is capped only when a positive rate is configured.
    if (options.max_send_rate > 0) {
      set(curl_easy_setopt(h, CURLOPT_MAX_SEND_SPEED_LARGE,
                           static_cast<curl_off_t>(options.max_send_rate)));
    }
  } else if (req.method == "HEAD") {
    set(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else {
    set(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    // DELETE and any other method keep GET's handling with only the method name replaced.
    if (req.method != "GET") set(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str()));
  }
  set(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get()));
  ok = ok && set_transfer_callbacks(h, on_header, on_body, t);
  // Any setup step that failed stops the request before it is sent.
  if (!ok) {
    curl_easy_reset(h);
    return {s3_status::failure(s3_error_kind::other, "object storage request could not be made")};
  }

  const CURLcode rc = curl_easy_perform(h);
  // The options point into this frame; none may outlive it.
  curl_easy_reset(h);
  // The sink and size failures also end as a libcurl write error, so their own messages are
  // reported first, as the more precise ones.
  if (!t.sink_status.ok())
    return {s3_status::failure(s3_error_kind::other, t.sink_status.message())};
  if (t.too_long)
    return {s3_status::failure(s3_error_kind::other, "object storage answer too long")};
  // A transfer that never completed a final header block is treated as unreachable, even if
  // libcurl reported success.
  if (rc != CURLE_OK || !t.headers_complete) {
    // Once the deadline has passed, a broken transfer is reported as the deadline rather than with
    // libcurl's text.
    if (ctx.done()) return {s3_status::failure(s3_error_kind::unreachable, "deadline reached")};
    std::string text = "object storage unreachable: ";
    text += error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return {s3_status::failure(s3_error_kind::unreachable, shown(text))};
  }
  // Success means only that an answer arrived. Its status code may still be an error.
  return {{}, std::move(t.result)};
}

s3_status s3_client::impl::failure_of(const request& req, const answer& a) const {
  std::string code, message;
  // Code and Message are read only from a body that parses with an Error root. Otherwise both stay
  // empty and kind_of goes by the HTTP status.
  if (const auto doc = parse_xml(a.body); doc && doc->name == "Error") {
    code = doc->child_text("Code");
    message = doc->child_text("Message");
  }
  const s3_error_kind kind = kind_of(a.code, code, message);
  std::string text = "object storage refused " + req.method + ": HTTP " + std::to_string(a.code);
  if (!code.empty()) text += " " + shown(code);
  if (!message.empty()) text += ": " + shown(message);
  if (kind == s3_error_kind::clock_skew)
    text += " (this host's clock differs too much from the server's)";
  // The code kept in the status is escaped and masked, like the text shown.
  return s3_status::failure(kind, std::move(text), shown(code), a.code);
}

s3_result<answer> s3_client::impl::expect_success(const run_context& ctx, const request& req) {
  s3_result<answer> r = exchange(ctx, req);
  // Only 200 to 299 pass. A 3xx, which is never followed, becomes a failure too.
  if (r.ok() && (r.value.code < 200 || r.value.code > 299)) r.status = failure_of(req, r.value);
  return r;
}

s3_status s3_client::impl::delete_key(const run_context& ctx, std::string_view key,
                                      query_list query) {
  // The query selects what is deleted: a version, an upload, or the object itself when empty.
  const request req{.method = "DELETE", .key = std::string(key), .query = std::move(query)};
  return expect_success(ctx, req).status;
}

s3_result<xml_node> s3_client::impl::expect_document(const run_context& ctx, const request& req,
                                                     std::string_view root) {
  s3_result<answer> r = expect_success(ctx, req);
  if (!r.ok()) return {r.status};
  // The Error root is tested before the expected root, so a server error is not reported as an
  // unreadable answer.
  std::optional<xml_node> doc = parse_xml(r.value.body);
  // A completion can fail after its 200 has been sent: the error then comes
  // as the body.
  if (doc && doc->name == "Error") {
    // With the status set to 500, failure_of reports HTTP 500, and kind_of classes an unrecognised
    // code as slow_down.
    r.value.code = 500;
    return {failure_of(req, r.value)};
  }
  // Text that is not XML, is over the size limit, or has another root is unreadable.
  if (!doc || doc->name != root)
    return {s3_status::failure(s3_error_kind::other, "object storage answer unreadable")};
  return {{}, std::move(*doc)};
}

namespace {

void add_lock_headers(request& req, const s3_object_lock& lock) {
  // Mode none adds no lock headers at all.
  if (lock.mode == s3_lock_mode::none) return;
  req.headers.emplace_back("x-amz-object-lock-mode",
                           lock.mode == s3_lock_mode::compliance ? "COMPLIANCE" : "GOVERNANCE");
  req.headers.emplace_back("x-amz-object-lock-retain-until-date", format_utc(lock.retain_until));
}

std::string header_or_empty(const answer& a, const std::string& name) {
  const auto it = a.headers.find(name);
  // A missing header reads as empty text.
  return it != a.headers.end() ? it->second : std::string();
}

s3_object_info info_from_headers(const answer& a) {
  s3_object_info info;
  // A missing or malformed content-length reads as 0. Missing lock headers read as mode none and
  // retain_until 0.
  info.size = parse_count(header_or_empty(a, "content-length")).value_or(0);
  info.etag = unquote(header_or_empty(a, "etag"));
  info.version_id = header_or_empty(a, "x-amz-version-id");
  info.lock.mode = parse_lock_mode(header_or_empty(a, "x-amz-object-lock-mode"));
  info.lock.retain_until =
      parse_utc(header_or_empty(a, "x-amz-object-lock-retain-until-date")).value_or(0);
  return info;
}

// Clamped to S3's page range: 0 sends "1", and 5000 sends "1000".
std::string page_size_text(int page_size) { return std::to_string(std::clamp(page_size, 1, 1000)); }

s3_status unreadable() {
  return s3_status::failure(s3_error_kind::other, "object storage answer unreadable");
}

}  // namespace

s3_status s3_client::impl::list_pages(const run_context& ctx, const request& first,
                                      const paging& pages,
                                      const std::function<bool(const xml_node&)>& take) {
  // The markers start empty, so the first page is the request exactly as given.
  std::array<std::string, 2> markers;
  for (int page = 0; page < max_list_pages; ++page) {
    request req = first;
    for (std::size_t i = 0; i < markers.size(); ++i) {
      // Only non-empty markers are sent. A version page whose NextVersionIdMarker is empty carries
      // on with key-marker alone.
      if (!markers[i].empty()) req.query.emplace_back(pages.markers[i].first, markers[i]);
    }
    s3_result<xml_node> r = expect_document(ctx, req, pages.root);
    if (!r.ok()) return r.status;
    // Every child is passed to take, IsTruncated and the like included, and takers skip names they
    // do not want. One false fails the whole listing.
    for (const auto& c : r.value.children) {
      if (!take(c)) return unreadable();
    }
    // Anything but "true", including a missing element, ends the listing successfully.
    if (r.value.child_text("IsTruncated") != "true") return {};
    std::array<std::string, 2> next;
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (pages.markers[i].second != nullptr) next[i] = r.value.child_text(pages.markers[i].second);
    }
    // A truncated page must give a first marker, and the markers must change; otherwise the same
    // page would be fetched forever.
    if (next[0].empty() || next == markers) return unreadable();
    markers = std::move(next);
  }
  // All 100,000 pages were used up without reaching the end.
  return unreadable();
}

s3_status s3_client::impl::list_keys(const run_context& ctx, std::string_view prefix,
                                     const paging& pages,
                                     const std::function<bool(const xml_node&)>& take) {
  request first{.method = "GET"};
  // For keys this sends list-type=2, max-keys and prefix. An empty prefix is still sent, as
  // "prefix=".
  first.query = {{pages.listing.first, pages.listing.second},
                 {pages.page_size_word, page_size_text(options.page_size)},
                 {"prefix", std::string(prefix)}};
  return list_pages(ctx, first, pages, take);
}

s3_status s3_client::create_bucket(const run_context& ctx, bool object_lock) {
  // An empty key addresses the bucket itself. The PUT carries no body.
  request req{.method = "PUT"};
  if (object_lock) req.headers.emplace_back("x-amz-bucket-object-lock-enabled", "true");
  return impl_->expect_success(ctx, req).status;
}

s3_result<s3_put_result> s3_client::put_object(const run_context& ctx, std::string_view key,
                                               const s3_payload& body, const s3_object_lock& lock) {
  request req{.method = "PUT", .key = std::string(key), .body = &body};
  add_lock_headers(req, lock);
  s3_result<answer> r = impl_->expect_success(ctx, req);
  if (!r.ok()) return {r.status};
  // The ETag comes back without quotes, and the version id is empty when the server sent none.
  return {
      {},
      {unquote(header_or_empty(r.value, "etag")), header_or_empty(r.value, "x-amz-version-id")}};
}

s3_result<s3_object_info> s3_client::head_object(const run_context& ctx, std::string_view key,
                                                 std::string_view version_id) {
  request req{.method = "HEAD", .key = std::string(key)};
  // versionId is added only when a version is asked for. Otherwise the current version is read.
  if (!version_id.empty()) req.query.emplace_back("versionId", version_id);
  s3_result<answer> r = impl_->expect_success(ctx, req);
  if (!r.ok()) return {r.status};
  return {{}, info_from_headers(r.value)};
}

s3_result<s3_object_info> s3_client::get_object(const run_context& ctx, std::string_view key,
                                                const s3_sink& sink, std::string_view version_id) {
  // The sink receives the body only for a 2xx answer. An error body is buffered for failure_of.
  request req{.method = "GET", .key = std::string(key), .sink = &sink};
  if (!version_id.empty()) req.query.emplace_back("versionId", version_id);
  s3_result<answer> r = impl_->expect_success(ctx, req);
  if (!r.ok()) return {r.status};
  // The size is the content-length of this answer.
  return {{}, info_from_headers(r.value)};
}

s3_status s3_client::delete_object(const run_context& ctx, std::string_view key,
                                   std::string_view version_id) {
  query_list query;
  // An empty version id deletes by key alone.
  if (!version_id.empty()) query.emplace_back("versionId", version_id);
  return impl_->delete_key(ctx, key, std::move(query));
}

s3_result<std::vector<s3_object_entry>> s3_client::list_objects(const run_context& ctx,
                                                                std::string_view prefix) {
  std::vector<s3_object_entry> out;
  // Only Contents entries are kept, and other children are skipped. An entry without a Size or a
  // Key fails the whole listing as unreadable.
  const s3_status listed = impl_->list_keys(ctx, prefix, object_paging, [&out](const xml_node& c) {
    if (c.name != "Contents") return true;
    const auto size = parse_count(c.child_text("Size"));
    if (!size || c.child_text("Key").empty()) return false;
    out.push_back(
        {c.child_text("Key"), *size, unquote(c.child_text("ETag")), c.child_text("LastModified")});
    return true;
  });
  if (!listed.ok()) return {listed};
  return {{}, std::move(out)};
}

s3_result<std::vector<s3_version_entry>> s3_client::list_object_versions(const run_context& ctx,
                                                                         std::string_view prefix) {
  std::vector<s3_version_entry> out;
  const s3_status listed = impl_->list_keys(ctx, prefix, version_paging, [&out](const xml_node& c) {
    // A delete marker has no size or ETag, so those fields keep their defaults.
    const bool marker = c.name == "DeleteMarker";
    if (c.name != "Version" && !marker) return true;
    s3_version_entry e;
    e.key = c.child_text("Key");
    e.version_id = c.child_text("VersionId");
    e.is_latest = c.child_text("IsLatest") == "true";
    e.delete_marker = marker;
    e.last_modified = c.child_text("LastModified");
    if (!marker) {
      const auto size = parse_count(c.child_text("Size"));
      if (!size) return false;
      e.size = *size;
      e.etag = unquote(c.child_text("ETag"));
    }
    // Both the key and the version id must be present in every entry.
    if (e.key.empty() || e.version_id.empty()) return false;
    out.push_back(std::move(e));
    return true;
  });
  if (!listed.ok()) return {listed};
  return {{}, std::move(out)};
}

s3_result<std::string> s3_client::create_multipart_upload(const run_context& ctx,
                                                          std::string_view key,
                                                          const s3_object_lock& lock) {
  request req{.method = "POST", .key = std::string(key)};
  // The bare word "uploads" goes into the canonical query as "uploads=".
  req.query = {{"uploads", ""}};
  add_lock_headers(req, lock);
  s3_result<xml_node> r = impl_->expect_document(ctx, req, "InitiateMultipartUploadResult");
  if (!r.ok()) return {r.status};
  std::string id = r.value.child_text("UploadId");
  // An answer without an upload id cannot be continued, so it counts as unreadable.
  if (id.empty()) return {unreadable()};
  return {{}, std::move(id)};
}

s3_result<std::string> s3_client::upload_part(const run_context& ctx, std::string_view key,
                                              std::string_view upload_id, int part_number,
                                              const s3_payload& body) {
  // The part number range is checked before anything is sent.
  if (part_number < 1 || part_number > 10000) return {invalid("part number out of range")};
  request req{.method = "PUT", .key = std::string(key), .body = &body};
  req.query = {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}};
  s3_result<answer> r = impl_->expect_success(ctx, req);
  if (!r.ok()) return {r.status};
  // Each part's ETag is needed later for completion, so an answer without one is unreadable.
  std::string etag = unquote(header_or_empty(r.value, "etag"));
  if (etag.empty()) return {unreadable()};
  return {{}, std::move(etag)};
}

s3_result<std::vector<s3_part_entry>> s3_client::list_parts(const run_context& ctx,
                                                            std::string_view key,
                                                            std::string_view upload_id) {
  request first{.method = "GET", .key = std::string(key)};
  // Parts use their own page-size word, since part_paging has none.
  first.query = {{"max-parts", page_size_text(impl_->options.page_size)},
                 {"uploadId", std::string(upload_id)}};
  std::vector<s3_part_entry> out;
  const s3_status listed = impl_->list_pages(ctx, first, part_paging, [&out](const xml_node& c) {
    if (c.name != "Part") return true;
    const auto number = parse_count(c.child_text("PartNumber"));
    const auto size = parse_count(c.child_text("Size"));
    // The part number is checked to lie in 1 to 10000 before the cast to int.
    if (!number || *number < 1 || *number > 10000 || !size) return false;
    out.push_back({static_cast<int>(*number), *size, unquote(c.child_text("ETag"))});
    return true;
  });
  if (!listed.ok()) return {listed};
  return {{}, std::move(out)};
}

s3_result<s3_put_result> s3_client::complete_multipart_upload(
    const run_context& ctx, std::string_view key, std::string_view upload_id,
    const std::vector<s3_part_entry>& parts) {
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& p : parts) {
    // ETags are limited to letters, digits and '-', so they can go into the XML unescaped between
    // the quotes added here. Parts go in the order given, and their numbers are not checked here.
    if (!std::all_of(p.etag.begin(), p.etag.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        }))
      return {invalid("part ETag is not valid")};
    xml += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>\"" + p.etag +
           "\"</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  // The document is hashed and signed like any other upload.
  const s3_payload body = s3_payload::of(xml);
  request req{.method = "POST", .key = std::string(key), .body = &body};
  req.query = {{"uploadId", std::string(upload_id)}};
  req.headers.emplace_back("content-type", "application/xml");
  // The code check and the document checks that follow are done inline, as in expect_document,
  // with this call's own root name.
  s3_result<answer> r = impl_->exchange(ctx, req);
  if (!r.ok()) return {r.status};
  if (r.value.code < 200 || r.value.code > 299) return {impl_->failure_of(req, r.value)};
  std::optional<xml_node> doc = parse_xml(r.value.body);
  // A completion can fail after its 200, with the error sent as the body.
  if (doc && doc->name == "Error") {
    r.value.code = 500;
    return {impl_->failure_of(req, r.value)};
  }
  if (!doc || doc->name != "CompleteMultipartUploadResult") return {unreadable()};
  // The ETag comes from the document, and the version id from the headers.
  return {{}, {unquote(doc->child_text("ETag")), header_or_empty(r.value, "x-amz-version-id")}};
}

s3_status s3_client::put_object_retention(const run_context& ctx, std::string_view key,
                                          std::string_view version_id, const s3_object_lock& lock) {
  // A retention needs a mode. A lock with mode none is refused before anything is sent.
  if (lock.mode == s3_lock_mode::none) return invalid("retention needs a lock mode");
  // The Retention document, with the date in the same UTC form as the lock headers.
  const std::string xml = std::string("<Retention><Mode>") +
                          (lock.mode == s3_lock_mode::compliance ? "COMPLIANCE" : "GOVERNANCE") +
                          "</Mode><RetainUntilDate>" + format_utc(lock.retain_until) +
                          "</RetainUntilDate></Retention>";
  const s3_payload body = s3_payload::of(xml);
  request req{.method = "PUT", .key = std::string(key), .body = &body};
  req.query = {{"retention", ""}};
  // Without a version id, the retention applies to the current version.
  if (!version_id.empty()) req.query.emplace_back("versionId", version_id);
  req.headers.emplace_back("content-type", "application/xml");
  return impl_->expect_success(ctx, req).status;
}

s3_status s3_client::abort_multipart_upload(const run_context& ctx, std::string_view key,
                                            std::string_view upload_id) {
  // An upload is aborted with a DELETE on its key, selected by uploadId.
  return impl_->delete_key(ctx, key, {{"uploadId", std::string(upload_id)}});
}

s3_result<std::vector<s3_upload_entry>> s3_client::list_multipart_uploads(const run_context& ctx,
                                                                          std::string_view prefix) {
  std::vector<s3_upload_entry> out;
  const s3_status listed = impl_->list_keys(ctx, prefix, upload_paging, [&out](const xml_node& c) {
    // Initiated is kept as the server's text. An entry without a key or an upload id fails the
    // listing.
    if (c.name != "Upload") return true;
    s3_upload_entry e{c.child_text("Key"), c.child_text("UploadId"), c.child_text("Initiated")};
    if (e.key.empty() || e.upload_id.empty()) return false;
    out.push_back(std::move(e));
    return true;
  });
  if (!listed.ok()) return {listed};
  return {{}, std::move(out)};
}

s3_result<s3_bucket_versioning> s3_client::get_bucket_versioning(const run_context& ctx) {
  request req{.method = "GET"};
  req.query = {{"versioning", ""}};
  s3_result<xml_node> r = impl_->expect_document(ctx, req, "VersioningConfiguration");
  if (!r.ok()) return {r.status};
  // Only "Enabled" counts. "Suspended" or a missing Status both read as false.
  return {{}, {r.value.child_text("Status") == "Enabled"}};
}

s3_result<s3_object_lock_configuration> s3_client::get_object_lock_configuration(
    const run_context& ctx) {
  request req{.method = "GET"};
  req.query = {{"object-lock", ""}};
  s3_result<xml_node> r = impl_->expect_document(ctx, req, "ObjectLockConfiguration");
  // Every other failure passes through unchanged.
  if (!r.ok()) {
    // The answer for a bucket made without Object Lock.
    if (r.status.code() == "ObjectLockConfigurationNotFoundError") return {{}, {}};
    return {r.status};
  }
  s3_object_lock_configuration out;
  // Enabled only when ObjectLockEnabled is exactly "Enabled".
  out.enabled = r.value.child_text("ObjectLockEnabled") == "Enabled";
  if (const xml_node* rule = r.value.child("Rule")) {
    if (const xml_node* retention = rule->child("DefaultRetention")) {
      out.default_mode = parse_lock_mode(retention->child_text("Mode"));
      // Days that are missing or malformed read as 0. The cap of 36500 keeps the cast to int in
      // range.
      out.default_days = static_cast<int>(
          std::min<std::uint64_t>(parse_count(retention->child_text("Days")).value_or(0), 36500));
    }
  }
  // With no Rule or DefaultRetention, the default mode and days keep their initial values.
  return {{}, out};
}
