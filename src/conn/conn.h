// conn.h - internal. CConn is one connection: its socket, addresses, status,
// receive accumulator, filter chain and the host's handler.
//
// Ownership: owns its filters, its accumulator and its socket; not evHandler.
// Created, found and destroyed only by the registry (CConnMgr), whose lock
// guards refCount and the final release.
// Threads: Connect/Send/Close and the socket operations below them run on the
// calling host thread; the upward entry points, the default handlers and every
// event run on the completion-loop thread. No lock per connection: the host
// calls one connection from one thread at a time.
#ifndef ZELKOR_CONN_CONN_H
#define ZELKOR_CONN_CONN_H

#include <stdint.h>

#include <atomic>

#include "platform/platform.h"
#include "zelkor.h"

namespace Zelkor {

class ConnFilter;
struct PacketIO;

enum ConnStatus : int32_t {
  CONN_INIT = 0,
  CONN_ESTABLISHED = 1,
  CONN_DISCONNECTED = 2,
  CONN_ERROR = 3,
  CONN_CLOSING = 4,
};

class CConn {
 public:
  CConn();
  ~CConn();
  CConn(const CConn&) = delete;
  CConn& operator=(const CConn&) = delete;

  // Checks the record, copies it and builds the filter chain: connId or
  // ERR_INVALID_ATTR.
  int Init(const ConnAttr* attr);

  // ---- downward (host thread) ----
  int Connect();
  // Takes one packet reference for the send path, then sends down the chain.
  int Send(PacketIO* packet);
  int Close();

  // ---- upward entry points (loop thread); each returns 0 ----
  int OnConnect();
  int OnData(PacketIO* packet);  // takes over the packet
  int OnError(int error);
  int OnDisconn(int error);

  // ---- default handlers, above the top filter (loop thread) ----
  int onConnected();
  int onData(PacketIO* packet);  // takes over the packet
  int onError(int error);
  int onDisconnected(int error);
  // EV_TCP_ESTABLISHED while the status is CONN_INIT.
  int _OnThreeShakeHands();
  // Raises an event without a packet (logs "on net event ...").
  void notify(int event, int value);

  // ---- socket operations, at the bottom of the chain ----
  int DoConnect(int type, int protocol, const sockaddr_in* local, const sockaddr_in* remote);
  int DoSend(PacketIO* packet);  // owns one reference of the packet
  int InitRecv(uint32_t size);   // 0 = recvSize
  int DoClose();
  void setNonBlock();
  bool decRecvTries();
  void resetRecvTries();

  // ---- accessors ----
  uint32_t GetConnId() const { return connId; }
  int GetType() const { return type; }
  int GetProtocol() const { return protocol; }
  bool IsClosed() const { return closed.load(std::memory_order_acquire) != 0; }
  int GetStatus() const { return status.load(std::memory_order_acquire); }
  EvHandler* GetEvHandler() const { return evHandler.load(std::memory_order_acquire); }
  // Clears the handler (registry, under its lock).
  void ClearEvHandler() { evHandler.store(nullptr, std::memory_order_seq_cst); }
  SOCKET GetSocket() const { return sock; }
  uint32_t GetRecvSize() const { return recvSize; }
  int GetRecvTries() const { return recvTries; }
  ConnFilter* GetFirstFilter() const { return firstFilter; }
  ConnFilter* GetLastFilter() const { return lastFilter; }
  const sockaddr_in& GetRemoteAddr() const { return remoteAddr; }

  // Connections alive now, for leak checks in tests. Any thread.
  static long LiveCount();

  // Counted references; changed only under the registry lock.
  volatile LONG refCount;

 private:
  void BuildFilters(const ConnAttr* attr);
  void DeliverSegments();
  void DeliverData(PacketIO* packet);

  SOCKET sock;                         // created by DoConnect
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
  uint32_t recvSize;                   // bytes per posted receive
  DWORD sentBytes;                     // immediate byte count of the last send call
  DWORD recvBytes;                     // immediate byte count of the last receive call
  int32_t recvTries;                   // receive retry budget; loop thread only
  ConnFilter* firstFilter;             // top of the chain, nearest the host
  ConnFilter* lastFilter;              // bottom of the chain, nearest the socket
};

}  // namespace Zelkor

#endif  // ZELKOR_CONN_CONN_H
