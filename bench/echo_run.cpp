// echo_run.cpp - production, verification, timing and the stop rule.
#include "echo_run.h"

#include <stdio.h>

#include <algorithm>

#include "proc_stats.h"

namespace bench {
namespace {

constexpr size_t kMaxSamples = size_t(1) << 22;

double Percentile(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(q * double(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return v[k];
}

}  // namespace

EchoRun::EchoRun(const BenchOptions& opt)
    : opt_(opt), pattern_(opt.size), depth_(opt.depth),
      timed_(opt.kind == WorkloadKind::kEcho && opt.depth == 1) {
  if (timed_) samplesNs_.reserve(std::min<uint64_t>(opt.count, kMaxSamples));
}

EchoFlow EchoRun::MakeFlow(uint32_t index) const {
  EchoFlow f;
  f.base = uint64_t(index) << 40;
  return f;
}

void EchoRun::Begin() {
  startNs_ = NowNs();
  deadlineNs_ = startNs_ + uint64_t(opt_.seconds * 1e9);
}

void EchoRun::Produce(EchoFlow& flow, uint8_t* dst) {
  pattern_.Write(dst, flow.base + flow.sent);
  ++flow.sent;
  if (timed_) flow.sentAtNs = NowNs();
}

bool EchoRun::Consume(EchoFlow& flow, const uint8_t* data, size_t len) {
  uint64_t want = flow.base + flow.received;
  if (flow.received >= flow.sent || !pattern_.Check(data, len, want)) {
    Fail(flow, data, len, want);
    return false;
  }
  ++flow.received;
  uint64_t now = NowNs();
  if (timed_ && samplesNs_.size() < samplesNs_.capacity()) {
    samplesNs_.push_back(static_cast<uint32_t>(std::min<uint64_t>(now - flow.sentAtNs, UINT32_MAX)));
  }
  Count(now);
  return true;
}

bool EchoRun::ConsumeDatagram(EchoFlow& flow, const uint8_t* data, size_t len) {
  if (len < kPatternHeader) {
    Fail(flow, data, len, flow.base + flow.received);
    return false;
  }
  uint64_t seq = SegmentPattern::SeqOf(data);
  if (seq < flow.base + flow.received) return true;  // late: already given up
  if (seq >= flow.base + flow.sent || !pattern_.Check(data, len, seq)) {
    Fail(flow, data, len, seq);
    return false;
  }
  lost_ += seq - (flow.base + flow.received);
  flow.received = seq - flow.base + 1;
  Count(NowNs());
  return true;
}

void EchoRun::GiveUp(EchoFlow& flow) {
  lost_ += flow.InFlight();
  flow.received = flow.sent;
}

void EchoRun::Count(uint64_t nowNs) {
  ++echoes_;
  if (!finished_ && (echoes_ >= opt_.count || nowNs >= deadlineNs_)) {
    finished_ = true;
    endNs_ = nowNs;
  }
}

void EchoRun::Fail(const EchoFlow& flow, const uint8_t* data, size_t len, uint64_t want) const {
  fprintf(stderr, "ERROR bad echo: flow %llu, want seq %llu size %u, got %zu bytes (length field %u, seq %llu)\n",
          (unsigned long long)(flow.base >> 40), (unsigned long long)want, pattern_.Size(), len,
          len >= 4 ? SegmentLength(data) : 0,
          (unsigned long long)(len >= kPatternHeader ? SegmentPattern::SeqOf(data) : 0));
}

void EchoRun::Report(const char* client) const {
  uint64_t end = finished_ ? endNs_ : NowNs();
  double secs = double(end - startNs_) / 1e9;
  if (secs <= 0) secs = 1e-9;
  double perSec = double(echoes_) / secs;
  PrintResult(opt_, client, "echoes", double(echoes_));
  if (opt_.kind == WorkloadKind::kUdp) {
    PrintResult(opt_, client, "dgram_per_s", perSec);
    PrintResult(opt_, client, "lost", double(lost_));
    return;
  }
  PrintResult(opt_, client, "rt_per_s", perSec);
  PrintResult(opt_, client, "mb_per_s", perSec * pattern_.Size() / 1e6);
  if (timed_) {
    std::vector<uint32_t> s = samplesNs_;
    PrintResult(opt_, client, "p50_us", Percentile(s, 0.50) / 1000.0);
    PrintResult(opt_, client, "p99_us", Percentile(s, 0.99) / 1000.0);
  }
}

void PrintResult(const BenchOptions& opt, const char* client, const char* metric, double value) {
  printf("RESULT workload=%s client=%s metric=%s value=%.6g\n", opt.workload.c_str(), client, metric, value);
  fflush(stdout);
}

}  // namespace bench
