// Entries that Lisp code or a host calls with memory of its own, each given
// a buffer that runs into a hole (a page no access may touch) where a name,
// a record or an out word belongs: every one answers its error without a
// fault, leaves the bytes before the hole as they were and keeps nothing
// it made for the call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error_numbers.h"
#include "runtime/gc/heap_queries.h"
#include "runtime/load/file_mapping.h"
#include "runtime/load/small_services.h"
#include "runtime/os/console_printing.h"
#include "runtime/os/os_threads.h"
#include "runtime/os/thread_registry.h"
#include "runtime/os/window_callbacks.h"
#include "runtime/os/window_class_services.h"
#include "runtime/os/window_entries.h"
#include "testing/buffer_before_a_hole.h"
#include "testing/captured_output.h"
#include "testing/run_names.h"
#include "testing/temp_path.h"

namespace {

using testing_support::BufferBeforeAHole;
constexpr uint32_t kInvalidAddress = platform::system_error::kInvalidAddress;

const uint16_t* wide(const char16_t* text) {
  return reinterpret_cast<const uint16_t*>(text);
}
template <class T>
T* as(uint8_t* hole) {
  return reinterpret_cast<T*>(hole);
}
uint32_t word(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// The answer an entry gives, and for the entries that report it so, the
// last system error it leaves.
void expectSystemFailure(uint32_t answer) {
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(platform::lastSystemError(), kInvalidAddress);
}

TEST(CallerBufferHoles, EveryEntryAnswersItsErrorAndLeavesTheBytesBeforeTheHole) {
  lisp::os::WindowClassRecord record{};
  lisp::os::WindowClassRecordEx recordEx{};
  recordEx.size = sizeof recordEx;
  uint32_t kept = 0x12345678;
  // The registry keeps every class: a run again names its classes anew.
  const std::string zedsName = testing_support::nameOfThisRun("ZZZZZZZZ Hole Probe");
  const std::u16string refusedNames[] = {testing_support::wideNameOfThisRun("Hole Probe A"),
                                         testing_support::wideNameOfThisRun("Hole Probe B"),
                                         testing_support::wideNameOfThisRun("Hole Probe C")};
  // A class whose name the bytes before a hole begin: finding it reads on.
  lisp::os::WindowClassRecord zeds{};
  zeds.procedure = word(reinterpret_cast<void*>(WProcWrapper1));
  const std::u16string wideZeds(zedsName.begin(), zedsName.end());
  ASSERT_NE(str_RegisterClass(&zeds, wide(wideZeds.c_str()), nullptr), 0u);
  struct Case {
    const char* entry;
    size_t mapped;  // bytes before the hole, each 0x5a ('Z', no NUL; a unit 0x5a5a)
    std::function<void(uint8_t* hole)> run;
  };
  const Case cases[] = {
      {"main-program arguments, record", 8,
       [](uint8_t* h) { EXPECT_EQ(GetWinMainArgs2(as<uint32_t>(h), 5), nullptr); }},
      {"main-program arguments, four words", 8,
       [](uint8_t* h) { EXPECT_EQ(GetWinMainArgs(as<uint32_t>(h)), nullptr); }},
      {"memory information, working set", 2,
       [&](uint8_t* h) { EXPECT_EQ(get_mem_info(as<uint32_t>(h), &kept), 0); }},
      {"memory information, page-file usage", 2,
       [&](uint8_t* h) { EXPECT_EQ(get_mem_info(&kept, as<uint32_t>(h)), 0); }},
      {"class registration, record", 12,
       [&](uint8_t* h) {
         expectSystemFailure(str_RegisterClass(as<lisp::os::WindowClassRecord>(h),
                                               wide(refusedNames[0].c_str()), nullptr));
       }},
      {"class registration, class name", 6,
       [&](uint8_t* h) {
         expectSystemFailure(str_RegisterClass(&record, as<const uint16_t>(h), nullptr));
       }},
      {"class registration, menu name", 6,
       [&](uint8_t* h) {
         expectSystemFailure(
             str_RegisterClass(&record, wide(refusedNames[1].c_str()), as<const uint16_t>(h)));
       }},
      {"extended class registration, record", 2,
       [&](uint8_t* h) {
         expectSystemFailure(str_RegisterClassEx(as<lisp::os::WindowClassRecordEx>(h),
                                                 wide(refusedNames[2].c_str()), nullptr));
       }},
      {"extended class registration, class name", 6,
       [&](uint8_t* h) {
         expectSystemFailure(str_RegisterClassEx(&recordEx, as<const uint16_t>(h), nullptr));
       }},
      {"dialog, template name", 6,
       [](uint8_t* h) { EXPECT_EQ(vxm_createdialog_emu(0, as<const uint16_t>(h), 0, 0), 0u); }},
      {"window at a point", 4,
       [](uint8_t* h) { expectSystemFailure(WindowFromPoint_ptr(as<lisp::os::ScreenPoint>(h))); }},
      {"child window at a point", 4,
       [](uint8_t* h) {
         expectSystemFailure(ChildWindowFromPoint_ptr(1, as<lisp::os::ScreenPoint>(h)));
       }},
      {"window of a class, class name", 5,
       [](uint8_t* h) {
         expectSystemFailure(
             vxm_createwindow_emu(as<const char>(h), "", 0, 0, 0, 0, 0, 0, 0, 0, 0));
       }},
      {"window of a class, window text", 5,
       [&](uint8_t* h) {
         expectSystemFailure(
             vxm_createwindow_emu(zedsName.c_str(), as<const char>(h), 0, 0, 0, 0, 0, 0, 0, 0, 0));
       }},
      {"console print, format", 3,
       [](uint8_t* h) { EXPECT_EQ(dovxmprint0(as<const char>(h)), -24); }},
      {"console print, a text", 3,
       [](uint8_t* h) { EXPECT_EQ(dovxmprint1("[%s]", word(h)), -24); }},
      {"console print, the third text", 3,
       [](uint8_t* h) { EXPECT_EQ(dovxmprint3("%d %s %s", 7, word("x"), word(h)), -24); }},
      // The error's text takes no word of its own, but its precision does.
      {"console print, a text after the error's text", 3,
       [](uint8_t* h) { EXPECT_EQ(dovxmprint2("%.*m %s", word("x"), word(h)), -24); }},
      {"thread handle, the id's word", 2,
       [](uint8_t* h) { EXPECT_EQ(find_lisp_thread_handle(as<uint32_t>(h)), 0u); }},
      {"watch pointers, the count's word", 2,
       [&](uint8_t* h) {
         set_my_thread_watch_pointers(as<uint32_t*>(h), reinterpret_cast<uint32_t**>(&kept));
       }},
      {"watch pointers, the list's word", 2,
       [&](uint8_t* h) {
         set_my_thread_watch_pointers(reinterpret_cast<uint32_t**>(&kept), as<uint32_t*>(h));
       }},
      {"message window, class name", 5,
       [](uint8_t* h) { EXPECT_EQ(sy_mbwto(as<const char>(h), "one", "two", 0), 14); }},
      {"message window, first line", 5,
       [](uint8_t* h) { EXPECT_EQ(sy_mbwto("Notice", as<const char>(h), "two", 0), 14); }},
      {"message window, second line", 5,
       [](uint8_t* h) { EXPECT_EQ(sy_mbwto("Notice", "one", as<const char>(h), 0), 14); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    BufferBeforeAHole hole(c.mapped);
    ASSERT_NE(hole.data(), nullptr);
    std::memset(hole.data(), 0x5a, c.mapped);
    platform::setLastSystemError(0);
    testing_support::captureStderr();
    c.run(hole.data());
    EXPECT_EQ(testing_support::capturedStderr(), "") << "nothing shown";
    EXPECT_EQ(std::vector<uint8_t>(hole.data(), hole.data() + c.mapped),
              std::vector<uint8_t>(c.mapped, 0x5a));
  }
  EXPECT_EQ(kept, 0x12345678u) << "a failing call writes none of its words";
  EXPECT_EQ(record.className, nullptr) << "the record of a refused name is left as it was";
  // The classes whose records or names were refused were never registered.
  for (const std::u16string& name : refusedNames) {
    lisp::os::WindowClassRecord fresh{};
    fresh.procedure = word(reinterpret_cast<void*>(WProcWrapper1));
    EXPECT_NE(str_RegisterClass(&fresh, wide(name.c_str()), nullptr), 0u);
  }
}

// The readable prefix of a line is all a message window reads of it: a
// line that runs into a hole past what its buffer takes is shown cut.
TEST(CallerBufferHoles, AMessageLineIsReadNoFurtherThanItsBufferTakes) {
  BufferBeforeAHole hole(4096);
  ASSERT_NE(hole.data(), nullptr);
  std::memset(hole.data(), 'a', 4096);
  testing_support::captureStderr();
  EXPECT_EQ(sy_mbwto("Notice", hole.chars(), "two", 0), 0);
  EXPECT_EQ(testing_support::capturedStderr(), "Notice: " + std::string(511, 'a') + "\ntwo\n");
}

// The mapping handle's out word lies in a hole: the file was mapped before
// the word is written, and that view goes again.
TEST(CallerBufferHoles, AMappingWhoseHandleCannotBeStoredLeavesNoView) {
  const std::string path = testing_support::processTempPath("hole-mapped");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string page(4096, '.');
  ASSERT_EQ(write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
  const auto viewsOfTheFile = [&path] {
    std::ifstream maps("/proc/self/maps");
    size_t views = 0;
    for (std::string line; std::getline(maps, line);)
      if (line.find(path) != std::string::npos) ++views;
    return views;
  };
  for (const size_t mapped : {0u, 2u}) {
    SCOPED_TRACE(mapped);
    BufferBeforeAHole hole(mapped);
    ASSERT_NE(hole.data(), nullptr);
    testing_support::captureStderr();
    EXPECT_EQ(startup::mapFileDescriptor(fd, 4096, 2, as<void*>(hole.data()), 0, 0), nullptr);
    EXPECT_EQ(testing_support::capturedStderr(), "lisp_map_file: error: 14\n");
    EXPECT_EQ(viewsOfTheFile(), 0u) << "the view went again";
  }
  close(fd);
  unlink(path.c_str());
}

}  // namespace
