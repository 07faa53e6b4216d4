// A runtime library for black-box runs of lunvarra_host over the real
// runtime: linked against libkorvane.so, it passes every name the launcher
// binds on to it (the lookups fall through to its dependency), except two
// that give a test a hold on the Lisp's end. Loaded with "+d".
//
// windows_lisp_exit, the exit callback the launcher hands to lisp_init, runs
// in the Lisp as it exits: with RELAY_READ set to a count it first writes
// "relay: reading" to descriptor 1 and reads up to that many lines from
// descriptor 0 with the runtime's own calls, then writes "relay: read [the
// line]" for each, and "relay: input ended" when the input ended first.
// vxm_thread_exit, which the console's exit hook calls once the Lisp has
// asked to exit: with RELAY_HOLD_EXIT naming a file it writes
// "relay: exiting" and waits until that file exists. lisp_init: with
// RELAY_HOLD_START naming a file, the Lisp's start waits until it exists.
// signal_lisp: with RELAY_SIGNALS naming a file, each call adds a line
// "signal N" to it before the runtime's own runs. With RELAY_INTERRUPTS
// naming a file, each read of descriptor 0 that a signal or message
// interrupted adds a line "read interrupted" to it. With RELAY_LOG naming a
// file, what the relay says also goes to the end of that file (a test whose
// terminal has gone still reads it). With RELAY_FLOOD set to a count, the
// exit callback first writes "relay: flooding", then the pieces of
// relay_flood.h to descriptor 1, one write each, reading a typed line after
// every few (up to that many lines), and then "relay: flood done" and
// "relay: read [the line]" for each line read. With RELAY_BACKLOG set to a
// count of bytes, it writes "relay: backlog", then that many bytes of
// relay_flood.h's characters in one write, then reads a typed line as
// RELAY_READ does.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "launcher/runtime_binding.h"
#include "launcher/tests/relay_flood.h"

#define RELAY_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int32_t cl_read(int32_t descriptor, char* buffer, int32_t start, int32_t count);
extern "C" int32_t cl_write(int32_t descriptor, const char* buffer, int32_t start, int32_t count);

namespace {

// The runtime's own definition of `name`, behind this library's.
template <typename Function>
Function runtimeEntry(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void appendToFile(const char* path, const std::string& text) {
  const int file = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (file < 0) return;
  if (write(file, text.data(), text.size()) < 0) {
    // The test sees the text missing.
  }
  close(file);
}

void say(const std::string& text) {
  if (const char* log = std::getenv("RELAY_LOG")) appendToFile(log, text);
  cl_write(1, text.data(), 0, static_cast<int32_t>(text.size()));
}

// Bounded: a test that never makes the file fails on its own watchdog.
void awaitFile(const char* variable) {
  const char* path = std::getenv(variable);
  if (!path) return;
  for (int i = 0; i < 12000 && access(path, F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// What cl_read answers for a read that a signal or a message ended (the
// runtime's failure code for error 4).
constexpr int32_t kReadInterrupted = -10 - 4;

// One line of descriptor 0, without its end; false when the input ended
// before a line end. Reads a message interrupted are tried again.
bool readLine(std::string* line) {
  for (int tries = 0; tries < 100000; ++tries) {
    char byte = 0;
    const int32_t got = cl_read(0, &byte, 0, 1);
    if (got == 0) return false;
    if (got == kReadInterrupted)
      if (const char* path = std::getenv("RELAY_INTERRUPTS"))
        appendToFile(path, "read interrupted\n");
    if (got < 0) continue;
    if (byte == '\n') return true;
    *line += byte;
  }
  return true;
}

// The lines are told only once all are read: output that came while a
// line is typed would move the console's caret (to the end of the text)
// and so change what the typing makes.
void readLines(int count) {
  say("relay: reading\n");
  std::string told;
  bool ended = false;
  for (int i = 0; i < count && !ended; ++i) {
    std::string line;
    ended = !readLine(&line);
    if (!ended || !line.empty()) told += "relay: read [" + line + "]\n";
  }
  if (ended) told += "relay: input ended\n";
  say(told);
}

// Output in pieces of many sizes while typed lines are read between them.
void flood(int lines) {
  say("relay: flooding\n");
  std::string told = "relay: flood done\n";
  int read = 0;
  relay_flood::forEachPiece([&](size_t index, const std::string& piece) {
    const int32_t size = static_cast<int32_t>(piece.size());
    const int32_t wrote = cl_write(1, piece.data(), 0, size);
    if (wrote != size)
      told += "relay: piece " + std::to_string(index) + " wrote " + std::to_string(wrote) + "\n";
    if (index % relay_flood::kPiecesPerRead == 0 && read < lines) {
      std::string line;
      if (readLine(&line)) told += "relay: read [" + line + "]\n";
      ++read;
    }
  });
  say(told);
}

// Output the console takes many takes to show, put at once.
void backlog(size_t size) {
  say("relay: backlog\n");
  const std::string bytes = relay_flood::backlog(size);
  cl_write(1, bytes.data(), 0, static_cast<int32_t>(bytes.size()));
  readLines(1);
}

}  // namespace

RELAY_EXPORT int lisp_init(int argc, char** argv, char** envp, host::ExitHook exitCallback,
                           const char* homeDirectory, const char* libraryName, void* libraryHandle,
                           const char* defaultImageName, launcher::SlotAllocator slotAllocator,
                           int win32app, void* linkedLibraries, const uint32_t* optionsRecord) {
  awaitFile("RELAY_HOLD_START");
  return runtimeEntry<launcher::LispInit>("lisp_init")(
      argc, argv, envp, exitCallback, homeDirectory, libraryName, libraryHandle, defaultImageName,
      slotAllocator, win32app, linkedLibraries, optionsRecord);
}

RELAY_EXPORT void windows_lisp_exit(int32_t status) {
  if (const char* count = std::getenv("RELAY_FLOOD")) flood(std::atoi(count));
  if (const char* size = std::getenv("RELAY_BACKLOG")) backlog(std::strtoul(size, nullptr, 10));
  if (const char* count = std::getenv("RELAY_READ")) readLines(std::atoi(count));
  runtimeEntry<host::ExitHook>("windows_lisp_exit")(status);
}

RELAY_EXPORT void vxm_thread_exit(int32_t status, int32_t* doneFlag, uint32_t threadToNotify) {
  if (std::getenv("RELAY_HOLD_EXIT")) {
    say("relay: exiting\n");
    awaitFile("RELAY_HOLD_EXIT");
  }
  runtimeEntry<launcher::ThreadExit>("vxm_thread_exit")(status, doneFlag, threadToNotify);
}

RELAY_EXPORT int32_t signal_lisp(int32_t signal) {
  if (const char* path = std::getenv("RELAY_SIGNALS"))
    appendToFile(path, "signal " + std::to_string(signal) + "\n");
  return runtimeEntry<int32_t (*)(int32_t)>("signal_lisp")(signal);
}
