/* The dump tool's stand-in for the job benchmarks: takes pg_dump's or the
 * cache client's arguments, writes BENCH_DUMP_BYTES bytes (default 4096) of
 * real, non-repeating-looking data to the file after "-f" or "--rdb", and
 * exits; with "--version" alone it prints a version line. Static and tiny, so that what is measured
 * is the job, not the tool. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static unsigned char buffer[64 * 1024];

int main(int argc, char** argv) {
  /* The check command asks the dump tool for its version. */
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    static const char version[] = "pg_dump (PostgreSQL) 15.0 (benchmark stand-in)\n";
    return write(1, version, sizeof version - 1) == (ssize_t)(sizeof version - 1) ? 0 : 1;
  }
  const char* path = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-f") == 0 || strcmp(argv[i], "--rdb") == 0) path = argv[i + 1];
  }
  if (path == 0) return 2;
  const char* size_text = getenv("BENCH_DUMP_BYTES");
  unsigned long long left = size_text ? strtoull(size_text, 0, 10) : 4096;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  /* A xorshift stream: incompressible bytes, every block different. */
  unsigned long long state = 0x9e3779b97f4a7c15ULL;
  while (left > 0) {
    size_t n = left < sizeof buffer ? (size_t)left : sizeof buffer;
    for (size_t i = 0; i < n; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      memcpy(buffer + i, &state, n - i < 8 ? n - i : 8);
    }
    size_t done = 0;
    while (done < n) {
      ssize_t w = write(fd, buffer + done, n - done);
      if (w <= 0) return 1;
      done += (size_t)w;
    }
    left -= n;
  }
  return close(fd) == 0 ? 0 : 1;
}
