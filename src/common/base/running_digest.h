// An incremental digest over OpenSSL's EVP interface: update() with the
// pieces as they pass, hex() once at the end.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

class running_digest {
 public:
  explicit running_digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
  }
  void update(std::string_view data) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  // Lower-case hexadecimal digits; empty when the library failed.
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1) return {};
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < n; ++i) {
      text.push_back(digits[out[i] >> 4]);
      text.push_back(digits[out[i] & 15]);
    }
    return text;
  }

 private:
  struct md_ctx_free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx_;
  bool ok_ = false;
};
