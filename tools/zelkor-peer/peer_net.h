// peer_net.h - the few socket calls zelkor-peer makes, over BSD sockets on
// Linux and Winsock on Windows. The peer's only platform header.
#ifndef ZELKOR_PEER_PEER_NET_H
#define ZELKOR_PEER_PEER_NET_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>

namespace ZelkorPeer {

#ifdef _WIN32
using PeerSocket = SOCKET;
constexpr PeerSocket kNoSocket = INVALID_SOCKET;
using PeerSockLen = int;
#else
using PeerSocket = int;
constexpr PeerSocket kNoSocket = -1;
using PeerSockLen = socklen_t;
#endif

// Starts the socket layer (Winsock); false with a reason in *error.
bool NetStartup(std::string* error);

// A new non-blocking socket of the given type, or kNoSocket.
PeerSocket OpenSocket(int type);
// A non-blocking accepted connection, or kNoSocket (NetError() says why).
PeerSocket AcceptSocket(PeerSocket listener);
void CloseSocket(PeerSocket s);
// Whether the socket is in non-blocking mode afterwards.
bool SetNonBlocking(PeerSocket s);
// Makes the next close send a reset instead of a FIN.
void ResetOnClose(PeerSocket s);
// Ends our direction of the stream (FIN).
void ShutdownSend(PeerSocket s);

// Send and receive; negative on failure, NetError() says why.
long SendBytes(PeerSocket s, const void* data, size_t len);
long RecvBytes(PeerSocket s, void* data, size_t len);

// The error of the last failed socket call, as an errno value on Linux and
// a WSA code on Windows; the kinds below classify it.
int NetError();
bool NetWouldBlock(int err);     // no data / no room now
bool NetInterrupted(int err);    // retry at once
bool NetAbortedAccept(int err);  // the queued connection went away first
bool NetOutOfDescriptors(int err);
bool NetRefused(int err);        // an earlier datagram was refused
bool NetReset(int err);          // the peer reset the connection
std::string NetErrorText(int err);

}  // namespace ZelkorPeer

#endif  // ZELKOR_PEER_PEER_NET_H
