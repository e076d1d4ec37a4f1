// In-process figures: the archiver's read-and-digest loop over a page-cached
// file next to the SHA-256 limit (the same digest over a buffer already in
// memory), next to the read alone and next to the two plain ways of
// streaming a file through SHA-256 (read() into one buffer, and a populated
// mapping); the snapshot check over a page-cached 1 GiB snapshot next to
// reading that file; the verify command's check of 1 GiB of page-cached
// archives with one job and with one per core, and from a cold page cache
// next to the file system's read rate; and the inventory reader's
// decoding speed when fed in the pieces libcurl hands over.
//
// The 1 GiB file is BENCH_FILE, or else one made in BENCH_DIR (default
// /var/tmp) and removed at exit; a first untimed pass page-caches it. The
// snapshot and the archives are made in BENCH_DIR and removed at exit.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/backup/archive_name.h"
#include "common/backup/inventory_reader.h"
#include "common/backup/rdb_check.h"
#include "common/backup/sidecar.h"
#include "common/base/file_digest.h"
#include "common/base/unique_fd.h"
#include "verify/verifier.h"

namespace {

constexpr std::size_t file_bytes = std::size_t{1} << 30;
constexpr std::size_t inventory_bytes = 8 * 1024 * 1024;

std::string bench_dir() {
  const char* dir = std::getenv("BENCH_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/var/tmp";
}

std::string bench_file_path() {
  return bench_dir() + "/managed-backup-bench-" + std::to_string(getpid()) + ".bin";
}

// Writes `bytes` of random words to `fd` in digest-sized blocks; exits on a
// failed write.
void write_random(int fd, std::size_t bytes, std::mt19937_64& random) {
  std::vector<std::uint64_t> block(digest_chunk_bytes / 8);
  for (std::size_t done = 0; done < bytes; done += digest_chunk_bytes) {
    for (auto& word : block) word = random();
    const std::size_t want = std::min(digest_chunk_bytes, bytes - done);
    if (write(fd, block.data(), want) != static_cast<ssize_t>(want)) std::exit(1);
  }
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
    std::mt19937_64 random(7);
    write_random(fd.get(), file_bytes, random);
    // Written back now, so that no write-back runs under the figures.
    fsync(fd.get());
    return p;
  }();
  return path;
}

// Reads the file at `path` to its end through `buffer`; returns the bytes.
std::size_t read_to_end(const std::string& path, std::vector<unsigned char>* buffer) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::size_t total = 0;
  for (ssize_t got; (got = read(fd.get(), buffer->data(), buffer->size())) > 0;)
    total += static_cast<std::size_t>(got);
  return total;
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
    if (read_to_end(path, &buffer) != file_bytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

// Reads the file at `path` once to its end, so that it is page-cached.
void cache_file(const std::string& path) {
  std::vector<unsigned char> buffer(digest_chunk_bytes);
  (void)read_to_end(path, &buffer);
}

// The two plain ways of streaming a file through SHA-256 on one thread: each
// chunk read() into one buffer, or each chunk of a mapping that was
// populated at once. The faster of them is the best the job's digest can do.
void BM_stream_read_sha256(benchmark::State& state) {
  const std::string& path = cached_file();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::vector<unsigned char> buffer(chunk);
  for (auto _ : state) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (ssize_t got; (got = read(fd.get(), buffer.data(), chunk)) > 0;)
      EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), value, &length);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

void BM_stream_mmap_sha256(benchmark::State& state) {
  const std::string& path = cached_file();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    void* map = mmap(nullptr, file_bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (map == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      break;
    }
    const auto* bytes = static_cast<const unsigned char*>(map);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (std::size_t done = 0; done < file_bytes; done += chunk)
      EVP_DigestUpdate(ctx.get(), bytes + done, std::min(chunk, file_bytes - done));
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), value, &length);
    benchmark::DoNotOptimize(value);
    munmap(map, file_bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

// A 1 GiB snapshot of format version 11: header, random body, end marker
// and its CRC-64, page-cached.
const std::string& cached_snapshot() {
  static const std::string path = [] {
    std::string p = bench_dir() + "/managed-backup-bench-" + std::to_string(getpid()) + ".rdb";
    unique_fd fd(open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      std::perror(p.c_str());
      std::exit(1);
    }
    std::atexit([] {
      unlink((bench_dir() + "/managed-backup-bench-" + std::to_string(getpid()) + ".rdb").c_str());
    });
    constexpr std::string_view header = "REDIS0011";
    if (write(fd.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size()))
      std::exit(1);
    std::mt19937_64 random(13);
    write_random(fd.get(), file_bytes - header.size() - 9, random);
    const unsigned char end_marker = 0xff;
    if (write(fd.get(), &end_marker, 1) != 1) std::exit(1);
    // The checksum of what was written, read back.
    std::vector<unsigned char> buffer(digest_chunk_bytes);
    std::uint64_t crc = 0;
    for (off_t at = 0; at < static_cast<off_t>(file_bytes - 8);) {
      const ssize_t got = pread(fd.get(), buffer.data(),
                                std::min<std::size_t>(buffer.size(), file_bytes - 8 - at), at);
      if (got <= 0) std::exit(1);
      crc = rdb_crc64(crc, buffer.data(), static_cast<std::size_t>(got));
      at += got;
    }
    unsigned char stored[8];
    for (int i = 0; i < 8; ++i) stored[i] = static_cast<unsigned char>(crc >> (8 * i));
    if (write(fd.get(), stored, 8) != 8) std::exit(1);
    fsync(fd.get());
    return p;
  }();
  return path;
}

// The deep check of a cache archive over a page-cached 1 GiB snapshot, and
// reading that same file alone: the checksum should cost little on top.
void BM_rdb_check(benchmark::State& state) {
  const std::string& path = cached_snapshot();
  cache_file(path);
  for (auto _ : state) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (check_rdb(fd.get()) != rdb_verdict::whole) state.SkipWithError("snapshot not whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

void BM_read_snapshot(benchmark::State& state) {
  const std::string& path = cached_snapshot();
  cache_file(path);
  std::vector<unsigned char> buffer(digest_chunk_bytes);
  for (auto _ : state) {
    if (read_to_end(path, &buffer) != file_bytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

constexpr std::size_t verify_archives = 32;
constexpr std::size_t verify_archive_bytes = file_bytes / verify_archives;

// A backup directory of 32 database archives of 32 MiB each with their
// sidecars, page-cached.
const std::string& archive_dir() {
  static const std::string path = [] {
    std::string dir = bench_dir() + "/managed-backup-bench-" + std::to_string(getpid()) + ".d";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    std::atexit([] {
      std::filesystem::remove_all(bench_dir() + "/managed-backup-bench-" +
                                  std::to_string(getpid()) + ".d");
    });
    std::mt19937_64 random(17);
    for (std::size_t k = 0; k < verify_archives; ++k) {
      char name[96];
      std::snprintf(name, sizeof name,
                    "0f8fad5b-d9cb-469f-a165-%012zx-20250101-000000.000000000.dump", k);
      const std::string archive = dir + "/" + name;
      unique_fd fd(open(archive.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd.valid()) std::exit(1);
      write_random(fd.get(), verify_archive_bytes, random);
      lseek(fd.get(), 0, SEEK_SET);
      file_digest digest;
      if (!digest_file(fd.get(), &digest)) std::exit(1);
      archive_name_parts parts;
      if (!parse_archive_name(name, &parts)) std::exit(1);
      const std::string text = sidecar_text(name, digest.bytes, created_at_text({1735689600, 0}),
                                            std::string(parts.id), digest.sha256_hex);
      unique_fd json(
          open((archive + ".json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!json.valid() ||
          write(json.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::exit(1);
    }
    return dir;
  }();
  return path;
}

// The verify command's check of the directory with `jobs` archives at once
// (0: one per core, the command's default).
void BM_verify(benchmark::State& state) {
  const std::string& dir = archive_dir();
  unsigned jobs = static_cast<unsigned>(state.range(0));
  if (jobs == 0) jobs = std::max(std::thread::hardware_concurrency(), 1u);
  for (auto _ : state) {
    backup_listing listing;
    std::string failed;
    if (!list_backup_dirs({dir}, &listing, &failed).ok()) state.SkipWithError("listing failed");
    verify_options options;
    options.jobs = jobs;
    verify_report report;
    if (!verify_backups(listing, options, &report).ok() || report.problems != 0 ||
        report.archives_checked != verify_archives)
      state.SkipWithError("check failed");
  }
  state.counters["jobs"] = jobs;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

// Empties the page cache, so that what is read next comes from the file
// system; false where this process may not.
bool drop_page_cache() {
  sync();
  unique_fd fd(open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC));
  return fd.valid() && write(fd.get(), "3", 1) == 1;
}

// The verify command's check of the same archives from a cold page cache,
// one job per core.
void BM_verify_cold(benchmark::State& state) {
  const std::string& dir = archive_dir();
  for (auto _ : state) {
    state.PauseTiming();
    if (!drop_page_cache()) {
      state.SkipWithError("the page cache cannot be dropped");
      break;
    }
    state.ResumeTiming();
    backup_listing listing;
    std::string failed;
    if (!list_backup_dirs({dir}, &listing, &failed).ok()) state.SkipWithError("listing failed");
    verify_options options;
    options.jobs = std::max(std::thread::hardware_concurrency(), 1u);
    verify_report report;
    if (!verify_backups(listing, options, &report).ok() || report.problems != 0)
      state.SkipWithError("check failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

// The file system's read rate over the same archives from a cold page cache:
// each archive read to its end once, on as many threads as the check uses.
void BM_read_cold(benchmark::State& state) {
  const std::string& dir = archive_dir();
  std::vector<std::string> archives;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".dump") archives.push_back(entry.path());
  }
  const unsigned jobs = std::max(std::thread::hardware_concurrency(), 1u);
  for (auto _ : state) {
    state.PauseTiming();
    if (!drop_page_cache()) {
      state.SkipWithError("the page cache cannot be dropped");
      break;
    }
    state.ResumeTiming();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> readers;
    for (unsigned j = 0; j < jobs; ++j) {
      readers.emplace_back([&] {
        std::vector<char> buffer(digest_chunk_bytes);
        for (std::size_t k = next++; k < archives.size(); k = next++) {
          unique_fd fd(open(archives[k].c_str(), O_RDONLY | O_CLOEXEC));
          while (fd.valid() && read(fd.get(), buffer.data(), buffer.size()) > 0) {
          }
        }
      });
    }
    for (std::thread& reader : readers) reader.join();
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
    service_list out;
    inventory_reader reader(&out);
    for (std::size_t at = 0; at < body.size(); at += chunk)
      reader.feed(std::string_view(body).substr(at, chunk));
    if (!reader.finish().ok()) state.SkipWithError("inventory rejected");
    records = out.size();
    benchmark::DoNotOptimize(out);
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
BENCHMARK(BM_stream_read_sha256)
    ->MinWarmUpTime(1)
    ->Arg(digest_chunk_bytes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_stream_mmap_sha256)
    ->MinWarmUpTime(1)
    ->Arg(digest_chunk_bytes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_rdb_check)->MinWarmUpTime(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_read_snapshot)->MinWarmUpTime(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// One job, then one per core.
BENCHMARK(BM_verify)
    ->Name("BM_verify_one_job")
    ->MinWarmUpTime(1)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_verify)
    ->Name("BM_verify_per_core")
    ->MinWarmUpTime(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// From a cold page cache: the check and the file system's read rate.
BENCHMARK(BM_verify_cold)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_read_cold)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// 16 KiB is CURL_MAX_WRITE_SIZE, the most a write callback is handed at once.
BENCHMARK(BM_inventory_reader)->Arg(CURL_MAX_WRITE_SIZE)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
