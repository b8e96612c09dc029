// winsock_io.cpp - WSASend, WSASendTo, WSARecv, WSARecvFrom.
//
// Only completion-port delivery is supported: the OVERLAPPED is required and
// completion routines are refused (WSAEINVAL); flags must be 0
// (WSAEOPNOTSUPP otherwise). A call returns 0 when the operation finished at
// once (its completion is queued all the same, as on Windows without
// skip-on-success), SOCKET_ERROR with WSA_IO_PENDING when it is under way,
// and SOCKET_ERROR with another error when it was refused; then no
// completion follows. The one exception, as on Windows: a datagram receive
// that finds a datagram larger than its buffers fails with WSAEMSGSIZE and
// still completes (ERROR_MORE_DATA, the bytes filled).
#include <string.h>

#include <mutex>

#include "platform/linux/api/errors.h"
#include "platform/linux/api/fault_hook.h"
#include "platform/linux/api/winsock_state.h"
#include "platform/linux/engine/socket_table.h"

namespace {

using Zelkor::Platform::FailWsa;
using Zelkor::Platform::OverlappedSocket;
using Zelkor::Platform::SocketLock;

// The checks every overlapped call makes first; 0 or a WSA error. Inline:
// every send and receive passes here.
[[gnu::always_inline]] inline int CheckCall(Zelkor::Fault::Point point, LPWSABUF buffers, DWORD count, LPWSAOVERLAPPED overlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  if (!Zelkor::Platform::WinsockStarted()) return WSANOTINITIALISED;
  uint32_t faultError = 0;
  if (Zelkor::Fault::Take(point, &faultError)) return static_cast<int>(faultError);
  if (!overlapped || completion) return WSAEINVAL;
  if (count > 0 && !buffers) return WSAEFAULT;
  return 0;
}

int Result(int started) { return started == 0 ? 0 : FailWsa(started); }

int Send(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD bytesSent, DWORD flags,
         const sockaddr* to, int tolen, LPWSAOVERLAPPED overlapped,
         LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  int refused = CheckCall(Zelkor::Fault::Point::Send, buffers, count, overlapped, completion);
  if (refused != 0) return FailWsa(refused);
  if (flags != 0) return FailWsa(WSAEOPNOTSUPP);
  sockaddr_in dest;
  if (to) {
    if (tolen < static_cast<int>(sizeof(dest))) return FailWsa(WSAEFAULT);
    memcpy(&dest, to, sizeof(dest));
  }
  SocketLock lock;
  OverlappedSocket* socket = Zelkor::Platform::LockSocket(s, &lock);
  if (!socket) return FailWsa(WSAENOTSOCK);
  return Result(socket->StartSend(buffers, count, to ? &dest : nullptr, overlapped, bytesSent));
}

int Recv(SOCKET s, LPWSABUF buffers, DWORD count, LPDWORD bytesRecvd, LPDWORD flags, sockaddr* from,
         LPINT fromlen, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  int refused = CheckCall(Zelkor::Fault::Point::Recv, buffers, count, overlapped, completion);
  if (refused != 0) return FailWsa(refused);
  if (!flags) return FailWsa(WSAEFAULT);
  if (*flags != 0) return FailWsa(WSAEOPNOTSUPP);
  SocketLock lock;
  OverlappedSocket* socket = Zelkor::Platform::LockSocket(s, &lock);
  if (!socket) return FailWsa(WSAENOTSOCK);
  return Result(socket->StartRecv(buffers, count, from, fromlen, overlapped, bytesRecvd));
}

}  // namespace

int WSASend(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  return Send(s, buffers, bufferCount, bytesSent, flags, nullptr, 0, overlapped, completion);
}

// A stream socket ignores `to`, as on Windows.
int WSASendTo(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags,
              const sockaddr* to, int tolen, LPWSAOVERLAPPED overlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  return Send(s, buffers, bufferCount, bytesSent, flags, to, tolen, overlapped, completion);
}

int WSARecv(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesRecvd, LPDWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  return Recv(s, buffers, bufferCount, bytesRecvd, flags, nullptr, nullptr, overlapped, completion);
}

int WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesRecvd, LPDWORD flags,
                sockaddr* from, LPINT fromlen, LPWSAOVERLAPPED overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  return Recv(s, buffers, bufferCount, bytesRecvd, flags, from, fromlen, overlapped, completion);
}
