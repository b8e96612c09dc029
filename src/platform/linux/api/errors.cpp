// errors.cpp - the errno table: for every errno the layer can meet, the WSA
// number of a call that fails at once and the Win32 error that a failed
// overlapped completion carries, as Windows reports the same event.
//
// Choices where Linux and Windows do not line up one to one:
// - A reset connection reads ECONNRESET or EPIPE on Linux; Windows reports
//   WSAECONNRESET at once and ERROR_NETNAME_DELETED in a completion.
// - EINPROGRESS and EAGAIN both read WSAEWOULDBLOCK: a non-blocking connect
//   that is under way is WSAEWOULDBLOCK on Windows.
// - EMSGSIZE in a completion is a datagram cut to the receive buffer:
//   Windows completes that receive with ERROR_MORE_DATA.
// - A datagram socket's ECONNREFUSED is an ICMP port-unreachable report:
//   WSAECONNRESET at once, ERROR_PORT_UNREACHABLE in a completion.
// - An errno missing from the table reads WSAENETDOWN / ERROR_UNEXP_NET_ERR
//   ("an unexpected network error").
#include "platform/linux/api/errors.h"

#include <errno.h>

namespace Zelkor {
namespace Platform {
namespace {

// Win32 numbers that winapi.h does not name because the library never tests them.
constexpr DWORD kAccessDenied = 5;          // ERROR_ACCESS_DENIED
constexpr DWORD kTooManyOpenFiles = 4;      // ERROR_TOO_MANY_OPEN_FILES
constexpr DWORD kNotSupported = 50;         // ERROR_NOT_SUPPORTED
constexpr DWORD kDupName = 52;              // ERROR_DUP_NAME (address in use)
constexpr DWORD kUnexpectedNetError = 59;   // ERROR_UNEXP_NET_ERR
constexpr DWORD kNoAccess = 998;            // ERROR_NOACCESS (bad user buffer)
constexpr DWORD kInvalidNetName = 1214;     // ERROR_INVALID_NETNAME
constexpr DWORD kConnectionInvalid = 1229;  // ERROR_CONNECTION_INVALID
constexpr DWORD kNoSystemResources = 1450;  // ERROR_NO_SYSTEM_RESOURCES

struct Row {
  int err;
  WinError stream;    // any socket
  WinError datagram;  // datagram sockets, where it differs ({0, 0}: as stream)
};

constexpr Row kTable[] = {
    {EINTR, {WSAEINTR, ERROR_OPERATION_ABORTED}, {}},
    {EBADF, {WSAENOTSOCK, ERROR_INVALID_HANDLE}, {}},
    {ENOTSOCK, {WSAENOTSOCK, ERROR_INVALID_HANDLE}, {}},
    {EACCES, {WSAEACCES, kAccessDenied}, {}},
    {EPERM, {WSAEACCES, kAccessDenied}, {}},
    {EFAULT, {WSAEFAULT, kNoAccess}, {}},
    {EINVAL, {WSAEINVAL, ERROR_INVALID_PARAMETER}, {}},
    {EMFILE, {WSAEMFILE, kTooManyOpenFiles}, {}},
    {ENFILE, {WSAEMFILE, kTooManyOpenFiles}, {}},
    {EAGAIN, {WSAEWOULDBLOCK, ERROR_IO_PENDING}, {}},
    {EINPROGRESS, {WSAEWOULDBLOCK, ERROR_IO_PENDING}, {}},
    {EALREADY, {WSAEALREADY, ERROR_INVALID_PARAMETER}, {}},
    {EDESTADDRREQ, {WSAEDESTADDRREQ, ERROR_INVALID_PARAMETER}, {}},
    {EMSGSIZE, {WSAEMSGSIZE, ERROR_MORE_DATA}, {}},
    {EPROTOTYPE, {WSAEPROTOTYPE, ERROR_INVALID_PARAMETER}, {}},
    {ENOPROTOOPT, {WSAENOPROTOOPT, kNotSupported}, {}},
    {EPROTONOSUPPORT, {WSAEPROTONOSUPPORT, kNotSupported}, {}},
    {ESOCKTNOSUPPORT, {WSAESOCKTNOSUPPORT, kNotSupported}, {}},
    {EOPNOTSUPP, {WSAEOPNOTSUPP, kNotSupported}, {}},
    {EAFNOSUPPORT, {WSAEAFNOSUPPORT, kNotSupported}, {}},
    {EADDRINUSE, {WSAEADDRINUSE, kDupName}, {}},
    {EADDRNOTAVAIL, {WSAEADDRNOTAVAIL, kInvalidNetName}, {}},
    {ENETDOWN, {WSAENETDOWN, ERROR_NETWORK_UNREACHABLE}, {}},
    {ENETUNREACH, {WSAENETUNREACH, ERROR_NETWORK_UNREACHABLE}, {}},
    {ENETRESET, {WSAENETRESET, ERROR_NETNAME_DELETED}, {}},
    {ECONNABORTED, {WSAECONNABORTED, ERROR_CONNECTION_ABORTED}, {}},
    {ECONNRESET, {WSAECONNRESET, ERROR_NETNAME_DELETED}, {}},
    {EPIPE, {WSAECONNRESET, ERROR_NETNAME_DELETED}, {}},
    {ENOBUFS, {WSAENOBUFS, kNoSystemResources}, {}},
    {ENOMEM, {WSAENOBUFS, ERROR_NOT_ENOUGH_MEMORY}, {}},
    {EISCONN, {WSAEISCONN, ERROR_INVALID_PARAMETER}, {}},
    {ENOTCONN, {WSAENOTCONN, kConnectionInvalid}, {}},
    {ESHUTDOWN, {WSAESHUTDOWN, ERROR_NETNAME_DELETED}, {}},
    {ETIMEDOUT, {WSAETIMEDOUT, ERROR_SEM_TIMEOUT}, {}},
    {ECONNREFUSED,
     {WSAECONNREFUSED, ERROR_CONNECTION_REFUSED},
     {WSAECONNRESET, ERROR_PORT_UNREACHABLE}},
    {EHOSTDOWN, {WSAEHOSTUNREACH, ERROR_HOST_UNREACHABLE}, {}},
    {EHOSTUNREACH, {WSAEHOSTUNREACH, ERROR_HOST_UNREACHABLE}, {}},
};

constexpr WinError kUnknown = {WSAENETDOWN, kUnexpectedNetError};

}  // namespace

WinError MapErrno(int err, bool datagram) {
  for (const Row& row : kTable) {
    if (row.err != err) continue;
    if (datagram && row.datagram.wsa != 0) return row.datagram;
    return row.stream;
  }
  return kUnknown;
}

int FailWsa(int wsaError) {
  WSASetLastError(wsaError);
  return SOCKET_ERROR;
}

int FailErrno(int err) { return FailWsa(WsaErrorOf(err)); }

}  // namespace Platform
}  // namespace Zelkor
