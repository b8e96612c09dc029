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
  kNeverRead,        // accepts, then never reads a byte (a small receive buffer)
  kSlowRead,         // a healthy echo that reads a little at a time (a small receive buffer)
  kTrickleLarge,     // announces an 8 MiB segment, then sends it a byte per write, slowly
  kSmallPieces,      // a healthy echo of whole segments, written back in 1448-byte pieces
  kSink,             // reads a little at a time, answers nothing, checks the stream it gets whole
};

// How the misbehaving peer paces one accepted connection.
struct PeerPace {
  bool neverRead = false;
  size_t readBytes = 0;      // at most this much per read pass; 0 = all there is
  int64_t readEveryMs = 0;   // between read passes
  size_t piecesPerPass = 0;  // writes per write pass; 0 = until the socket is full
  int64_t writeEveryMs = 0;  // between write passes
  int64_t firstWriteDelayMs = 0;  // after bytes to write appear
  int receiveBuffer = 0;     // SO_RCVBUF of the listener; 0 = the system's
};

PeerPace PaceOf(Misbehaviour what);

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

  // Largest piece written at once (the trickles write small pieces).
  size_t NextChunk();

  // Bytes to write when nothing is waiting (the 8 MiB trickle's next byte);
  // false when there are none.
  bool MoreToWrite(std::vector<uint8_t>* out);

  // kSink: what the stream held so far.
  struct SinkState {
    uint64_t bytes = 0;     // every byte received
    bool last = false;      // the segment of kSoakLastUri has arrived, whole
    bool whole = true;      // every segment intact, nothing after the last
  };
  const SinkState& Sink() const { return sink_; }
  // No partial segment is waiting.
  bool SinkIdle() const { return in_.empty(); }

 private:
  Verdict Echo(std::vector<uint8_t>* out);
  Verdict KeyReply(std::vector<uint8_t>* out);
  Verdict SocksReply(std::vector<uint8_t>* out);
  Verdict HttpReply(std::vector<uint8_t>* out);
  Verdict EchoWhole(std::vector<uint8_t>* out);
  void TakeSink();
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
  SinkState sink_;
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_MISBEHAVIOUR_H
