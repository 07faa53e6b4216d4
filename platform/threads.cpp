// Threads, their suspension and context, and child-process handles.
//
// Suspension works through a real-time signal: the suspender sends it to the
// thread with a pointer to the thread's state; the handler publishes its
// ucontext_t, tells the suspender, and waits until the last resume. Registers
// written into the published context take effect when the handler returns.
// Where the descriptor table is one for all threads (the user-mode emulator),
// the handler also keeps %gs and %fs on the thread's own bases
// (thread_segments.h).

#include "platform/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/error_numbers.h"
#include "platform/exit_scopes.h"
#include "platform/object_table.h"
#include "platform/thread_block.h"

namespace platform {

using namespace detail;

namespace {

// How long a suspender waits for the thread to reach the signal handler.
constexpr uint32_t kParkMilliseconds = 10000;

// Nice values of the priority levels kLowestPriority .. kHighestPriority.
constexpr int kNiceOfLevel[] = {10, 5, 0, -5, -10};

// Lives on createThread's stack. The new thread copies start and argument out, stores its object
// here and then posts ready; from then on only the creator touches the packet, and sem_destroy may
// run.
struct StartPacket {
  ThreadStart start;
  void* argument;
  sem_t ready;
  KernelObject* object = nullptr;  // the new thread's object, with a reference for the creator
};

void* threadEntry(void* raw) {
  auto* packet = static_cast<StartPacket*>(raw);
  // Copied before the post on ready, since the creator's stack frame holding the packet may end
  // after it.
  const ThreadStart start = packet->start;
  void* const argument = packet->argument;
  ensureThreadBlock();
  ThreadState* me;
  {
    TableLock lock;
    me = currentThreadState();
    me->hasQueue = true;
    // This extra reference belongs to the creator, which drops it once insertObject has given the
    // handle its own.
    addReference(me->object);
    packet->object = me->object;
  }
  sem_post(&packet->ready);  // the packet belongs to the creator from here on
  // The start routine's return value becomes the exit code. When the thread leaves through
  // exitThread, that function stores the code instead.
  me->exitCode = start(argument);
  return nullptr;
}

// Runs on the target thread, with si_value carrying the ThreadState pointer that
// sendSuspensionSignal queued. The thread stays inside this handler, blocked on resumed, for as
// long as it is suspended.
void onSuspensionSignal(int, siginfo_t* info, void* raw) {
  auto* state = static_cast<ThreadState*>(info->si_value.sival_ptr);
  auto* context = static_cast<ucontext_t*>(raw);
  takeOwnSegmentsOnEntry(state->ownThreadPointer, &state->segments);
  // errno is saved because the semaphore calls below may change it, and the interrupted code must
  // see its own value on return.
  const int savedErrno = errno;
  state->context = context;
  sem_post(&state->parked);
  // Retried on any failure, so only a post on resumed lets the thread go. That post comes from
  // resumeThread when the count reaches zero, or from suspendThread after a park timeout.
  while (sem_wait(&state->resumed) != 0) {
  }
  // The published pointer refers to this handler's signal frame, which ends when it returns, so it
  // is withdrawn first. readThreadContext and writeThreadContext refuse while it is null.
  state->context = nullptr;
  errno = savedErrno;
  reloadOwnSegmentsAfterReturn(&state->segments, context);
}

// Installed once per process, on the first suspension. The descriptor-table probe runs before the
// handler exists, so the handler has its answer before any signal arrives. A full sa_mask blocks
// other signals while a thread is parked, and SA_RESTART restarts system calls the signal
// interrupted.
void installSuspensionHandler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    findOutWhetherDescriptorTableShared();
    struct sigaction action {};
    action.sa_sigaction = onSuspensionSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    sigaction(suspensionSignal(), &action, nullptr);
  });
}

// A thread handle's object with a reference taken, or nullptr (last error set).
KernelObject* holdThread(Handle handle) {
  TableLock lock;
  KernelObject* object = objectOf(handle);
  if (!object || object->kind != ObjectKind::Thread) {
    setLastSystemError(system_error::kInvalidHandle);
    return nullptr;
  }
  // The reference keeps the object, and with it the ThreadState, alive after the table lock is
  // released, until release drops it.
  addReference(object);
  return object;
}

void release(KernelObject* object) {
  TableLock lock;
  dropReference(object);
}

// Holds a thread object for the duration of one call.
class HeldThread {
 public:
  // Holds the reference for the lifetime of this object, so each public call can use the thread
  // state without holding the table lock. state() may be called only after the bool test
  // succeeded.
  explicit HeldThread(Handle handle) : object_(holdThread(handle)) {}
  ~HeldThread() {
    if (object_) release(object_);
  }
  explicit operator bool() const { return object_ != nullptr; }
  ThreadState* state() const { return object_->thread; }

 private:
  KernelObject* object_;
};

// rt_tgsigqueueinfo targets exactly one thread, by its kernel id within this process. Unlike a
// plain kill, it carries the state pointer in si_value; the SI_QUEUE fields are those sigqueue
// fills in.
bool sendSuspensionSignal(ThreadState* state) {
  siginfo_t info{};
  info.si_signo = suspensionSignal();
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_ptr = state;
  return syscall(SYS_rt_tgsigqueueinfo, getpid(), state->id, suspensionSignal(), &info) == 0;
}

// The deadline is now plus 10 seconds on the monotonic clock, so wall-clock changes do not stretch
// it. An interrupted wait retries with the same deadline; a timeout or any other error returns
// false.
bool waitUntilParked(ThreadState* state) {
  const timespec deadline = [] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += kParkMilliseconds / 1000;
    return now;
  }();
  for (;;) {
    if (sem_clockwait(&state->parked, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Processor times of a live thread other than the caller, from /proc.
// Read with open/read, not stdio: the profiler's timer asks for the times of
// threads while another thread is suspended, maybe inside the allocator.
bool procThreadTimes(uint32_t threadId, ThreadTimes* times) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", threadId);
  const int file = ::open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char line[1024];
  ssize_t got;
  do {
    got = ::read(file, line, sizeof line - 1);
  } while (got < 0 && errno == EINTR);
  ::close(file);
  if (got <= 0) return false;
  line[got] = '\0';
  const char* afterName = std::strrchr(line, ')');  // the name may hold spaces and parentheses
  unsigned long long user = 0, kernel = 0;
  // afterName + 2 skips the ')' and the space after it. The scan then skips the state letter and
  // ten numbers (ppid, pgrp, session, tty_nr, tpgid, flags and four fault counts) to reach utime
  // and stime, both in clock ticks.
  if (!afterName ||
      std::sscanf(afterName + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &kernel) != 2)
    return false;
  // Converted by integer division. With 100 ticks per second each tick is 10000 microseconds, so
  // 250 user ticks give 2500000.
  const uint64_t microsecondsPerTick = 1000000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  times->userMicroseconds = user * microsecondsPerTick;
  times->kernelMicroseconds = kernel * microsecondsPerTick;
  return true;
}

// RUSAGE_THREAD measures only the calling thread, which is why threadTimes uses this just when the
// target is the caller.
bool ownThreadTimes(ThreadTimes* times) {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return false;
  times->userMicroseconds =
      uint64_t(usage.ru_utime.tv_sec) * 1000000 + uint64_t(usage.ru_utime.tv_usec);
  times->kernelMicroseconds =
      uint64_t(usage.ru_stime.tv_sec) * 1000000 + uint64_t(usage.ru_stime.tv_usec);
  return true;
}

uint32_t exitCodeOfStatus(int status) {
  // A child killed by signal 9 reports 128 + 9 = 137; otherwise the result is its exit status.
  if (WIFSIGNALED(status)) return 128 + static_cast<uint32_t>(WTERMSIG(status));
  return static_cast<uint32_t>(WEXITSTATUS(status));
}

}  // namespace

namespace {
// When set and returning true, createThread fails with EAGAIN before creating anything, so callers
// can force the failure path.
std::atomic<ThreadCreationFaultHook> g_creationFaultHook{nullptr};
}  // namespace

void setThreadCreationFaultHook(ThreadCreationFaultHook hook) {
  g_creationFaultHook.store(hook);
}

// The thread is created detached, so nothing joins it. Any failure returns kNoHandle with the
// error noted.
Handle createThread(ThreadStart start, void* argument, size_t stackBytes, uint32_t* threadId) {
  if (const ThreadCreationFaultHook hook = g_creationFaultHook.load(); hook && hook()) {
    noteLinuxFailure(EAGAIN);
    return kNoHandle;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackBytes != 0) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages, then raised to at least PTHREAD_STACK_MIN. For example, 10000
    // bytes with 4096-byte pages become 12288.
    size_t bytes = (stackBytes + page - 1) / page * page;
    if (bytes < size_t{PTHREAD_STACK_MIN}) bytes = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attributes, bytes);
  }
  StartPacket packet{start, argument, {}};
  sem_init(&packet.ready, 0, 0);
  pthread_t thread;
  const int failure = pthread_create(&thread, &attributes, threadEntry, &packet);
  pthread_attr_destroy(&attributes);
  if (failure != 0) {
    sem_destroy(&packet.ready);
    noteLinuxFailure(failure);
    return kNoHandle;
  }
  // Blocks until threadEntry has filled packet.object, retrying interrupted waits. Only after this
  // may the semaphore be destroyed and this stack frame end.
  while (sem_wait(&packet.ready) != 0) {
  }
  sem_destroy(&packet.ready);
  TableLock lock;
  // Taken from the new thread's own state under the table lock.
  if (threadId) *threadId = packet.object->thread->id;
  const Handle handle = insertObject(packet.object);
  dropReference(packet.object);  // the handle holds it now
  return handle;
}

void exitThread(uint32_t exitCode) {
  // The exit leaves every block of the thread; what they linked goes back
  // while their records are intact.
  closeAllExitScopes();
  {
    TableLock lock;
    // Stored under the table lock after the exit scopes are closed. pthread_exit never returns, so
    // threadEntry's assignment from the start routine does not run.
    currentThreadState()->exitCode = exitCode;
  }
  pthread_exit(nullptr);
}

uint32_t currentThreadId() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

// Each call inserts a new handle to the caller's object, and each handle holds its own reference.
Handle currentThreadHandle() {
  TableLock lock;
  return insertObject(currentThreadState()->object);
}

uint32_t threadIdOf(Handle handle) {
  TableLock lock;
  KernelObject* object = objectOf(handle);
  // Yields 0 for anything but a thread handle without setting the last error; callers set their
  // own error.
  return object && object->kind == ObjectKind::Thread ? object->thread->id : 0;
}

// Returns the count before this call, or -1 with the last error set. Only the step from 0 to 1
// signals the thread and waits for it to park; deeper suspensions just count.
int32_t suspendThread(Handle handle) {
  HeldThread held(handle);
  if (!held) return -1;
  ThreadState* state = held.state();
  if (state->id == currentThreadId()) {
    setLastSystemError(system_error::kInvalidParameter);
    return -1;
  }
  installSuspensionHandler();
  // Held across signalling and waiting, so a resume, a context access or a second suspend of this
  // thread waits until the park has finished or failed.
  std::lock_guard guard(state->suspendLock);
  if (state->ended) {
    setLastSystemError(system_error::kInvalidHandle);
    return -1;
  }
  if (state->suspendCount == 0) {
    // Drains parks posted by a handler that arrived after an earlier timeout, so the wait below
    // answers only this signal.
    while (sem_trywait(&state->parked) == 0) {
    }
    if (!sendSuspensionSignal(state)) {
      noteLinuxFailure(errno);
      return -1;
    }
    if (!waitUntilParked(state)) {
      sem_post(&state->resumed);  // a late handler passes straight through
      setLastSystemError(system_error::kWaitTimeout);
      return -1;
    }
  }
  // Post-increment: the first suspension returns 0, the second 1.
  return state->suspendCount++;
}

int32_t resumeThread(Handle handle) {
  HeldThread held(handle);
  if (!held) return -1;
  ThreadState* state = held.state();
  std::lock_guard guard(state->suspendLock);
  const int32_t previous = state->suspendCount;
  // Only the step from 1 to 0 posts resumed and releases the handler. Resuming a thread that is
  // not suspended returns 0 and changes nothing.
  if (previous > 0 && --state->suspendCount == 0) sem_post(&state->resumed);
  return previous;
}

bool readThreadContext(Handle handle, ThreadContext* context) {
  HeldThread held(handle);
  if (!held) return false;
  ThreadState* state = held.state();
  std::lock_guard guard(state->suspendLock);
  // Valid only while the thread is parked with its context published. parts selects which register
  // groups are copied, and fields outside them are left untouched.
  if (state->suspendCount == 0 || !state->context) {
    setLastSystemError(system_error::kInvalidParameter);
    return false;
  }
  const greg_t* r = state->context->uc_mcontext.gregs;
  const auto word = [&](int index) { return static_cast<uint32_t>(r[index]); };
  if (context->parts & context_part::kInteger) {
    context->edi = word(REG_EDI), context->esi = word(REG_ESI), context->ebx = word(REG_EBX);
    context->edx = word(REG_EDX), context->ecx = word(REG_ECX), context->eax = word(REG_EAX);
  }
  if (context->parts & context_part::kControl) {
    context->ebp = word(REG_EBP), context->eip = word(REG_EIP), context->cs = word(REG_CS);
    context->eflags = word(REG_EFL), context->esp = word(REG_ESP), context->ss = word(REG_SS);
  }
  if (context->parts & context_part::kSegments) {
    context->gs = word(REG_GS), context->fs = word(REG_FS);
    context->es = word(REG_ES), context->ds = word(REG_DS);
  }
  return true;
}

// Changes land in the parked thread's signal frame, so the thread sees none of them before its
// last resumeThread.
bool writeThreadContext(Handle handle, const ThreadContext& context) {
  HeldThread held(handle);
  if (!held) return false;
  ThreadState* state = held.state();
  std::lock_guard guard(state->suspendLock);
  if (state->suspendCount == 0 || !state->context) {
    setLastSystemError(system_error::kInvalidParameter);
    return false;
  }
  greg_t* r = state->context->uc_mcontext.gregs;
  const auto set = [&](int index, uint32_t value) { r[index] = static_cast<greg_t>(value); };
  if (context.parts & context_part::kInteger) {
    set(REG_EDI, context.edi), set(REG_ESI, context.esi), set(REG_EBX, context.ebx);
    set(REG_EDX, context.edx), set(REG_ECX, context.ecx), set(REG_EAX, context.eax);
  }
  if (context.parts & context_part::kControl) {
    set(REG_EBP, context.ebp), set(REG_EIP, context.eip), set(REG_CS, context.cs);
    set(REG_EFL, context.eflags), set(REG_ESP, context.esp), set(REG_SS, context.ss);
  }
  if (context.parts & context_part::kSegments) {
    set(REG_GS, context.gs), set(REG_FS, context.fs);
    set(REG_ES, context.es), set(REG_DS, context.ds);
  }
  return true;
}

// An ended thread answers with the times saved in finalTimes, checked under suspendLock. A live
// thread is read through getrusage if it is the caller, otherwise from /proc, and a failure turns
// errno into the last error.
bool threadTimes(Handle handle, ThreadTimes* times) {
  HeldThread held(handle);
  if (!held) return false;
  ThreadState* state = held.state();
  {
    std::lock_guard guard(state->suspendLock);
    if (state->ended) {
      *times = state->finalTimes;
      return true;
    }
  }
  const bool read =
      state->id == currentThreadId() ? ownThreadTimes(times) : procThreadTimes(state->id, times);
  if (!read) noteLinuxFailure(errno);
  return read;
}

// Sets SCHED_FIFO at that policy's highest priority for the calling thread only. Returns false if
// the system refuses.
bool raiseCallerToRealTime() {
  sched_param parameter{};
  parameter.sched_priority = sched_get_priority_max(SCHED_FIFO);
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) == 0;
}

bool setThreadPriority(Handle handle, int level) {
  if (level < kLowestPriority || level > kHighestPriority) {
    setLastSystemError(system_error::kInvalidParameter);
    return false;
  }
  const uint32_t id = threadIdOf(handle);
  if (id == 0) {
    setLastSystemError(system_error::kInvalidHandle);
    return false;
  }
  // Levels index kNiceOfLevel from kLowestPriority, so the lowest level sets nice 10 and the
  // highest -10. With PRIO_PROCESS and a thread id, Linux applies the nice value to that one
  // thread.
  if (setpriority(PRIO_PROCESS, id, kNiceOfLevel[level - kLowestPriority]) != 0) {
    noteLinuxFailure(errno);
    return false;
  }
  return true;
}

int threadPriority(Handle handle) {
  const uint32_t id = threadIdOf(handle);
  if (id == 0) return 0;
  // Cleared because -1 is a valid nice value, so only errno can tell a failed getpriority apart.
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, id);
  if (errno != 0) return 0;
  int nearest = 0;
  for (int level = kLowestPriority; level <= kHighestPriority; ++level) {
    // Picks the level whose nice value is closest. Nice 3 is 2 from 5 and 3 from 0, so it maps to
    // the level with nice 5; the strict comparison keeps the earlier candidate on a tie.
    const int distance = std::abs(kNiceOfLevel[level - kLowestPriority] - nice);
    if (distance < std::abs(kNiceOfLevel[nearest - kLowestPriority] - nice)) nearest = level;
  }
  return nearest;
}

// The handle holds one reference and the watcher thread another. The object therefore outlives an
// early close of the handle until the child has been reaped.
Handle watchChildProcess(pid_t pid) {
  auto* process = new KernelObject(ObjectKind::Process);
  Handle handle;
  {
    TableLock lock;
    handle = insertObject(process);
    addReference(process);  // held by the watcher until the child ends
  }
  // The detached watcher waits for the child, retrying interrupted waits. Then, under the table
  // lock, it records the exit code (0 if waitpid failed), marks the object signalled, wakes its
  // waiters and drops its reference.
  std::thread([pid, process] {
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    TableLock lock;
    process->exitCode = reaped == pid ? exitCodeOfStatus(status) : 0;
    process->signalled = true;
    wakeWaiters(process);
    dropReference(process);
  }).detach();
  return handle;
}

}  // namespace platform
