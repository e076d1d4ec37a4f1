// Preloaded into the job executable by the end-to-end tests, to make the
// calls on the temporary metrics file (a path ending in ".prom.tmp") fail as
// a network file system's late write error or a file system without flock
// would. METRICS_FAULT picks the fault:
//   close-eio         close() closes the file, then fails with EIO
//   flock-enolck      flock() fails with ENOLCK
//   flock-eopnotsupp  flock() fails with EOPNOTSUPP
// Every other call goes through unchanged.
#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

std::string_view fault() {
  static const char* const chosen = std::getenv("METRICS_FAULT");
  return chosen != nullptr ? chosen : "";
}

bool is_temporary_metrics_file(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t length = readlink(link, target, sizeof target);
  return length > 0 &&
         std::string_view(target, static_cast<std::size_t>(length)).ends_with(".prom.tmp");
}

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int close(int fd) {
  static const auto real_close = next_definition<int (*)(int)>("close");
  const bool fail = fault() == "close-eio" && is_temporary_metrics_file(fd);
  const int result = real_close(fd);
  if (fail && result == 0) {
    errno = EIO;
    return -1;
  }
  return result;
}

extern "C" int flock(int fd, int operation) {
  static const auto real_flock = next_definition<int (*)(int, int)>("flock");
  if (is_temporary_metrics_file(fd)) {
    if (fault() == "flock-enolck") {
      errno = ENOLCK;
      return -1;
    }
    if (fault() == "flock-eopnotsupp") {
      errno = EOPNOTSUPP;
      return -1;
    }
  }
  return real_flock(fd, operation);
}
