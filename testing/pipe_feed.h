// Bytes through a real pipe: what a loader reads when its file comes from
// another program. A writer thread hands the bytes over in small pieces, so
// the reader sees short reads and a stream that can neither seek nor tell.
// Nothing here depends on timing: the reader gets the same bytes in every
// interleaving, and the end of the file when the writer closes its end.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace testing_support {

class PipeFeed {
 public:
  explicit PipeFeed(std::vector<uint8_t> bytes, size_t piece = 7) : bytes_(std::move(bytes)) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    readEnd_ = ends[0];
    const int writeEnd = ends[1];
    writer_ = std::thread([this, writeEnd, piece] {
      // A reader that stops early makes the write fail with EPIPE, not end
      // the test process.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      for (size_t done = 0; done < bytes_.size();) {
        const size_t part = bytes_.size() - done < piece ? bytes_.size() - done : piece;
        const ssize_t wrote = ::write(writeEnd, bytes_.data() + done, part);
        if (wrote <= 0) break;
        done += static_cast<size_t>(wrote);
        std::this_thread::yield();
      }
      ::close(writeEnd);
    });
  }
  ~PipeFeed() {
    if (readEnd_ >= 0) ::close(readEnd_);
    if (writer_.joinable()) writer_.join();
  }
  PipeFeed(const PipeFeed&) = delete;
  PipeFeed& operator=(const PipeFeed&) = delete;

  // The read end, now the caller's to close; -1 when no pipe could be made.
  int takeReadEnd() {
    const int end = readEnd_;
    readEnd_ = -1;
    return end;
  }

 private:
  std::vector<uint8_t> bytes_;
  int readEnd_ = -1;
  std::thread writer_;
};

}  // namespace testing_support
