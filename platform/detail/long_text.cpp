// A long token's text, mapped by itself; see long_text.h.
#include "long_text.h"

#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <new>

namespace corvanev1::detail {

void LongText::append(const char* bytes, std::size_t n) {
  if (n == 0) return;
  if (n > capacity_ - size_) {
    if (n > std::numeric_limits<std::size_t>::max() - size_ - kStep) throw std::bad_alloc();
    reserve((size_ + n + kStep - 1) / kStep * kStep);
  }
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
}

void LongText::reserve(std::size_t capacity) {
  void* at = data_ == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                              : ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
  if (at == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // Huge pages where the system gives them: fewer to fault in and to free.
  if (data_ == nullptr) ::madvise(at, capacity, MADV_HUGEPAGE);
#endif
  data_ = static_cast<char*>(at);
  capacity_ = capacity;
}

void LongText::clear() noexcept {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace corvanev1::detail
