// Small POSIX helpers that several commands use: writing a whole buffer,
// listing a directory's entry names, reading the wall clock, and telling
// whether a file is a regular file of its own.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/base/status.h"
#include "common/base/unique_fd.h"

// Writes all of `content` to `fd`, resuming after EINTR and short writes.
// Returns ok, or the platform's error of the write that failed.
[[nodiscard]] status write_all(int fd, std::string_view content);

// Appends the entry names of the directory open on `dir_fd` (without "."
// and ".."), in the kernel's order, to `names`, reading from the
// descriptor's current position to the end. Only the names are looked at,
// straight from the kernel's records; no entry is examined. Returns ok, or
// the platform's error of the read that failed, with `names` then holding
// what was read before it.
[[nodiscard]] status list_entry_names(int dir_fd, std::vector<std::string>* names);

// Opens the directory at `path` (never anything else there, and never
// blocking) for list_entry_names and reading its entries by name. Returns
// the platform's error when it cannot be opened.
[[nodiscard]] status open_directory(const std::string& path, unique_fd* dir);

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
