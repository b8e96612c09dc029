// socket_calls.cpp - the peers' socket calls on POSIX and on Winsock.
#include "support/socket_calls.h"

#if defined(_WIN32)
#include <mutex>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace ZelkorTest {

#if defined(_WIN32)

namespace {
// The peers' own Winsock reference, never given back: a test that ends the
// library (ZelkorUninit calls WSACleanup) keeps its peers' sockets.
void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET Handle(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

int Fd(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }
}  // namespace

int OpenSocket(int type) {
  StartWinsock();
  // socket() with the handle kept from child processes.
  SOCKET s = WSASocketW(AF_INET, type, 0, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return Fd(s);
}

void CloseSocket(int fd) {
  if (fd >= 0) closesocket(Handle(fd));
}

int AcceptSocket(int listenFd, bool nonBlocking) {
  int fd = Fd(accept(Handle(listenFd), nullptr, nullptr));
  if (fd >= 0) {
    SetHandleInformation(reinterpret_cast<HANDLE>(Handle(fd)), HANDLE_FLAG_INHERIT, 0);
    // An accepted socket takes the listener's blocking mode: set it either way.
    u_long on = nonBlocking ? 1 : 0;
    ioctlsocket(Handle(fd), FIONBIO, &on);
  }
  return fd;
}

void SetNonBlocking(int fd) {
  u_long on = 1;
  ioctlsocket(Handle(fd), FIONBIO, &on);
}

pollfd PollEntry(int fd, short events) {
  pollfd p{};
  p.fd = Handle(fd);
  p.events = events;
  return p;
}

int PollSockets(pollfd* fds, size_t count, int timeoutMs) {
  return WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
}

long SendSome(int fd, const void* data, size_t len) {
  return send(Handle(fd), static_cast<const char*>(data), static_cast<int>(len), 0);
}

long RecvSome(int fd, void* buf, size_t len) {
  return recv(Handle(fd), static_cast<char*>(buf), static_cast<int>(len), 0);
}

int LastSocketError() { return WSAGetLastError(); }
bool Interrupted() { return false; }
bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

int SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(Handle(fd), level, name, reinterpret_cast<const char*>(&value),
                    sizeof(value)) == 0
             ? 0
             : -1;
}

void SetAbortiveClose(int fd) {
  linger hard = {1, 0};
  setsockopt(Handle(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
             sizeof(hard));
}

void ShutdownSend(int fd) { shutdown(Handle(fd), SD_SEND); }
void ShutdownBoth(int fd) { shutdown(Handle(fd), SD_BOTH); }

void IgnoreBrokenPipe() {}

#else  // POSIX

int OpenSocket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

int AcceptSocket(int listenFd, bool nonBlocking) {
  return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

pollfd PollEntry(int fd, short events) { return pollfd{fd, events, 0}; }

int PollSockets(pollfd* fds, size_t count, int timeoutMs) {
  return ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
}

long SendSome(int fd, const void* data, size_t len) { return ::send(fd, data, len, MSG_NOSIGNAL); }

long RecvSome(int fd, void* buf, size_t len) { return ::recv(fd, buf, len, 0); }

int LastSocketError() { return errno; }
bool Interrupted() { return errno == EINTR; }
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

int SetIntOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0 ? 0 : -1;
}

void SetAbortiveClose(int fd) {
  linger hard = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
}

void ShutdownSend(int fd) { ::shutdown(fd, SHUT_WR); }
void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

#endif

}  // namespace ZelkorTest
