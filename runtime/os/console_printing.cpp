// The console printer (console_printing.h). A text longer than the line
// buffer is cut, never written past it.

#include "runtime/os/console_printing.h"

#include <array>
#include <cstdarg>
#include <span>

#include "launcher/host_record.h"
#include "runtime/os/caller_format.h"
#include "runtime/os/file_calls.h"
#include "runtime/os/pseudo_descriptors.h"

namespace {

constexpr int32_t kLineBufferBytes = 1024;

}  // namespace

int32_t lisp::os::vprintToConsole(const char* format, va_list arguments) {
  char line[kLineBufferBytes];
  const int formatted = format ? std::vsnprintf(line, sizeof line, format, arguments) : 0;
  // Decision: a format the C library cannot render writes nothing.
  int32_t length = formatted < 0 ? 0 : formatted;
  if (length > kLineBufferBytes - 1) length = kLineBufferBytes - 1;
  return cl_write(host::kStandardOutput, line, 0, length);
}

void lisp::os::vprintStartupFailure(const char* format, va_list arguments) {
  const host::HostRecord* record = hostRecord();
  if (record && record->consoleWindow != 0) {
    vprintToConsole(format, arguments);
  } else {
    std::vfprintf(stderr, format, arguments);
    std::fflush(stderr);
  }
}

void lisp::os::printStartupFailure(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprintStartupFailure(format, arguments);
  va_end(arguments);
}

namespace {

// Hands fixed word arguments on; the format is Lisp's, not a literal here.
int32_t printWords(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int32_t result = lisp::os::vprintToConsole(format, arguments);
  va_end(arguments);
  return result;
}

// Prints Lisp's format with its words once both are read through checked
// copies; a format that cannot be printed safely writes nothing and answers
// as a write that fails does, -10 - the error (14 for a hole).
int32_t printCallerFormat(const char* format, std::span<const uint32_t> words) {
  if (!format) return printWords(nullptr);
  lisp::os::CheckedFormat checked;
  if (const int32_t error = lisp::os::checkCallerFormat(format, words, &checked))
    return static_cast<int32_t>(static_cast<uint32_t>(-10) - static_cast<uint32_t>(error));
  const char* text = checked.format.c_str();
  const std::array<uint32_t, lisp::os::kMostFormatWords>& w = checked.words;
  switch (words.size()) {
    case 0:
      return printWords(text);
    case 1:
      return printWords(text, w[0]);
    case 2:
      return printWords(text, w[0], w[1]);
    default:
      return printWords(text, w[0], w[1], w[2]);
  }
}

}  // namespace

extern "C" {

int32_t vxmprintf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int32_t result = lisp::os::vprintToConsole(format, arguments);
  va_end(arguments);
  return result;
}

int32_t vxmfprintf(FILE* stream, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int32_t result = -1;  // no stream, or no format for one
  if (stream == stdout || stream == stderr)
    result = lisp::os::vprintToConsole(format, arguments);
  else if (stream && format)
    result = std::vfprintf(stream, format, arguments);
  va_end(arguments);
  return result;
}

int32_t dovxmprint0(const char* format) {
  return printCallerFormat(format, {});
}

int32_t dovxmprint1(const char* format, uint32_t a) {
  const uint32_t words[] = {a};
  return printCallerFormat(format, words);
}

int32_t dovxmprint2(const char* format, uint32_t a, uint32_t b) {
  const uint32_t words[] = {a, b};
  return printCallerFormat(format, words);
}

int32_t dovxmprint3(const char* format, uint32_t a, uint32_t b, uint32_t c) {
  const uint32_t words[] = {a, b, c};
  return printCallerFormat(format, words);
}

}  // extern "C"
