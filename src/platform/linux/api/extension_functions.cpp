// extension_functions.cpp - ConnectEx and DisconnectEx.
//
// ConnectEx needs a bound, unconnected stream socket associated with a port;
// it returns FALSE with WSA_IO_PENDING while the connect is under way (TRUE
// when it finished at once), and its completion carries 0 bytes, or the
// bytes of `sendBuffer`, which go out once connected. Refusal, timeout and
// unreachable peers arrive as failed completions (1225, 121, 1231/1232).
//
// DisconnectEx sends the FIN after every send queued before it and completes
// with 0 bytes; receives stay pending until the peer closes or the socket is
// closed. Only flags 0 is supported: this layer cannot reuse a socket
// (TF_REUSE_SOCKET is refused with WSAEINVAL).
#include "platform/linux/api/extension_functions.h"

#include <string.h>

#include <mutex>

#include "platform/linux/api/errors.h"
#include "platform/linux/api/fault_hook.h"
#include "platform/linux/api/winsock_state.h"
#include "platform/linux/engine/socket_table.h"

namespace Zelkor {
namespace Platform {
namespace {

BOOL FailCall(int wsaError) {
  WSASetLastError(wsaError);
  return FALSE;
}

// TRUE for 0 (done at once), FALSE with the error set otherwise.
BOOL Outcome(int result) { return result == 0 ? TRUE : FailCall(result); }

}  // namespace

BOOL ConnectEx(SOCKET s, const sockaddr* name, int namelen, PVOID sendBuffer, DWORD sendDataLength,
               LPDWORD bytesSent, LPOVERLAPPED overlapped) {
  if (!WinsockStarted()) return FailCall(WSANOTINITIALISED);
  uint32_t faultError = 0;
  if (Fault::Take(Fault::Point::ConnectEx, &faultError)) {
    return FailCall(static_cast<int>(faultError));
  }
  if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) return FailCall(WSAEFAULT);
  if (!overlapped) return FailCall(WSAEINVAL);
  if (sendDataLength > 0 && !sendBuffer) return FailCall(WSAEFAULT);
  sockaddr_in to;
  memcpy(&to, name, sizeof(to));
  if (bytesSent) *bytesSent = 0;
  SocketLock lock;
  OverlappedSocket* socket = LockSocket(s, &lock);
  if (!socket) return FailCall(WSAENOTSOCK);
  return Outcome(socket->StartConnect(to, sendBuffer, sendDataLength, overlapped));
}

BOOL DisconnectEx(SOCKET s, LPOVERLAPPED overlapped, DWORD flags, DWORD reserved) {
  if (!WinsockStarted()) return FailCall(WSANOTINITIALISED);
  uint32_t faultError = 0;
  if (Fault::Take(Fault::Point::DisconnectEx, &faultError)) {
    return FailCall(static_cast<int>(faultError));
  }
  if (!overlapped || flags != 0 || reserved != 0) return FailCall(WSAEINVAL);
  SocketLock lock;
  OverlappedSocket* socket = LockSocket(s, &lock);
  if (!socket) return FailCall(WSAENOTSOCK);
  return Outcome(socket->StartDisconnect(overlapped));
}

}  // namespace Platform
}  // namespace Zelkor
