// zelkor.h - the public interface of the zelkor networking library.
//
// This is the only header a host includes. It declares the nine exported
// functions, the records shared with the host (their field order and widths
// are binding), the event and result codes, the extension records a host
// fills in, and the two interfaces the host implements.
//
// Threads: the connection exports may be called from any host thread (one
// thread at a time per connection) and from inside EvHandler::OnEvent.
// OnEvent is only ever called on the library's single completion-loop thread.
// ZelkorInit / ZelkorUninit run while no other export runs.
#ifndef ZELKOR_H
#define ZELKOR_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#if defined(_WIN32)
#if defined(ZELKOR_BUILDING)
#define ZELKOR_API __declspec(dllexport)
#else
#define ZELKOR_API __declspec(dllimport)
#endif
#else
#define ZELKOR_API __attribute__((visibility("default")))
#endif

namespace Zelkor {

// ConnAttr::type
enum { CONN_TYPE_TCP = 1, CONN_TYPE_UDP = 2 };

// ConnExtension::kind
enum { EXT_PROXY = 1, EXT_CRYPT = 2 };

// ProxyExtension::proxyType; any value other than PROXY_SOCKS5 means HTTP.
enum { PROXY_SOCKS5 = 0, PROXY_HTTP = 1 };

// ConnEvent::event
enum {
  EV_CONNECTED = 0,        // ready for ConnSend
  EV_DATA = 1,             // one segment (TCP) or datagram (UDP); host owns the packet
  EV_DISCONNECTED = 2,     // defined; not raised in the library's own flows
  EV_ERROR = 3,            // value: negative ERR_*, positive system error, 0 = framing
  EV_RECV_PARTIAL = 4,     // TCP bytes arrived, no complete segment yet
  EV_TCP_ESTABLISHED = 5,  // encrypted connections: TCP up, key exchange starting
};

// Results of the exports and values of EV_ERROR.
enum {
  ERR_NO_CONN = -1,
  ERR_STATE = -2,
  ERR_INVALID_ATTR = -4,
  ERR_SOCKS_PROTOCOL = -5,
  ERR_SOCKS_REJECTED = -6,
  ERR_HTTP_PROXY = -7,
  ERR_NO_MEMORY = -100,
  ERR_SOCKET = -101,
};

class EvHandler;

// Common header of every extension record: the host points ConnAttr's
// extension slots at records that start with it.
struct ConnExtension {
  int32_t kind;  // EXT_PROXY, EXT_CRYPT; any other kind is skipped
};

// Proxy traversal (SOCKS5 or HTTP CONNECT). Put it last in the extension list.
struct ProxyExtension : ConnExtension {
  int32_t proxyType;   // PROXY_SOCKS5 or PROXY_HTTP
  uint32_t proxyIp;    // network byte order
  uint16_t proxyPort;  // host byte order
  char user[256];      // zero-terminated; empty = no SOCKS5 authentication offered
  char password[256];  // zero-terminated; of either field at most 255 characters
                       // are used, and nothing past the field is read
};

// Encryption: RSA key exchange, then RC4 both ways. What it is worth: the RSA
// key has a 512-bit modulus and exponent 3 (a fresh key pair per process),
// RC4 runs both ways, the peer is not authenticated and nothing checks the
// integrity of the bytes. It keeps them from casual passive observation
// only: anyone on the path can read or change the traffic. Use TLS where
// security matters.
struct CryptExtension : ConnExtension {
  uint32_t reserved;  // not read by the library
  uint32_t reqUri;    // uri written into the key request
  uint32_t resUri;    // uri the key reply must carry
};

// What the host passes to ConnCreate. The library copies what it needs; the
// record and its extensions may be reused as soon as ConnCreate returns.
struct ZELKOR_API ConnAttr {
  static const int MAX_EXTENSIONS = 16;

  int32_t type;          // CONN_TYPE_TCP or CONN_TYPE_UDP
  uint32_t localIp;      // network byte order; 0 = any
  uint16_t localPort;    // host byte order; 0 = any
  uint32_t remoteIp;     // network byte order; required for TCP
  uint16_t remotePort;   // host byte order; required for TCP
  uint32_t userData;     // the host's own value
  uint32_t reserved;     // not read
  EvHandler* evHandler;  // required; must outlive the connection or UnregEvHandler
  ConnExtension* extensions[MAX_EXTENSIONS];  // ends at the first null entry

  ConnAttr() = default;
  ConnAttr(const ConnAttr&) = default;
  // Copies every field; returns *this.
  ConnAttr& operator=(const ConnAttr& other);
};

// The host's view of a packet. Copying it copies the view only: a copy is
// never passed to ConnSend or PacketRelease.
struct ZELKOR_API Packet {
  sockaddr_in addr;   // UDP: sender / destination; TCP: the peer
  uint32_t reserved;  // never touched by the library
  uint32_t recvTick;  // tick count (ms) when a received packet was made ready
  uint32_t len;       // number of data bytes
  uint8_t* data;      // contiguous data

  Packet() = default;
  Packet(const Packet&) = default;
  // Copies every field; returns *this.
  Packet& operator=(const Packet& other);
};

struct ConnEvent {
  uint32_t connId;
  int32_t event;  // EV_*
  int32_t value;
};

// Implemented by the host; receives every event of its connections, always on
// the library's completion-loop thread.
class EvHandler {
 public:
  virtual ~EvHandler() = default;
  // `packet` is non-null only with EV_DATA; the host then owns it and gives it
  // back with PacketRelease.
  virtual void OnEvent(ConnEvent ev, Packet* packet) = 0;
};

// Implemented by the host; called from any thread that runs library code,
// possibly concurrently. Formats are printf-style and carry no line end.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(const char* fmt, ...) = 0;
};

extern "C" {

// Starts the library: 0, ERR_SOCKET or ERR_NO_CONN. A null logger silences
// the library. Calling it again while initialised only replaces the logger.
ZELKOR_API int ZelkorInit(Logger* logger);
// Stops the library; returns how many connections were still registered.
// Harmless without a successful ZelkorInit (returns 0). From inside OnEvent or
// Log (the loop thread) it would wait for itself: refused with ERR_STATE.
ZELKOR_API int ZelkorUninit(void);
// Makes a connection: its id (> 0) or ERR_INVALID_ATTR (also for a null
// record); ERR_NO_MEMORY when memory runs out. Before ZelkorInit, after
// ZelkorUninit, or after a ZelkorInit that failed: ERR_STATE.
ZELKOR_API int ConnCreate(const ConnAttr* attr);
// Starts connecting: 0 (outcome comes as EV_CONNECTED / EV_ERROR) or an ERR_*.
// An id that is not registered (or no initialised library): ERR_NO_CONN.
ZELKOR_API int ConnConnect(uint32_t connId);
// Sends the packet's bytes; the host keeps its own reference either way.
// A null packet: ERR_INVALID_ATTR. On Linux, a send made inside OnEvent while
// more completions wait for the loop leaves with the others that the loop's
// callbacks make, once it has handled what is at hand (before it waits
// again); a send from a host thread, or with nothing else waiting, leaves at
// once.
ZELKOR_API int ConnSend(uint32_t connId, Packet* packet);
// Closes; after any result but ERR_NO_CONN the id is gone or going. Once it
// returns, no event of the connection reaches its handler, not even for bytes
// already received; on a host thread it waits for an OnEvent call of the
// connection still running, so do not hold a lock your OnEvent takes. May be
// called from inside OnEvent. Called again: ERR_STATE (removed at once) or
// ERR_NO_CONN.
ZELKOR_API int ConnClose(uint32_t connId);
// A packet of `size` zero bytes (at most 0x4000000), or null.
ZELKOR_API Packet* PacketAlloc(uint32_t size);
// Drops one reference; null is ignored. Releasing a packet more often than it
// was obtained is a host fault: while the freed memory is not reused yet, the
// library reports it on stderr and stops the process.
ZELKOR_API void PacketRelease(Packet* packet);
// Detaches every connection of `handler`; returns how many there were (0
// without an initialised library). When it returns on a host thread, no
// OnEvent call for those connections is running or will start (it waits for a
// running one: do not hold a lock your OnEvent takes); from inside OnEvent,
// no later call reaches the handler.
ZELKOR_API int UnregEvHandler(EvHandler* handler);

}  // extern "C"

// The records are shared with the host: pin their layouts.
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is 16 bytes");
static_assert(offsetof(ConnAttr, type) == 0 && offsetof(ConnAttr, localIp) == 4 &&
                  offsetof(ConnAttr, localPort) == 8 && offsetof(ConnAttr, remoteIp) == 12 &&
                  offsetof(ConnAttr, remotePort) == 16 && offsetof(ConnAttr, userData) == 20 &&
                  offsetof(ConnAttr, reserved) == 24,
              "ConnAttr layout");
static_assert(offsetof(ConnAttr, evHandler) % sizeof(void*) == 0 &&
                  offsetof(ConnAttr, evHandler) == (sizeof(void*) == 8 ? 32 : 28) &&
                  offsetof(ConnAttr, extensions) == offsetof(ConnAttr, evHandler) + sizeof(void*),
              "ConnAttr layout");
static_assert(offsetof(Packet, addr) == 0 && offsetof(Packet, reserved) == 16 &&
                  offsetof(Packet, recvTick) == 20 && offsetof(Packet, len) == 24 &&
                  offsetof(Packet, data) == (sizeof(void*) == 8 ? 32 : 28),
              "Packet layout");
static_assert(offsetof(ConnEvent, connId) == 0 && offsetof(ConnEvent, event) == 4 &&
                  offsetof(ConnEvent, value) == 8 && sizeof(ConnEvent) == 12,
              "ConnEvent layout");
static_assert(sizeof(ConnExtension) == 4, "ConnExtension layout");
static_assert(sizeof(CryptExtension) == 16, "CryptExtension: kind, reserved, reqUri, resUri");
static_assert(sizeof(ProxyExtension) == 528, "ProxyExtension: kind .. password, 4-aligned");

}  // namespace Zelkor

#endif  // ZELKOR_H
