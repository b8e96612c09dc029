// conn_loop_blocker.cpp - the loop blocker.
#include "support/conn_loop_blocker.h"

#include <string.h>

#include <chrono>

namespace ZelkorTest {
namespace {
enum { kNew, kConnected, kHeld, kReleased };
}  // namespace

LoopBlocker::LoopBlocker() {
  Zelkor::ConnAttr attr{};
  attr.type = Zelkor::CONN_TYPE_UDP;
  attr.localIp = LoopbackIp();
  attr.remoteIp = LoopbackIp();
  attr.remotePort = peer_.Port();
  attr.evHandler = this;
  int id = Zelkor::ConnCreate(&attr);
  if (id <= 0) return;
  connId_ = static_cast<uint32_t>(id);
  if (Zelkor::ConnConnect(connId_) != 0 || !WaitState(kConnected)) return;
  // Learn the connection's port from a datagram it sends to the peer.
  Zelkor::Packet* hello = Zelkor::PacketAlloc(1);
  Zelkor::ConnSend(connId_, hello);
  Zelkor::PacketRelease(hello);
  std::string bytes;
  peer_.Recv(&bytes, &localPort_);
}

// Detaching waits for the loop thread to leave OnEvent, so the blocker may go
// away right after.
LoopBlocker::~LoopBlocker() {
  Release();
  Zelkor::UnregEvHandler(this);
}

bool LoopBlocker::Block() {
  if (!localPort_ || !peer_.SendTo(localPort_, "hold")) return false;
  return WaitState(kHeld);
}

void LoopBlocker::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = kReleased;
  }
  cv_.notify_all();
}

bool LoopBlocker::WaitState(int state) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return state_ >= state; });
}

void LoopBlocker::OnEvent(Zelkor::ConnEvent ev, Zelkor::Packet* packet) {
  std::unique_lock<std::mutex> lock(mu_);
  if (ev.event == Zelkor::EV_CONNECTED && state_ < kConnected) state_ = kConnected;
  if (ev.event == Zelkor::EV_DATA && state_ < kReleased) {
    state_ = kHeld;
    cv_.notify_all();
    // Bounded: a test that forgets to release still ends.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return state_ == kReleased; });
  }
  cv_.notify_all();
  lock.unlock();
  if (packet) Zelkor::PacketRelease(packet);
}

}  // namespace ZelkorTest
