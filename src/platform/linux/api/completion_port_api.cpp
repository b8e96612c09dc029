// completion_port_api.cpp - CreateIoCompletionPort, GetQueuedCompletionStatus and
// PostQueuedCompletionStatus over EpollPort.
#include <memory>
#include <mutex>

#include "platform/linux/api/fault_hook.h"
#include "platform/linux/engine/epoll_port.h"
#include "platform/linux/engine/handle_table.h"
#include "platform/linux/engine/socket_table.h"

namespace {

using Zelkor::Platform::EpollPort;
using Zelkor::Platform::SocketLock;

std::shared_ptr<EpollPort> FindPort(HANDLE handle) { return EpollPort::Find(handle); }

// A new port and its handle, or null with the last error set.
HANDLE NewPort(std::shared_ptr<EpollPort>* port) {
  DWORD error = 0;
  *port = EpollPort::Create(&error);
  if (!*port) {
    SetLastError(error);
    return nullptr;
  }
  HANDLE handle = Zelkor::Platform::InsertHandle(*port);
  if (!handle) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handle;
}

HANDLE FailPort(DWORD error) {
  SetLastError(error);
  return nullptr;
}

}  // namespace

// `concurrentThreads` is not enforced: the library dequeues on one thread.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key,
                              DWORD concurrentThreads) {
  (void)concurrentThreads;
  uint32_t faultError = 0;
  std::shared_ptr<EpollPort> port;
  if (file == INVALID_HANDLE_VALUE) {
    if (Zelkor::Fault::Take(Zelkor::Fault::Point::CreatePort, &faultError)) {
      return FailPort(faultError);
    }
    if (existingPort) return FailPort(ERROR_INVALID_PARAMETER);
    return NewPort(&port);
  }
  if (Zelkor::Fault::Take(Zelkor::Fault::Point::Associate, &faultError)) {
    return FailPort(faultError);
  }
  HANDLE result = existingPort;
  if (existingPort) {
    port = FindPort(existingPort);
    if (!port) return FailPort(ERROR_INVALID_HANDLE);
  } else {
    result = NewPort(&port);  // a new port with `file` associated at once
    if (!result) return nullptr;
  }
  SocketLock lock;
  Zelkor::Platform::OverlappedSocket* socket =
      Zelkor::Platform::LockSocket(reinterpret_cast<SOCKET>(file), &lock);
  DWORD error = socket ? socket->Associate(port, key) : ERROR_INVALID_HANDLE;
  if (error != 0) {
    if (lock) lock.unlock();
    if (!existingPort) CloseHandle(result);
    return FailPort(error);
  }
  return result;
}

// Only one thread at a time is expected to dequeue from a port (it also
// drives the port's socket I/O); a second one is served correctly but may
// wait for its own timeout before it sees a posted completion.
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key, LPOVERLAPPED* overlapped,
                               DWORD milliseconds) {
  if (!bytes || !key || !overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *overlapped = nullptr;
  EpollPort* p = EpollPort::ForDequeue(port);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Zelkor::Platform::Completion completion;
  DWORD waited = p->Dequeue(&completion, milliseconds);
  if (waited != 0) {
    if (waited == ERROR_ABANDONED_WAIT_0) EpollPort::ForgetDequeuePort();  // closed meanwhile
    SetLastError(waited);  // WAIT_TIMEOUT or ERROR_ABANDONED_WAIT_0
    return FALSE;
  }
  *bytes = completion.bytes;
  *key = completion.key;
  *overlapped = completion.overlapped;
  if (completion.error != 0) {
    SetLastError(completion.error);
    return FALSE;
  }
  return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, LPOVERLAPPED overlapped) {
  uint32_t faultError = 0;
  if (Zelkor::Fault::Take(Zelkor::Fault::Point::PostCompletion, &faultError)) {
    SetLastError(faultError);
    return FALSE;
  }
  std::shared_ptr<EpollPort> p = FindPort(port);
  DWORD error =
      p ? p->Push(Zelkor::Platform::Completion{overlapped, key, bytes, 0, true}) : ERROR_INVALID_HANDLE;
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
