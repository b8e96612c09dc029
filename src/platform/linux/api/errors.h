// errors.h - internal. The one mapping from Linux errno values to the Windows
// numbers this layer reports, and the helpers that set the thread's last error.
#ifndef ZELKOR_PLATFORM_LINUX_API_ERRORS_H
#define ZELKOR_PLATFORM_LINUX_API_ERRORS_H

#include "platform/linux/api/winapi.h"

namespace Zelkor {
namespace Platform {

// The Windows numbers for one errno.
struct WinError {
  int wsa;           // what a call that fails at once reports (WSAGetLastError)
  DWORD completion;  // what a failed overlapped completion carries (GetLastError)
};

// `datagram`: the socket is a datagram socket (a few errors read differently).
WinError MapErrno(int err, bool datagram = false);
inline int WsaErrorOf(int err, bool datagram = false) { return MapErrno(err, datagram).wsa; }
inline DWORD CompletionErrorOf(int err, bool datagram = false) {
  return MapErrno(err, datagram).completion;
}

// Sets the thread's last error to `wsaError`; returns SOCKET_ERROR.
int FailWsa(int wsaError);
// Sets the thread's last error to the WSA number of errno `err`; returns SOCKET_ERROR.
int FailErrno(int err);

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_API_ERRORS_H
