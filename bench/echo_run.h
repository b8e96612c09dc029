// echo_run.h - the bookkeeping of an echo workload, shared by every client so
// that all of them do exactly the same work per segment: produce it from the
// pattern, verify its echo byte for byte, time it, and decide when to stop.
//
// Not thread-safe: a client calls it from its one event-loop thread.
#ifndef ZELKOR_BENCH_ECHO_RUN_H
#define ZELKOR_BENCH_ECHO_RUN_H

#include <stdint.h>

#include <vector>

#include "bench_options.h"
#include "segment_pattern.h"

namespace bench {

// One stream of segments: a connection, or the datagram socket.
struct EchoFlow {
  uint64_t base = 0;      // sequence numbers of this flow start here (index << 40)
  uint64_t sent = 0;      // segments produced
  uint64_t received = 0;  // echoes accounted for (verified, or given up as lost)
  uint64_t sentAtNs = 0;  // when the last segment was produced (one in flight)

  uint64_t InFlight() const { return sent - received; }
};

class EchoRun {
 public:
  explicit EchoRun(const BenchOptions& opt);

  uint32_t Size() const { return pattern_.Size(); }
  int Depth() const { return depth_; }
  EchoFlow MakeFlow(uint32_t index) const;
  // The measured phase starts now.
  void Begin();
  // True while `flow` may produce another segment.
  bool Wants(const EchoFlow& flow) const { return !finished_ && flow.InFlight() < uint64_t(depth_); }
  // Writes the next segment of `flow` into `dst` (Size() bytes).
  void Produce(EchoFlow& flow, uint8_t* dst);
  // TCP: verifies the next echo of `flow`, which must come in order. False on
  // a mismatch, which is already reported on stderr.
  bool Consume(EchoFlow& flow, const uint8_t* data, size_t len);
  // TCP: verifies the whole echoes at the front of `data` (`avail` bytes)
  // and calls `onEcho` after each; `*used` gets the bytes they took. An echo
  // of the wrong length is verified at once (and fails). False on a mismatch.
  template <class OnEcho>
  bool TakeSegments(EchoFlow& flow, const uint8_t* data, uint32_t avail, uint32_t* used,
                    OnEcho&& onEcho) {
    *used = 0;
    while (avail - *used >= 4) {
      const uint8_t* p = data + *used;
      const uint32_t left = avail - *used;
      const uint32_t len = SegmentLength(p);
      if (len == Size() && left < len) break;
      if (!Consume(flow, p, len < left ? len : left)) return false;
      *used += len;
      onEcho();
    }
    return true;
  }
  // UDP: verifies the echo of any outstanding datagram of `flow`; the ones it
  // overtook count as lost, late ones are ignored. False on a corrupt datagram.
  bool ConsumeDatagram(EchoFlow& flow, const uint8_t* data, size_t len);
  // UDP: gives up every outstanding datagram of `flow` as lost.
  void GiveUp(EchoFlow& flow);
  // Count or time bound reached: produce nothing more.
  bool Finished() const { return finished_; }
  uint64_t Echoes() const { return echoes_; }
  // Prints the RESULT lines of the run.
  void Report(const char* client) const;

 private:
  void Count(uint64_t nowNs);
  void Fail(const EchoFlow& flow, const uint8_t* data, size_t len, uint64_t want) const;

  const BenchOptions& opt_;
  SegmentPattern pattern_;
  int depth_;
  bool timed_;                     // one segment in flight: record round-trip times
  bool finished_ = false;
  uint64_t echoes_ = 0;
  uint64_t lost_ = 0;
  uint64_t startNs_ = 0;
  uint64_t deadlineNs_ = 0;
  uint64_t endNs_ = 0;
  std::vector<uint32_t> samplesNs_;  // round-trip times, capacity fixed at start
};

// Prints one machine-readable result line.
void PrintResult(const BenchOptions& opt, const char* client, const char* metric, double value);

}  // namespace bench

#endif  // ZELKOR_BENCH_ECHO_RUN_H
