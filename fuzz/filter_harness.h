// filter_harness.h - a stand-in connection for the filter fuzzers. The
// filters call their connection directly; here those calls land in a record
// instead of a socket and a completion loop, so that one input runs a whole
// handshake on this thread, deterministically.
#ifndef ZELKOR_FUZZ_FILTER_HARNESS_H
#define ZELKOR_FUZZ_FILTER_HARNESS_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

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
