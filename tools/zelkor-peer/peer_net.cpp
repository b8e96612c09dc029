// peer_net.cpp - BSD sockets and Winsock behind the calls of peer_net.h.
#include "peer_net.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace ZelkorPeer {

#ifdef _WIN32

bool NetStartup(std::string* error) {
  WSADATA data;
  int rc = WSAStartup(MAKEWORD(2, 2), &data);
  if (rc == 0) return true;
  *error = "WSAStartup: " + NetErrorText(rc);
  return false;
}

PeerSocket OpenSocket(int type) {
  PeerSocket s = socket(AF_INET, type, 0);
  if (s != kNoSocket && !SetNonBlocking(s)) {
    closesocket(s);
    return kNoSocket;
  }
  return s;
}

PeerSocket AcceptSocket(PeerSocket listener) {
  PeerSocket s = accept(listener, nullptr, nullptr);
  if (s != kNoSocket && !SetNonBlocking(s)) {
    closesocket(s);
    return kNoSocket;
  }
  return s;
}

void CloseSocket(PeerSocket s) { closesocket(s); }

bool SetNonBlocking(PeerSocket s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

void ShutdownSend(PeerSocket s) { shutdown(s, SD_SEND); }

long SendBytes(PeerSocket s, const void* data, size_t len) {
  return send(s, static_cast<const char*>(data), static_cast<int>(len), 0);
}

long RecvBytes(PeerSocket s, void* data, size_t len) {
  return recv(s, static_cast<char*>(data), static_cast<int>(len), 0);
}

int NetError() { return WSAGetLastError(); }
bool NetWouldBlock(int err) { return err == WSAEWOULDBLOCK; }
bool NetInterrupted(int err) { return err == WSAEINTR; }
bool NetAbortedAccept(int err) { return err == WSAECONNABORTED || err == WSAECONNRESET; }
bool NetOutOfDescriptors(int err) { return err == WSAEMFILE || err == WSAENOBUFS; }
// A refused datagram comes back as a reset of the UDP socket.
bool NetRefused(int err) { return err == WSAECONNRESET || err == WSAECONNREFUSED; }
bool NetReset(int err) { return err == WSAECONNRESET || err == WSAECONNABORTED; }

std::string NetErrorText(int err) {
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(err), 0, text, sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.')) text[--n] = '\0';
  return (n > 0 ? std::string(text) : std::string("error")) + " (" + std::to_string(err) + ")";
}

#else

bool NetStartup(std::string*) { return true; }

PeerSocket OpenSocket(int type) { return socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

PeerSocket AcceptSocket(PeerSocket listener) {
  return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void CloseSocket(PeerSocket s) { close(s); }

bool SetNonBlocking(PeerSocket s) {
  int flags = fcntl(s, F_GETFL);
  return flags >= 0 && fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

void ShutdownSend(PeerSocket s) { shutdown(s, SHUT_WR); }

long SendBytes(PeerSocket s, const void* data, size_t len) { return send(s, data, len, MSG_NOSIGNAL); }

long RecvBytes(PeerSocket s, void* data, size_t len) { return recv(s, data, len, 0); }

int NetError() { return errno; }
bool NetWouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool NetInterrupted(int err) { return err == EINTR; }
bool NetAbortedAccept(int err) { return err == ECONNABORTED; }
bool NetOutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }
bool NetRefused(int err) { return err == ECONNREFUSED; }
bool NetReset(int err) { return err == ECONNRESET; }
std::string NetErrorText(int err) { return std::strerror(err); }

#endif

void ResetOnClose(PeerSocket s) {
  linger hard{};
  hard.l_onoff = 1;
  hard.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

}  // namespace ZelkorPeer
