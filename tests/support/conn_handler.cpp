// conn_handler.cpp - the recording event handler.
#include "support/conn_handler.h"

#include "support/socket_calls.h"

namespace ZelkorTest {

void RecordingHandler::OnEvent(Zelkor::ConnEvent ev, Zelkor::Packet* packet) {
  RecordedEvent rec;
  rec.connId = ev.connId;
  rec.event = ev.event;
  rec.value = ev.value;
  if (packet) {
    rec.hadPacket = true;
    if (packet->data) rec.data.assign(reinterpret_cast<const char*>(packet->data), packet->len);
    rec.port = ntohs(packet->addr.sin_port);
    rec.ip = ntohl(packet->addr.sin_addr.s_addr);
  }
  bool taken = false;
  if (react) react(ev, packet, &taken);
  Hook hook;
  bool keep;
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(rec);
    hook = hook_;
    keep = keep_;
    // Under the lock: a test that waited for this event may destroy the
    // handler as soon as it can take the lock.
    cv_.notify_all();
  }
  if (hook) hook(ev, packet);
  if (!packet || taken) return;
  if (keep) {
    std::lock_guard<std::mutex> lock(mu_);
    kept_.push_back(packet);
  } else {
    Zelkor::PacketRelease(packet);
  }
}

void RecordingHandler::SetHook(Hook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

void RecordingHandler::KeepPackets(bool keep) {
  std::lock_guard<std::mutex> lock(mu_);
  keep_ = keep;
}

void RecordingHandler::ReleaseKept() {
  std::vector<Zelkor::Packet*> kept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    kept.swap(kept_);
  }
  for (Zelkor::Packet* packet : kept) Zelkor::PacketRelease(packet);
}

RecordingHandler::Events RecordingHandler::All() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

RecordingHandler::Events RecordingHandler::For(uint32_t connId) const {
  std::lock_guard<std::mutex> lock(mu_);
  Events out;
  for (const RecordedEvent& e : events_)
    if (e.connId == connId) out.push_back(e);
  return out;
}

int RecordingHandler::Count(uint32_t connId, int event) const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountOf(events_, connId, event);
}

bool RecordingHandler::WaitUntil(const std::function<bool(const Events&)>& pred,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool RecordingHandler::WaitFor(uint32_t connId, int event, int times,
                               std::chrono::milliseconds timeout) const {
  return WaitUntil([&](const Events& ev) { return CountOf(ev, connId, event) >= times; },
                   timeout);
}

std::string RecordingHandler::Dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const RecordedEvent& e : events_) {
    out += std::to_string(e.connId) + " ev " + std::to_string(e.event) + " val " +
           std::to_string(e.value) + " len " + std::to_string(e.data.size()) + "\n";
  }
  return out;
}

int CountOf(const RecordingHandler::Events& events, uint32_t connId, int kind) {
  int n = 0;
  for (const RecordedEvent& e : events)
    if (e.connId == connId && e.event == kind) ++n;
  return n;
}

}  // namespace ZelkorTest
