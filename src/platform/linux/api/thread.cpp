// thread.cpp - threads behind HANDLEs: _beginthreadex, SetThreadPriority,
// WaitForSingleObject, and what CloseHandle does to a thread.
//
// A thread object is shared by its handle and by the running thread itself,
// so either may go first. Closing the handle of a thread that still runs
// detaches it, as closing a thread handle on Windows lets the thread run on.
#include <errno.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "platform/fault.h"
#include "platform/linux/api/fault_hook.h"
#include "platform/linux/api/winapi.h"
#include "platform/linux/engine/handle_table.h"

namespace Zelkor {
namespace Platform {
namespace {

std::atomic<unsigned> gNextThreadId{1};
constexpr int kNoPriority = INT_MIN;  // SetThreadPriority not called yet

class ThreadObject final : public KernelObject {
 public:
  ThreadObject(unsigned (*start)(void*), void* arg)
      : KernelObject(Kind::kThread), start_(start), arg_(arg) {}

  // Body of the new thread; `self` is the thread's own reference.
  static void* Run(void* self) {
    std::shared_ptr<ThreadObject>* owner = static_cast<std::shared_ptr<ThreadObject>*>(self);
    std::shared_ptr<ThreadObject> thread = std::move(*owner);
    delete owner;
    thread->tid_.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_release);
    thread->ApplyPriority();
    thread->start_(thread->arg_);
    {
      std::lock_guard<std::mutex> lock(thread->mutex_);
      thread->finished_ = true;
    }
    thread->finishedCv_.notify_all();
    return nullptr;
  }

  // WAIT_OBJECT_0 once the thread has ended, WAIT_TIMEOUT after `ms`.
  DWORD Wait(DWORD ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto done = [this] { return finished_; };
    if (ms == INFINITE) {
      finishedCv_.wait(lock, done);
    } else if (!finishedCv_.wait_for(lock, std::chrono::milliseconds(ms), done)) {
      return WAIT_TIMEOUT;
    }
    JoinLocked();
    return WAIT_OBJECT_0;
  }

  // Best effort: Linux needs a privilege to raise a thread above normal, and
  // Windows lets any process do so, so a refusal is not reported.
  // A thread that has not started yet takes the priority when it starts.
  void SetPriority(int priority) {
    priority_.store(priority, std::memory_order_release);
    ApplyPriority();
  }

  void OnHandleClosed() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) {
      JoinLocked();
    } else if (!joined_ && !detached_) {
      pthread_detach(pthread_);
      detached_ = true;
    }
  }

  pthread_t pthread_{};  // set once by the creator before anyone else sees the object

 private:
  void ApplyPriority() {
    pid_t tid = tid_.load(std::memory_order_acquire);
    int priority = priority_.load(std::memory_order_acquire);
    if (tid != 0 && priority != kNoPriority)
      setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -priority);
  }

  // Called with mutex_ held, once the thread has finished.
  void JoinLocked() {
    if (joined_ || detached_) return;
    pthread_join(pthread_, nullptr);
    joined_ = true;
  }

  unsigned (*const start_)(void*);
  void* const arg_;
  std::atomic<pid_t> tid_{0};               // kernel id, once the thread runs
  std::atomic<int> priority_{kNoPriority};  // Windows priority asked for
  std::mutex mutex_;
  std::condition_variable finishedCv_;
  bool finished_ = false;  // guarded by mutex_
  bool joined_ = false;    // guarded by mutex_
  bool detached_ = false;  // guarded by mutex_
};

DWORD Win32ErrorOfThreadErrno(int err) {
  return err == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY;
}

// The CRT's way to fail: 0, errno set, and the system's last error.
uintptr_t FailThread(int err) {
  errno = err;
  SetLastError(Win32ErrorOfThreadErrno(err));
  return 0;
}

}  // namespace
}  // namespace Platform
}  // namespace Zelkor

using Zelkor::Platform::KernelObject;
using Zelkor::Platform::ThreadObject;

// Security attributes are ignored; only "run at once" (initFlag 0) is
// supported: CREATE_SUSPENDED fails with EINVAL.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*startAddress)(void*),
                         void* argList, unsigned initFlag, unsigned* threadId) {
  (void)security;
  uint32_t faultError = 0;
  if (Zelkor::Fault::Take(Zelkor::Fault::Point::CreateThread, &faultError)) {
    errno = EAGAIN;
    SetLastError(faultError);
    return 0;
  }
  if (!startAddress || initFlag != 0) return Zelkor::Platform::FailThread(EINVAL);
  std::shared_ptr<ThreadObject> thread(new (std::nothrow) ThreadObject(startAddress, argList));
  if (!thread) return Zelkor::Platform::FailThread(ENOMEM);
  auto* owner = new (std::nothrow) std::shared_ptr<ThreadObject>(thread);
  if (!owner) return Zelkor::Platform::FailThread(ENOMEM);
  HANDLE handle = Zelkor::Platform::InsertHandle(thread);
  if (!handle) {
    delete owner;
    return Zelkor::Platform::FailThread(ENOMEM);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize != 0) {
    size_t size = stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize;
    pthread_attr_setstacksize(&attr, size);
  }
  int err = pthread_create(&thread->pthread_, &attr, &ThreadObject::Run, owner);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete owner;
    Zelkor::Platform::RemoveHandle(handle);
    return Zelkor::Platform::FailThread(err);
  }
  if (threadId) *threadId = Zelkor::Platform::gNextThreadId.fetch_add(1);
  return reinterpret_cast<uintptr_t>(handle);
}

BOOL SetThreadPriority(HANDLE handle, int priority) {
  auto thread = Zelkor::Platform::FindHandleOf<ThreadObject>(handle, KernelObject::Kind::kThread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  thread->SetPriority(priority);
  return TRUE;
}

// Threads only: any other handle fails with ERROR_INVALID_HANDLE.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto thread = Zelkor::Platform::FindHandleOf<ThreadObject>(handle, KernelObject::Kind::kThread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return thread->Wait(milliseconds);
}
