// The console printer alone under AddressSanitizer, over a recording
// cl_write: a text longer than the line buffer is cut, never written past it.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>

#include "runtime/os/console_printing.h"
#include "runtime/os/pseudo_descriptors.h"

namespace {
int32_t written_descriptor = -1;
std::string written_text;
}  // namespace

extern "C" int32_t cl_write(int32_t descriptor, const char* buffer, int32_t start, int32_t count) {
  written_descriptor = descriptor;
  written_text.assign(buffer + start, static_cast<size_t>(count));
  return count;
}

// No host record: start-up failures go to standard error.
host::HostRecord* lisp::os::hostRecord() {
  return nullptr;
}

namespace {

// A text in pages of its own, as Lisp's memory is: the printer reads a
// caller's text through checked copies a page piece at a time, past its
// NUL within the page, which the sanitizer would take for an overflow of a
// global or an allocation.
class TextInPages {
 public:
  explicit TextInPages(const std::string& text) : bytes_((text.size() + 4096) & ~size_t{4095}) {
    void* pages = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    pages_ = pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
    if (pages_) std::memcpy(pages_, text.c_str(), text.size() + 1);
  }
  ~TextInPages() {
    if (pages_) munmap(pages_, bytes_);
  }
  TextInPages(const TextInPages&) = delete;
  TextInPages& operator=(const TextInPages&) = delete;
  const char* text() const { return pages_; }
  uint32_t word() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pages_)); }

 private:
  size_t bytes_;
  char* pages_ = nullptr;
};

TEST(ConsolePrintingBounds, TextsBeyondTheBufferAreCut) {
  for (size_t length : {1022u, 1023u, 1024u, 2000u, 70000u}) {
    SCOPED_TRACE(length);
    const std::string text(length, 'q');
    written_descriptor = -1;
    const int32_t expected = static_cast<int32_t>(std::min<size_t>(length, 1023));
    EXPECT_EQ(vxmprintf("%s", text.c_str()), expected);
    EXPECT_EQ(written_descriptor, 1);
    EXPECT_EQ(written_text, text.substr(0, 1023));
    EXPECT_EQ(vxmfprintf(stderr, "%s!", text.c_str()), std::min<int32_t>(expected + 1, 1023));
    const TextInPages format("%s"), lispText(text);
    ASSERT_NE(format.text(), nullptr);
    ASSERT_NE(lispText.text(), nullptr);
    EXPECT_EQ(dovxmprint1(format.text(), lispText.word()), expected);
    EXPECT_EQ(written_text, text.substr(0, 1023));
  }
}

}  // namespace
