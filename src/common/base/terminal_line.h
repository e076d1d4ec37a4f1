// A progress line on a terminal: redrawn in place four times a second by a
// thread of its own until it is finished, and cleared whenever another line
// is printed, so that the work it reports on runs exactly as without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class terminal_line {
 public:
  // `text` makes the line's text; it is called on the line's own thread,
  // with the line's lock held, from the constructor's return until finish().
  terminal_line(std::FILE* terminal, std::function<std::string()> text);
  ~terminal_line() { finish(); }
  terminal_line(const terminal_line&) = delete;
  terminal_line& operator=(const terminal_line&) = delete;

  // Runs `change` with the line's lock held: what `text` reads may change
  // there, between two draws.
  void locked(const std::function<void()>& change);

  // Prints `line` to `out` with the progress line cleared first; the next
  // redraw puts it back below.
  void print(std::FILE* out, const std::string& line);

  // Stops the redraws and clears the line.
  void finish();

 private:
  void redraw_until_stopped();
  void clear_locked();

  std::FILE* terminal_;
  std::function<std::string()> text_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::thread thread_;
};
