// conn.h - internal. CConn is one connection: its socket, addresses, status,
// receive accumulator, filter chain and the host's handler.
//
// Ownership: owns its filters, its accumulator and its socket; not evHandler.
// Created, found and destroyed only by the registry (CConnMgr), whose lock
// guards lookups and the final release.
// Threads: Connect/Send/Close and the socket operations below them run on the
// calling host thread; the upward entry points, the default handlers and every
// event run on the completion-loop thread. No lock per connection: the host
// calls one connection from one thread at a time.
//
// What host threads and the loop thread share, and how:
// - status, closed, evHandler and sock are atomics. Close claims CONN_CLOSING
//   with a compare-and-swap, and the loop thread's own transitions never
//   overwrite CONN_CLOSING or CONN_DISCONNECTED: once the host has closed, the
//   status stays closing whatever completes meanwhile.
// - closed and evHandler are re-checked by the event gate (EventGate) after it
//   has published the call it is about to make, so no OnEvent starts after
//   Close or UnregEvHandler has returned. Close waits for nothing: a call
//   that started before it may still be running on the loop thread when it
//   returns. UnregEvHandler on a host thread blocks until no call of the
//   handler is running, so the host must not hold a lock its OnEvent takes.
// - Everything else the loop thread touches (accumulator, retry budget,
//   recvSize after set-up) is written by a host thread only before the
//   completion that hands it to the loop, which orders the two.
#ifndef ZELKOR_CONN_CONN_H
#define ZELKOR_CONN_CONN_H

#include <stdint.h>

#include <atomic>

#include "filter/chain_end.h"
#include "packet/buffer_block.h"
#include "platform/platform.h"
#include "zelkor.h"

namespace Zelkor {

class ConnFilter;
struct PacketIO;

// A connection's options, as its OptionsExtension gave them (all 0 without
// one: none of them applies). Set by Init, read-only afterwards.
struct ConnOptions {
  uint32_t connectTimeoutMs = 0;     // ConnConnect to EV_CONNECTED
  uint32_t idleTimeoutMs = 0;        // nothing received, once connected
  bool noDelay = false;              // TCP_NODELAY
  uint32_t keepAliveMs = 0;          // keep-alive idle time; 0 = no keep-alive
  uint32_t keepAliveIntervalMs = 0;  // between probes (0 already replaced)
  uint32_t sendBufferBytes = 0;      // SO_SNDBUF; 0 = the default
  uint32_t recvBufferBytes = 0;      // SO_RCVBUF; 0 = the default
};

// The end of its own filter chain (ChainEnd). Final, so that the library's
// own calls on a CConn stay direct; only the filters call through the
// interface.
class CConn final : public ChainEnd {
 public:
  // `id` comes from the registry; logs "create CConn, connId %u".
  explicit CConn(uint32_t id);
  ~CConn();  // filters, accumulator, socket; logs "delete CConn, ..."
  CConn(const CConn&) = delete;
  CConn& operator=(const CConn&) = delete;

  // Checks the record, copies it and builds the filter chain: connId,
  // ERR_INVALID_ATTR, or ERR_NO_MEMORY when memory ran out.
  int Init(const ConnAttr* attr);

  // ---- downward (host thread) ----
  // Starts the connect. Refused (ERR_STATE) unless CONN_INIT and no socket
  // has been made yet: a second Connect never replaces the first socket.
  int Connect();
  // Takes one packet reference for the send path, then sends down the chain.
  // Refused in any status but CONN_ESTABLISHED, the packet untouched.
  int Send(PacketIO* packet);
  // Marks the connection closing and closed, then starts the disconnect;
  // never waits for an OnEvent call (one already running may still finish).
  // A TCP disconnect that has not completed within CloseTimeoutMs() is
  // aborted (AbortClose).
  int Close();

  // ---- upward entry points (loop thread); each returns 0 ----
  int OnConnect();
  int OnData(PacketIO* packet);  // takes over the packet
  int OnError(int error) override;
  int OnDisconn(int error);

  // ---- default handlers, above the top filter (loop thread) ----
  int onConnected() override;
  int onData(PacketIO* packet) override;  // takes over the packet
  int onError(int error) override;
  int onDisconnected(int error) override;
  // EV_TCP_ESTABLISHED while the status is CONN_INIT.
  int _OnThreeShakeHands() override;
  // Raises an event without a packet (logs "on net event ...").
  void notify(int event, int value);

  // ---- socket operations, at the bottom of the chain ----
  // Creates, binds, associates and connects the socket (UDP: posts
  // IO_UDP_OPEN instead of connecting). 0 or ERR_SOCKET.
  int DoConnect(int sockType, int proto, const sockaddr_in* local,
                const sockaddr_in* remote) override;
  // Owns one reference of the packet: the completion or a failure drops it.
  int DoSend(PacketIO* packet) override;
  // Posts one receive of `size` bytes (0 = recvSize), up to three attempts.
  // Loop thread (or the issuing host thread before the connection is up).
  int InitRecv(uint32_t size) override;
  // Sets closed, then (TCP) starts the disconnect; one left pending (behind
  // queued sends) arms the close time-out. UDP: ERR_SOCKET at once.
  int DoClose() override;
  void setNonBlock();
  // Receive retry budget. Loop thread only.
  bool decRecvTries();
  void resetRecvTries();

  // ---- queued sends and close time-out (loop thread) ----
  // A send of `bytes` (as counted when it was made) is over.
  void SendCompleted(uint32_t bytes);
  // The IO_SEND_QUEUE_HIGH that a send posted has arrived.
  void OnSendQueueHigh();
  // The close time-out came due: a connection still closing is reset (its
  // pending operations complete with errors) and true is returned, for the
  // caller to remove it; false when there is nothing to abort.
  bool AbortClose();
  // How long a graceful disconnect may take before it is aborted.
  static uint32_t CloseTimeoutMs();

  // ---- time-outs of the options (conn_options.cpp; loop thread) ----
  // The connect time-out came due: a connection not yet up fails with
  // ERR_TIMEOUT.
  void OnConnectTimeout();
  // The idle time-out came due at `now`: a connection that has received
  // nothing for idleTimeoutMs fails with ERR_TIMEOUT. Returns the ms until
  // it is due again when something arrived meanwhile, else 0.
  uint32_t OnIdleTimeout(uint32_t now);

  // ---- accessors ----
  uint32_t GetConnId() const override { return connId; }
  int GetType() const { return type; }
  bool IsClosed() const { return closed.load(std::memory_order_seq_cst) != 0; }
  // A TCP close has started a disconnect: the connection leaves when that
  // completes (or the close time-out resets it), not at an earlier completion.
  bool IsDisconnecting() const { return disconnecting.load(std::memory_order_acquire); }
  int GetStatus() const override { return status.load(std::memory_order_acquire); }
  EvHandler* GetEvHandler() const { return evHandler.load(std::memory_order_seq_cst); }
  // Clears the handler (registry, under its lock).
  void ClearEvHandler() { evHandler.store(nullptr, std::memory_order_seq_cst); }
  SOCKET GetSocket() const { return sock.load(std::memory_order_acquire); }
  int GetRecvTries() const { return recvTries; }  // loop thread only
  // TCP: bytes of the next receive InitRecv(0) posts. Any thread (tests look
  // from theirs).
  uint32_t GetStreamRecvSize() const { return streamRecvSize.load(std::memory_order_relaxed); }
  ConnFilter* GetFirstFilter() const { return firstFilter; }
  const sockaddr_in& GetLocalAddr() const { return localAddr; }
  const sockaddr_in& GetRemoteAddr() const { return remoteAddr; }
  const ConnOptions& GetOptions() const { return options; }

  // The receive retry budget when full.
  static constexpr int32_t kFullRecvTries = 3;
  // A TCP connection's small receive, its first: its block, header
  // included, takes 1 KiB, the largest size the block cache keeps by class.
  static constexpr uint32_t kSmallRecvSize = 1024 - sizeof(BufferBlock) - kBlockSpareBytes;

  // A TCP connection's receive size after a receive of `posted` bytes
  // brought `got`, `base` being recvSize: a receive that came back full
  // takes a small one to `base`, and from there doubles it, up to
  // kMaxStreamRecvSize; one that came back short (it drained the socket)
  // takes it to kSmallRecvSize when what came would have fitted there, and
  // otherwise to room for twice what came, in a block of a power of two, at
  // most `base`. A busy stream reads in fewer, larger calls; a connection
  // waiting for small messages, or for nothing, holds 1 KiB, and one gone
  // quiet holds about twice its last message, no more than `base`.
  static uint32_t NextStreamRecvSize(uint32_t base, uint32_t posted, uint32_t got);
  static constexpr uint32_t kMaxStreamRecvSize = 0x40000;

  // Connections alive now, for leak checks in tests. Any thread.
  static long LiveCount();

  // Counted references, changed by the registry only (conn_mgr.cpp says
  // why a release may run outside its lock).
  volatile LONG refCount;

 private:
  // Logs the status gate's refusal of `name`.
  void RefuseInStatus(const char* name, int current) const;
  // A status change made by the loop thread: never replaces CONN_CLOSING or
  // CONN_DISCONNECTED, which belong to the host's close.
  void SetLoopStatus(ConnStatus next);
  // Makes the filter chain and takes the connection's own extensions:
  // 0, ERR_INVALID_ATTR or ERR_NO_MEMORY.
  int BuildFilters(const ConnAttr* attr);
  // Takes a FlowExtension; false when its marks do not fit together.
  bool TakeFlow(const FlowExtension* flow);
  // Takes an OptionsExtension; false when a value is out of range.
  bool TakeOptions(const OptionsExtension* ext);
  // Sets the socket options of a TCP socket before it connects.
  void ApplyTcpOptions(SOCKET s);
  // Arms the connect time-out once a connect has started.
  void StartConnectTimer();
  // Arms the idle time-out once the connection is up. Loop thread.
  void StartIdleTimer();
  // Counts a send of `bytes` that is being made; posts IO_SEND_QUEUE_HIGH
  // when it takes the queue to the high mark.
  void CountQueued(uint32_t bytes);
  // Raises EV_SEND_QUEUE_LOW when a reported high has drained below the low mark.
  void ReportLowIfDrained();
  void LinkFilter(ConnFilter* filter);
  void DestroyFilters();
  // TCP: appends a receive to the accumulator and raises what it completes.
  void DeliverSegments(PacketIO* packet);
  // EV_DATA with `packet` when the host can take it; released otherwise.
  void DeliverData(PacketIO* packet);

  int OpenUdp(SOCKET s);
  int ConnectTcp(SOCKET s, const sockaddr_in* remote);
  int SyncConnect(SOCKET s, const sockaddr_in* remote);
  // Posts a completion of `op` for this connection (key connId, no bytes).
  int PostReady(uint32_t op);
  int PostDisconnect();
  int PostRecvOnce(uint32_t size);
  void CloseSocket();
  // Writes the peer's port and address into the packet's view.
  void StampRemote(PacketIO* packet) const;

  std::atomic<SOCKET> sock;            // created by DoConnect
  int32_t type;                        // CONN_TYPE_TCP / CONN_TYPE_UDP
  int32_t protocol;                    // 6 or 17
  std::atomic<int32_t> status;         // ConnStatus
  uint32_t connId;                     // also the completion key
  uint32_t userData;                   // the host's value, never read
  PacketIO* recvBuf;                   // TCP receive accumulator; loop thread only
  std::atomic<EvHandler*> evHandler;   // null after UnregEvHandler
  sockaddr_in localAddr;               // network byte order
  sockaddr_in remoteAddr;              // network byte order
  std::atomic<uint8_t> closed;         // set by DoClose: no event after it
  std::atomic<bool> disconnecting;     // set by DoClose on TCP, before the disconnect is issued
  uint32_t recvSize;                   // bytes per posted receive (TCP: the base size)
  // TCP: bytes of the next posted receive; written by the loop thread only.
  std::atomic<uint32_t> streamRecvSize;
  std::atomic<DWORD> sentBytes;        // immediate byte count of the last send call
  std::atomic<DWORD> recvBytes;        // immediate byte count of the last receive call
  int32_t recvTries;                   // receive retry budget; loop thread only
  ConnFilter* firstFilter;             // top of the chain, nearest the host
  ConnFilter* lastFilter;              // bottom of the chain, nearest the socket
  // Bytes of sends made and not completed: added by the sending thread,
  // taken off by the loop thread at each send's completion.
  std::atomic<uint64_t> queuedBytes;
  uint32_t maxQueuedBytes;             // ConnSend refuses past it; set by Init
  uint32_t highWater;                  // 0: no queue events; set by Init
  uint32_t lowWater;                   // set by Init
  std::atomic<bool> queueHigh;         // a crossing of highWater is being reported
  bool highReported;                   // EV_SEND_QUEUE_HIGH raised, LOW owed; loop thread only
  ConnOptions options;                 // set by Init
  uint32_t lastRecvTick;               // last receive, kept for the idle time-out; loop thread only
};

// Test seam: graceful disconnects are aborted after `ms` (0: the default).
void SetCloseTimeoutForTest(uint32_t ms);

}  // namespace Zelkor

#endif  // ZELKOR_CONN_CONN_H
