// bench_zelkor.cpp - the client on zelkor, through its public header and
// shared library only. Every event arrives on the library's one loop thread,
// which also sends every segment (from inside OnEvent); the main thread sets
// the connections up, waits, reports and tears down.
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zelkor.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "bench_options.h"
#include "client_main.h"
#include "connect_run.h"
#include "echo_run.h"
#include "key_exchange.h"
#include "proc_stats.h"

namespace bench {
namespace {

constexpr char kClient[] = "zelkor";

// ZELKOR_BENCH_OPTIONS=zero gives every connection an options extension with
// every value 0 (what carrying one costs), =nodelay one with TCP_NODELAY;
// unset, connections carry none.
bool OptionsFromEnv(Zelkor::OptionsExtension* ext) {
  const char* mode = getenv("ZELKOR_BENCH_OPTIONS");
  if (!mode || !*mode) return false;
  ext->kind = Zelkor::EXT_OPTIONS;
  ext->noDelay = strcmp(mode, "nodelay") == 0;
  return true;
}

// The library needs a logger. The benchmark keeps only the lines that say
// something failed ("failed to ..."), on stderr, where the harness picks up the
// last line of a failed run; the aborted receives that every close brings are
// dropped unformatted. Muted for the teardown.
class FailureLogger : public Zelkor::Logger {
 public:
  void Log(const char* fmt, ...) override {
    if (muted.load(std::memory_order_relaxed) || !strstr(fmt, "failed to")) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    fprintf(stderr, "zelkor: %s\n", line);
  }
  std::atomic<bool> muted{false};
};

struct Conn {
  uint32_t id = 0;
  EchoFlow flow;
};

class ZelkorClient : public Zelkor::EvHandler {
 public:
  explicit ZelkorClient(const BenchOptions& opt);
  int Run();
  void OnEvent(Zelkor::ConnEvent ev, Zelkor::Packet* packet) override;

 private:
  int Create(int slot);
  int SlotOf(uint32_t id) const;
  void Finish(int status);
  int WaitDone();
  void CloseAll();

  void OnEchoEvent(Conn& c, const Zelkor::ConnEvent& ev, Zelkor::Packet* packet);
  void BeginEcho();
  bool Fill(Conn& c);
  void WatchUdp();

  void OnConnectEvent(int slot, const Zelkor::ConnEvent& ev);
  bool ConnectMore();

  const BenchOptions& opt_;
  const sockaddr_in peer_;        // the echo server, whose datagrams alone count
  EchoRun echo_;                  // loop thread until done_, then the main thread
  std::unique_ptr<ConnectRun> run_;
  std::vector<Conn> conns_;       // by slot
  std::vector<std::atomic<int32_t>> slotOfId_;  // connection id -> slot, -1 none
  Zelkor::CryptExtension crypt_{};
  Zelkor::OptionsExtension options_{};
  bool withOptions_ = false;      // options_ goes into every connection
  int up_ = 0;
  int nextSlot_ = 0;              // connection workloads: slots in order of creation
  bool stopped_ = false;          // loop thread: the run is over, only release packets
  std::recursive_mutex udpMu_;    // UDP: the main thread's loss recovery against OnEvent
  uint64_t udpSeen_ = 0;          // echoes at the last look (guarded by udpMu_)
  uint64_t udpLastEcho_ = 0;      // when they last changed (guarded by udpMu_)
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  int status_ = 0;
};

ZelkorClient::ZelkorClient(const BenchOptions& opt) : opt_(opt), peer_(opt.PeerAddr()), echo_(opt) {
  size_t conns = opt.kind == WorkloadKind::kStorm || opt.kind == WorkloadKind::kHold ? size_t(opt.count)
                                                                                    : size_t(opt.conns);
  conns_.resize(conns);
  slotOfId_ = std::vector<std::atomic<int32_t>>(conns + 64);
  for (auto& s : slotOfId_) s.store(-1, std::memory_order_relaxed);
  withOptions_ = OptionsFromEnv(&options_);
  crypt_.kind = Zelkor::EXT_CRYPT;
  crypt_.reqUri = kCryptReqUri;
  crypt_.resUri = kCryptResUri;
}

int ZelkorClient::Run() {
  FailureLogger logger;
  if (Zelkor::ZelkorInit(&logger) != 0) {
    fprintf(stderr, "ERROR ZelkorInit failed\n");
    return 1;
  }
  int status = 0;
  if (opt_.kind == WorkloadKind::kStorm || opt_.kind == WorkloadKind::kHold) {
    run_.reset(new ConnectRun(opt_));
    run_->Begin();
    std::lock_guard<std::recursive_mutex> lk(udpMu_);  // keeps the loop thread out of ConnectMore
    if (!ConnectMore()) status = 1;
  } else {
    for (size_t i = 0; i < conns_.size(); ++i) conns_[i].flow = echo_.MakeFlow(uint32_t(i));
    for (size_t i = 0; i < conns_.size() && status == 0; ++i) status = Create(int(i));
  }
  if (status == 0) status = WaitDone();
  if (status == 0 && run_) run_->Report(kClient);
  else if (status == 0) echo_.Report(kClient);
  logger.muted = true;
  CloseAll();
  Zelkor::ZelkorUninit();
  return status;
}

// Creates and connects the connection of `slot`: 0, or 1 on failure.
int ZelkorClient::Create(int slot) {
  Zelkor::ConnAttr attr{};
  attr.type = opt_.kind == WorkloadKind::kUdp ? Zelkor::CONN_TYPE_UDP : Zelkor::CONN_TYPE_TCP;
  attr.remoteIp = peer_.sin_addr.s_addr;
  attr.remotePort = opt_.Port();
  attr.evHandler = this;
  int next = 0;
  if (opt_.crypt) attr.extensions[next++] = &crypt_;
  if (withOptions_) attr.extensions[next++] = &options_;
  int id = Zelkor::ConnCreate(&attr);
  if (id <= 0 || size_t(id) >= slotOfId_.size()) {
    fprintf(stderr, "ERROR ConnCreate returned %d\n", id);
    return 1;
  }
  conns_[size_t(slot)].id = uint32_t(id);
  slotOfId_[size_t(id)].store(slot, std::memory_order_release);
  int rc = Zelkor::ConnConnect(uint32_t(id));
  if (rc != 0) {
    fprintf(stderr, "ERROR ConnConnect returned %d\n", rc);
    return 1;
  }
  return 0;
}

int ZelkorClient::SlotOf(uint32_t id) const {
  if (id >= slotOfId_.size()) return -1;
  return slotOfId_[id].load(std::memory_order_acquire);
}

// Loop thread: ends the run; nothing after this touches the run's state.
void ZelkorClient::Finish(int status) {
  stopped_ = true;
  std::lock_guard<std::mutex> lk(doneMu_);
  done_ = true;
  status_ = status;
  doneCv_.notify_all();
}

int ZelkorClient::WaitDone() {
  std::unique_lock<std::mutex> lk(doneMu_);
  while (!done_) {
    if (opt_.kind == WorkloadKind::kUdp) {
      doneCv_.wait_for(lk, std::chrono::milliseconds(50));
      if (!done_) {
        lk.unlock();
        WatchUdp();
        lk.lock();
      }
    } else {
      doneCv_.wait(lk);
    }
  }
  return status_;
}

void ZelkorClient::CloseAll() {
  for (Conn& c : conns_) {
    if (c.id != 0) Zelkor::ConnClose(c.id);
  }
}

void ZelkorClient::OnEvent(Zelkor::ConnEvent ev, Zelkor::Packet* packet) {
  std::unique_lock<std::recursive_mutex> lk(udpMu_, std::defer_lock);
  if (opt_.kind == WorkloadKind::kUdp || run_) lk.lock();
  int slot = SlotOf(ev.connId);
  if (stopped_ || slot < 0) {
    Zelkor::PacketRelease(packet);
    return;
  }
  if (run_) {
    Zelkor::PacketRelease(packet);
    return OnConnectEvent(slot, ev);
  }
  OnEchoEvent(conns_[size_t(slot)], ev, packet);
}

// ---- echo over TCP and UDP ----

void ZelkorClient::OnEchoEvent(Conn& c, const Zelkor::ConnEvent& ev, Zelkor::Packet* packet) {
  switch (ev.event) {
    case Zelkor::EV_CONNECTED:
      if (++up_ == opt_.conns) BeginEcho();
      return;
    case Zelkor::EV_DATA: {
      if (opt_.unconnected && !SamePeer(reinterpret_cast<const sockaddr*>(&packet->addr), peer_)) {
        Zelkor::PacketRelease(packet);  // another sender's datagram
        return;
      }
      bool ok = opt_.kind == WorkloadKind::kUdp ? echo_.ConsumeDatagram(c.flow, packet->data, packet->len)
                                                : echo_.Consume(c.flow, packet->data, packet->len);
      Zelkor::PacketRelease(packet);
      if (!ok) return Finish(1);
      if (echo_.Finished()) return Finish(0);
      if (!Fill(c)) Finish(1);
      return;
    }
    case Zelkor::EV_ERROR:
      fprintf(stderr, "ERROR connection %u: EV_ERROR %d\n", ev.connId, ev.value);
      return Finish(1);
    default:
      return;  // EV_TCP_ESTABLISHED, EV_RECV_PARTIAL: nothing to do
  }
}

void ZelkorClient::BeginEcho() {
  echo_.Begin();
  for (Conn& c : conns_) {
    if (!Fill(c)) return Finish(1);
  }
}

// Sends segments until the flow has its depth in flight; false on a refusal.
bool ZelkorClient::Fill(Conn& c) {
  while (echo_.Wants(c.flow)) {
    Zelkor::Packet* p = Zelkor::PacketAlloc(echo_.Size());
    if (!p) {
      fprintf(stderr, "ERROR PacketAlloc failed\n");
      return false;
    }
    echo_.Produce(c.flow, p->data);
    int rc = Zelkor::ConnSend(c.id, p);
    Zelkor::PacketRelease(p);
    if (rc != 0) {
      fprintf(stderr, "ERROR ConnSend returned %d\n", rc);
      return false;
    }
  }
  return true;
}

// Main thread, every 50 ms of a datagram run: windows that brought no echo
// for 200 ms are given up as lost and sent anew.
void ZelkorClient::WatchUdp() {
  std::lock_guard<std::recursive_mutex> lk(udpMu_);
  if (stopped_ || up_ == 0) return;
  uint64_t now = NowNs();
  if (udpLastEcho_ == 0 || echo_.Echoes() != udpSeen_) {
    udpSeen_ = echo_.Echoes();
    udpLastEcho_ = now;
  } else if (now - udpLastEcho_ > 200000000ull) {
    udpLastEcho_ = now;
    for (Conn& c : conns_) {
      echo_.GiveUp(c.flow);
      if (!Fill(c)) return Finish(1);
    }
  }
}

// ---- connect storm and hold ----

void ZelkorClient::OnConnectEvent(int slot, const Zelkor::ConnEvent& ev) {
  if (ev.event == Zelkor::EV_ERROR) {
    fprintf(stderr, "ERROR connection %u: EV_ERROR %d\n", ev.connId, ev.value);
    return Finish(1);
  }
  if (ev.event != Zelkor::EV_CONNECTED) return;
  run_->Opened();
  if (!run_->Holding()) {
    Zelkor::ConnClose(conns_[size_t(slot)].id);  // the id is gone or going
    conns_[size_t(slot)].id = 0;
    run_->Closed();
  }
  if (run_->Done()) return Finish(0);
  if (!ConnectMore()) Finish(1);
}

bool ZelkorClient::ConnectMore() {
  while (run_->MayStart()) {
    run_->Started();
    if (Create(nextSlot_++) != 0) return false;
  }
  return true;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::RunClient<bench::ZelkorClient>(argc, argv); }
