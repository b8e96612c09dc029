// socket_calls.h - test support. The socket calls of the tests' loopback
// peers (loopback.h) where POSIX and Winsock differ, so that the same peers
// build for Linux and for Windows. The peers use the system's plain sockets:
// neither the library nor its platform layer.
//
// Descriptors are ints on both systems. A Winsock socket is a kernel handle,
// and the system keeps handle values within 32 bits (the same handle is used
// by 32-bit and 64-bit processes), so a handle survives the round trip.
#ifndef ZELKOR_TESTS_SUPPORT_SOCKET_CALLS_H
#define ZELKOR_TESTS_SUPPORT_SOCKET_CALLS_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace ZelkorTest {

// A new AF_INET socket of `type` (SOCK_STREAM or SOCK_DGRAM) that child
// processes do not inherit, or -1. Starts Winsock on first use.
int OpenSocket(int type);
// Closes `fd`; -1 is ignored.
void CloseSocket(int fd);
// The next connection of a listening socket, or -1.
int AcceptSocket(int listenFd, bool nonBlocking = false);
void SetNonBlocking(int fd);

// One poll entry; Poll is poll(2) or WSAPoll.
pollfd PollEntry(int fd, short events);
int PollSockets(pollfd* fds, size_t count, int timeoutMs);

// send without a broken-pipe signal, and recv: bytes moved, or -1.
long SendSome(int fd, const void* data, size_t len);
long RecvSome(int fd, void* buf, size_t len);

// The error number of the last failed call of this thread (errno, or
// WSAGetLastError), and the two conditions the peers retry on.
int LastSocketError();
bool Interrupted();  // EINTR; never on Windows
bool WouldBlock();   // EAGAIN / WSAEWOULDBLOCK

// setsockopt with an int value; 0 or -1.
int SetIntOption(int fd, int level, int name, int value);
// Linger 0: closing `fd` sends a reset instead of a FIN.
void SetAbortiveClose(int fd);
// No more sends on `fd`: the other side reads end of stream.
void ShutdownSend(int fd);
// Ends both directions, so that a thread blocked on `fd` wakes up.
void ShutdownBoth(int fd);
// Writes to a connection the other side closed fail instead of ending the
// process (POSIX: SIGPIPE ignored; Windows has no such signal).
void IgnoreBrokenPipe();

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_SOCKET_CALLS_H
