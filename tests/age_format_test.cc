// The age format against the stock age tool in both directions (keys made
// by age-keygen), the refusals of damaged, cut and foreign streams (each
// also refused by the stock tool) and the key files.
#include "common/base/age_format.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "common/base/bech32.h"
#include "test_util.h"

namespace {

// exit_code stays -1 when the tool could not be started or did not exit normally, so any check of
// it for 0 fails.
struct tool_result {
  int exit_code = -1;
  std::string out, err;
};

// Runs a tool found on PATH with nothing on its standard input.
tool_result run_tool(const std::vector<std::string>& argv) {
  tool_result result;
  // Only /usr/bin and /bin are searched, and standard input is /dev/null, so a tool that tries to
  // read a passphrase sees end of file instead of waiting.
  const piped_child child = spawn_piped(argv, {"PATH=/usr/bin:/bin"}, "/dev/null", true);
  if (child.pid < 0) return result;
  // Both pipes are drained before waiting, so a child that fills one pipe is not left blocked
  // while this thread waits for it.
  read_until_closed(child.out_fd, child.err_fd, &result.out, &result.err);
  int wait_status = 0;
  // Retried when a signal interrupts the wait, so the child is always reaped.
  while (waitpid(child.pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return result;
}

// An identity made by age-keygen: its file, and its public key as the tool
// printed it.
struct keygen_identity {
  std::string file;
  std::string public_text;
};

keygen_identity make_identity(const scoped_temp_dir& dir, const std::string& name) {
  keygen_identity id;
  id.file = dir.file(name);
  const tool_result made = run_tool({"age-keygen", "-o", id.file});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  const tool_result pub = run_tool({"age-keygen", "-y", id.file});
  EXPECT_EQ(pub.exit_code, 0) << pub.err;
  // The first line only, without its newline, as parse_age_recipient expects.
  id.public_text = pub.out.substr(0, pub.out.find('\n'));
  return id;
}

// Seeded, so the same size and seed always give the same bytes; each character keeps the low byte
// of a 64-bit draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Our ciphertext of `plaintext` to `recipients`, written in pieces of
// `piece` bytes (everything at once when 0). `largest_output` gets the
// largest piece the sink was handed after the header.
std::string encrypt(const std::vector<age_recipient>& recipients, const std::string& plaintext,
                    std::size_t piece = 0, std::size_t* largest_output = nullptr) {
  std::string out;
  bool header_seen = false;
  std::size_t largest = 0;
  // The first piece the encryptor hands over is taken as the header; only the pieces after it
  // count towards `largest`.
  age_encryptor encryptor([&](std::string_view bytes) {
    if (header_seen) largest = std::max(largest, bytes.size());
    header_seen = true;
    out.append(bytes);
    return status();
  });
  EXPECT_TRUE(encryptor.start(recipients).ok());
  std::string_view rest = plaintext;
  while (!rest.empty()) {
    // A piece of 0 writes what is left in one call; otherwise the last piece is whatever remains,
    // e.g. 2500 bytes in pieces of 1000 go as 1000, 1000 and 500.
    const std::size_t n = piece == 0 ? rest.size() : std::min(piece, rest.size());
    EXPECT_TRUE(encryptor.write(rest.substr(0, n)).ok());
    rest.remove_prefix(n);
  }
  EXPECT_TRUE(encryptor.finish().ok());
  if (largest_output != nullptr) *largest_output = largest;
  return out;
}

struct decrypted {
  status result;
  age_fault fault = age_fault::none;
  std::string plaintext;
  std::size_t largest_output = 0;
};

// Feeding stops at the first error; finish runs only after a clean write, and the fault is read in
// every case.
decrypted decrypt(const std::vector<age_identity>& identities, std::string_view ciphertext,
                  std::size_t piece = 0) {
  decrypted d;
  age_decryptor decryptor(identities, [&](std::string_view bytes) {
    d.largest_output = std::max(d.largest_output, bytes.size());
    d.plaintext.append(bytes);
    return status();
  });
  while (!ciphertext.empty() && d.result.ok()) {
    const std::size_t n = piece == 0 ? ciphertext.size() : std::min(piece, ciphertext.size());
    d.result = decryptor.write(ciphertext.substr(0, n));
    ciphertext.remove_prefix(n);
  }
  if (d.result.ok()) d.result = decryptor.finish();
  d.fault = decryptor.fault();
  return d;
}

std::vector<age_identity> identities_of(const std::string& file) {
  std::vector<age_identity> identities;
  const status s = read_age_identity_file(file, &identities);
  EXPECT_TRUE(s.ok()) << s.message();
  return identities;
}

age_recipient recipient_of(const std::string& text) {
  age_recipient r;
  const status s = parse_age_recipient(text, &r);
  EXPECT_TRUE(s.ok()) << s.message();
  return r;
}

// sealed is one full chunk as written in the stream: its plaintext size plus its tag.
constexpr std::size_t chunk = age_chunk_bytes;
constexpr std::size_t sealed = age_chunk_bytes + age_tag_bytes;

// Sizes around chunk boundaries: empty, one byte, one chunk less one, one chunk, one more, three
// chunks and one more, and one much larger size.
const std::size_t interop_sizes[] = {0,         1,         chunk - 1,     chunk,
                                     chunk + 1, 3 * chunk, 3 * chunk + 1, 3 * 1024 * 1024 + 17};

TEST(AgeFormatInteropTest, StockAgeDecryptsOurStreamsForEveryRecipient) {
  scoped_temp_dir dir;
  const keygen_identity a = make_identity(dir, "a.key"), b = make_identity(dir, "b.key");
  // Our reading of age-keygen's file gives the public key it printed.
  ASSERT_EQ(age_recipient_text(identities_of(a.file).at(0).recipient()), a.public_text);
  const std::vector<age_recipient> recipients = {recipient_of(a.public_text),
                                                 recipient_of(b.public_text)};
  for (std::size_t size : interop_sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string plaintext = random_bytes(size, static_cast<unsigned>(size));
    // Written whole and in ragged pieces: the same stream either way.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {
      std::size_t largest = 0;
      write_file(dir.file("c.age"), encrypt(recipients, plaintext, piece, &largest));
      // However the plaintext was written, no piece after the header may exceed one sealed chunk.
      EXPECT_LE(largest, sealed);
      for (const keygen_identity* id : {&a, &b}) {
        // To standard output: given -o, the tool makes no file for an empty
        // plaintext.
        const tool_result r = run_tool({"age", "-d", "-i", id->file, dir.file("c.age")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out == plaintext);
      }
    }
  }
}

TEST(AgeFormatInteropTest, OursDecryptsStockAgeStreams) {
  scoped_temp_dir dir;
  const keygen_identity a = make_identity(dir, "a.key"), b = make_identity(dir, "b.key");
  for (std::size_t size : interop_sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string plaintext = random_bytes(size, static_cast<unsigned>(size) + 1);
    write_file(dir.file("p"), plaintext);
    const tool_result r = run_tool(
        {"age", "-r", a.public_text, "-r", b.public_text, "-o", dir.file("c.age"), dir.file("p")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string ciphertext = read_file(dir.file("c.age"));
    for (const keygen_identity* id : {&a, &b}) {
      for (std::size_t piece : {std::size_t{0}, std::size_t{7777}}) {
        const decrypted d = decrypt(identities_of(id->file), ciphertext, piece);
        ASSERT_TRUE(d.result.ok()) << d.result.message();
        EXPECT_TRUE(d.plaintext == plaintext);
        // The decryptor hands plaintext on at most one chunk at a time, whatever piece size it was
        // fed.
        EXPECT_LE(d.largest_output, chunk);
      }
    }
  }
}

// Changes the character at `at` into another base64 character, so that the
// header stays well formed and only its meaning changes.
std::string with_changed_char(std::string s, std::size_t at) {
  // Both 'A' and 'B' are base64 characters, so the line still parses and only the bytes it encodes
  // change.
  s[at] = s[at] == 'A' ? 'B' : 'A';
  return s;
}
std::string with_flipped_byte(std::string s, std::size_t at) {
  // Flips one bit, e.g. 'a' (0x61) becomes '!' (0x21), so the byte always changes.
  s[at] = static_cast<char>(s[at] ^ 0x40);
  return s;
}

TEST(AgeFormatRefusalsTest, DamagedCutAndForeignStreams) {
  scoped_temp_dir dir;
  const keygen_identity a = make_identity(dir, "a.key"), b = make_identity(dir, "b.key"),
                        stranger = make_identity(dir, "c.key");
  const std::vector<age_recipient> both = {recipient_of(a.public_text),
                                           recipient_of(b.public_text)};
  const std::string ragged =
      encrypt(both, random_bytes(2 * chunk + 100, 1));                 // chunks: full, full, short
  const std::string even = encrypt(both, random_bytes(2 * chunk, 2));  // chunks: full, full (final)
  const std::string tiny = encrypt(both, "x");
  // mac_line is where the "---" line starts, header_end the byte after its newline, and payload
  // the byte after the 16-byte nonce that follows the header.
  const std::size_t mac_line = ragged.find("\n--- ") + 1;
  const std::size_t header_end = ragged.find('\n', mac_line) + 1;
  const std::size_t payload = header_end + 16;
  // The payload of `ragged` must be two full sealed chunks and a short one of 100 plaintext bytes
  // with its tag, or the offsets used below would miss.
  ASSERT_EQ(ragged.size(), payload + 2 * sealed + 100 + age_tag_bytes);
  // The second "-> X25519 " stanza, 10 characters on to its first argument; changing it leaves a's
  // own stanza intact, so a still unwraps the file key and only the header MAC can catch the
  // change.
  const std::size_t second_share = ragged.find("-> X25519 ", ragged.find("-> X25519 ") + 1) + 10;

  struct case_t {
    const char* name;
    std::string ciphertext;
    const keygen_identity* identity;
    age_fault fault;
  } cases[] = {
      {"cut at the last chunk boundary", ragged.substr(0, payload + 2 * sealed), &a,
       age_fault::truncated},
      {"cut after a full chunk", even.substr(0, payload + sealed), &a, age_fault::truncated},
      {"cut right after the nonce", ragged.substr(0, payload), &a, age_fault::truncated},
      {"cut inside the nonce", ragged.substr(0, header_end + 5), &a, age_fault::truncated},
      {"cut inside the last chunk", ragged.substr(0, ragged.size() - 10), &a,
       age_fault::damaged_chunk},
      {"cut inside a full chunk", ragged.substr(0, payload + sealed + 1000), &a,
       age_fault::damaged_chunk},
      {"cut inside the header", ragged.substr(0, mac_line + 10), &a, age_fault::malformed_header},
      {"version line changed", with_flipped_byte(ragged, 3), &a, age_fault::malformed_header},
      {"another recipient's share changed", with_changed_char(ragged, second_share), &a,
       age_fault::header_mac},
      {"MAC changed", with_changed_char(ragged, mac_line + 4), &a, age_fault::header_mac},
      {"first chunk flipped", with_flipped_byte(ragged, payload + 5), &a, age_fault::damaged_chunk},
      {"a tag flipped", with_flipped_byte(ragged, payload + 2 * sealed - 1), &b,
       age_fault::damaged_chunk},
      {"last chunk flipped", with_flipped_byte(ragged, ragged.size() - 30), &a,
       age_fault::damaged_chunk},
      {"nonce flipped", with_flipped_byte(ragged, header_end + 1), &a, age_fault::damaged_chunk},
      {"wrong identity", ragged, &stranger, age_fault::no_identity_matches},
      {"bytes after a full final chunk", even + "x", &a, age_fault::trailing_data},
      {"a chunk after a full final chunk", even + even.substr(payload + sealed), &a,
       age_fault::trailing_data},
      {"bytes after a short final chunk", tiny + "x", &a, age_fault::damaged_chunk},
      {"not an age file", "hello\n", &a, age_fault::malformed_header},
      {"nothing", "", &a, age_fault::malformed_header},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // Each stream is refused with the same fault whether it arrives whole or in 4096-byte pieces.
    for (std::size_t piece : {std::size_t{0}, std::size_t{4096}}) {
      const decrypted d = decrypt(identities_of(c.identity->file), c.ciphertext, piece);
      EXPECT_FALSE(d.result.ok());
      EXPECT_EQ(d.fault, c.fault);
      // The status text is exactly the fault's own text.
      EXPECT_EQ(d.result.message(), age_fault_text(c.fault));
    }
    // The stock tool refuses each one too.
    write_file(dir.file("c.age"), c.ciphertext);
    // Written out and given to the stock tool with the same identity; it only has to fail, not
    // agree on the reason.
    const tool_result r =
        run_tool({"age", "-d", "-i", c.identity->file, "-o", dir.file("p"), dir.file("c.age")});
    EXPECT_NE(r.exit_code, 0);
  }
  // The undamaged streams pass, so the cases above fail for their damage.
  for (const std::string* good : {&ragged, &even, &tiny}) {
    // Each undamaged stream decrypts with a's identity.
    EXPECT_TRUE(decrypt(identities_of(a.file), *good).result.ok());
  }
}

// Published vectors (tests/data/age_testkit/README.md says whose): their
// headers with the vector's identity. A good header leaves the decryptor
// waiting for the payload nonce, so it ends as truncated.
TEST(AgeFormatTestkitTest, PublishedHeaders) {
  const struct {
    const char* name;
    age_fault fault;
  } cases[] = {
      {"x25519", age_fault::truncated},
      {"x25519_multiple_recipients", age_fault::truncated},
      {"x25519_grease", age_fault::truncated},
      {"x25519_lowercase", age_fault::no_identity_matches},
      {"x25519_bad_tag", age_fault::no_identity_matches},
      {"x25519_low_order", age_fault::malformed_header},
      {"x25519_not_canonical_body", age_fault::malformed_header},
      {"hmac_garbage", age_fault::malformed_header},
      {"stanza_base64_padding", age_fault::malformed_header},
      {"bad_hmac", age_fault::header_mac},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = read_file(testdata_dir() + "/age_testkit/" + c.name);
    // The 11 characters skipped are the newline and "identity: ", leaving the start of the key
    // text.
    const std::size_t identity_at = text.find("\nidentity: ") + 11;
    const std::string identity_text =
        text.substr(identity_at, text.find('\n', identity_at) - identity_at);
    age_identity identity;
    ASSERT_TRUE(parse_age_identity(identity_text, &identity).ok());
    // The header begins after the first empty line of the vector file.
    const std::string header = text.substr(text.find("\n\n") + 2);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      // One-byte pieces check that the same fault comes out when every header byte arrives on its
      // own.
      const decrypted d = decrypt({identity}, header, piece);
      EXPECT_EQ(d.fault, c.fault);
    }
  }
}

// Payloads made here, chunk by chunk with OpenSSL, behind the published
// "x25519" header, whose file key the vector gives: the chunk layouts that
// neither this encryptor nor the stock tool writes.
std::string published_payload_key_stream(const std::string& nonce,
                                         const std::vector<std::pair<std::string, bool>>& chunks) {
  // Sixteen bytes, the array's closing NUL not counted, are passed as the HKDF key below.
  const unsigned char file_key[] = "YELLOW SUBMARINE";  // the vector's 59454c4c…
  unsigned char key[32];
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  char digest[] = "SHA256", info[] = "payload";
  // HKDF with SHA-256, the file key as key, the 16-byte nonce as salt and the 7 bytes of "payload"
  // as info.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", const_cast<unsigned char*>(file_key), 16),
      OSSL_PARAM_construct_octet_string("salt", const_cast<char*>(nonce.data()), nonce.size()),
      OSSL_PARAM_construct_octet_string("info", info, 7), OSSL_PARAM_construct_end()};
  // 32 bytes, the key size of ChaCha20-Poly1305.
  EXPECT_EQ(EVP_KDF_derive(kctx, key, sizeof key, params), 1);
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  std::string out = nonce;
  std::uint64_t counter = 0;
  for (const auto& [plaintext, last] : chunks) {
    // Counter in byte 10 only, which is enough for the few chunks here, and byte 11 set only on
    // the final chunk: the third chunk of three has iv ending 02 01, the first 00 00.
    unsigned char iv[12] = {};
    iv[10] = static_cast<unsigned char>(counter++);
    iv[11] = last ? 1 : 0;
    // Room for the ciphertext and the 16-byte tag that follows it.
    std::string sealed_chunk(plaintext.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(sealed_chunk.data());
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, iv), 1);
    // With no plaintext the update is skipped, so an empty chunk is its tag alone.
    if (!plaintext.empty()) {
      EXPECT_EQ(
          EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                            static_cast<int>(plaintext.size())),
          1);
    }
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, o + len, &len), 1);
    // The tag goes right after the ciphertext, at offset plaintext.size().
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, o + plaintext.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    out += sealed_chunk;
  }
  return out;
}

TEST(AgeFormatTestkitTest, ChunkLayoutsBehindThePublishedHeader) {
  scoped_temp_dir dir;
  const std::string text = read_file(testdata_dir() + "/age_testkit/x25519");
  const std::size_t identity_at = text.find("\nidentity: ") + 11;
  const std::string identity_text =
      text.substr(identity_at, text.find('\n', identity_at) - identity_at);
  write_file(dir.file("id"), identity_text + "\n");
  const std::string header = text.substr(text.find("\n\n") + 2);
  // A fixed nonce is enough here because each case only needs a stream that both decryptors read
  // the same way.
  const std::string nonce(16, 'n'), full = random_bytes(chunk, 5), tail = "age";
  const struct {
    const char* name;
    std::vector<std::pair<std::string, bool>> chunks;
    age_fault fault;  // none: decrypts to the chunks' plaintext
  } cases[] = {
      {"one short final chunk", {{tail, true}}, age_fault::none},
      {"one empty final chunk", {{"", true}}, age_fault::none},
      {"full, then short final", {{full, false}, {tail, true}}, age_fault::none},
      {"full final", {{full, true}}, age_fault::none},
      {"full, then an empty final chunk", {{full, false}, {"", true}}, age_fault::damaged_chunk},
      {"no chunk", {}, age_fault::truncated},
      {"one full chunk, not final", {{full, false}}, age_fault::truncated},
      {"one short chunk, not final", {{tail, false}}, age_fault::damaged_chunk},
      {"a short chunk before the final one",
       {{tail, false}, {tail, true}},
       age_fault::damaged_chunk},
      {"a final chunk before the last", {{full, true}, {tail, true}}, age_fault::trailing_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = header + published_payload_key_stream(nonce, c.chunks);
    std::string expected;
    for (const auto& chunk_and_flag : c.chunks) expected += chunk_and_flag.first;
    std::vector<age_identity> ids = identities_of(dir.file("id"));
    const decrypted d = decrypt(ids, stream);
    EXPECT_EQ(d.fault, c.fault);
    if (c.fault == age_fault::none) {
      EXPECT_TRUE(d.plaintext == expected);
    }
    write_file(dir.file("c.age"), stream);
    const tool_result r = run_tool({"age", "-d", "-i", dir.file("id"), dir.file("c.age")});
    // The stock tool must accept exactly the layouts ours accepts, and give the same plaintext
    // when it does.
    EXPECT_EQ(r.exit_code == 0, c.fault == age_fault::none) << r.err;
    if (r.exit_code == 0) {
      EXPECT_TRUE(r.out == expected);
    }
  }
}

TEST(AgeFormatRefusalsTest, SinkFailureStopsTheStream) {
  age_identity id;
  ASSERT_TRUE(generate_age_identity(&id).ok());
  const std::string ciphertext = encrypt({id.recipient()}, random_bytes(3 * chunk, 4));
  int calls = 0;
  // A sink that fails on every call.
  age_decryptor decryptor({id}, [&](std::string_view) {
    ++calls;
    return status::error("disk full");
  });
  const status s = decryptor.write(ciphertext);
  EXPECT_EQ(s.message(), "disk full");
  EXPECT_EQ(decryptor.fault(), age_fault::sink);
  EXPECT_FALSE(decryptor.finish().ok());
  // One call only: the first sink failure stops the decryptor, and later chunks are not handed on.
  EXPECT_EQ(calls, 1);
}

// A stream started again from its keys is the same bytes, so that an upload
// can go on from the parts already sent; keys that do not belong to their
// header are refused before anything is written.
TEST(AgeFormatResumeTest, KeysReproduceTheStreamAndForeignKeysAreRefused) {
  age_identity a, b;
  ASSERT_TRUE(generate_age_identity(&a).ok() && generate_age_identity(&b).ok());
  const std::string plaintext = random_bytes(2 * chunk + 5, 8);
  auto run = [&plaintext](age_encryptor& e) {
    EXPECT_TRUE(e.write(plaintext).ok());
    EXPECT_TRUE(e.finish().ok());
  };
  std::string first, again, fresh;
  age_stream_keys keys;
  age_encryptor original([&](std::string_view bytes) {
    first.append(bytes);
    return status();
  });
  // Passing `keys` records the header and file key that resume needs.
  ASSERT_TRUE(original.start({a.recipient(), b.recipient()}, &keys).ok());
  run(original);
  age_encryptor resumed([&](std::string_view bytes) {
    again.append(bytes);
    return status();
  });
  // Resumed from the recorded keys, the same plaintext must give byte for byte the same stream.
  ASSERT_TRUE(resumed.resume(keys).ok());
  run(resumed);
  EXPECT_TRUE(again == first);
  // The resumed stream stays readable by the second recipient, not only the first.
  EXPECT_EQ(decrypt({b}, again).plaintext, plaintext);
  // A fresh start is a different stream.
  age_encryptor other([&](std::string_view bytes) {
    fresh.append(bytes);
    return status();
  });
  ASSERT_TRUE(other.start({a.recipient()}).ok());
  run(other);
  // The first 100 bytes cover the header, which differs for a new start.
  EXPECT_NE(fresh.substr(0, 100), first.substr(0, 100));

  age_stream_keys wrong_key = keys, cut = keys;
  // One flipped bit in the file key and a header cut to 20 bytes: each must be refused before the
  // sink sees any byte.
  wrong_key.file_key[0] ^= 1;
  cut.header.resize(20);
  for (const age_stream_keys* bad : {&wrong_key, &cut}) {
    int calls = 0;
    age_encryptor e([&calls](std::string_view) {
      ++calls;
      return status();
    });
    EXPECT_EQ(e.resume(*bad).message(), "age stream keys do not match their header");
    EXPECT_EQ(calls, 0);
    // After a refused resume the encryptor accepts no plaintext.
    EXPECT_FALSE(e.write("x").ok());
  }
}

TEST(AgeKeyFilesTest, RecipientsFiles) {
  age_identity one, two;
  ASSERT_TRUE(generate_age_identity(&one).ok());
  ASSERT_TRUE(generate_age_identity(&two).ok());
  const std::string r1 = age_recipient_text(one.recipient()),
                    r2 = age_recipient_text(two.recipient());
  const std::string secret = age_identity_text(one);
  std::string upper = r1;
  // The upper-case copy of r1 is refused, as the sixth case expects.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct case_t {
    std::string text;
    std::size_t keys;   // when it parses
    std::string error;  // otherwise
  } cases[] = {
      {"# ops team\n" + r1 + "\n\n  " + r2 + "\t\r\n# end\n", 2, ""},
      {r1, 1, ""},
      {"# only\n" + r1 + "\n" + secret + "\n", 0,
       "recipients file line 3: a private key, not a public key"},
      {r1 + "\n" + r2 + " # laptop\n", 0, "recipients file line 2: not an age public key"},
      {r1 + "\nhunter2\n", 0, "recipients file line 2: not an age public key"},
      {upper + "\n", 0, "recipients file line 1: not an age public key"},
      {r1.substr(0, r1.size() - 1) + (r1.back() == 'q' ? "p" : "q"), 0,
       "recipients file line 1: not an age public key"},
      {"", 0, "recipients file has no public key"},
      {"# nothing but a comment\n\n", 0, "recipients file has no public key"},
  };
  // Comments, blank lines, leading and trailing blanks and CR before the newline are allowed; a
  // comment after a key on the same line, a private key and any other text are each refused with
  // the line's number.
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<age_recipient> recipients;
    const status s = parse_age_recipients(c.text, &recipients);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(recipients.size(), c.keys);
      // The first key parsed is always one's, since every accepted case starts with r1.
      EXPECT_EQ(recipients.front(), one.recipient());
    } else {
      EXPECT_EQ(s.message(), c.error);
    }
  }
}

TEST(AgeKeyFilesTest, IdentityFilesAndTheFilesThemselves) {
  scoped_temp_dir dir;
  const keygen_identity a = make_identity(dir, "a.key");
  std::vector<age_identity> ids;
  // A recipients file is not an identity file, and a line's content is never
  // in the error.
  EXPECT_EQ(parse_age_identities("# x\n" + a.public_text + "\n", &ids).message(),
            "identity file line 2: not an age identity");
  EXPECT_EQ(parse_age_identities("# x\n", &ids).message(), "identity file has no identity");
  const std::string text = read_file(a.file);
  std::string lower = text.substr(text.find("AGE-SECRET-KEY-"));
  // A lower-case secret key from the keygen file is refused.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_age_identities(lower, &ids).message(),
            "identity file line 1: not an age identity");

  // Only a regular file, never through a link, never waiting on a FIFO.
  write_file(dir.file("r"), a.public_text + "\n");
  std::vector<age_recipient> recipients;
  ASSERT_TRUE(read_age_recipients_file(dir.file("r"), &recipients).ok());
  // A link to a good recipients file is refused, which shows that the link is not followed.
  ASSERT_EQ(symlink(dir.file("r").c_str(), dir.file("link").c_str()), 0);
  EXPECT_FALSE(read_age_recipients_file(dir.file("link"), &recipients).ok());
  // A FIFO is refused by its type; the call returns instead of blocking on the open.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_age_recipients_file(dir.file("fifo"), &recipients).message(),
            "key file is not a regular file");
  // A directory is refused with the same text as a FIFO.
  EXPECT_EQ(read_age_identity_file(dir.path(), &ids).message(), "key file is not a regular file");
  // One byte more than max_age_key_file_bytes is enough to be refused.
  write_file(dir.file("big"), std::string(max_age_key_file_bytes + 1, '#'));
  EXPECT_EQ(read_age_recipients_file(dir.file("big"), &recipients).message(),
            "key file is too large");
  EXPECT_FALSE(read_age_identity_file(dir.file("missing"), &ids).ok());
}

TEST(AgeKeyTextTest, KeysRoundTrip) {
  for (int i = 0; i < 20; ++i) {
    age_identity id, back;
    ASSERT_TRUE(generate_age_identity(&id).ok());
    const std::string secret = age_identity_text(id), pub = age_recipient_text(id.recipient());
    // Fixed forms: a 16-character prefix and 74 characters for the secret, "age1" and 62 for the
    // public key.
    EXPECT_EQ(secret.substr(0, 16), "AGE-SECRET-KEY-1");
    EXPECT_EQ(secret.size(), 74u);
    EXPECT_EQ(pub.substr(0, 4), "age1");
    EXPECT_EQ(pub.size(), 62u);
    ASSERT_TRUE(parse_age_identity(secret, &back).ok());
    EXPECT_EQ(back.secret(), id.secret());
    EXPECT_EQ(back.recipient(), id.recipient());
    age_recipient r;
    ASSERT_TRUE(parse_age_recipient(pub, &r).ok());
    EXPECT_EQ(r, id.recipient());
    // A public key is not an identity and the other way round.
    EXPECT_FALSE(parse_age_identity(pub, &back).ok());
    EXPECT_FALSE(parse_age_recipient(secret, &r).ok());
  }
}

}  // namespace
