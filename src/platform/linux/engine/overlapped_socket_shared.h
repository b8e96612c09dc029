// overlapped_socket_shared.h - internal to the files of OverlappedSocket
// (overlapped_socket*.cpp): what one attempt at an operation came to, and
// the checks that more than one direction makes.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_OVERLAPPED_SOCKET_SHARED_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_OVERLAPPED_SOCKET_SHARED_H

#include <errno.h>
#include <limits.h>
#include <netinet/in.h>

#include <algorithm>

#include "platform/linux/api/errors.h"
#include "platform/linux/engine/overlapped_socket.h"

namespace Zelkor {
namespace Platform {

// What one attempt at an operation came to.
struct OverlappedSocket::Outcome {
  enum Kind { kWait, kDone, kFailed };

  Kind kind = kWait;
  DWORD bytes = 0;
  int err = 0;                 // kFailed: the errno, unless completionError is set
  DWORD completionError = 0;   // kFailed: the completion's Win32 error, not from the table
  bool viaCompletion = false;  // kFailed: reported by a completion even at the call
  int callError = WSA_IO_PENDING;  // viaCompletion at the call: what the call returns

  static Outcome Wait() { return Outcome{}; }
  static Outcome Done(size_t bytes) { return Outcome{kDone, static_cast<DWORD>(bytes)}; }
  static Outcome Failed(int err) { return Outcome{kFailed, 0, err}; }
  static Outcome FailedLater(DWORD error, size_t bytes) {
    return Outcome{kFailed, static_cast<DWORD>(bytes), 0, error, true};
  }
  // A datagram cut to the buffers: Windows fails the call with WSAEMSGSIZE
  // and queues the completion (ERROR_MORE_DATA) all the same.
  static Outcome Truncated(size_t bytes) {
    return Outcome{kFailed, static_cast<DWORD>(bytes), 0, CompletionErrorOf(EMSGSIZE, true), true,
                   WSAEMSGSIZE};
  }
};

inline size_t IovLimit(uint32_t count) { return std::min<size_t>(count, IOV_MAX); }

// Errors after which a stream connection is unusable: every later call fails
// with the same error, as Windows keeps reporting a reset connection.
inline bool EndsConnection(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE:
    case ETIMEDOUT:
    case ECONNABORTED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case ECONNREFUSED:
      return true;
    default:
      return false;
  }
}

// Windows refuses a peer of ADDR_ANY or port 0 at the call.
inline int CheckPeerAddress(const sockaddr_in& to) {
  if (to.sin_family != AF_INET) return WSAEAFNOSUPPORT;
  if (to.sin_addr.s_addr == htonl(INADDR_ANY) || to.sin_port == 0) return WSAEADDRNOTAVAIL;
  return 0;
}

// Results of a batched call are ints: larger buffers are read and written
// one call at a time.
inline constexpr size_t kMaxBatchedBytes = size_t{1} << 30;

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_OVERLAPPED_SOCKET_SHARED_H
