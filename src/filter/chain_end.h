// chain_end.h - internal. ChainEnd is what stands past both ends of a filter
// chain: the connection, seen from its filters. A filter asks it for no more
// than this: send below the bottom filter, connect and close there, post a
// receive, report connect, data, error and disconnect above the top filter,
// and say which connection it is and in what status.
//
// Threads: as for the filters (conn_filter.h): the downward calls on the host
// thread or, from an upward call, the loop thread; the rest on the loop thread.
#ifndef ZELKOR_FILTER_CHAIN_END_H
#define ZELKOR_FILTER_CHAIN_END_H

#include <stdint.h>

#include "platform/platform.h"

namespace Zelkor {

struct PacketIO;

// Part of the library's fixed interface: log lines print these ("connStatus %u").
enum ConnStatus : int32_t {
  CONN_INIT = 0,
  CONN_ESTABLISHED = 1,
  CONN_DISCONNECTED = 2,
  CONN_ERROR = 3,
  CONN_CLOSING = 4,
};

class ChainEnd {
 public:
  // ---- below the bottom filter ----
  virtual int DoConnect(int sockType, int proto, const sockaddr_in* local,
                        const sockaddr_in* remote) = 0;
  // Owns one reference of the packet, on success and failure alike.
  virtual int DoSend(PacketIO* packet) = 0;
  // Posts one receive of `size` bytes (0 = the connection's own size).
  virtual int InitRecv(uint32_t size) = 0;
  virtual int DoClose() = 0;

  // ---- above the top filter: the default handlers ----
  virtual int onConnected() = 0;
  virtual int onData(PacketIO* packet) = 0;  // takes over the packet
  virtual int onError(int error) = 0;
  virtual int onDisconnected(int error) = 0;
  // The handshake below the filters is over (EV_TCP_ESTABLISHED).
  virtual int _OnThreeShakeHands() = 0;

  // An error entering at the bottom of the chain, routed up through every
  // filter.
  virtual int OnError(int error) = 0;

  virtual uint32_t GetConnId() const = 0;
  virtual int GetStatus() const = 0;  // a ConnStatus

 protected:
  ChainEnd() = default;
  ~ChainEnd() = default;
  ChainEnd(const ChainEnd&) = default;
  ChainEnd& operator=(const ChainEnd&) = default;
};

}  // namespace Zelkor

#endif  // ZELKOR_FILTER_CHAIN_END_H
