// A buffer whose first bytes are mapped and whose end runs into a page no
// access may touch: what Lisp code may pass where the runtime copies from or
// into a caller's buffer. The copy must fail without a fault. The hole is a
// page kept reserved with no access, not an unmapped one: another mapping
// of the process (an allocator's, the sanitizer's) may take an unmapped page
// at any moment, and the hole would then be readable.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace testing_support {

class BufferBeforeAHole {
 public:
  // `mappedBytes` (at most a page) lie before the hole.
  explicit BufferBeforeAHole(size_t mappedBytes)
      : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* pages = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (pages == MAP_FAILED) return;
    pages_ = static_cast<uint8_t*>(pages);
    if (mprotect(pages_ + page_, page_, PROT_NONE) != 0) return;
    data_ = pages_ + page_ - mappedBytes;
  }
  ~BufferBeforeAHole() {
    if (pages_) munmap(pages_, 2 * page_);
  }
  BufferBeforeAHole(const BufferBeforeAHole&) = delete;
  BufferBeforeAHole& operator=(const BufferBeforeAHole&) = delete;

  // Null when the pages could not be had.
  uint8_t* data() const { return data_; }
  char* chars() const { return reinterpret_cast<char*>(data_); }

 private:
  size_t page_;
  uint8_t* pages_ = nullptr;
  uint8_t* data_ = nullptr;
};

}  // namespace testing_support
