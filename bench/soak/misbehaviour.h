// misbehaviour.h - the protocol side of the soak's misbehaving peer: for one
// accepted connection, what to write back for the bytes that arrive, and
// when to hang up. No socket calls here; BadPeer does those.
#ifndef ZELKOR_SOAK_MISBEHAVIOUR_H
#define ZELKOR_SOAK_MISBEHAVIOUR_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZelkorSoak {

enum class Misbehaviour {
  kTrickle,          // a healthy echo, written back a few bytes at a time
  kCloseMidSegment,  // variant n: echoes n segments, then half of the next, then closes
  kStall,            // reads everything, writes nothing
  kBadLength,        // variant: echoes some segments, then a length field out of bounds
  kKeyGarbage,       // variant: a key reply that must fail the exchange
  kSocksGarbage,     // variant: a SOCKS5 "proxy" that answers garbage
  kHttpGarbage,      // variant: an HTTP "proxy" that answers garbage
};

// Variants of each misbehaviour (one listener each).
int VariantCount(Misbehaviour what);

// The EV_ERROR value the host must see for a misbehaviour that ends in one.
int ExpectedHostError(Misbehaviour what, int variant);

// Segments echoed whole before the misbehaviour shows (kCloseMidSegment,
// kBadLength); 0 for the others.
uint32_t EchoesBefore(Misbehaviour what, int variant);

class MisbehaviourScript {
 public:
  enum class Verdict {
    kContinue,        // keep the connection
    kCloseAfterWrite  // hang up once everything queued is written
  };

  MisbehaviourScript(Misbehaviour what, int variant, uint64_t seed);

  // Takes the bytes that arrived; appends what to write to *out.
  Verdict OnBytes(const uint8_t* data, size_t len, std::vector<uint8_t>* out);

  // Largest piece written at once (the trickle writes small pieces).
  size_t NextChunk();

 private:
  Verdict Echo(std::vector<uint8_t>* out);
  Verdict KeyReply(std::vector<uint8_t>* out);
  Verdict SocksReply(std::vector<uint8_t>* out);
  Verdict HttpReply(std::vector<uint8_t>* out);
  // The whole segment at the front of in_, or 0 while it is incomplete.
  size_t FrontSegment() const;
  void Consume(size_t n);
  uint64_t Random();

  const Misbehaviour what_;
  const int variant_;
  uint64_t rng_;
  std::vector<uint8_t> in_;  // bytes not handled yet
  uint32_t echoed_ = 0;      // whole segments written back
  int step_ = 0;             // handshake messages answered
  bool done_ = false;        // from now on input is read and dropped
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_MISBEHAVIOUR_H
