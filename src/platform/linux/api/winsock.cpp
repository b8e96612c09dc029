// winsock.cpp - Winsock start and clean-up, socket creation and closing,
// bind, the blocking-style connect, ioctlsocket and WSAIoctl.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "platform/linux/api/errors.h"
#include "platform/linux/api/extension_functions.h"
#include "platform/linux/api/fault_hook.h"
#include "platform/linux/api/winsock_state.h"
#include "platform/linux/engine/descriptor_reserve.h"
#include "platform/linux/engine/held_sends.h"
#include "platform/linux/engine/socket_table.h"

namespace Zelkor {
namespace Platform {

std::atomic<int> gWinsockStarts{0};

namespace {

std::mutex gStartMutex;  // orders WSAStartup against the last WSACleanup

constexpr WORD kHighestVersion = MAKEWORD(2, 2);
constexpr GUID kConnectExId = WSAID_CONNECTEX;
constexpr GUID kDisconnectExId = WSAID_DISCONNECTEX;

bool SameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// Hands out an extension function pointer.
template <typename Fn>
int HandOut(Fn fn, LPVOID out, DWORD outLen, LPDWORD bytesReturned) {
  if (!out || outLen < sizeof(fn)) return FailWsa(WSAEFAULT);
  memcpy(out, &fn, sizeof(fn));
  *bytesReturned = sizeof(fn);
  return 0;
}

int GetExtension(LPVOID in, DWORD inLen, LPVOID out, DWORD outLen, LPDWORD bytesReturned) {
  if (!in || inLen < sizeof(GUID)) return FailWsa(WSAEFAULT);
  GUID id;
  memcpy(&id, in, sizeof(id));
  uint32_t faultError = 0;
  if (SameGuid(id, kConnectExId)) {
    if (Fault::Take(Fault::Point::GetConnectEx, &faultError)) {
      return FailWsa(static_cast<int>(faultError));
    }
    return HandOut<LPFN_CONNECTEX>(&ConnectEx, out, outLen, bytesReturned);
  }
  if (SameGuid(id, kDisconnectExId)) {
    if (Fault::Take(Fault::Point::GetDisconnectEx, &faultError)) {
      return FailWsa(static_cast<int>(faultError));
    }
    return HandOut<LPFN_DISCONNECTEX>(&DisconnectEx, out, outLen, bytesReturned);
  }
  return FailWsa(WSAEINVAL);  // an identifier this provider does not know
}

// Windows' default is TRUE; this layer never sees ICMP errors on an
// unconnected datagram socket anyway (Linux reports none without
// IP_RECVERR), so the flag is only recorded.
int SetUdpConnReset(OverlappedSocket* socket, LPVOID in, DWORD inLen) {
  uint32_t faultError = 0;
  if (Fault::Take(Fault::Point::UdpConnReset, &faultError)) {
    return FailWsa(static_cast<int>(faultError));
  }
  if (!in || inLen < sizeof(BOOL)) return FailWsa(WSAEFAULT);
  if (!socket->datagram()) return FailWsa(WSAEINVAL);
  BOOL report;
  memcpy(&report, in, sizeof(report));
  socket->SetReportUdpReset(report != FALSE);
  return 0;
}

// Windows counts keep-alive times in milliseconds and sends ten unanswered
// probes before it gives up; the kernel counts whole seconds (rounded up
// here, at least 1, at most its limit of 32767) and its own probe count.
int KeepAliveSeconds(ULONG ms) {
  constexpr ULONG kMaxSeconds = 32767;
  ULONG seconds = ms / 1000 + (ms % 1000 != 0);
  if (seconds < 1) seconds = 1;
  return static_cast<int>(seconds > kMaxSeconds ? kMaxSeconds : seconds);
}

int SetKernelInt(int fd, int level, int optname, int value) {
  return ::setsockopt(fd, level, optname, &value, sizeof(value)) == 0 ? 0 : errno;
}

// SIO_KEEPALIVE_VALS: onoff switches keep-alive (SO_KEEPALIVE) on or off;
// on, the two times and the probe count are set as Windows uses them.
int SetKeepAliveValues(OverlappedSocket* socket, LPVOID in, DWORD inLen) {
  if (!in || inLen < sizeof(tcp_keepalive)) return FailWsa(WSAEFAULT);
  if (socket->datagram()) return FailWsa(WSAEINVAL);
  tcp_keepalive vals;
  memcpy(&vals, in, sizeof(vals));
  constexpr int kWindowsProbes = 10;
  const int fd = socket->fd();
  int err = SetKernelInt(fd, SOL_SOCKET, SO_KEEPALIVE, vals.onoff != 0);
  if (err == 0 && vals.onoff != 0) {
    err = SetKernelInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, KeepAliveSeconds(vals.keepalivetime));
    if (err == 0)
      err = SetKernelInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, KeepAliveSeconds(vals.keepaliveinterval));
    if (err == 0) err = SetKernelInt(fd, IPPROTO_TCP, TCP_KEEPCNT, kWindowsProbes);
  }
  return err == 0 ? 0 : FailErrno(err);
}

}  // namespace
}  // namespace Platform
}  // namespace Zelkor

using Zelkor::Platform::FailErrno;
using Zelkor::Platform::FailWsa;
using Zelkor::Platform::OverlappedSocket;
using Zelkor::Platform::SocketLock;
using Zelkor::Platform::WinsockStarted;

// Counted: every successful call needs its WSACleanup. Any version from 1.0
// up is granted (2.2 at most), as the Windows DLL does; 0.x is refused. The
// result is the error itself; the last error is not set, except by the
// fault seam, so that a test can see what it armed.
int WSAStartup(WORD version, LPWSADATA data) {
  uint32_t faultError = 0;
  if (Zelkor::Fault::Take(Zelkor::Fault::Point::WSAStartup, &faultError)) {
    SetLastError(faultError);
    return static_cast<int>(faultError);
  }
  if (!data) return WSAEFAULT;
  BYTE major = static_cast<BYTE>(version & 0xFF);
  BYTE minor = static_cast<BYTE>(version >> 8);
  if (major == 0) return WSAVERNOTSUPPORTED;
  bool aboveHighest = major > 2 || (major == 2 && minor >= 2);
  memset(data, 0, sizeof(*data));
  data->wVersion = aboveHighest ? Zelkor::Platform::kHighestVersion : version;
  data->wHighVersion = Zelkor::Platform::kHighestVersion;
  strncpy(data->szDescription, "zelkor platform layer (epoll)", sizeof(data->szDescription) - 1);
  strncpy(data->szSystemStatus, "Running", sizeof(data->szSystemStatus) - 1);
  std::lock_guard<std::mutex> lock(Zelkor::Platform::gStartMutex);
  Zelkor::Platform::gWinsockStarts.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// The last clean-up closes every socket still open, as Windows does: their
// pending operations complete with ERROR_OPERATION_ABORTED. It ends the
// layer's flusher thread too, and waits for its descriptor-table helper.
int WSACleanup(void) {
  std::lock_guard<std::mutex> lock(Zelkor::Platform::gStartMutex);
  int starts = Zelkor::Platform::gWinsockStarts.load(std::memory_order_relaxed);
  if (starts == 0) return FailWsa(WSANOTINITIALISED);
  Zelkor::Platform::gWinsockStarts.store(starts - 1, std::memory_order_relaxed);
  if (starts == 1) {
    Zelkor::Platform::CloseAllSockets();
    Zelkor::Platform::StopHeldSendFlusher();  // nothing is held on a closed socket
    Zelkor::Platform::StopDescriptorReserve();
  }
  return 0;
}

// IPv4 stream (TCP) and datagram (UDP) sockets. Every socket can do
// overlapped I/O; WSA_FLAG_OVERLAPPED is accepted and not needed. A protocol
// record or a group is refused (WSAEINVAL).
SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group,
                  DWORD flags) {
  (void)flags;
  if (!WinsockStarted()) {
    FailWsa(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  uint32_t faultError = 0;
  if (Zelkor::Fault::Take(Zelkor::Fault::Point::CreateSocket, &faultError)) {
    FailWsa(static_cast<int>(faultError));
    return INVALID_SOCKET;
  }
  if (info || group != 0) {
    FailWsa(WSAEINVAL);
    return INVALID_SOCKET;
  }
  if (af != AF_INET) {
    FailWsa(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    FailWsa(WSAESOCKTNOSUPPORT);
    return INVALID_SOCKET;
  }
  int fd = socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno(errno);
    return INVALID_SOCKET;
  }
  SOCKET s = Zelkor::Platform::CreateSocket(fd, type);
  if (s == INVALID_SOCKET) {
    close(fd);
    FailWsa(WSAENOBUFS);
    return s;
  }
  Zelkor::Platform::NoteSocketDescriptor(fd);
  return s;
}

// Any thread, any lock held by the caller: pending operations complete with
// ERROR_OPERATION_ABORTED through the port; no library code runs here.
int closesocket(SOCKET s) {
  if (!WinsockStarted()) return FailWsa(WSANOTINITIALISED);
  SocketLock lock;
  OverlappedSocket* socket = Zelkor::Platform::LockSocket(s, &lock);
  if (!socket) return FailWsa(WSAENOTSOCK);
  Zelkor::Platform::CloseLockedSocket(socket, lock);
  return 0;
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  if (!WinsockStarted()) return FailWsa(WSANOTINITIALISED);
  uint32_t faultError = 0;
  if (Zelkor::Fault::Take(Zelkor::Fault::Point::Bind, &faultError)) {
    return FailWsa(static_cast<int>(faultError));
  }
  if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) return FailWsa(WSAEFAULT);
  SocketLock lock;
  OverlappedSocket* socket = Zelkor::Platform::LockSocket(s, &lock);
  if (!socket) return FailWsa(WSAENOTSOCK);
  if (name->sa_family != AF_INET) return FailWsa(WSAEAFNOSUPPORT);
  if (socket->bound()) return FailWsa(WSAEINVAL);  // once per socket
  sockaddr_in local;
  memcpy(&local, name, sizeof(local));
  if (!socket->datagram() && local.sin_port == 0) {
    // A stream socket bound to port 0 takes its port at the connect, where
    // Linux may share a port between different peers: binds stay possible
    // while thousands of connections linger in TIME_WAIT. Nothing here reads
    // the port before. Bound to any address as well, the connect picks both,
    // so the system has nothing to do now.
    if (local.sin_addr.s_addr == htonl(INADDR_ANY)) {
      socket->SetBound();
      return 0;
    }
    int deferPort = 1;
    setsockopt(socket->fd(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &deferPort,
               socklen_t{sizeof(deferPort)});
  }
  if (::bind(socket->fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return FailErrno(errno);
  }
  socket->SetBound();
  return 0;
}

// The blocking-style connect. A new socket is in blocking mode, as on
// Windows, overlapped or not: the call waits for the outcome (0, or the
// error such as WSAECONNREFUSED) without holding up other calls on the
// socket; a closesocket meanwhile ends it with WSAEINTR. In non-blocking
// mode (FIONBIO) it returns WSAEWOULDBLOCK while the connect is under way;
// until it is done, sends and receives fail with WSAENOTCONN.
int connect(SOCKET s, const sockaddr* name, int namelen) {
  if (!WinsockStarted()) return FailWsa(WSANOTINITIALISED);
  uint32_t faultError = 0;
  if (Zelkor::Fault::Take(Zelkor::Fault::Point::Connect, &faultError)) {
    return FailWsa(static_cast<int>(faultError));
  }
  if (!name || namelen < static_cast<int>(sizeof(sockaddr_in))) return FailWsa(WSAEFAULT);
  sockaddr_in to;
  memcpy(&to, name, sizeof(to));
  SocketLock lock;
  OverlappedSocket* socket = Zelkor::Platform::LockSocket(s, &lock);
  if (!socket) return FailWsa(WSAENOTSOCK);
  int result = socket->ConnectNow(to, lock);
  if (socket->FinishDeferredClose()) {
    lock.unlock();
    Zelkor::Platform::FreeSocketSlot(s);
  }
  return result == 0 ? 0 : FailWsa(result);
}

// FIONBIO only; other commands fail with WSAEINVAL.
int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
  if (!WinsockStarted()) return FailWsa(WSANOTINITIALISED);
  uint32_t faultError = 0;
  if (Zelkor::Fault::Take(Zelkor::Fault::Point::IoctlSocket, &faultError)) {
    return FailWsa(static_cast<int>(faultError));
  }
  SocketLock lock;
  OverlappedSocket* socket = Zelkor::Platform::LockSocket(s, &lock);
  if (!socket) return FailWsa(WSAENOTSOCK);
  if (static_cast<unsigned long>(cmd) != static_cast<unsigned long>(FIONBIO)) {
    return FailWsa(WSAEINVAL);
  }
  if (!argp) return FailWsa(WSAEFAULT);
  socket->SetNonBlocking(*argp != 0);
  return 0;
}

// SIO_GET_EXTENSION_FUNCTION_POINTER (ConnectEx, DisconnectEx; WSAEINVAL for
// another identifier), SIO_UDP_CONNRESET and SIO_KEEPALIVE_VALS (stream
// sockets). Synchronous only: an OVERLAPPED or a completion routine is
// refused with WSAEINVAL.
int WSAIoctl(SOCKET s, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferLen, LPVOID outBuffer,
             DWORD outBufferLen, LPDWORD bytesReturned, LPWSAOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  if (!WinsockStarted()) return FailWsa(WSANOTINITIALISED);
  if (overlapped || completion) return FailWsa(WSAEINVAL);
  if (!bytesReturned) return FailWsa(WSAEFAULT);
  SocketLock lock;
  OverlappedSocket* socket = Zelkor::Platform::LockSocket(s, &lock);
  if (!socket) return FailWsa(WSAENOTSOCK);
  *bytesReturned = 0;
  switch (ioControlCode) {
    case SIO_GET_EXTENSION_FUNCTION_POINTER:
      return Zelkor::Platform::GetExtension(inBuffer, inBufferLen, outBuffer, outBufferLen,
                                            bytesReturned);
    case SIO_UDP_CONNRESET:
      return Zelkor::Platform::SetUdpConnReset(socket, inBuffer, inBufferLen);
    case SIO_KEEPALIVE_VALS:
      return Zelkor::Platform::SetKeepAliveValues(socket, inBuffer, inBufferLen);
    default:
      return FailWsa(WSAEOPNOTSUPP);
  }
}
