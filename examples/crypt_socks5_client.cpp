// crypt_socks5_client.cpp - an encrypted zelkor connection through a SOCKS5
// proxy: the library connects to the proxy, has it open a tunnel to the peer,
// exchanges a key with the peer through the tunnel, and only then reports the
// connection ready. One segment goes out and its echo is awaited (at most
// 5 s), then the connection is closed.
//
//   microsocks -i 127.0.0.1 -p 1080                        # a SOCKS5 proxy
//   build/tools/zelkor-peer --tcp 7100 --crypt 100:101     # the encrypted echo peer
//   build/examples/crypt_socks5_client 127.0.0.1 7100 127.0.0.1 1080
//
// Proxy credentials, when the proxy wants them, come from ZELKOR_PROXY_USER
// and ZELKOR_PROXY_PASSWORD. Prints the echo and exits 0, or says what went
// wrong and exits 1.
//
// What the encryption is worth: RSA with a 512-bit modulus and exponent 3, a
// fresh key pair per process, then RC4 both ways; the peer is not
// authenticated and nothing checks integrity. It keeps the bytes from casual
// passive observation only: anyone on the path can read or change them. Use
// TLS where security matters.
#include <zelkor.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

using namespace Zelkor;

// The library's log lines are not wanted here; a null logger would do the same.
struct QuietLogger : Logger {
  void Log(const char*, ...) override {}
};

// A segment: u32 length of the whole segment, u32 uri, u16 result code (all
// little-endian), then the body. The host owns the packet it returns.
Packet* MakeSegment(uint32_t uri, uint16_t res, const char* body) {
  uint32_t len = 10 + static_cast<uint32_t>(std::strlen(body));
  Packet* p = PacketAlloc(len);
  if (p == nullptr) return nullptr;
  for (int i = 0; i < 4; ++i) {
    p->data[i] = static_cast<uint8_t>(len >> (8 * i));
    p->data[4 + i] = static_cast<uint8_t>(uri >> (8 * i));
  }
  p->data[8] = static_cast<uint8_t>(res);
  p->data[9] = static_cast<uint8_t>(res >> 8);
  std::memcpy(p->data + 10, body, len - 10);
  return p;
}

// What each proxy or key-exchange failure means (EV_ERROR's value).
std::string Reason(int value) {
  switch (value) {
    case ERR_STATE: return "the key exchange failed (does the peer run --crypt 100:101?)";
    case ERR_SOCKS_PROTOCOL: return "the proxy did not open the tunnel (is the peer up?)";
    case ERR_SOCKS_REJECTED: return "the proxy refused the authentication";
    case ERR_SOCKET: return "the proxy or the peer closed the connection";
    default: return "EV_ERROR " + std::to_string(value) + (value > 0 ? " (system error)" : "");
  }
}

// Events arrive on the library's loop thread; main() waits for the outcome.
class Handler : public EvHandler {
 public:
  void OnEvent(ConnEvent ev, Packet* packet) override {
    if (ev.event == EV_TCP_ESTABLISHED) {
      std::lock_guard<std::mutex> lock(mu_);
      tunnel_ = true;  // through the proxy to the peer; the key exchange starts
    } else if (ev.event == EV_CONNECTED) {  // key exchanged: encrypted from here on
      Packet* p = MakeSegment(1, 200, "hello through the tunnel");
      int rc = p ? ConnSend(ev.connId, p) : ERR_NO_MEMORY;
      PacketRelease(p);
      if (rc != 0) Finish("send failed: " + std::to_string(rc));
    } else if (ev.event == EV_DATA) {  // decrypted already; the host owns the packet
      std::string body;
      if (packet->len >= 10)
        body.assign(reinterpret_cast<const char*>(packet->data) + 10, packet->len - 10);
      PacketRelease(packet);
      Finish("", body);
    } else if (ev.event == EV_ERROR) {
      Finish(Reason(ev.value));
    }
  }

  // The echoed body, or the reason there is none. Any thread but the loop's.
  bool Wait(std::chrono::seconds timeout, std::string* echo, std::string* error) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return done_; }))
      error_ = tunnel_ ? "no key reply or echo in time" : "no tunnel in time";
    *echo = echo_;
    *error = error_;
    return done_ && error_.empty();
  }

 private:
  void Finish(std::string error, std::string echo = "") {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    error_ = std::move(error);
    echo_ = std::move(echo);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool tunnel_ = false;  // guarded by mu_, as are the three below
  bool done_ = false;
  std::string echo_;
  std::string error_;
};

bool ParseAddress(const char* ip, const char* port, uint32_t* addr, uint16_t* hostPort) {
  in_addr a{};
  int p = std::atoi(port);
  if (inet_pton(AF_INET, ip, &a) != 1 || p <= 0 || p > 65535) return false;
  *addr = a.s_addr;  // network byte order
  *hostPort = static_cast<uint16_t>(p);
  return true;
}

int main(int argc, char** argv) {
  ConnAttr attr{};
  ProxyExtension proxy{};
  if (argc != 5 || !ParseAddress(argv[1], argv[2], &attr.remoteIp, &attr.remotePort) ||
      !ParseAddress(argv[3], argv[4], &proxy.proxyIp, &proxy.proxyPort)) {
    std::fprintf(stderr, "usage: crypt_socks5_client PEER_IP PEER_PORT PROXY_IP PROXY_PORT\n");
    return 2;
  }
  proxy.kind = EXT_PROXY;
  proxy.proxyType = PROXY_SOCKS5;
  const char* user = std::getenv("ZELKOR_PROXY_USER");
  const char* password = std::getenv("ZELKOR_PROXY_PASSWORD");
  std::snprintf(proxy.user, sizeof proxy.user, "%s", user ? user : "");  // empty: no authentication
  std::snprintf(proxy.password, sizeof proxy.password, "%s", password ? password : "");

  CryptExtension crypt{};
  crypt.kind = EXT_CRYPT;
  crypt.reqUri = 100;  // the uri of our key request
  crypt.resUri = 101;  // the uri the peer's key reply must carry

  attr.type = CONN_TYPE_TCP;
  attr.extensions[0] = &crypt;  // nearest the host
  attr.extensions[1] = &proxy;  // the proxy always last: nearest the socket

  QuietLogger logger;
  Handler handler;
  if (ZelkorInit(&logger) != 0) {
    std::fprintf(stderr, "crypt_socks5_client: ZelkorInit failed\n");
    return 1;
  }
  attr.evHandler = &handler;
  int id = ConnCreate(&attr);  // copies both extensions; they may go now
  std::memset(&proxy, 0, sizeof proxy);
  std::string echo, error;
  bool ok = false;
  if (id < 0) {
    error = "ConnCreate failed: " + std::to_string(id);
  } else if (int rc = ConnConnect(static_cast<uint32_t>(id)); rc != 0) {
    error = "ConnConnect failed: " + std::to_string(rc);
  } else {
    ok = handler.Wait(std::chrono::seconds(5), &echo, &error);
  }
  if (id > 0) ConnClose(static_cast<uint32_t>(id));
  ZelkorUninit();

  if (!ok) {
    std::fprintf(stderr, "crypt_socks5_client: %s\n", error.c_str());
    return 1;
  }
  std::printf("encrypted echo through the proxy: \"%s\"\n", echo.c_str());
  return 0;
}
