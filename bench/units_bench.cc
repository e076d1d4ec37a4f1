// In-process figures: the archiver's read-and-digest loop over a page-cached
// file next to the SHA-256 limit (the same digest over a buffer already in
// memory) and next to the read alone, and the inventory reader's decoding
// speed when fed in the pieces libcurl hands over.
//
// The 1 GiB file is BENCH_FILE, or else one made in BENCH_DIR (default
// /var/tmp) and removed at exit; a first untimed pass page-caches it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "file_digest.h"
#include "inventory_reader.h"
#include "unique_fd.h"

namespace {

constexpr std::size_t file_bytes = std::size_t{1} << 30;
constexpr std::size_t inventory_bytes = 8 * 1024 * 1024;

std::string bench_file_path() {
  const char* dir = std::getenv("BENCH_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/var/tmp") + "/managed-backup-bench-" +
         std::to_string(getpid()) + ".bin";
}

const std::string& cached_file() {
  static const std::string path = [] {
    // A file the caller made, of exactly 1 GiB, is used as it is.
    if (const char* given = std::getenv("BENCH_FILE"); given != nullptr && *given != '\0') {
      std::string p = given;
      unique_fd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid() || lseek(fd.get(), 0, SEEK_END) != static_cast<off_t>(file_bytes)) {
        std::fprintf(stderr, "%s: not a file of 1 GiB\n", p.c_str());
        std::exit(1);
      }
      return p;
    }
    std::string p = bench_file_path();
    unique_fd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      std::perror(p.c_str());
      std::exit(1);
    }
    std::atexit([] { unlink(bench_file_path().c_str()); });
    std::vector<std::uint64_t> block(digest_chunk_bytes / 8);
    std::mt19937_64 random(7);
    for (std::size_t done = 0; done < file_bytes; done += digest_chunk_bytes) {
      for (auto& word : block) word = random();
      if (write(fd.get(), block.data(), digest_chunk_bytes) !=
          static_cast<ssize_t>(digest_chunk_bytes))
        std::exit(1);
    }
    // Written back now, so that no write-back runs under the figures.
    fsync(fd.get());
    return p;
  }();
  return path;
}

void BM_digest_file(benchmark::State& state) {
  const std::string& path = cached_file();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    file_digest result;
    if (!digest_file(fd.get(), &result, chunk) || result.bytes != file_bytes)
      state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

// The machine's SHA-256 limit: the same EVP digest, the same block size, the
// same number of bytes, from a buffer that is already in the cache.
void BM_digest_memory(benchmark::State& state) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> buffer(chunk, 0x5a);
  for (auto _ : state) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (std::size_t done = 0; done < file_bytes; done += chunk)
      EVP_DigestUpdate(ctx.get(), buffer.data(), chunk);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), value, &length);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

// The read alone: what the file costs on top of the digest.
void BM_read_file(benchmark::State& state) {
  const std::string& path = cached_file();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> buffer(chunk);
  for (auto _ : state) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::size_t total = 0;
    for (ssize_t got; (got = read(fd.get(), buffer.data(), chunk)) > 0;)
      total += static_cast<std::size_t>(got);
    if (total != file_bytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

// An inventory like the gateway's: canonical UUIDs, generated passwords,
// user and database names, private addresses, one record per line.
std::string realistic_inventory(std::size_t at_least) {
  std::mt19937_64 random(11);
  auto hex = [&random](int n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) s += digits[random() % 16];
    return s;
  };
  auto password = [&random] {
    static constexpr char chars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s;
    for (int i = 0; i < 32; ++i) s += chars[random() % 64];
    return s;
  };
  std::string body = "[";
  for (std::size_t n = 0; body.size() < at_least; ++n) {
    if (n > 0) body += ",\n";
    const std::string id = hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12);
    const std::string name = "tenant_" + std::to_string(n);
    body += R"({"id":")" + id + R"(","password":")" + password() + R"(","db_user":")" + name +
            R"(_owner","db_name":")" + name + R"(","vm_ip":"10.)" + std::to_string(random() % 256) +
            "." + std::to_string(random() % 256) + "." + std::to_string(random() % 254 + 1) +
            R"("})";
  }
  body += "]";
  return body;
}

void BM_inventory_reader(benchmark::State& state) {
  // Just under the answer limit, so that the reader accepts it.
  static const std::string body = realistic_inventory(max_answer_bytes - 512);
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t records = 0;
  for (auto _ : state) {
    std::vector<service> out;
    inventory_reader reader(&out);
    for (std::size_t at = 0; at < body.size(); at += chunk)
      reader.feed(std::string_view(body).substr(at, chunk));
    if (!reader.finish().ok()) state.SkipWithError("inventory rejected");
    records = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["records"] = static_cast<double>(records);
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

}  // namespace

// Every figure is taken after a warm-up pass, so the file is page-cached.
BENCHMARK(BM_digest_file)
    ->MinWarmUpTime(1)
    ->Arg(digest_chunk_bytes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_digest_memory)->Arg(digest_chunk_bytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_read_file)
    ->MinWarmUpTime(1)
    ->Arg(digest_chunk_bytes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// 16 KiB is CURL_MAX_WRITE_SIZE, the most a write callback is handed at once.
BENCHMARK(BM_inventory_reader)->Arg(CURL_MAX_WRITE_SIZE)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
