// The age encryptor's and decryptor's rate on one thread over 1 GiB held in
// memory (so that nothing but the format is measured), next to the bare
// cipher in the same chunking (one ChaCha20-Poly1305 context, 64 KiB chunks,
// a tag each) and to `openssl speed -evp chacha20-poly1305 -bytes 16384`
// from the same run. Best of three passes each; figures in MB/s (10^6).
//
// Usage: age_bench [GiB]   (default 1)
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/age_format.h"

namespace {

constexpr std::size_t buffer_bytes = 64 * 1024 * 1024;
constexpr std::size_t write_bytes = 1024 * 1024;  // the size of each write()

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename F>
double best_of_three(F pass) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    pass();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

void check(const status& s) {
  if (!s.ok()) {
    std::fprintf(stderr, "age_bench: %s\n", s.message().c_str());
    std::exit(1);
  }
}

// The reference rate of `openssl speed` at 16 KiB blocks, 0 when it cannot
// be run or read.
double openssl_speed_mb_per_s() {
  std::FILE* out =
      popen("openssl speed -evp chacha20-poly1305 -bytes 16384 -seconds 3 2>/dev/null", "r");
  if (out == nullptr) return 0;
  char line[512];
  double kilobytes = 0;
  while (std::fgets(line, sizeof line, out) != nullptr) {
    if (std::string(line).rfind("ChaCha20-Poly1305", 0) == 0) {
      const char* last = std::strrchr(line, ' ');
      if (last != nullptr) kilobytes = std::atof(last + 1);
    }
  }
  pclose(out);
  return kilobytes / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1) << 30;
  std::vector<unsigned char> plaintext(buffer_bytes);
  if (RAND_bytes(plaintext.data(), static_cast<int>(plaintext.size())) != 1) return 1;
  age_identity identity;
  check(generate_age_identity(&identity));
  const std::vector<age_recipient> recipients = {identity.recipient()};

  // One buffer's ciphertext, kept for the decryption passes.
  std::string ciphertext;
  {
    age_encryptor encryptor([&](std::string_view bytes) {
      ciphertext.append(bytes);
      return status();
    });
    check(encryptor.start(recipients));
    check(encryptor.write({reinterpret_cast<const char*>(plaintext.data()), plaintext.size()}));
    check(encryptor.finish());
  }

  std::size_t seen = 0;
  const age_sink count = [&](std::string_view bytes) {
    seen += bytes.size();
    return status();
  };
  const double encrypt_s = best_of_three([&] {
    age_encryptor encryptor(count);
    check(encryptor.start(recipients));
    for (std::size_t done = 0; done < total; done += write_bytes) {
      const std::size_t at = done % buffer_bytes;
      check(encryptor.write({reinterpret_cast<const char*>(plaintext.data()) + at, write_bytes}));
    }
    check(encryptor.finish());
  });
  const double decrypt_s = best_of_three([&] {
    for (std::size_t done = 0; done < total; done += buffer_bytes) {
      age_decryptor decryptor({identity}, count);
      for (std::size_t at = 0; at < ciphertext.size(); at += write_bytes) {
        check(decryptor.write(std::string_view(ciphertext).substr(at, write_bytes)));
      }
      check(decryptor.finish());
    }
  });

  // The bare cipher, chunked as the format chunks.
  std::vector<unsigned char> sealed(age_chunk_bytes + age_tag_bytes);
  unsigned char key[32] = {}, nonce[12] = {}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr ||
      EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr) != 1)
    return 1;
  const double raw_s = best_of_three([&] {
    for (std::size_t done = 0; done < total; done += age_chunk_bytes) {
      int len = 0;
      nonce[10] = static_cast<unsigned char>(done >> 16);
      if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
          EVP_EncryptUpdate(ctx, sealed.data(), &len, plaintext.data() + done % buffer_bytes,
                            static_cast<int>(age_chunk_bytes)) != 1 ||
          EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) != 1) {
        std::exit(1);
      }
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  const double openssl_speed = openssl_speed_mb_per_s();

  const double mb = static_cast<double>(total) / 1e6;
  std::printf("age format, one thread, %zu MiB in memory, best of 3 (MB/s)\n", total >> 20);
  std::printf("  %-52s %8.0f\n", "encrypt (1 MiB writes)", mb / encrypt_s);
  std::printf("  %-52s %8.0f\n", "decrypt (1 MiB writes)", mb / decrypt_s);
  std::printf("  %-52s %8.0f\n", "bare ChaCha20-Poly1305, 64 KiB chunks, one context", mb / raw_s);
  std::printf("  %-52s %8.0f\n", "openssl speed -evp chacha20-poly1305 -bytes 16384",
              openssl_speed);
  if (openssl_speed > 0) {
    std::printf("  %-52s %8.2f\n", "encrypt / openssl speed", mb / encrypt_s / openssl_speed);
  }
  return seen > 0 ? 0 : 1;
}
