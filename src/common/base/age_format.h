// The age v1 encryption format for X25519 recipients, the form in which
// archives leave the host: the key texts ("age1…" recipients,
// "AGE-SECRET-KEY-1…" identities), the files that list them, and a
// streaming encryptor and decryptor whose memory is one 64 KiB chunk
// whatever the size of what passes through. What the encryptor writes, the
// stock age tool decrypts, and the decryptor reads what the stock tool
// writes for X25519 recipients. Passphrase (scrypt) stanzas, plugins and the
// armored (PEM) form are not read; unknown stanzas are skipped, as the
// format asks.
//
// Failures are status values with fixed texts that never carry a key, a
// line of a key file or a byte of the data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/status.h"

inline constexpr std::size_t age_chunk_bytes = std::size_t{64} * 1024;
inline constexpr std::size_t age_tag_bytes = 16;
// A recipients or identity file longer than this is not one.
inline constexpr std::size_t max_age_key_file_bytes = 1024 * 1024;
// The decryptor refuses a header longer than this: about 9,000 X25519
// stanzas, far past any recipients file.
inline constexpr std::size_t max_age_header_bytes = 1024 * 1024;

// An X25519 public key.
struct age_recipient {
  std::array<std::uint8_t, 32> public_key{};
  bool operator==(const age_recipient&) const = default;
};

// An X25519 private key with its public key. The secret is wiped when the
// object goes away.
class age_identity {
 public:
  age_identity() = default;
  age_identity(const age_identity& other) = default;
  age_identity& operator=(const age_identity& other) = default;
  ~age_identity();

  // Takes the 32 secret bytes and derives the public key; fails only when
  // the cryptographic library does.
  [[nodiscard]] status set_secret(const std::uint8_t* secret32);

  const std::array<std::uint8_t, 32>& secret() const { return secret_; }
  const age_recipient& recipient() const { return recipient_; }

 private:
  std::array<std::uint8_t, 32> secret_{};
  age_recipient recipient_;
};

// Parses one recipient text ("age1" and 58 lower-case Bech32 characters).
[[nodiscard]] status parse_age_recipient(std::string_view text, age_recipient* recipient);
// The recipient's text, as age-keygen prints it.
std::string age_recipient_text(const age_recipient& recipient);

// Parses one identity text ("AGE-SECRET-KEY-1" and 58 upper-case Bech32
// characters).
[[nodiscard]] status parse_age_identity(std::string_view text, age_identity* identity);
// The identity's text, as age-keygen writes it. It is a secret: never print it.
std::string age_identity_text(const age_identity& identity);

// A fresh identity from the system's random source.
[[nodiscard]] status generate_age_identity(age_identity* identity);

// A recipients file: one recipient a line, blank lines and lines beginning
// with "#" ignored, spaces and tabs around a key allowed, LF or CRLF line
// ends. Any other line fails with "line N: ..." (N from 1) naming what is
// wrong but never what the line holds; a private key there fails too, and so
// does a file with no recipient.
[[nodiscard]] status parse_age_recipients(std::string_view text,
                                          std::vector<age_recipient>* recipients);
// An identity file as age-keygen writes it: identities one a line, "#"
// comments and blank lines; at least one identity. Errors as above.
[[nodiscard]] status parse_age_identities(std::string_view text,
                                          std::vector<age_identity>* identities);

// Reads the regular file at `path` (not a link, never waiting on a FIFO or
// device, at most max_age_key_file_bytes) and parses it as above. The text
// read is wiped before returning.
[[nodiscard]] status read_age_recipients_file(const std::string& path,
                                              std::vector<age_recipient>* recipients);
[[nodiscard]] status read_age_identity_file(const std::string& path,
                                            std::vector<age_identity>* identities);

// Where the encryptor and the decryptor deliver their output, in order. A
// failed status stops the stream and is passed back unchanged.
using age_sink = std::function<status(std::string_view bytes)>;

class age_chunk_cipher;

// What makes one stream's ciphertext reproducible: its header (the payload
// nonce at its end included) and its file key. With them, the same
// plaintext encrypts to the same bytes again, which is what lets an
// interrupted upload go on from the parts already sent. The file key opens
// the stream: it is a secret, wiped when the object goes away.
struct age_stream_keys {
  std::string header;
  std::array<std::uint8_t, 16> file_key{};
  age_stream_keys() = default;
  age_stream_keys(const age_stream_keys&) = default;
  age_stream_keys& operator=(const age_stream_keys&) = default;
  ~age_stream_keys();
};

// Encrypts one stream. start() writes the header and the payload nonce;
// write() takes plaintext in pieces of any size; finish() writes the last
// chunk. Ciphertext leaves through the sink in pieces of at most one chunk
// (header: one piece). After a failure every later call fails.
class age_encryptor {
 public:
  explicit age_encryptor(age_sink sink);
  ~age_encryptor();
  age_encryptor(const age_encryptor&) = delete;
  age_encryptor& operator=(const age_encryptor&) = delete;

  // Needs at least one recipient. With `keys`, stores there what resume()
  // needs to write the same stream again.
  [[nodiscard]] status start(const std::vector<age_recipient>& recipients,
                             age_stream_keys* keys = nullptr);
  // Starts the stream that start() began with `keys`: the same header, and
  // the same ciphertext for the same plaintext. Fails with "age stream keys
  // do not match their header" when the file key does not open the
  // header's MAC.
  [[nodiscard]] status resume(const age_stream_keys& keys);
  [[nodiscard]] status write(std::string_view plaintext);
  [[nodiscard]] status finish();

 private:
  [[nodiscard]] status open_stream(std::string header, const std::uint8_t* file_key);
  [[nodiscard]] status seal_chunk(const std::uint8_t* plaintext, std::size_t n, bool last);
  [[nodiscard]] status fail(status s);

  age_sink sink_;
  std::unique_ptr<age_chunk_cipher> cipher_;
  std::vector<std::uint8_t> pending_;  // plaintext not yet sealed, < one chunk
  std::vector<std::uint8_t> sealed_;   // one sealed chunk
  enum class state { created, streaming, finished, failed } state_ = state::created;
};

// What stopped a decryption, for callers that act on the kind (a wrong
// identity is not a damaged copy).
enum class age_fault {
  none,
  malformed_header,     // not an age v1 header, or one that breaks its rules
  no_identity_matches,  // no stanza opens with any of the identities
  header_mac,           // the header's MAC does not match: header damaged
  damaged_chunk,        // a chunk fails authentication (damage or a cut inside it)
  truncated,            // the stream ends before a chunk marked final
  trailing_data,        // bytes after the chunk marked final
  sink,                 // the sink failed
  crypto_library,       // the cryptographic library failed
};

// Decrypts one stream with the first identity that opens one of its
// stanzas. Plaintext reaches the sink chunk by chunk as each one
// authenticates; the whole stream is good only when finish() returns ok, so a
// consumer keeps what it received provisional until then.
class age_decryptor {
 public:
  age_decryptor(std::vector<age_identity> identities, age_sink sink);
  ~age_decryptor();
  age_decryptor(const age_decryptor&) = delete;
  age_decryptor& operator=(const age_decryptor&) = delete;

  [[nodiscard]] status write(std::string_view ciphertext);
  [[nodiscard]] status finish();
  // The kind of the failure returned last, none while all is well.
  age_fault fault() const { return fault_; }

 private:
  [[nodiscard]] status take_header(std::string_view* input);
  [[nodiscard]] status open_header();
  // Opens one full sealed chunk that more bytes follow.
  [[nodiscard]] status open_full_chunk(const std::uint8_t* sealed);
  [[nodiscard]] status fail(age_fault fault, status s);

  std::vector<age_identity> identities_;
  age_sink sink_;
  std::unique_ptr<age_chunk_cipher> cipher_;
  std::string header_;  // header bytes until its end is seen
  std::array<std::uint8_t, 16> file_key_{};
  std::array<std::uint8_t, 16> nonce_{};
  std::size_t nonce_have_ = 0;
  std::vector<std::uint8_t> pending_;  // ciphertext, at most one sealed chunk
  std::vector<std::uint8_t> opened_;   // one chunk of plaintext
  enum class state { header, nonce, payload, finished, failed } state_ = state::header;
  age_fault fault_ = age_fault::none;
};

// The fixed text of each fault, as the decryptor's statuses carry it (sink
// and library failures carry their own).
std::string_view age_fault_text(age_fault fault);
