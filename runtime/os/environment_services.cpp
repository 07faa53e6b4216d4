/*
 * Answers Lisp's questions about the process: environment variables, command-line arguments, host
 * and user names, home and shared-library locations, and locale. Answers written into a Lisp
 * string go through putText and come back as that string, as a count or as nil. C-string answers
 * point into storage held by the C library or by globals. syshost reads its name through
 * win_syshost into a local buffer.
 */
#include "runtime/os/environment_services.h"

#include <locale.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/memory.h"
#include "runtime/gc/gc_state.h"
#include "runtime/load/startup.h"
#include "runtime/os/lisp_text_vectors.h"
#include "runtime/os/thread_record_access.h"

namespace {

constexpr const char* kUnknownHost = "-unknown-";
constexpr const char* kUnknownLibrary = "unknown";
constexpr const char* kUnsupported = "unsupported";
constexpr size_t kHostNameBytes = 256;
constexpr size_t kPasswordRecordBytes = 4096;

// The C library's categories, by the numbers Lisp code uses.
constexpr int kLocaleCategories[] = {LC_ALL,      LC_COLLATE, LC_CTYPE,
                                     LC_MONETARY, LC_NUMERIC, LC_TIME};

}  // namespace

extern "C" {

// Always NUL-terminated: sy_set_bname refuses any text that does not fit.
char sy_bname[kBaseNameBytes] = {};

const char* sy_environ(const char* name) {
  return name ? std::getenv(name) : nullptr;
}

lisp::lispval sy_putenv(const char* text) {
  const char* equals = text ? std::strchr(text, '=') : nullptr;
  // A text with no '=' or with an empty name before it is ignored; the answer is nil either way.
  if (!equals || equals == text) return nilval;
  // putenv keeps the very text it is given: the copy is never freed.
  if (char* copy = strdup(text)) {
    // The copy is freed only when putenv refused it, since it did not keep it.
    if (putenv(copy) != 0) std::free(copy);
  }
  return nilval;
}

const char* sy_argv(lisp::lispval index) {
  if (!lisp::isFixnum(index) || !sv_argv) return nullptr;
  const int32_t i = lisp::fixnumValue(index);
  // An out-of-range index answers null: with sv_argc 3, index 3 gives null.
  return i >= 0 && i < sv_argc ? sv_argv[i] : nullptr;
}

lisp::lispval sy_argc() {
  return lisp::makeFixnum(sv_argc);
}

char* sy_set_bname(const char* text) {
  // A null text leaves the name as it is and only reads it.
  if (!text) return sy_bname;
  const size_t length = std::strlen(text);
  // The length must leave room for the NUL; a text that is too long answers null and keeps the old
  // name.
  if (length >= sizeof sy_bname) return nullptr;
  std::memcpy(sy_bname, text, length + 1);
  return sy_bname;
}

void win_syshost(char* buffer, int32_t size) {
  if (!buffer || size <= 0) return;
  char name[kHostNameBytes] = {};
  // The buffer is zeroed and gethostname is told it is one byte short, so a cut name still ends in
  // NUL; an empty name gives kUnknownHost.
  const char* text = gethostname(name, sizeof name - 1) == 0 && name[0] ? name : kUnknownHost;
  // The caller's buffer may have holes: the name goes there in one checked
  // copy, cut to its size with the NUL; a buffer not wholly writable gets
  // what fits before the hole at most.
  std::string answer(text, std::min(std::strlen(text), static_cast<size_t>(size) - 1));
  platform::copyChecked(buffer, answer.c_str(), answer.size() + 1);
}

lisp::lispval syshost(lisp::lispval string) {
  char name[kHostNameBytes];
  win_syshost(name, sizeof name);
  return lisp::os::putText(string, name) ? string : nilval;
}

lisp::lispval get_user_name(lisp::lispval string, lisp::lispval size) {
  passwd record{};
  passwd* found = nullptr;
  char storage[kPasswordRecordBytes];
  // No entry, no name, or a failing lookup answers nil.
  if (getpwuid_r(geteuid(), &record, storage, sizeof storage, &found) != 0 || !found ||
      !found->pw_name)
    return nilval;
  // Counts the NUL: "ann" gives 4.
  const size_t reported = std::strlen(found->pw_name) + 1;
  const auto vector = lisp::os::textVectorOf(string);
  if (!vector || !lisp::isFixnum(size) || lisp::fixnumValue(size) < 0) return nilval;
  // The name plus its NUL must fit both the vector and the given size, so the smaller of the two
  // limits it.
  const size_t room =
      std::min<size_t>(vector->elements, static_cast<size_t>(lisp::fixnumValue(size)));
  if (reported > room || !lisp::os::putText(string, found->pw_name)) return nilval;
  return lisp::makeFixnum(static_cast<int32_t>(reported));
}

const char* sy_c_get_home() {
  return home_location;
}

const char* sy_c_get_shared_library_name() {
  // Zeroes the first word thread_mv_slots gives, when it gives any, before answering.
  if (uint32_t* extra = thread_mv_slots()) extra[0] = 0;
  return lisp_shared_library_name ? lisp_shared_library_name : kUnknownLibrary;
}

const char* sy_getservbyname(const char*, const char*) {
  return kUnsupported;
}

const char* sy_setlocale(int32_t category, const char* locale) {
  constexpr int32_t kCount = sizeof kLocaleCategories / sizeof kLocaleCategories[0];
  // The category indexes kLocaleCategories: 0 is LC_ALL and 5 is LC_TIME. Anything out of range
  // answers null without calling setlocale.
  if (category < 0 || category >= kCount) return nullptr;
  return setlocale(kLocaleCategories[category], locale);
}

}  // extern "C"
