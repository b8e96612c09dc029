// sockopt.cpp - setsockopt and getsockopt at SOL_SOCKET and IPPROTO_TCP.
//
// SO_RCVBUF and SO_SNDBUF go to the kernel. Linux caps them at its limits
// and reports twice what it was given, Windows takes and reports the value
// as set: getsockopt returns the value last set, or the kernel's own before
// any. SO_MAX_MSG_SIZE (get only) is emulated: 65507 for a datagram socket,
// the largest UDP payload over IPv4 that Windows reports, and 0xFFFFFFFF for
// a stream socket, which has no message limit. SO_KEEPALIVE and SO_BROADCAST
// pass through; SO_ERROR and SO_TYPE can be read (SO_ERROR as a WSA
// number). SO_LINGER (set only) takes a `linger` record and passes through:
// with l_onoff set and l_linger 0, closing the socket resets the connection
// and aborts its pending operations, as a hard close does on Windows.
// At IPPROTO_TCP, TCP_NODELAY passes through on a stream socket and reads
// back as 0 or 1; a datagram socket has no TCP options (WSAENOPROTOOPT).
// (The keep-alive times are set with WSAIoctl SIO_KEEPALIVE_VALS.)
// Other options and levels: WSAENOPROTOOPT / WSAEINVAL.
#include <errno.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <mutex>

#include "platform/linux/api/errors.h"
#include "platform/linux/api/fault_hook.h"
#include "platform/linux/api/winsock_state.h"
#include "platform/linux/engine/socket_table.h"

namespace {

using Zelkor::Platform::FailErrno;
using Zelkor::Platform::FailWsa;
using Zelkor::Platform::OverlappedSocket;
using Zelkor::Platform::SocketLock;

constexpr int kMaxUdpPayload = 65507;  // 65535 - 20 (IP header) - 8 (UDP header)
constexpr unsigned kNoMessageLimit = 0xFFFFFFFFu;

int BufferSlot(int optname) { return optname == SO_RCVBUF ? 0 : 1; }

int GetKernelInt(int fd, int optname, int* value) {
  socklen_t len = sizeof(*value);
  return getsockopt(fd, SOL_SOCKET, optname, value, &len) == 0 ? 0 : errno;
}

// The option's value, or a WSA error (negative result not used: 0 = ok).
int ReadOption(OverlappedSocket* socket, int optname, int* value) {
  int err = 0;
  switch (optname) {
    case SO_RCVBUF:
    case SO_SNDBUF:
      *value = socket->bufferSetting(BufferSlot(optname));
      if (*value >= 0) return 0;
      err = GetKernelInt(socket->fd(), optname, value);
      break;
    case SO_MAX_MSG_SIZE:
      *value = socket->datagram() ? kMaxUdpPayload : static_cast<int>(kNoMessageLimit);
      return 0;
    case SO_ERROR:
      err = GetKernelInt(socket->fd(), SO_ERROR, value);
      if (err == 0 && *value != 0)
        *value = Zelkor::Platform::WsaErrorOf(*value, socket->datagram());
      break;
    case SO_TYPE:
      *value = socket->datagram() ? SOCK_DGRAM : SOCK_STREAM;
      return 0;
    case SO_KEEPALIVE:
    case SO_BROADCAST:
      err = GetKernelInt(socket->fd(), optname, value);
      break;
    default:
      return WSAENOPROTOOPT;
  }
  return err == 0 ? 0 : Zelkor::Platform::WsaErrorOf(err);
}

// TCP_NODELAY, the one TCP option taken: 0 or a WSA error.
int TcpOption(OverlappedSocket* socket, int optname) {
  if (optname != TCP_NODELAY) return WSAENOPROTOOPT;
  return socket->datagram() ? WSAENOPROTOOPT : 0;
}

int SetTcpOption(OverlappedSocket* socket, int optname, const char* optval, int optlen) {
  if (int refused = TcpOption(socket, optname)) return FailWsa(refused);
  if (!optval || optlen < static_cast<int>(sizeof(int))) return FailWsa(WSAEFAULT);
  int value;
  memcpy(&value, optval, sizeof(value));
  value = value != 0;
  return ::setsockopt(socket->fd(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) == 0
             ? 0
             : FailErrno(errno);
}

int ReadTcpOption(OverlappedSocket* socket, int optname, int* value) {
  if (int refused = TcpOption(socket, optname)) return refused;
  socklen_t len = sizeof(*value);
  if (getsockopt(socket->fd(), IPPROTO_TCP, optname, value, &len) != 0)
    return Zelkor::Platform::WsaErrorOf(errno);
  *value = *value != 0;
  return 0;
}

int SetLinger(OverlappedSocket* socket, const char* optval, int optlen) {
  if (!optval || optlen < static_cast<int>(sizeof(linger))) return FailWsa(WSAEFAULT);
  linger value;
  memcpy(&value, optval, sizeof(value));
  value.l_onoff = value.l_onoff != 0;
  return ::setsockopt(socket->fd(), SOL_SOCKET, SO_LINGER, &value, sizeof(value)) == 0
             ? 0
             : FailErrno(errno);
}

}  // namespace

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  if (!Zelkor::Platform::WinsockStarted()) return FailWsa(WSANOTINITIALISED);
  uint32_t faultError = 0;
  if (Zelkor::Fault::Take(Zelkor::Fault::Point::SetSockOpt, &faultError)) {
    return FailWsa(static_cast<int>(faultError));
  }
  SocketLock lock;
  OverlappedSocket* socket = Zelkor::Platform::LockSocket(s, &lock);
  if (!socket) return FailWsa(WSAENOTSOCK);
  if (level == IPPROTO_TCP) return SetTcpOption(socket, optname, optval, optlen);
  if (level != SOL_SOCKET) return FailWsa(WSAEINVAL);
  if (optname == SO_LINGER) return SetLinger(socket, optval, optlen);
  if (!optval || optlen < static_cast<int>(sizeof(int))) return FailWsa(WSAEFAULT);
  int value;
  memcpy(&value, optval, sizeof(value));
  switch (optname) {
    case SO_RCVBUF:
    case SO_SNDBUF:
      if (::setsockopt(socket->fd(), SOL_SOCKET, optname, &value, sizeof(value)) != 0) {
        return FailErrno(errno);
      }
      socket->bufferSetting(BufferSlot(optname)) = value;
      return 0;
    case SO_KEEPALIVE:
    case SO_BROADCAST:
      value = value != 0;
      return ::setsockopt(socket->fd(), SOL_SOCKET, optname, &value, sizeof(value)) == 0
                 ? 0
                 : FailErrno(errno);
    default:
      return FailWsa(WSAENOPROTOOPT);  // unknown, or get only (SO_MAX_MSG_SIZE)
  }
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  if (!Zelkor::Platform::WinsockStarted()) return FailWsa(WSANOTINITIALISED);
  uint32_t faultError = 0;
  if (Zelkor::Fault::Take(Zelkor::Fault::Point::GetSockOpt, &faultError)) {
    return FailWsa(static_cast<int>(faultError));
  }
  SocketLock lock;
  OverlappedSocket* socket = Zelkor::Platform::LockSocket(s, &lock);
  if (!socket) return FailWsa(WSAENOTSOCK);
  if (level != SOL_SOCKET && level != IPPROTO_TCP) return FailWsa(WSAEINVAL);
  if (!optval || !optlen || *optlen < static_cast<int>(sizeof(int))) return FailWsa(WSAEFAULT);
  int value = 0;
  int refused = level == IPPROTO_TCP ? ReadTcpOption(socket, optname, &value)
                                     : ReadOption(socket, optname, &value);
  if (refused != 0) return FailWsa(refused);
  memcpy(optval, &value, sizeof(value));
  *optlen = sizeof(value);
  return 0;
}
