// filter_events.cpp - recording handler of the filter tests.
#include "filter_events.h"

#include <string.h>

#include "support/socket_calls.h"

namespace ZelkorTest {

using namespace Zelkor;

namespace {

Event ToEvent(const RecordedEvent& r) {
  return Event{r.connId, r.event, r.value, FromText(r.data)};
}

}  // namespace

void EventRecorder::SetHook(std::function<void(const Event&)> hook) {
  if (!hook) {
    RecordingHandler::SetHook(nullptr);
    return;
  }
  RecordingHandler::SetHook([hook](const ConnEvent& ev, Packet* packet) {
    Event e{ev.connId, ev.event, ev.value, {}};
    if (packet && packet->data) e.data.assign(packet->data, packet->data + packet->len);
    hook(e);
  });
}

std::vector<Event> EventRecorder::Events(uint32_t connId) const {
  std::vector<Event> out;
  for (const RecordedEvent& r : For(connId)) out.push_back(ToEvent(r));
  return out;
}

std::vector<int> EventRecorder::Codes(uint32_t connId) const {
  std::vector<int> out;
  for (const RecordedEvent& r : For(connId)) out.push_back(r.event);
  return out;
}

bool EventRecorder::Wait(uint32_t connId, int event, Event* out,
                         std::chrono::milliseconds timeout) const {
  if (!WaitFor(connId, event, 1, timeout)) return false;
  for (const RecordedEvent& r : For(connId)) {
    if (r.event != event) continue;
    if (out) *out = ToEvent(r);
    break;
  }
  return true;
}

bool EventRecorder::WaitData(uint32_t connId, size_t count, std::chrono::milliseconds timeout) const {
  return WaitFor(connId, EV_DATA, static_cast<int>(count), timeout);
}

std::vector<Bytes> EventRecorder::Data(uint32_t connId) const {
  std::vector<Bytes> out;
  for (const RecordedEvent& r : For(connId))
    if (r.event == EV_DATA) out.push_back(FromText(r.data));
  return out;
}

size_t EventRecorder::Count(uint32_t connId, int event) const {
  return static_cast<size_t>(RecordingHandler::Count(connId, event));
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

}  // namespace ZelkorTest
