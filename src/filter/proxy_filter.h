// proxy_filter.h - internal. ProxyFilter makes a TCP connection reach its
// destination through a SOCKS5 proxy (with optional user name and password
// authentication) or an HTTP CONNECT proxy. It connects the socket to the
// proxy instead of the destination, runs the handshake for the real
// destination, and only then lets the connected notification go up; from
// then on every call passes through unchanged. It belongs at the bottom of
// its chain, so that the filters above talk through the open tunnel.
//
// Replies may arrive in pieces: the filter keeps what it has of a reply until
// the reply is complete, and bytes behind the final reply go up the tunnel.
// The credentials are never logged.
//
// Threads: Connect on the host thread, before any completion of the
// connection (it writes destAddr); OnConnect and OnData on the loop thread.
#ifndef ZELKOR_FILTER_PROXY_FILTER_H
#define ZELKOR_FILTER_PROXY_FILTER_H

#include <stdint.h>

#include "filter/conn_filter.h"
#include "filter/reply_buffer.h"

namespace Zelkor {

class ProxyFilter : public ConnFilter {
 public:
  enum State : int32_t {
    kIdle = 0,         // not connected
    kGreeted = 1,      // SOCKS5 greeting sent, method reply awaited
    kAuthSent = 2,     // SOCKS5 method chosen, authentication reply awaited
    kConnectSent = 3,  // SOCKS5 or HTTP CONNECT request sent, its reply awaited
    kOpen = 4,         // tunnel open
  };

  ProxyFilter();
  ~ProxyFilter() override;

  // Copies the proxy's address and the credentials. Returns 0.
  int Init(const ConnExtension* ext) override;
  // ERR_INVALID_ATTR for UDP; otherwise connects below to the proxy.
  int Connect(int type, int protocol, const sockaddr_in* local, const sockaddr_in* remote) override;
  // The socket to the proxy is up: sends the greeting or the HTTP request.
  int OnConnect(int value) override;
  // Takes over the packet: a handshake reply, or tunnel data once open.
  // ERR_STATE for data that no state expects.
  int OnData(PacketIO* packet) override;

  State GetState() const { return static_cast<State>(state); }

  // Longest credential taken from the record: the 256th character is always
  // the terminator, also when the host's field has none.
  static constexpr uint32_t kMaxCredential = 255;
  // Longest SOCKS5 reply: a CONNECT reply with a 255-byte domain name.
  static constexpr uint32_t kMaxSocksReply = 4 + 1 + 255 + 2;
  // Longest HTTP response header taken; a longer one fails with ERR_HTTP_PROXY.
  static constexpr uint32_t kMaxHttpHeader = 8192;
  // Block of the HTTP CONNECT request.
  static constexpr uint32_t kHttpRequestAlloc = 2048;

 private:
  bool IsSocks() const { return proxyType == PROXY_SOCKS5; }
  // Bytes still missing from the reply gathered so far (0 when complete), or
  // a negative code when what has come cannot start a valid reply.
  int64_t Missing();
  int64_t MissingSocks() const;
  int64_t MissingHttp();
  // Moves the bytes of a receive into the reply and acts on a whole reply.
  int ReadReply(PacketIO* packet);
  // Acts on the whole reply; `rest` bytes of the packet follow it.
  int OnReply(PacketIO* packet, uint32_t used, uint32_t rest);
  // Answers the SOCKS5 method reply.
  int OnMethod(PacketIO* packet, uint8_t method);
  // Opens the tunnel; bytes from `used` on go up as tunnel data.
  int OpenTunnel(PacketIO* packet, uint32_t used, uint32_t rest);
  // Ends the handshake: releases, EV_ERROR `code` through the default handler.
  int Fail(PacketIO* packet, int code);

  // The messages; each returns the packet or null when there is no memory.
  PacketIO* BuildGreeting() const;
  PacketIO* BuildAuth(PacketIO* received) const;
  PacketIO* BuildSocksConnect() const;
  PacketIO* BuildHttpConnect() const;
  // Sends a handshake message (null = no memory) and posts the receive for
  // its reply; `received` is the packet just read, released here.
  int SendNext(PacketIO* message, PacketIO* received);

  int32_t proxyType;            // PROXY_SOCKS5, or anything else for HTTP
  sockaddr_in proxyAddr;        // the proxy; network byte order
  sockaddr_in destAddr;         // the real destination, saved by Connect
  char user[256];               // zero-terminated, at most kMaxCredential
  char password[256];           // zero-terminated, at most kMaxCredential
  int32_t state;                // State; loop thread only after Connect
  ReplyBuffer reply;            // the reply gathered so far; loop thread only
  bool statusLineRead;          // HTTP: the status line was found and was 200
};

}  // namespace Zelkor

#endif  // ZELKOR_FILTER_PROXY_FILTER_H
