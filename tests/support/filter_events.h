// filter_events.h - host-side fixtures of the filter tests: a handler that
// records every event (copying EV_DATA bytes and releasing the packet), and
// helpers to build attributes and send bytes.
#ifndef ZELKOR_TESTS_SUPPORT_FILTER_EVENTS_H
#define ZELKOR_TESTS_SUPPORT_FILTER_EVENTS_H

#include <stdint.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/conn_handler.h"
#include "support/loopback.h"
#include "zelkor.h"

namespace ZelkorTest {

struct Event {
  uint32_t connId;
  int event;
  int value;
  Bytes data;  // EV_DATA: the packet's bytes

  // Same event, value and data; the connection id is not compared.
  bool operator==(const Event& o) const {
    return event == o.event && value == o.value && data == o.data;
  }
};

// The recording handler, seen as the filter tests' events, with the EV_DATA
// bytes as Bytes; waits are bounded.
class EventRecorder : public RecordingHandler {
 public:
  // Called inside OnEvent, after the event was recorded.
  void SetHook(std::function<void(const Event&)> hook);

  std::vector<Event> Events(uint32_t connId) const;
  // The event codes of the connection, in order.
  std::vector<int> Codes(uint32_t connId) const;
  // Waits until the connection has raised `event`; the first such event.
  bool Wait(uint32_t connId, int event, Event* out = nullptr,
            std::chrono::milliseconds timeout = kWait) const;
  // Waits until the connection has raised `count` EV_DATA events.
  bool WaitData(uint32_t connId, size_t count, std::chrono::milliseconds timeout = kWait) const;
  // The EV_DATA payloads of the connection, in order.
  std::vector<Bytes> Data(uint32_t connId) const;
  size_t Count(uint32_t connId, int event) const;
};

// A TCP ConnAttr to 127.0.0.1:`port` with the given extension entries.
Zelkor::ConnAttr TcpAttr(uint16_t port, Zelkor::EvHandler* handler,
                         std::initializer_list<Zelkor::ConnExtension*> exts = {});
// An IPv4 address in network byte order from dotted text.
uint32_t Ip(const char* dotted);

// One segment: length, uri, resCode 200, then `bodyLen` bytes of a pattern
// that depends on `seed`.
Bytes Segment(uint32_t uri, size_t bodyLen, uint8_t seed = 0);
// Sends `bytes` in a new packet; returns ConnSend's result. When `sent` is
// given, it receives the packet's bytes after ConnSend (no send changes
// them, encrypted or not).
int SendBytes(uint32_t connId, const Bytes& bytes, Bytes* sent = nullptr);

std::string Hex(const Bytes& bytes);
Bytes FromText(const std::string& text);
Bytes Concat(std::initializer_list<Bytes> parts);

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_FILTER_EVENTS_H
