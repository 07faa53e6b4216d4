// The launcher's own exit statuses, beside the Lisp's.
#pragma once

#include <cstdint>

namespace launcher {

// The console closed over a Lisp that had not ended (a second close over a
// Lisp that has not taken the first): the Lisp gave no status, so the
// process ends with this one, never with a success.
inline constexpr int32_t kConsoleClosedStatus = 2;

}  // namespace launcher
