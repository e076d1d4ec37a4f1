// Preloaded into an executable by the end-to-end tests: operator new fails
// with std::bad_alloc for every request of FAILING_NEW_AT_BYTES bytes or
// more, as it does when memory runs out; smaller ones are served by malloc,
// which the library's operator delete frees.
#include <cstdlib>
#include <new>

namespace {

std::size_t failing_size() {
  static const std::size_t size = [] {
    const char* text = std::getenv("FAILING_NEW_AT_BYTES");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  }();
  return size;
}

}  // namespace

void* operator new(std::size_t size) {
  const std::size_t limit = failing_size();
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
