// The remote-command list. Decision: one mutex guards appending (any
// launcher thread) and popping (the Lisp thread), the counters with them.
// Making the Lisp object may collect, and a collection runs Lisp code that
// may read commands itself. So the reader first allocates an object shaped
// for the head, then, with nothing left that can run Lisp, takes whatever
// node is the head now if the object fits it (trying again if not) and fills
// the object from it. A node is on the list until exactly one reader has
// taken it, and a reader that never comes back from its allocation (an
// error in the collection's Lisp code) leaves every command queued.

#include "runtime/os/remote_commands.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/memory.h"
#include "platform/waitable.h"
#include "runtime/os/file_calls.h"
#include "runtime/os/gotsig.h"
#include "runtime/os/host_allocator.h"
#include "runtime/os/message_pump.h"
#include "runtime/os/mp_event_codes.h"
#include "runtime/os/mp_log.h"
#include "runtime/rs/lisp_presence.h"
#include "runtime/rs/object_layout.h"
#include "runtime/rs/object_routines.h"

extern "C" lisp::lispval nilval;

namespace {

struct RemoteCommandNode {
  RemoteCommandNode* link;
  int32_t count;
  union {
    char text[1];
    uint32_t words[1];
  } payload;
};
constexpr size_t kNodeHeaderBytes = offsetof(RemoteCommandNode, payload);
// The longest command text read from the caller's memory.
constexpr size_t kLongestRemoteText = 128 * 1024;

std::mutex list_lock;
RemoteCommandNode* main_cmd_list = nullptr;  // oldest first
RemoteCommandNode* last_command = nullptr;

uint32_t handshake_event = 0;

uint32_t wordOf(const void* data) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
}

// A filled node with no link, or nullptr.
RemoteCommandNode* newNode(int32_t count, const void* data) {
  const size_t payloadBytes =
      count == 0 ? std::strlen(static_cast<const char*>(data)) + 1 : 4 * static_cast<size_t>(count);
  auto* node = static_cast<RemoteCommandNode*>(lisp::os::hostAllocate(kNodeHeaderBytes + payloadBytes));
  if (!node) return nullptr;
  node->link = nullptr;
  node->count = count;
  if (count == 1)
    node->payload.words[0] = wordOf(data);
  else
    std::memcpy(&node->payload, data, payloadBytes);
  return node;
}

// What a node becomes: a string (type 125) or a vector of machine words
// (type 127), of `length` elements.
struct ObjectShape {
  uint8_t type;
  uint32_t length;
  bool operator==(const ObjectShape&) const = default;
};

ObjectShape shapeOf(const RemoteCommandNode& node) {
  if (node.count == 0) return {125, static_cast<uint32_t>(std::strlen(node.payload.text))};
  return {127, static_cast<uint32_t>(node.count)};
}

void* objectData(lisp::lispval object, uint8_t type) {
  const uint32_t dataOffset = lisp::vectorDataOffset(*lisp::vectorType(type));
  return &lisp::wordAt(object, lisp::kHeaderOffset + static_cast<int32_t>(dataOffset));
}

// The head node if it is there and has `shape`, unlinked; else nullptr with
// the head's shape in `head` (nothing when the list is empty).
RemoteCommandNode* takeHeadShaped(const ObjectShape& shape, std::optional<ObjectShape>& head) {
  std::lock_guard<std::mutex> hold(list_lock);
  RemoteCommandNode* node = main_cmd_list;
  head.reset();
  if (!node) return nullptr;
  if (shapeOf(*node) != shape) {
    head = shapeOf(*node);
    return nullptr;
  }
  main_cmd_list = node->link;
  if (!main_cmd_list) last_command = nullptr;
  ++cmd_read;
  return node;
}

}  // namespace

extern "C" {

int32_t do_remote_command_interrupt = 0;
uint32_t cmd_added = 0;
uint32_t cmd_read = 0;

int32_t remote_command(int32_t count, const void* data) {
  namespace ev = lisp::mp_event;
  // Decision: a command waits for a Lisp that is on its way (start-up, a
  // restore, a build); it is refused (0) only when nobody will take it:
  // while start-up asks for an image name, and once the Lisp has gone. The
  // caller then learns that nobody will answer it.
  if (!lisp::presence::presentOrComing()) return 0;
  if (count < 0 || count > lisp::os::kMostRemoteCommandWords) return 0;
  if (count != 1 && !data) return 0;
  // The text or words are the caller's and may run into a hole: they are
  // read through checked copies first, and such a command is not queued.
  std::string text;
  uint32_t words[lisp::os::kMostRemoteCommandWords];
  if (count == 0 &&
      !platform::readTextChecked(static_cast<const char*>(data), kLongestRemoteText, &text))
    return 0;
  if (count > 1 && !platform::copyChecked(words, data, 4 * static_cast<size_t>(count))) return 0;
  const void* copy = count == 0   ? static_cast<const void*>(text.c_str())
                     : count == 1 ? data
                                  : static_cast<const void*>(words);
  if (count == 0)
    mp_log_event(ev::kRemoteCommandText, 0);
  else if (count == 1)
    mp_log_event(ev::kRemoteCommandWord, wordOf(data));
  else
    mp_log_event(ev::kRemoteCommandWords, words[0]);
  RemoteCommandNode* node = newNode(count, copy);
  if (!node) return 0;
  {
    std::lock_guard<std::mutex> hold(list_lock);
    if (last_command)
      last_command->link = node;
    else
      main_cmd_list = node;
    last_command = node;
    ++cmd_added;
  }
  if (__atomic_load_n(&do_remote_command_interrupt, __ATOMIC_ACQUIRE)) wake_lisp_thread();
  return 1;
}

uint32_t remote_command_event(uint32_t event) {
  handshake_event = event;
  return event;
}

void remote_command_queue_empty() {
  if (handshake_event) platform::setEvent(handshake_event);
}

lisp::lispval sy_get_next_remote_command() {
  namespace ev = lisp::mp_event;
  __atomic_store_n(&do_remote_command_interrupt, 1, __ATOMIC_RELEASE);
  mp_log_event(ev::kRemoteCommandAsked, 0);
  std::optional<ObjectShape> head;
  {
    std::lock_guard<std::mutex> hold(list_lock);
    if (main_cmd_list) head = shapeOf(*main_cmd_list);
  }
  while (head) {
    const ObjectShape shape = *head;
    // Making the object may run Lisp (a collection's hook) whose own calls
    // set the error words; reading a command sets neither, so the caller
    // finds them as they were.
    const int32_t errorSeen = cl_error;
    const int errnoSeen = errno;
    const lisp::lispval object = new_lisp_obj(shape.type, shape.length, 0);
    cl_error = errorSeen;
    errno = errnoSeen;
    RemoteCommandNode* node = takeHeadShaped(shape, head);
    if (!node) continue;  // the head changed while the object was made
    mp_log_event(ev::kRemoteCommandTaken, static_cast<uint32_t>(node->count));
    std::memcpy(objectData(object, shape.type), &node->payload,
                shape.type == 125 ? shape.length : 4 * shape.length);
    lisp::os::hostRelease(node);
    return object;
  }
  remote_command_queue_empty();
  return nilval;
}

int check_pending_remote_command() {
  bool pending;
  {
    std::lock_guard<std::mutex> hold(list_lock);
    pending = main_cmd_list != nullptr;
  }
  if (!pending) return 0;
  gotsig(lisp::os::kRemoteCommandSignal, nullptr, nullptr);
  return 1;
}

}  // extern "C"
