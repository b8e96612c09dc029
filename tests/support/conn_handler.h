// conn_handler.h - test support. An EvHandler that records every event (with
// a copy of the packet's bytes and address) and releases EV_DATA packets, and
// lets a test wait, bounded, for a condition over what it recorded.
#ifndef ZELKOR_TESTS_SUPPORT_CONN_HANDLER_H
#define ZELKOR_TESTS_SUPPORT_CONN_HANDLER_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zelkor.h"

namespace ZelkorTest {

struct RecordedEvent {
  uint32_t connId = 0;
  int event = -1;
  int value = 0;
  bool hadPacket = false;
  std::string data;     // the packet's bytes (len bytes at data)
  uint16_t port = 0;    // packet addr port, host order
  uint32_t ip = 0;      // packet addr address, host order
};

class RecordingHandler : public Zelkor::EvHandler {
 public:
  using Events = std::vector<RecordedEvent>;
  // Runs on the loop thread inside OnEvent, after the event was recorded and
  // before the packet is released. Set it before events can arrive.
  using Hook = std::function<void(const Zelkor::ConnEvent&, Zelkor::Packet*)>;

  // Runs first inside OnEvent, before the event is recorded; it may keep the
  // packet (set *taken), which is then neither kept nor released here.
  using React = std::function<void(const Zelkor::ConnEvent&, Zelkor::Packet*, bool* taken)>;

  void OnEvent(Zelkor::ConnEvent ev, Zelkor::Packet* packet) override;

  // Set before events can arrive.
  React react;
  void SetHook(Hook hook);
  // Keep EV_DATA packets instead of releasing them; the test releases them
  // with ReleaseKept().
  void KeepPackets(bool keep);
  void ReleaseKept();

  Events All() const;
  Events For(uint32_t connId) const;
  int Count(uint32_t connId, int event) const;
  // Waits until `pred` holds over the recorded events.
  bool WaitUntil(const std::function<bool(const Events&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until connection `connId` has raised `event` at least `times` times.
  bool WaitFor(uint32_t connId, int event, int times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // "connId event value" of every event, for failure messages.
  std::string Dump() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Events events_;
  Hook hook_;
  bool keep_ = false;
  std::vector<Zelkor::Packet*> kept_;
};

// Counts events of `kind` for `connId` in `events`.
int CountOf(const RecordingHandler::Events& events, uint32_t connId, int kind);

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_CONN_HANDLER_H
