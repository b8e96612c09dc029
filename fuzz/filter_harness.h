// filter_harness.h - a stand-in connection for the filter fuzzers: an end of
// the chain (ChainEnd) whose calls land in a record instead of a socket and a
// completion loop, so that one input runs a whole handshake on this thread,
// deterministically.
#ifndef ZELKOR_FUZZ_FILTER_HARNESS_H
#define ZELKOR_FUZZ_FILTER_HARNESS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "filter/chain_end.h"
#include "packet/packet_io.h"

#define FUZZ_CHECK(cond)                                                           \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);     \
      abort();                                                                     \
    }                                                                              \
  } while (0)

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// What the filter did to its connection.
struct ConnRecord {
  int error = 0;        // the first code reported, 0 when none
  int errors = 0;       // how many reports (routed or default handler)
  bool connected = false;
  int established = 0;  // _OnThreeShakeHands calls
  int recvPosted = 0;   // InitRecv calls
  Bytes up;             // bytes that reached the default data handler
  std::vector<Bytes> sent;  // messages that reached the socket send
};

// The record of the stand-in connection; cleared at the start of each input.
ConnRecord& Record();

// The end of the chain under test: each call lands in Record().
class RecordingEnd final : public Zelkor::ChainEnd {
 public:
  int DoConnect(int, int, const sockaddr_in*, const sockaddr_in*) override { return 0; }
  int DoSend(Zelkor::PacketIO* packet) override;  // records and releases it
  int InitRecv(uint32_t size) override;
  int DoClose() override { return 0; }
  int onConnected() override;
  int onData(Zelkor::PacketIO* packet) override;  // records and releases it
  int onError(int error) override;
  int onDisconnected(int) override { return 0; }
  int _OnThreeShakeHands() override;
  int OnError(int error) override;
  uint32_t GetConnId() const override { return 1; }
  int GetStatus() const override { return status_; }

 private:
  int status_ = Zelkor::CONN_INIT;
};

// A receive of exactly `n` bytes: they end where the block's storage ends,
// and the spare bytes behind them are poisoned, so that reading one byte past
// what was received is caught. Null when the allocation seam refused.
Zelkor::PacketIO* ReceivePacket(const uint8_t* bytes, size_t n);

// Receive sizes from a seed: 0 = one receive for everything; otherwise 1 to
// 40 bytes each, from a small generator.
class Splitter {
 public:
  explicit Splitter(uint8_t seed) : state_(seed * 2654435761u + 1), whole_(seed == 0) {}
  size_t Next(size_t left);

 private:
  uint32_t state_;
  bool whole_;
};

}  // namespace fuzz

#endif  // ZELKOR_FUZZ_FILTER_HARNESS_H
