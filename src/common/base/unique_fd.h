// A move-only owner of a file descriptor. It closes quietly in its
// destructor; close() reports the failure of an explicit close.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "common/base/status.h"

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes the held descriptor, ignoring errors on purpose, and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes the held descriptor and reports a failed close.
  status close() {
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return status::from_errno(errno);
    return {};
  }

 private:
  int fd_ = -1;
};
