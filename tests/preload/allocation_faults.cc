// Preloaded into a command by the end-to-end tests, to make every C++
// allocation of more than ALLOCATION_FAULT_ABOVE bytes fail as exhausted
// memory does: operator new throws std::bad_alloc. Smaller allocations, and
// every allocation when the variable is unset, go through unchanged.
#include <cstdlib>
#include <new>

namespace {

std::size_t limit() {
  static const std::size_t chosen = [] {
    const char* text = std::getenv("ALLOCATION_FAULT_ABOVE");
    return text != nullptr ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : 0;
  }();
  return chosen;
}

}  // namespace

void* operator new(std::size_t size) {
  if (limit() != 0 && size > limit()) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
