// Standard output or standard error captured into a file of the running
// test's own folder (testing/temp_path.h), in place of GoogleTest's capture,
// which writes its file under a fixed /tmp whatever TMPDIR names. Usage as
// there: captureStdout(); ...; const std::string text = capturedStdout();
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/temp_path.h"

namespace testing_support {

namespace captured_output_detail {

// One capture of one descriptor: the descriptor points at the file until
// the capture ends, then gets back what it pointed at.
class Capture {
 public:
  Capture(int descriptor, std::FILE* stream) : descriptor_(descriptor), stream_(stream) {}

  void begin() {
    end();  // a capture begun again starts afresh
    static unsigned files = 0;
    path_ = processTempPath("captured-" + std::to_string(descriptor_) + "-" +
                            std::to_string(getpid()) + "-" + std::to_string(++files));
    std::fflush(stream_);
    // A capture that cannot begin fails the test: the output would go
    // elsewhere, and a test that expects none would pass unseen.
    const int file = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0) {
      ADD_FAILURE() << "cannot capture descriptor " << descriptor_ << " into " << path_ << ": "
                    << std::strerror(errno);
      return;
    }
    saved_ = ::dup(descriptor_);
    if (saved_ < 0 || ::dup2(file, descriptor_) < 0) {
      ADD_FAILURE() << "cannot capture descriptor " << descriptor_ << ": " << std::strerror(errno);
      if (saved_ >= 0) ::close(saved_);
      saved_ = -1;
    }
    ::close(file);
  }

  std::string end() {
    if (saved_ < 0) return {};
    std::fflush(stream_);
    ::dup2(saved_, descriptor_);
    ::close(saved_);
    saved_ = -1;
    std::ifstream in(path_, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    std::remove(path_.c_str());
    return text;
  }

 private:
  int descriptor_;
  std::FILE* stream_;
  int saved_ = -1;
  std::string path_;
};

inline Capture& stdoutCapture() {
  static Capture capture(STDOUT_FILENO, stdout);
  return capture;
}

inline Capture& stderrCapture() {
  static Capture capture(STDERR_FILENO, stderr);
  return capture;
}

}  // namespace captured_output_detail

inline void captureStdout() {
  captured_output_detail::stdoutCapture().begin();
}
inline std::string capturedStdout() {
  return captured_output_detail::stdoutCapture().end();
}
inline void captureStderr() {
  captured_output_detail::stderrCapture().begin();
}
inline std::string capturedStderr() {
  return captured_output_detail::stderrCapture().end();
}

}  // namespace testing_support
