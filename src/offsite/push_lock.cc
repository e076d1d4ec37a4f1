/*
 * Takes a non-blocking exclusive flock on a named file in the state directory, opened relative to
 * that directory, and keeps the descriptor in fd_ so the lock lasts as long as the object does.
 */
#include "offsite/push_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/base/posix_helpers.h"

status push_lock::take(const std::string& state_dir, push_lock_state* state, const char* name) {
  unique_fd dir(open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return status::from_errno(errno);
  // O_NONBLOCK: a FIFO put at the lock's path is never waited on.
  unique_fd fd(
      openat(dir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return status::from_errno(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return status::from_errno(errno);
  RETURN_IF_ERROR(check_file_of_its_own(st));
  int rc;
  do {
    rc = flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EWOULDBLOCK means another open file holds the lock, which is reported through *state rather
    // than as a failure.
    if (errno != EWOULDBLOCK) return status::from_errno(errno);
    *state = push_lock_state::held_elsewhere;
    return {};
  }
  fd_ = std::move(fd);
  *state = push_lock_state::taken;
  return {};
}
