// What the image search needs of the rest of start-up, for the sanitizer
// build that compiles the search alone.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/load/startup.h"
#include "runtime/os/console_printing.h"
#include "runtime/os/pseudo_descriptors.h"

extern "C" {
char home_location[kHomeLocationBytes] = {};
const char* lisp_default_image_name = nullptr;
void lisp_exit(int status) {
  std::exit(status);
}
}

// No launcher: the image name is asked for on the process's own streams.
host::HostRecord* lisp::os::hostRecord() {
  return nullptr;
}

// No console either: a start-up failure goes to standard error.
void lisp::os::printStartupFailure(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}
