// connect_run.h - the bookkeeping of the connection workloads: the storm
// (open and close `count` connections, `window` attempts at a time) and the
// hold (open `count` connections and keep them). Loop thread only.
#ifndef ZELKOR_BENCH_CONNECT_RUN_H
#define ZELKOR_BENCH_CONNECT_RUN_H

#include <stdint.h>

#include "bench_options.h"

namespace bench {

class ConnectRun {
 public:
  explicit ConnectRun(const BenchOptions& opt);

  int Total() const { return total_; }
  bool Holding() const { return opt_.kind == WorkloadKind::kHold; }
  // Resident memory before the first attempt; the clock starts.
  void Begin();
  // True when another attempt may start now.
  bool MayStart() const { return started_ < total_ && started_ - Settled() < window_; }
  void Started() { ++started_; }
  // A connection came up (the storm closes it at once and calls Closed()).
  void Opened();
  void Closed();
  bool Done() const { return (Holding() ? opened_ : closed_) == total_; }
  // Prints the RESULT lines; a hold measures resident memory now.
  void Report(const char* client) const;

 private:
  int Settled() const { return Holding() ? opened_ : closed_; }

  const BenchOptions& opt_;
  int total_;
  int window_;
  int started_ = 0;
  int opened_ = 0;
  int closed_ = 0;
  uint64_t startNs_ = 0;
  uint64_t endNs_ = 0;
  uint64_t rssBefore_ = 0;
};

}  // namespace bench

#endif  // ZELKOR_BENCH_CONNECT_RUN_H
