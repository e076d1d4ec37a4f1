/*
 * Keeps one progress line on a terminal. A thread started by the constructor redraws it under the
 * shared mutex, and print() and finish() erase it under that same mutex before anything else is
 * written, so output never interleaves with a draw.
 */
#include "common/base/terminal_line.h"

namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(250);

}  // namespace

terminal_line::terminal_line(std::FILE* terminal, std::function<std::string()> text)
    : terminal_(terminal), text_(std::move(text)) {
  thread_ = std::thread([this] { redraw_until_stopped(); });
}

void terminal_line::locked(const std::function<void()>& change) {
  std::lock_guard lock(mutex_);
  change();
}

void terminal_line::print(std::FILE* out, const std::string& line) {
  std::lock_guard lock(mutex_);
  clear_locked();
  std::fputs(line.c_str(), out);
  std::fflush(out);
}

void terminal_line::finish() {
  {
    std::lock_guard lock(mutex_);
    // A second call, such as the destructor's after an explicit finish(), returns here without
    // joining again.
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // The lock is released before joining, because the thread needs it to see stopping_ and leave
  // its loop.
  thread_.join();
  std::lock_guard lock(mutex_);
  clear_locked();
}

void terminal_line::redraw_until_stopped() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::string text = text_();
    std::fprintf(terminal_, "\r%s\033[K", text.c_str());
    std::fflush(terminal_);
    drawn_ = true;
    // The wait releases the lock, so print() and locked() run between draws; notify_all() ends it
    // early.
    wake_.wait_for(lock, redraw_interval, [this] { return stopping_; });
  }
}

void terminal_line::clear_locked() {
  if (!drawn_) return;
  std::fputs("\r\033[K", terminal_);
  std::fflush(terminal_);
  drawn_ = false;
}
