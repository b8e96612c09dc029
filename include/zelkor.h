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
enum { EXT_PROXY = 1, EXT_CRYPT = 2, EXT_FLOW = 3, EXT_OPTIONS = 4 };

// ProxyExtension::proxyType; any value other than PROXY_SOCKS5 means HTTP.
enum { PROXY_SOCKS5 = 0, PROXY_HTTP = 1 };

// ConnEvent::event. These values are part of the library's fixed interface.
enum {
  EV_CONNECTED = 0,        // ready for ConnSend
  EV_DATA = 1,             // one segment (TCP) or datagram (UDP); host owns the packet
  EV_DISCONNECTED = 2,     // defined; not raised in the library's own flows
  EV_ERROR = 3,            // value: negative ERR_*, positive system error, 0 = framing
  EV_RECV_PARTIAL = 4,     // TCP bytes arrived, no complete segment yet
  EV_TCP_ESTABLISHED = 5,  // encrypted connections: TCP up, key exchange starting
  EV_SEND_QUEUE_HIGH = 6,  // EXT_FLOW: queued send bytes reached highWater; value: them
  EV_SEND_QUEUE_LOW = 7,   // EXT_FLOW: after a HIGH, they fell to lowWater; value: them
};

// Results of the exports and values of EV_ERROR. These values are part of the
// library's fixed interface.
enum {
  ERR_NO_CONN = -1,
  ERR_STATE = -2,
  ERR_INVALID_ATTR = -4,
  ERR_SOCKS_PROTOCOL = -5,
  ERR_SOCKS_REJECTED = -6,
  ERR_HTTP_PROXY = -7,
  ERR_QUEUE_FULL = -8,  // ConnSend: the connection's queued sends are at their bound
  ERR_TIMEOUT = -9,     // EV_ERROR: a time-out of the connection's OptionsExtension expired
  ERR_NO_MEMORY = -100,
  ERR_SOCKET = -101,
};

class EvHandler;

// Common header of every extension record: the host points ConnAttr's
// extension slots at records that start with it.
struct ConnExtension {
  int32_t kind;  // EXT_PROXY, EXT_CRYPT, EXT_FLOW, EXT_OPTIONS; any other kind is skipped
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

// Flow control of sends; without it a connection behaves as with all fields 0.
// Every connection bounds the bytes that ConnSend has accepted and whose send
// has not completed (a peer that stops reading can otherwise make the library
// hold without bound what the host sends it): a ConnSend that would pass the
// bound is refused with ERR_QUEUE_FULL, nothing queued is lost, and the
// connection stays usable. With highWater set, the connection raises
// EV_SEND_QUEUE_HIGH when the queued bytes reach highWater, and after that
// EV_SEND_QUEUE_LOW once they fall to lowWater or below (both on the loop thread,
// each once per crossing, always in that order; the value is the queued bytes
// when the event is raised, and a crossing that has drained to lowWater before
// the loop could report it raises neither): a host that stops sending on HIGH
// and goes on at LOW never meets the bound. A record with highWater above
// the bound or lowWater not below highWater is refused (ERR_INVALID_ATTR).
struct FlowExtension : ConnExtension {
  uint32_t maxQueuedBytes;  // the bound; 0 = the default, 64 MiB (0x4000000)
  uint32_t highWater;       // 0 = no queue events
  uint32_t lowWater;        // below highWater; 0 = when every send has completed
};

// Connection options; without the record, or with a field 0, a connection
// behaves as it does without options. Values above 0x7FFFFFFF make the record
// invalid (ERR_INVALID_ATTR). A time-out costs no thread and no call per
// packet: the completion loop keeps the deadlines. One that expires raises
// EV_ERROR with ERR_TIMEOUT, once, on the loop thread; the connection then
// stands as after any other error, and the host closes it. The socket options
// are set when ConnConnect makes the socket; one that the system refuses is
// logged and the connection goes on without it.
struct OptionsExtension : ConnExtension {
  uint32_t connectTimeoutMs;   // ConnConnect to EV_CONNECTED, proxy handshake and
                               // key exchange included; 0 = the system's own limit
  uint32_t idleTimeoutMs;      // after EV_CONNECTED: nothing received for so long; 0 = none
  uint32_t noDelay;            // TCP: not 0 = TCP_NODELAY (small sends leave at once)
  uint32_t keepAliveMs;        // TCP: not 0 = keep-alive probes after so long idle
  uint32_t keepAliveIntervalMs;  // TCP: between unanswered probes; 0 = 1000 ms. Linux
                                 // counts both in whole seconds, rounded up
  uint32_t sendBufferBytes;    // SO_SNDBUF; 0 = the system's (UDP: 8 MiB)
  uint32_t recvBufferBytes;    // SO_RCVBUF; 0 = the system's (UDP: 8 MiB)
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
  sockaddr_in addr;   // received: UDP the sender, TCP the peer. Sends read it
                      // (UDP: the destination, 0 = the default peer; TCP:
                      // ignored) once, in ConnSend, and never write it.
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
// A send never changes the packet, and one packet may be passed to any number
// of sends at once (the same connection again, other connections, TCP and UDP
// alike) while earlier sends of it are under way; each sends the bytes as the
// host wrote them, which must stay unchanged until the sends complete. On an
// encrypted connection the bytes are encrypted into a packet of the library's
// own, so the host's packet keeps its plain bytes.
// A null packet: ERR_INVALID_ATTR; no memory for the send (or for its cipher
// text): ERR_NO_MEMORY, nothing sent and the connection still usable; the
// connection's queued sends at their bound (FlowExtension): ERR_QUEUE_FULL.
// On Linux, a send made inside OnEvent while more completions wait may be
// held so that it leaves in one batch with the sends of the next callbacks:
// for at most 50 us or 64 completions, and about 1 ms even while a callback
// runs long. A send from a host thread, or with nothing else waiting, leaves
// at once.
ZELKOR_API int ConnSend(uint32_t connId, Packet* packet);
// Closes; after any result but ERR_NO_CONN the id is gone or going. Once it
// returns, no new event of the connection starts, not even for bytes already
// received. It never waits for a callback: called on another thread, it may
// return while an OnEvent call of the connection that had already started is
// still finishing. May be called from inside OnEvent. Called again: ERR_STATE
// (removed at once) or ERR_NO_CONN.
ZELKOR_API int ConnClose(uint32_t connId);
// A packet of `size` zero bytes (at most 0x4000000), or null.
ZELKOR_API Packet* PacketAlloc(uint32_t size);
// Drops one reference; null is ignored. Releasing a packet more often than it
// was obtained is a host fault: while the freed memory is not reused yet, the
// library reports it on stderr and stops the process.
ZELKOR_API void PacketRelease(Packet* packet);
// Detaches every connection of `handler`; returns how many there were (0
// without an initialised library). When it returns on a host thread, no
// OnEvent call of the handler is running or will start: it blocks until a
// running one has returned, so do not call it while holding a lock that your
// OnEvent takes. From inside OnEvent it does not wait, and no later call
// reaches the handler.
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
static_assert(sizeof(FlowExtension) == 16, "FlowExtension: kind, maxQueuedBytes, highWater, lowWater");
static_assert(sizeof(OptionsExtension) == 32,
              "OptionsExtension: kind, connectTimeoutMs, idleTimeoutMs, noDelay, keepAliveMs, "
              "keepAliveIntervalMs, sendBufferBytes, recvBufferBytes");
static_assert(sizeof(ProxyExtension) == 528, "ProxyExtension: kind .. password, 4-aligned");

}  // namespace Zelkor

#endif  // ZELKOR_H
