// Small POSIX helpers that several commands use: writing a whole buffer,
// owning a directory stream, reading the wall clock, and telling whether a
// file is a regular file of its own.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status.h"

// Writes all of `content` to `fd`, resuming after EINTR and short writes.
// Returns ok, or the platform's error of the write that failed.
[[nodiscard]] status write_all(int fd, std::string_view content);

struct dir_closer {
  void operator()(DIR* dir) const { closedir(dir); }
};
// An open directory stream, closed when the owner goes.
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// The directories already listed, by device and inode.
using seen_directories = std::set<std::pair<dev_t, ino_t>>;

// Lists the entry names of the directory at `path` (without "." and ".."),
// in ascending byte order, into `names`, unless it is one of `seen`; adds it
// to `seen`. Returns false in `*first_listing` for a directory seen before,
// whose names are not read, and the platform's error when the directory
// cannot be opened or read to its end.
[[nodiscard]] status list_directory_once(const std::string& path, seen_directories* seen,
                                         std::vector<std::string>* names, bool* first_listing);

// Makes the process non-dumpable: no core file, and no other process of its
// user may read its memory or /proc/PID/environ. Every command that holds a
// secret (a token, a password, a key) calls it first, before it reads one.
void make_undumpable();

// CLOCK_REALTIME.
timespec wall_clock_now();

// Whether `then`, at `now`, lies more than `age` in the past: strictly, at
// nanosecond resolution. A `then` from the future is never old.
bool older_than(const timespec& then, const timespec& now, time_t age_seconds);

// Whether `st` is a regular file that no other name shares: whoever else
// can write a directory the commands write may have put a link, a FIFO, a
// directory or a second name of a file elsewhere at a path they write.
// Returns ok, "not a regular file" or "file has other links".
[[nodiscard]] status check_file_of_its_own(const struct stat& st);

// Whether `path` itself (not what a link there points at) is the file open
// on `fd`.
bool names_open_file(const std::string& path, int fd);
