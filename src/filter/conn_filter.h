// conn_filter.h - internal. ConnFilter is one layer of a connection's filter
// chain. Downward calls (connect, send, close) enter the top filter and pass
// down; upward calls (connected, data, error, disconnect) enter the bottom
// filter and pass up. Past either end stands the connection itself, seen
// through ChainEnd (chain_end.h).
//
// Threads: downward calls run on the host thread (or the loop thread when a
// filter sends from an upward call); upward calls only on the loop thread.
// The chain never changes after the connection is created.
#ifndef ZELKOR_FILTER_CONN_FILTER_H
#define ZELKOR_FILTER_CONN_FILTER_H

#include <stdint.h>

#include "filter/chain_end.h"
#include "platform/platform.h"
#include "zelkor.h"

namespace Zelkor {

struct PacketIO;

class ConnFilter {
 public:
  ConnFilter() = default;
  ConnFilter(const ConnFilter&) = delete;
  ConnFilter& operator=(const ConnFilter&) = delete;

  virtual ~ConnFilter() = default;
  // Copies what the filter needs from its record; runs before linking.
  virtual int Init(const ConnExtension* ext);
  virtual int OnDisconn(int value);
  virtual int OnConnect(int value);
  // Takes over the packet: pass it on, release it or keep it.
  virtual int OnData(PacketIO* packet);
  virtual int OnError(int error);
  virtual int Close();
  virtual int Connect(int type, int protocol, const sockaddr_in* local, const sockaddr_in* remote);
  // What the layer above calls; a transforming filter overrides it.
  virtual int Send(PacketIO* packet);
  // Hands bytes to the layer below, bypassing this filter's own Send.
  virtual int SendDown(PacketIO* packet);

  ConnFilter* lower = nullptr;  // towards the socket; null at the bottom
  ConnFilter* upper = nullptr;  // towards the host; null at the top
  ChainEnd* conn = nullptr;     // owning connection; not owned

 protected:
  // Passes OnConnect up past this filter (upper, or the connection's onConnected).
  int PassConnectUp(int value);
  // Passes a packet up past this filter (upper, or the connection's onData).
  int PassDataUp(PacketIO* packet);
  // Posts the next receive of a handshake; a failure goes to the connection's
  // routed OnError. Loop thread only.
  void PostHandshakeRecv();
  // Emits a handshake message below this filter; a refused send goes to the
  // connection's routed OnError. The send's result: 0 when it went out.
  int SendHandshake(PacketIO* message);
  // True while the connection still takes received data (CONN_INIT or
  // CONN_ESTABLISHED), the same gate as the connection's OnData entry.
  bool ConnTakesData() const;
  // Drops the first `n` bytes of a one-block packet (n <= its block length).
  static void DropFront(PacketIO* packet, uint32_t n);
  // Makes the packet's bytes one block; false when that needs memory that
  // cannot be had. A receive always carries one block already.
  static bool MakeContiguous(PacketIO* packet);
};

// Zeroes secrets (keys, credentials) in a way the compiler keeps.
void WipeSecret(void* p, size_t n);

}  // namespace Zelkor

#endif  // ZELKOR_FILTER_CONN_FILTER_H
