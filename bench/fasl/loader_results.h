// The results a fasl loader may end with; any other is a fault the fuzzers
// report.
#pragma once

#include "runtime/load/fasl_format.h"

namespace loader_fuzz {

inline bool isLoaderResult(int result) {
  using namespace lisp::fasl;
  switch (result) {
    case kClean:
    case kNotFasl:
    case kBadPackage:
    case kTruncated:
    case kFaslRelease:
    case kRuntimeRelease:
    case kMalformed:
    case kCleanOlderRelease:
    case kMachineCodeFlags:
      return true;
  }
  return false;
}

}  // namespace loader_fuzz
