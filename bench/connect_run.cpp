// connect_run.cpp - counters, clock and resident memory of the connection workloads.
#include "connect_run.h"

#include "echo_run.h"
#include "proc_stats.h"

namespace bench {

ConnectRun::ConnectRun(const BenchOptions& opt)
    : opt_(opt), total_(static_cast<int>(opt.count)), window_(opt.window) {}

void ConnectRun::Begin() {
  rssBefore_ = ResidentBytes();
  startNs_ = NowNs();
}

void ConnectRun::Opened() {
  ++opened_;
  if (Holding() && opened_ == total_) endNs_ = NowNs();
}

void ConnectRun::Closed() {
  ++closed_;
  if (!Holding() && closed_ == total_) endNs_ = NowNs();
}

void ConnectRun::Report(const char* client) const {
  uint64_t end = Done() ? endNs_ : NowNs();
  double secs = double(end - startNs_) / 1e9;
  if (secs <= 0) secs = 1e-9;
  PrintResult(opt_, client, "conn_per_s", double(Settled()) / secs);
  if (Holding()) {
    double rss = double(ResidentBytes()) - double(rssBefore_);
    PrintResult(opt_, client, "open_ms", secs * 1000.0);
    PrintResult(opt_, client, "rss_per_conn_b", rss / double(total_));
  }
}

}  // namespace bench
