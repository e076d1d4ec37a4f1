/*
 * Implements the age file format on OpenSSL: X25519 keys written as bech32 text, reading recipient
 * and identity key files, a streaming encryptor and a streaming decryptor. The encryptor draws a
 * random file key and wraps it for each recipient in an X25519 stanza. It MACs the header with a
 * key derived from that file key and appends a random nonce. It then seals the plaintext in chunks
 * of age_chunk_bytes under a key derived from the file key and nonce, handing header and chunks to
 * the sink. The decryptor takes ciphertext in pieces of any size, moving from header to nonce to
 * payload, and holds back the latest full chunk so that finish can require the final flag. Each
 * class must see start or resume, then write, then finish; after any error it stays failed.
 */
#include "common/base/age_format.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/base/bech32.h"
#include "common/base/unique_fd.h"

// The library's chunk cipher: one ChaCha20-Poly1305 context, keyed once,
// reused for every chunk with a new nonce (an 11-byte big-endian chunk
// counter and a final-chunk flag byte), so that a chunk costs no allocation
// and no key schedule.
class age_chunk_cipher {
 public:
  // ctx_ is still null when init never ran, and EVP_CIPHER_CTX_free accepts null.
  ~age_chunk_cipher() { EVP_CIPHER_CTX_free(ctx_); }

  // Sets the cipher, key and direction once and leaves the nonce unset; start_chunk supplies it
  // before each chunk. Must succeed before seal or open is called, and returns false when the
  // context cannot be allocated or keyed.
  bool init(const std::uint8_t* key32, bool encrypt) {
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return false;
    encrypt_ = encrypt;
    return EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key32, nullptr,
                             encrypt ? 1 : 0) == 1;
  }

  // Writes n + age_tag_bytes bytes to `out`.
  bool seal(const std::uint8_t* in, std::size_t n, bool last, std::uint8_t* out) {
    // ChaCha20 is a stream cipher, so len comes back equal to n and Final adds nothing; the tag is
    // then fetched to out + n. An empty chunk skips Update and gets only Final and the tag.
    int len = 0, final_len = 0;
    return start_chunk(last) &&
           (n == 0 || EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n)) == 1) &&
           EVP_EncryptFinal_ex(ctx_, out + len, &final_len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, age_tag_bytes, out + n) == 1;
  }

  // Opens n bytes (ciphertext and tag, n >= age_tag_bytes) into `out`
  // (n - age_tag_bytes bytes); false when they do not authenticate under
  // this counter and flag.
  bool open(const std::uint8_t* in, std::size_t n, bool last, std::uint8_t* out) {
    // The tag has to be set before DecryptFinal, which is the call that checks it and fails on a
    // mismatch; DecryptUpdate has already written plaintext into `out` by then, so `out` is
    // meaningful only when this returns true.
    const std::size_t text = n - age_tag_bytes;
    int len = 0, final_len = 0;
    return start_chunk(last) &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, age_tag_bytes,
                               const_cast<std::uint8_t*>(in + text)) == 1 &&
           (text == 0 || EVP_DecryptUpdate(ctx_, out, &len, in, static_cast<int>(text)) == 1) &&
           EVP_DecryptFinal_ex(ctx_, out + len, &final_len) == 1;
  }

  // Callers advance only after a chunk has succeeded, so the counter equals the number of chunks
  // already processed; finish() on the decrypting side reads it to tell an empty stream from an
  // empty trailing chunk.
  void advance() { ++counter_; }
  std::uint64_t counter() const { return counter_; }

 private:
  // Re-initialises with only the nonce, keeping the key schedule from init. Bytes 0 to 2 stay zero
  // and bytes 3 to 10 hold the counter big-endian: counter 1 sets only nonce[10] to 1, and i = 7
  // writes the top counter byte to nonce[3]. Byte 11 is the final-chunk flag.
  bool start_chunk(bool last) {
    // A 64-bit counter fills the low bytes of the 11: 2^64 chunks are far
    // beyond any stream.
    std::uint8_t nonce[12] = {};
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    nonce[11] = last ? 1 : 0;
    return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, encrypt_ ? 1 : 0) == 1;
  }

  // Owned by this object and freed in the destructor.
  EVP_CIPHER_CTX* ctx_ = nullptr;
  // Remembered so that start_chunk re-initialises in the same direction that init chose.
  bool encrypt_ = true;
  // Index of the next chunk; starts at 0, so the first chunk and any one-shot use get counter 0.
  std::uint64_t counter_ = 0;
};

namespace {

// The first header line; the decryptor checks incoming bytes against it as they arrive.
constexpr std::string_view version_line = "age-encryption.org/v1";
// HKDF info string for the key that wraps the file key in an X25519 stanza.
constexpr std::string_view x25519_info = "age-encryption.org/v1/X25519";
// Human-readable part of a recipient's bech32 text, compared exactly in decode_key_text.
constexpr std::string_view recipient_hrp = "age";
// Human-readable part of identity text; also matched case-insensitively to catch secrets pasted
// into a recipients file.
constexpr std::string_view identity_hrp = "AGE-SECRET-KEY-";
constexpr std::size_t file_key_bytes = 16;
// Size of the random payload nonce, which follows the header's last newline as raw bytes and salts
// the payload key.
constexpr std::size_t nonce_bytes = 16;
// Width of a full stanza body line; a shorter line ends the body.
constexpr std::size_t body_line_chars = 64;
// A sealed full chunk is its plaintext plus the Poly1305 tag.
constexpr std::size_t sealed_chunk_bytes = age_chunk_bytes + age_tag_bytes;

// One static status shared by every caller; each return copies it into the function's status
// result.
const status& library_failure() {
  static const status s = status::error("cryptographic library failure");
  return s;
}

struct pkey_free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pkey_ctx_free {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct kdf_ctx_free {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;

// Wipes a buffer of secrets on every way out of a scope.
template <typename T>
struct wipe_on_exit {
  // Held by reference, so the guard must be declared after the buffer it wipes; it is then
  // destroyed first.
  T& buffer;
  // Wipes size() bytes at the moment of destruction, so it covers whatever size the buffer has by
  // then.
  ~wipe_on_exit() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};

// OpenSSL takes unsigned bytes; this views a string's characters as such without copying.
const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// HKDF-SHA256 with a fixed 32-byte output into out32; false on any library error.
bool hkdf_sha256(const std::uint8_t* ikm, std::size_t ikm_n, const std::uint8_t* salt,
                 std::size_t salt_n, std::string_view info, std::uint8_t* out32) {
  // The context takes its own reference to the fetched KDF, so the fetched handle can be freed at
  // once.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, kdf_ctx_free> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  // A writable array because the OSSL_PARAM constructor takes char*; the length 0 makes it measure
  // the string.
  char digest[] = "SHA256";
  // Five slots: digest, key, optional salt, info and the end marker.
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm), ikm_n);
  // An absent salt is HKDF's string of zeros, which keys HMAC exactly as the
  // empty salt does.
  if (salt_n > 0) {
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt),
                                             salt_n);
  }
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                           info.size());
  *p = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out32, 32, params) == 1;
}

// EVP_Q_mac returns null on failure; the length check confirms a full SHA-256 output.
bool hmac_sha256(const std::uint8_t* key32, std::string_view data, std::uint8_t* out32) {
  std::size_t out_n = 0;
  return EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key32, 32, bytes_of(data),
                   data.size(), out32, 32, &out_n) != nullptr &&
         out_n == 32;
}

// Interprets 32 bytes as an X25519 private key; returns null when OpenSSL refuses them.
pkey_ptr x25519_private(const std::uint8_t* secret32) {
  return pkey_ptr(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret32, 32));
}

// Derives the public key by building the private key and reading back its raw public half; n goes
// in as the buffer size and comes out as the length written.
bool x25519_public(const std::uint8_t* secret32, std::uint8_t* public32) {
  pkey_ptr key = x25519_private(secret32);
  std::size_t n = 32;
  return key && EVP_PKEY_get_raw_public_key(key.get(), public32, &n) == 1 && n == 32;
}

// False also when the result is all zeros (a low-order point), which
// OpenSSL refuses and which the format forbids.
bool x25519_shared(const std::uint8_t* secret32, const std::uint8_t* peer32,
                   std::uint8_t* shared32) {
  pkey_ptr key = x25519_private(secret32);
  pkey_ptr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer32, 32));
  if (!key || !peer) return false;
  std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t n = 32;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared32, &n) != 1 || n != 32) {
    return false;
  }
  // ORs every byte with no early exit, so the result is zero only when all 32 bytes are zero.
  std::uint8_t any = 0;
  for (int i = 0; i < 32; ++i) any |= shared32[i];
  return any != 0;
}

// One-shot ChaCha20-Poly1305 under a zero nonce, for the file key in a
// stanza body (each wrapping key is used once).
bool seal_once(const std::uint8_t* key32, const std::uint8_t* in, std::size_t n,
               std::uint8_t* out) {
  // A fresh cipher has counter 0, and `last` is false, so every byte of the nonce is zero.
  age_chunk_cipher cipher;
  return cipher.init(key32, true) && cipher.seal(in, n, false, out);
}
bool open_once(const std::uint8_t* key32, const std::uint8_t* in, std::size_t n,
               std::uint8_t* out) {
  age_chunk_cipher cipher;
  return cipher.init(key32, false) && cipher.open(in, n, false, out);
}

// Base64 without padding, as the header's stanzas and MAC carry it.
std::string base64_unpadded(const std::uint8_t* data, std::size_t n) {
  // EVP_EncodeBlock writes four characters per three bytes, padded, plus a NUL. For n = 32: (34 /
  // 3) * 4 + 1 = 45 bytes of room, len comes back 44 with one '=', and trimming leaves 43
  // characters.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Only the standard alphabet; '=' and whitespace are refused here, since EVP_DecodeBlock would
// otherwise accept or skip them.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decodes unpadded, canonical base64 (the unused low bits zero): the only
// form the format allows. EVP_DecodeBlock wants padding and skips
// whitespace, so the characters are checked first and the result encoded
// again and compared.
bool base64_decode_canonical(std::string_view text, std::vector<std::uint8_t>* out) {
  // No byte count encodes to a length of 1 mod 4: 1 byte gives 2 characters, 2 give 3 and 3 give
  // 4.
  if (text.size() % 4 == 1) return false;
  if (!std::all_of(text.begin(), text.end(), is_base64_char)) return false;
  std::string padded(text);
  // Pads to a multiple of four, as EVP_DecodeBlock requires.
  padded.append((4 - text.size() % 4) % 4, '=');
  // Three bytes per group of four characters, plus one spare byte.
  out->assign(padded.size() / 4 * 3 + 1, 0);
  const int len =
      EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(padded.data()),
                      static_cast<int>(padded.size()));
  if (len < 0) return false;
  // EVP_DecodeBlock counts the bytes of padding characters in its length, so the true length comes
  // from the unpadded text: 43 characters pad to 44, decode to 33 bytes, and are cut to 43 * 3 / 4
  // = 32.
  out->resize(text.size() * 3 / 4);
  // Re-encoding gives back the same text only when the unused low bits were zero, so any second
  // spelling of the same bytes is refused.
  return base64_unpadded(out->data(), out->size()) == text;
}

// Visible ASCII, which excludes the space and control characters.
bool is_vchar(char c) { return c >= 33 && c <= 126; }

// Empty pieces are kept and there is always at least one piece: "a\n" gives {"a", ""} and "" gives
// {""}.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Spaces and tabs are trimmed at both ends, but a carriage return only at the end, so lines of
// CRLF files lose their '\r'.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Needs valid bech32, the exact given human-readable part, and 5-bit groups that regroup into
// exactly 32 bytes; anything else yields nullopt.
std::optional<std::vector<std::uint8_t>> decode_key_text(std::string_view text,
                                                         std::string_view hrp) {
  std::optional<bech32_parts> parts = bech32_decode(text);
  if (!parts || parts->hrp != hrp) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> bytes = bytes_from_5bit(parts->data5);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

std::string key_text(std::string_view hrp, const std::uint8_t* key32) {
  return bech32_encode(hrp, bytes_to_5bit(key32, 32));
}

// The lines of a key file that are neither blank nor comments, with their
// numbers from 1, passed to `take`; an error from `take` names the line.
template <typename Take>
status for_each_key_line(std::string_view text, std::string_view file_kind, Take take) {
  // Counts every line, blank and comment lines included, so the numbers in errors match the file.
  std::size_t number = 0;
  for (std::string_view line : split(text, '\n')) {
    ++number;
    line = trim_blanks(line);
    if (line.empty() || line.front() == '#') continue;
    // `take` returns null to accept a line, or a reason that stops the loop.
    if (const char* why = take(line); why != nullptr) {
      return status::error(std::string(file_kind) + " line " + std::to_string(number) + ": " + why);
    }
  }
  return {};
}

// Reads the whole regular file at `path` into `text`.
status read_key_file(const std::string& path, std::string* text) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a FIFO, which fstat then rejects as not regular.
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return status::from_errno(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return status::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return status::error("key file is not a regular file");
  // Rejects an oversized file before reading anything.
  if (static_cast<unsigned long long>(st.st_size) > max_age_key_file_bytes) {
    return status::error("key file is too large");
  }
  text->assign(max_age_key_file_bytes + 1, '\0');
  std::size_t have = 0;
  while (have < text->size()) {
    const ssize_t n = read(fd.get(), text->data() + have, text->size() - have);
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status::from_errno(errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_age_key_file_bytes) return status::error("key file is too large");
  text->resize(have);
  return {};
}

}  // namespace

// --- Keys ---------------------------------------------------------------

age_identity::~age_identity() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

// Copies the secret, then derives the matching public key into the recipient; after a success the
// two belong together.
status age_identity::set_secret(const std::uint8_t* secret32) {
  std::memcpy(secret_.data(), secret32, 32);
  if (!x25519_public(secret_.data(), recipient_.public_key.data())) return library_failure();
  return {};
}

// On failure the recipient is left unchanged.
status parse_age_recipient(std::string_view text, age_recipient* recipient) {
  std::optional<std::vector<std::uint8_t>> key = decode_key_text(text, recipient_hrp);
  if (!key) return status::error("not an age public key");
  std::copy(key->begin(), key->end(), recipient->public_key.begin());
  return {};
}

std::string age_recipient_text(const age_recipient& recipient) {
  return key_text(recipient_hrp, recipient.public_key.data());
}

status parse_age_identity(std::string_view text, age_identity* identity) {
  std::optional<std::vector<std::uint8_t>> key = decode_key_text(text, identity_hrp);
  if (!key) return status::error("not an age identity");
  // The decoded secret is wiped when the function returns, after set_secret has taken its copy.
  wipe_on_exit<std::vector<std::uint8_t>> wipe{*key};
  return identity->set_secret(key->data());
}

// Encodes with the lowercase human-readable part and then uppercases every letter; bech32 accepts
// text that is all in one case.
std::string age_identity_text(const age_identity& identity) {
  std::string text = key_text("age-secret-key-", identity.secret().data());
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A fresh random secret, wiped when the function returns.
status generate_age_identity(age_identity* identity) {
  std::array<std::uint8_t, 32> secret{};
  wipe_on_exit<std::array<std::uint8_t, 32>> wipe{secret};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) return library_failure();
  return identity->set_secret(secret.data());
}

status parse_age_recipients(std::string_view text, std::vector<age_recipient>* recipients) {
  // Cleared first; recipients from lines before a failing line stay in the vector when an error
  // returns.
  recipients->clear();
  RETURN_IF_ERROR(
      for_each_key_line(text, "recipients file", [&](std::string_view line) -> const char* {
        // Checked first, so that the error says what went wrong with a secret
        // that was pasted into the wrong file.
        if (starts_with_ignoring_case(line, identity_hrp)) return "a private key, not a public key";
        age_recipient recipient;
        if (!parse_age_recipient(line, &recipient).ok()) return "not an age public key";
        recipients->push_back(recipient);
        return nullptr;
      }));
  // A file holding only blank or comment lines is refused.
  if (recipients->empty()) return status::error("recipients file has no public key");
  return {};
}

status parse_age_identities(std::string_view text, std::vector<age_identity>* identities) {
  identities->clear();
  bool library_failed = false;
  RETURN_IF_ERROR(
      for_each_key_line(text, "identity file", [&](std::string_view line) -> const char* {
        age_identity identity;
        // Checked separately, so that bad text is reported with its line number.
        if (!decode_key_text(line, identity_hrp)) return "not an age identity";
        // The text already decoded, so a failure here can only come from set_secret's key
        // derivation; the flag records it, the line is skipped, and the library failure is
        // returned after the loop.
        if (!parse_age_identity(line, &identity).ok()) {
          library_failed = true;
          return nullptr;
        }
        identities->push_back(identity);
        return nullptr;
      }));
  if (library_failed) return library_failure();
  if (identities->empty()) return status::error("identity file has no identity");
  return {};
}

status read_age_recipients_file(const std::string& path, std::vector<age_recipient>* recipients) {
  std::string text;
  // The file text may hold secret keys, so it is wiped on every return.
  wipe_on_exit<std::string> wipe{text};
  RETURN_IF_ERROR(read_key_file(path, &text));
  return parse_age_recipients(text, recipients);
}

status read_age_identity_file(const std::string& path, std::vector<age_identity>* identities) {
  std::string text;
  wipe_on_exit<std::string> wipe{text};
  RETURN_IF_ERROR(read_key_file(path, &text));
  return parse_age_identities(text, identities);
}

// --- Encryption ---------------------------------------------------------

age_stream_keys::~age_stream_keys() { OPENSSL_cleanse(file_key.data(), file_key.size()); }

age_encryptor::age_encryptor(age_sink sink) : sink_(std::move(sink)) {}
// pending_ holds plaintext that has not yet been sealed.
age_encryptor::~age_encryptor() { OPENSSL_cleanse(pending_.data(), pending_.size()); }

// Every error path passes through here, so every later call finds a state other than created or
// streaming and is refused.
status age_encryptor::fail(status s) {
  state_ = state::failed;
  return s;
}

status age_encryptor::start(const std::vector<age_recipient>& recipients, age_stream_keys* keys) {
  if (state_ != state::created) return fail(status::error("age encryption already started"));
  if (recipients.empty()) return fail(status::error("no age recipient"));
  // Each secret gets a guard, so it is wiped on every return, error paths included.
  std::array<std::uint8_t, file_key_bytes> file_key{};
  std::array<std::uint8_t, 32> ephemeral{}, shared{}, wrap_key{}, derived{};
  wipe_on_exit<decltype(file_key)> wipe_file_key{file_key};
  wipe_on_exit<decltype(ephemeral)> wipe_ephemeral{ephemeral};
  wipe_on_exit<decltype(shared)> wipe_shared{shared};
  wipe_on_exit<decltype(wrap_key)> wipe_wrap{wrap_key};
  wipe_on_exit<decltype(derived)> wipe_derived{derived};
  if (RAND_bytes(file_key.data(), file_key_bytes) != 1) return fail(library_failure());

  std::string header(version_line);
  header += '\n';
  for (const age_recipient& recipient : recipients) {
    // Bytes 0 to 31 receive the ephemeral public share and bytes 32 to 63 the recipient's key;
    // together they are the HKDF salt.
    std::uint8_t share_and_recipient[64];
    std::uint8_t body[file_key_bytes + age_tag_bytes];
    // A new ephemeral key for each recipient.
    if (RAND_bytes(ephemeral.data(), 32) != 1 ||
        !x25519_public(ephemeral.data(), share_and_recipient)) {
      return fail(library_failure());
    }
    // An all-zero shared secret means this public key cannot be used.
    if (!x25519_shared(ephemeral.data(), recipient.public_key.data(), shared.data())) {
      return fail(status::error("age public key unusable"));
    }
    std::memcpy(share_and_recipient + 32, recipient.public_key.data(), 32);
    // The wrap key is HKDF(shared secret, salt = share followed by recipient key, X25519 info); it
    // seals the file key once under a zero nonce.
    if (!hkdf_sha256(shared.data(), 32, share_and_recipient, 64, x25519_info, wrap_key.data()) ||
        !seal_once(wrap_key.data(), file_key.data(), file_key_bytes, body)) {
      return fail(library_failure());
    }
    // Both fit on one line: 43 characters each.
    header += "-> X25519 " + base64_unpadded(share_and_recipient, 32) + '\n';
    header += base64_unpadded(body, sizeof body) + '\n';
  }
  // The MAC covers everything up to and including "---", without the space that follows.
  header += "---";
  std::uint8_t mac[32];
  // The MAC key is HKDF of the file key with no salt and info "header".
  if (!hkdf_sha256(file_key.data(), file_key_bytes, nullptr, 0, "header", derived.data()) ||
      !hmac_sha256(derived.data(), header, mac)) {
    return fail(library_failure());
  }
  header += ' ' + base64_unpadded(mac, sizeof mac) + '\n';

  // The nonce follows the MAC line's newline as raw bytes and is kept as the last bytes of the
  // header string, where resume and open_stream look for it.
  std::uint8_t nonce[nonce_bytes];
  if (RAND_bytes(nonce, nonce_bytes) != 1) return fail(library_failure());
  header.append(reinterpret_cast<const char*>(nonce), nonce_bytes);
  // Optional; the saved header and file key let a later encryptor resume the same stream key.
  if (keys != nullptr) {
    keys->header = header;
    std::copy(file_key.begin(), file_key.end(), keys->file_key.begin());
  }
  return open_stream(std::move(header), file_key.data());
}

// Before reusing a saved header, recomputes its MAC under the saved file key, so a header and key
// that do not belong together are refused.
status age_encryptor::resume(const age_stream_keys& keys) {
  if (state_ != state::created) return fail(status::error("age encryption already started"));
  // The header ends in "--- " MAC "\n" and the nonce; the MAC covers
  // everything up to and including "---".
  const std::string& header = keys.header;
  // A 32-byte MAC in unpadded base64.
  const std::size_t mac_text_bytes = 43;
  // "--- " (4) + 43 MAC characters + "\n" (1) + 16 nonce bytes = 64 bytes at the end of the
  // header.
  const std::size_t tail = 4 + mac_text_bytes + 1 + nonce_bytes;
  const status mismatch = status::error("age stream keys do not match their header");
  // Also requires the header to be at least the version line plus this tail.
  if (header.size() < version_line.size() + tail ||
      header.compare(header.size() - tail, 4, "--- ") != 0) {
    return fail(mismatch);
  }
  std::array<std::uint8_t, 32> derived{};
  wipe_on_exit<decltype(derived)> wipe_derived{derived};
  std::uint8_t mac[32];
  // Cuts the header just after "---", the same span that start() MACs.
  const std::string_view covered(header.data(), header.size() - tail + 3);
  if (!hkdf_sha256(keys.file_key.data(), file_key_bytes, nullptr, 0, "header", derived.data()) ||
      !hmac_sha256(derived.data(), covered, mac)) {
    return fail(library_failure());
  }
  // Compared as base64 text against the 43 characters stored after "--- ".
  if (base64_unpadded(mac, sizeof mac) !=
      std::string_view(header).substr(header.size() - tail + 4, mac_text_bytes)) {
    return fail(mismatch);
  }
  // Passes a copy of the header, because open_stream takes it by value.
  return open_stream(header, keys.file_key.data());
}

// Shared by start and resume: derives the payload key, emits the header and enables write.
status age_encryptor::open_stream(std::string header, const std::uint8_t* file_key) {
  std::array<std::uint8_t, 32> derived{};
  wipe_on_exit<decltype(derived)> wipe_derived{derived};
  // The nonce is the last nonce_bytes of the header string.
  const auto* nonce =
      reinterpret_cast<const std::uint8_t*>(header.data() + header.size()) - nonce_bytes;
  cipher_ = std::make_unique<age_chunk_cipher>();
  // Payload key = HKDF(file key, salt = nonce, info "payload").
  if (!hkdf_sha256(file_key, file_key_bytes, nonce, nonce_bytes, "payload", derived.data()) ||
      !cipher_->init(derived.data(), true)) {
    return fail(library_failure());
  }
  // pending_ never holds more than one chunk of plaintext; sealed_ is sized once for a full sealed
  // chunk and reused.
  pending_.reserve(age_chunk_bytes);
  sealed_.resize(sealed_chunk_bytes);
  // Set before the sink runs, so that a failing sink can still move the state to failed.
  state_ = state::streaming;
  status s = sink_(header);
  if (!s.ok()) return fail(std::move(s));
  return {};
}

// Seals into sealed_, advances the counter only after the seal succeeds, then passes n plus the
// tag to the sink.
status age_encryptor::seal_chunk(const std::uint8_t* plaintext, std::size_t n, bool last) {
  if (!cipher_->seal(plaintext, n, last, sealed_.data())) return fail(library_failure());
  cipher_->advance();
  status s =
      sink_(std::string_view(reinterpret_cast<const char*>(sealed_.data()), n + age_tag_bytes));
  if (!s.ok()) return fail(std::move(s));
  return {};
}

status age_encryptor::write(std::string_view plaintext) {
  if (state_ != state::streaming) return fail(status::error("age encryption not streaming"));
  // With pending_ empty and 2.5 chunks of input, two chunks are sealed straight from the input and
  // the half chunk is buffered. With exactly one chunk of input it is buffered, not sealed,
  // because the test requires more than a chunk.
  const std::uint8_t* in = bytes_of(plaintext);
  std::size_t left = plaintext.size();
  while (left > 0) {
    // A full chunk is sealed only once more data follows it: the last chunk
    // carries the final flag, and only finish() knows which one that is.
    if (pending_.size() == age_chunk_bytes) {
      RETURN_IF_ERROR(seal_chunk(pending_.data(), age_chunk_bytes, false));
      pending_.clear();
    }
    if (pending_.empty() && left > age_chunk_bytes) {
      RETURN_IF_ERROR(seal_chunk(in, age_chunk_bytes, false));
      in += age_chunk_bytes;
      left -= age_chunk_bytes;
      continue;
    }
    // Fills pending_ up to one chunk; a full pending_ is sealed at the top of a later pass only if
    // more input remains.
    const std::size_t take = std::min(left, age_chunk_bytes - pending_.size());
    pending_.insert(pending_.end(), in, in + take);
    in += take;
    left -= take;
  }
  return {};
}

status age_encryptor::finish() {
  if (state_ != state::streaming) return fail(status::error("age encryption not streaming"));
  // An empty stream has one empty final chunk, the only empty chunk allowed.
  RETURN_IF_ERROR(seal_chunk(pending_.data(), pending_.size(), true));
  // Wipes the buffered plaintext before the size is cleared.
  OPENSSL_cleanse(pending_.data(), pending_.size());
  pending_.clear();
  state_ = state::finished;
  return {};
}

// --- Decryption ---------------------------------------------------------

std::string_view age_fault_text(age_fault fault) {
  // Each fault maps to the message that its failing call returns.
  switch (fault) {
    case age_fault::none:
      return "";
    case age_fault::malformed_header:
      return "not an age file, or its header is malformed";
    case age_fault::no_identity_matches:
      return "no identity matches any recipient of the age file";
    case age_fault::header_mac:
      return "age header damaged: its MAC does not match";
    case age_fault::damaged_chunk:
      return "age payload damaged: a chunk fails authentication";
    case age_fault::truncated:
      return "age payload truncated: no final chunk";
    case age_fault::trailing_data:
      return "age payload has data after its final chunk";
    case age_fault::sink:
      return "age output failed";
    case age_fault::crypto_library:
      return "cryptographic library failure";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

age_decryptor::age_decryptor(std::vector<age_identity> identities, age_sink sink)
    : identities_(std::move(identities)), sink_(std::move(sink)) {}

age_decryptor::~age_decryptor() {
  // Both the file key and the last opened plaintext are wiped.
  OPENSSL_cleanse(file_key_.data(), file_key_.size());
  OPENSSL_cleanse(opened_.data(), opened_.size());
}

// The fault is kept so that later calls repeat the same message.
status age_decryptor::fail(age_fault fault, status s) {
  state_ = state::failed;
  fault_ = fault;
  return s;
}

status age_decryptor::write(std::string_view ciphertext) {
  // Each state consumes part of the input, so one call can cross from header to nonce to payload.
  while (!ciphertext.empty()) {
    switch (state_) {
      case state::header:
        RETURN_IF_ERROR(take_header(&ciphertext));
        break;
      case state::nonce: {
        // The nonce may arrive split across several calls.
        const std::size_t take = std::min(ciphertext.size(), nonce_bytes - nonce_have_);
        std::memcpy(nonce_.data() + nonce_have_, ciphertext.data(), take);
        nonce_have_ += take;
        ciphertext.remove_prefix(take);
        if (nonce_have_ == nonce_bytes) {
          // The payload key is derived once the last nonce byte is in, as in open_stream.
          std::array<std::uint8_t, 32> payload_key{};
          wipe_on_exit<decltype(payload_key)> wipe{payload_key};
          cipher_ = std::make_unique<age_chunk_cipher>();
          if (!hkdf_sha256(file_key_.data(), file_key_bytes, nonce_.data(), nonce_bytes, "payload",
                           payload_key.data()) ||
              !cipher_->init(payload_key.data(), false)) {
            return fail(age_fault::crypto_library, library_failure());
          }
          pending_.reserve(sealed_chunk_bytes);
          opened_.resize(age_chunk_bytes);
          state_ = state::payload;
        }
        break;
      }
      case state::payload: {
        // A full sealed chunk is opened only once more bytes follow it, so
        // that finish() sees the last one and can demand its final flag.
        if (pending_.size() == sealed_chunk_bytes) {
          RETURN_IF_ERROR(open_full_chunk(pending_.data()));
          pending_.clear();
        }
        // Straight from the input when a whole chunk and more is there: no copy.
        if (pending_.empty() && ciphertext.size() > sealed_chunk_bytes) {
          RETURN_IF_ERROR(open_full_chunk(bytes_of(ciphertext)));
          ciphertext.remove_prefix(sealed_chunk_bytes);
          break;
        }
        const std::size_t take = std::min(ciphertext.size(), sealed_chunk_bytes - pending_.size());
        pending_.insert(pending_.end(), ciphertext.data(), ciphertext.data() + take);
        ciphertext.remove_prefix(take);
        break;
      }
      // Any byte written after a successful finish is trailing data.
      case state::finished:
        return fail(age_fault::trailing_data,
                    status::error(std::string(age_fault_text(age_fault::trailing_data))));
      // A failed decryptor repeats its first fault's message.
      case state::failed:
        return status::error(std::string(age_fault_text(fault_)));
    }
  }
  return {};
}

// Gathers the header line by line until the MAC line ("--- …") is complete,
// then opens it. The first bytes are checked against the version line as they
// come, so that a file of another kind fails at once rather than after
// max_age_header_bytes.
status age_decryptor::take_header(std::string_view* input) {
  // Takes at most one line, through its newline, so the bytes after the MAC line stay in the input
  // for the nonce state.
  const std::size_t end = input->find('\n');
  const std::size_t take = end == std::string_view::npos ? input->size() : end + 1;
  // Found before the append, this is where the line now being completed begins.
  const std::size_t line_start = [&] {
    const std::size_t at = header_.rfind('\n');
    return at == std::string::npos ? 0 : at + 1;
  }();
  header_.append(input->substr(0, take));
  input->remove_prefix(take);
  // Compares as much of the version line and its newline as has arrived: after 5 bytes, 5 are
  // compared.
  const std::size_t check = std::min(header_.size(), version_line.size() + 1);
  if (header_.compare(0, check, std::string(version_line) + '\n', 0, check) != 0 ||
      header_.size() > max_age_header_bytes) {
    return fail(age_fault::malformed_header,
                status::error(std::string(age_fault_text(age_fault::malformed_header))));
  }
  // A partial line waits for more input.
  if (end == std::string_view::npos) return {};
  // A completed line beginning "---" is the MAC line, which ends the header.
  if (header_.compare(line_start, 3, "---") != 0) return {};
  RETURN_IF_ERROR(open_header());
  // open_header reads header_, so it is freed only afterwards.
  header_.clear();
  header_.shrink_to_fit();
  state_ = state::nonce;
  return {};
}

status age_decryptor::open_header() {
  const status malformed = status::error(std::string(age_fault_text(age_fault::malformed_header)));
  // The header ends with a newline, so the last piece is empty.
  std::vector<std::string_view> lines = split(header_, '\n');
  // Drops the empty piece after the final newline.
  lines.pop_back();
  struct x25519_stanza {
    std::vector<std::uint8_t> share, body;
  };
  std::vector<x25519_stanza> stanzas;
  std::size_t i = 1;  // line 0 is the version line, checked as it came
  while (i < lines.size() && lines[i].substr(0, 3) == "-> ") {
    std::vector<std::string_view> args = split(lines[i].substr(3), ' ');
    for (std::string_view arg : args) {
      // An empty argument, as from two spaces in a row, or a non-visible character makes the
      // header malformed.
      if (arg.empty() || !std::all_of(arg.begin(), arg.end(), is_vchar))
        return fail(age_fault::malformed_header, malformed);
    }
    ++i;
    // The body: full lines of 64 characters, ended by a shorter one (which
    // may be empty).
    std::string body_text;
    while (true) {
      // The body may not reach the last line, which must be the MAC line.
      if (i >= lines.size() - 1 || lines[i].size() > body_line_chars)
        return fail(age_fault::malformed_header, malformed);
      body_text += lines[i];
      // A line shorter than 64 characters ends the body, so a body of exactly 64 characters needs
      // an empty line after it. A 43-character body is a single line.
      if (lines[i++].size() < body_line_chars) break;
    }
    x25519_stanza stanza;
    // Every stanza's body is checked, including the kinds skipped just after.
    if (!base64_decode_canonical(body_text, &stanza.body))
      return fail(age_fault::malformed_header, malformed);
    if (args[0] != "X25519") continue;  // another kind of recipient: not ours
    // An X25519 stanza has exactly the type and the share as arguments.
    if (args.size() != 2 || !base64_decode_canonical(args[1], &stanza.share) ||
        stanza.share.size() != 32 || stanza.body.size() != file_key_bytes + age_tag_bytes) {
      return fail(age_fault::malformed_header, malformed);
    }
    stanzas.push_back(std::move(stanza));
  }
  // The MAC line, the last one.
  std::vector<std::uint8_t> mac;
  // The MAC line must come directly after the last stanza and be the final line.
  if (i != lines.size() - 1 || lines[i].substr(0, 4) != "--- " ||
      !base64_decode_canonical(lines[i].substr(4), &mac) || mac.size() != 32) {
    return fail(age_fault::malformed_header, malformed);
  }

  bool found = false;
  std::array<std::uint8_t, 32> shared{}, wrap_key{};
  wipe_on_exit<decltype(shared)> wipe_shared{shared};
  wipe_on_exit<decltype(wrap_key)> wipe_wrap{wrap_key};
  // Tries each identity against each X25519 stanza until one unwraps the file key. A failed unwrap
  // only means the pair does not match; it is not an error.
  for (const x25519_stanza& stanza : stanzas) {
    for (const age_identity& identity : identities_) {
      if (!x25519_shared(identity.secret().data(), stanza.share.data(), shared.data())) {
        // A low-order share gives the all-zero secret, forbidden whoever
        // decrypts.
        return fail(age_fault::malformed_header, malformed);
      }
      std::uint8_t salt[64];
      std::memcpy(salt, stanza.share.data(), 32);
      // The salt uses the identity's own public key, so it matches only a stanza that was made for
      // that recipient.
      std::memcpy(salt + 32, identity.recipient().public_key.data(), 32);
      if (!hkdf_sha256(shared.data(), 32, salt, sizeof salt, x25519_info, wrap_key.data())) {
        return fail(age_fault::crypto_library, library_failure());
      }
      // open_once writes into file_key_ even on a failed attempt; only a success, recorded in
      // found, makes the key meaningful.
      if (open_once(wrap_key.data(), stanza.body.data(), stanza.body.size(), file_key_.data())) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  if (!found) {
    return fail(age_fault::no_identity_matches,
                status::error(std::string(age_fault_text(age_fault::no_identity_matches))));
  }

  std::array<std::uint8_t, 32> mac_key{};
  std::uint8_t expected[32];
  wipe_on_exit<decltype(mac_key)> wipe_mac_key{mac_key};
  // Removes the MAC line and its newline, then adds back 3 for "---". A 47-character MAC line
  // makes this header_.size() - 48 + 3.
  const std::size_t mac_input = header_.size() - (lines.back().size() + 1) + 3;  // through "---"
  if (!hkdf_sha256(file_key_.data(), file_key_bytes, nullptr, 0, "header", mac_key.data()) ||
      !hmac_sha256(mac_key.data(), std::string_view(header_).substr(0, mac_input), expected)) {
    return fail(age_fault::crypto_library, library_failure());
  }
  // Compares in constant time.
  if (CRYPTO_memcmp(expected, mac.data(), 32) != 0) {
    return fail(age_fault::header_mac,
                status::error(std::string(age_fault_text(age_fault::header_mac))));
  }
  return {};
}

// Opens a full chunk as not final; counter and output move on only when it authenticates.
status age_decryptor::open_full_chunk(const std::uint8_t* sealed) {
  if (!cipher_->open(sealed, sealed_chunk_bytes, false, opened_.data())) {
    // A full chunk marked final with bytes after it.
    const age_fault fault = cipher_->open(sealed, sealed_chunk_bytes, true, opened_.data())
                                ? age_fault::trailing_data
                                : age_fault::damaged_chunk;
    return fail(fault, status::error(std::string(age_fault_text(fault))));
  }
  cipher_->advance();
  // Passes the whole opened chunk to the sink.
  status s =
      sink_(std::string_view(reinterpret_cast<const char*>(opened_.data()), age_chunk_bytes));
  if (!s.ok()) return fail(age_fault::sink, std::move(s));
  return {};
}

status age_decryptor::finish() {
  switch (state_) {
    case state::finished:
      return {};
    case state::failed:
      return status::error(std::string(age_fault_text(fault_)));
    // Input that ended inside the header.
    case state::header:
      return fail(age_fault::malformed_header,
                  status::error(std::string(age_fault_text(age_fault::malformed_header))));
    // The header was complete but the nonce or the first chunk never came.
    case state::nonce:
      return fail(age_fault::truncated,
                  status::error(std::string(age_fault_text(age_fault::truncated))));
    case state::payload:
      break;
  }
  // Records the fault and returns its message.
  const auto fault_status = [this](age_fault fault) {
    return fail(fault, status::error(std::string(age_fault_text(fault))));
  };
  // No bytes after a chunk that was not final (or after the nonce): cut at a
  // chunk boundary.
  if (pending_.size() < age_tag_bytes)
    return fault_status(pending_.empty() ? age_fault::truncated : age_fault::damaged_chunk);
  // The plaintext length of the last chunk.
  const std::size_t text = pending_.size() - age_tag_bytes;
  // The bytes held back must open as the final chunk.
  if (!cipher_->open(pending_.data(), pending_.size(), true, opened_.data())) {
    // A full chunk that opens as not final means the stream was cut just after it.
    const bool cut_after_full_chunk =
        pending_.size() == sealed_chunk_bytes &&
        cipher_->open(pending_.data(), pending_.size(), false, opened_.data());
    return fault_status(cut_after_full_chunk ? age_fault::truncated : age_fault::damaged_chunk);
  }
  // Only an empty stream may end with an empty chunk.
  if (text == 0 && cipher_->counter() > 0) return fault_status(age_fault::damaged_chunk);
  // The state is set before the sink runs, so that a failing sink moves it to failed.
  pending_.clear();
  state_ = state::finished;
  // An empty stream gives the sink nothing after its header.
  if (text > 0) {
    status s = sink_(std::string_view(reinterpret_cast<const char*>(opened_.data()), text));
    if (!s.ok()) return fail(age_fault::sink, std::move(s));
  }
  return {};
}
