/*
 * Gives Lisp the working directory, directory creation and removal, disk space and file
 * attributes. Failures take two forms: the lispval entry points record errno with
 * noteRuntimeFailure and answer fixnum -1 through failedWith, while the integer ones record it
 * with noteSystemFailure and answer -1 or 0. sy_mkdir and sy_rmdir share onDirectory, which runs
 * the call on the name as PreparedPath gives it for kCanonicalDirectoryToMake.
 */
#include "runtime/os/directory_services.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/memory.h"

#include "runtime/os/file_call_errors.h"
#include "runtime/os/file_calls.h"
#include "runtime/os/file_names.h"
#include "runtime/os/lisp_text_vectors.h"

namespace {

constexpr int32_t kWorkingDirectoryBuffer = 512;
constexpr mode_t kNewDirectoryMode = 0777;  // less the umask, as a new directory gets

// Records the error for later retrieval, then answers fixnum -1, which callers return as it is.
lisp::lispval failedWith(int linuxErrno) {
  lisp::fio::noteRuntimeFailure(linuxErrno);
  return lisp::makeFixnum(-1);
}

// Runs mkdir or rmdir on the directory-to-make form of the name.
template <typename Call>
lisp::lispval onDirectory(const char* path, Call call) {
  if (!path) return failedWith(EINVAL);
  lisp::fio::PreparedPath prepared(path, kCanonicalDirectoryToMake);
  // A prepared path with no text counts as running out of memory.
  if (!prepared.text()) return failedWith(ENOMEM);
  // errno is read at once after the call, before any other call can change it.
  if (call(prepared.text()) != 0) return failedWith(errno);
  return lisp::makeFixnum(0);
}

// Answers the text after the last slash, or the whole path when there is none: "/a/.b" gives ".b".
const char* baseNameOf(const char* path) {
  const char* slash = find_last_slash(path);
  return slash ? slash + 1 : path;
}

}  // namespace

extern "C" {

lisp::lispval syspwd(lisp::lispval string, int32_t drive) {
  char directory[kWorkingDirectoryBuffer];
  // computewd answering zero means no directory could be found, so the answer is nil.
  if (computewd(directory, drive) == 0) return nilval;
  return lisp::os::putText(string, directory) ? string : nilval;
}

uint32_t syssetpwd(const char* path) {
  if (!path || ::chdir(path) != 0) {
    // A null path is recorded as ENOENT, not EINVAL.
    lisp::fio::noteSystemFailure(path ? errno : ENOENT);
    return 0;
  }
  return 1;
}

lisp::lispval sy_chdir(const char* path) {
  if (!path) return failedWith(EINVAL);
  // Success answers nil, where sy_mkdir and sy_rmdir answer fixnum 0.
  return ::chdir(path) == 0 ? nilval : failedWith(errno);
}

lisp::lispval sy_mkdir(const char* path, lisp::lispval) {
  return onDirectory(path, [](const char* name) { return ::mkdir(name, kNewDirectoryMode); });
}

lisp::lispval sy_rmdir(const char* path) {
  return onDirectory(path, [](const char* name) { return ::rmdir(name); });
}

int32_t sy_statfs(const char* path, uint64_t* total, uint64_t* freeToCaller, uint64_t* totalFree) {
  if (!path || !total || !freeToCaller || !totalFree) {
    lisp::fio::noteSystemFailure(EINVAL);
    return -1;
  }
  struct statvfs disk {};
  if (::statvfs(path, &disk) != 0) {
    lisp::fio::noteSystemFailure(errno);
    return -1;
  }
  // The fragment size is preferred and the block size used when it is zero: 4096-byte units and
  // 1000 blocks give a total of 4096000 bytes.
  const uint64_t unit = disk.f_frsize ? disk.f_frsize : disk.f_bsize;
  const uint64_t counts[] = {unit * disk.f_blocks, unit * disk.f_bavail, unit * disk.f_bfree};
  uint64_t* const outputs[] = {total, freeToCaller, totalFree};
  // Every output is found writable before any is written: one with a hole
  // fails the call and leaves all three as they were.
  for (uint64_t* output : outputs)
    if (!platform::writableChecked(output, sizeof *output)) {
      lisp::fio::noteSystemFailure(EFAULT);
      return -1;
    }
  for (size_t i = 0; i < std::size(outputs); ++i)
    if (!platform::copyChecked(outputs[i], &counts[i], sizeof counts[i])) {
      lisp::fio::noteSystemFailure(EFAULT);
      return -1;
    }
  return 0;
}

int32_t sy_file_attributes(const char* path) {
  struct stat status {};
  if (!path || ::stat(path, &status) != 0) {
    lisp::fio::noteSystemFailure(path ? errno : ENOENT);
    return -1;
  }
  int32_t bits = 0;
  if (S_ISDIR(status.st_mode)) bits |= lisp::os::kAttributeDirectory;
  if (::access(path, W_OK) != 0) bits |= lisp::os::kAttributeReadOnly;
  const char* base = baseNameOf(path);
  // Only dot names other than "." and ".." count as hidden, so ".profile" is hidden and ".." is
  // not.
  if (base[0] == '.' && std::strcmp(base, ".") != 0 && std::strcmp(base, "..") != 0)
    bits |= lisp::os::kAttributeHidden;
  // With no bits set the answer is kAttributeNormal, so success never answers 0 and failure is
  // always -1.
  return bits ? bits : lisp::os::kAttributeNormal;
}

}  // extern "C"
