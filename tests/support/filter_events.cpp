// filter_events.cpp - recording handler of the filter tests.
#include "filter_events.h"

#include <string.h>

#include "support/peer_net.h"

namespace ztest {

using namespace Zelkor;

void EventRecorder::OnEvent(ConnEvent ev, Packet* packet) {
  Event e{ev.connId, ev.event, ev.value, {}};
  if (packet) {
    e.data.assign(packet->data, packet->data + packet->len);
    PacketRelease(packet);
  }
  std::function<void(const Event&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    hook = hook_;
  }
  changed_.notify_all();
  if (hook) hook(e);
}

void EventRecorder::SetHook(std::function<void(const Event&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<Event> EventRecorder::Events(uint32_t connId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Event> out;
  for (const Event& e : events_)
    if (e.connId == connId) out.push_back(e);
  return out;
}

std::vector<int> EventRecorder::Codes(uint32_t connId) const {
  std::vector<int> out;
  for (const Event& e : Events(connId)) out.push_back(e.event);
  return out;
}

bool EventRecorder::WaitUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, done);
}

bool EventRecorder::Wait(uint32_t connId, int event, Event* out,
                         std::chrono::milliseconds timeout) const {
  auto find = [&]() -> const Event* {
    for (const Event& e : events_)
      if (e.connId == connId && e.event == event) return &e;
    return nullptr;
  };
  bool ok = WaitUntil([&] { return find() != nullptr; }, timeout);
  if (ok && out) {
    std::lock_guard<std::mutex> lock(mutex_);
    *out = *find();
  }
  return ok;
}

bool EventRecorder::WaitData(uint32_t connId, size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        size_t n = 0;
        for (const Event& e : events_) n += e.connId == connId && e.event == EV_DATA;
        return n >= count;
      },
      timeout);
}

std::vector<Bytes> EventRecorder::Data(uint32_t connId) const {
  std::vector<Bytes> out;
  for (const Event& e : Events(connId))
    if (e.event == EV_DATA) out.push_back(e.data);
  return out;
}

size_t EventRecorder::Count(uint32_t connId, int event) const {
  size_t n = 0;
  for (const Event& e : Events(connId)) n += e.event == event;
  return n;
}

ConnAttr TcpAttr(uint16_t port, EvHandler* handler, std::initializer_list<ConnExtension*> exts) {
  ConnAttr attr{};
  attr.type = CONN_TYPE_TCP;
  attr.remoteIp = htonl(INADDR_LOOPBACK);
  attr.remotePort = port;
  attr.evHandler = handler;
  int i = 0;
  for (ConnExtension* ext : exts) attr.extensions[i++] = ext;
  return attr;
}

uint32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

Bytes Segment(uint32_t uri, size_t bodyLen, uint8_t seed) {
  const uint32_t len = static_cast<uint32_t>(10 + bodyLen);
  Bytes s(len);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<uint8_t>(len >> (8 * i));
  for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<uint8_t>(uri >> (8 * i));
  s[8] = 200;
  s[9] = 0;
  for (size_t i = 0; i < bodyLen; ++i) s[10 + i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return s;
}

int SendBytes(uint32_t connId, const Bytes& bytes, Bytes* sent) {
  Packet* packet = PacketAlloc(static_cast<uint32_t>(bytes.size()));
  if (!packet) return ERR_NO_MEMORY;
  memcpy(packet->data, bytes.data(), bytes.size());
  int rc = ConnSend(connId, packet);
  if (sent) sent->assign(packet->data, packet->data + packet->len);
  PacketRelease(packet);
  return rc;
}

std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace ztest
