// loop_timers.h - internal. The completion loop's timers: one deadline per
// armed (connection, kind), kept in a heap that only the loop thread touches.
// The loop waits on the port no longer than the nearest deadline, so a timer
// costs no thread and no system call of its own, and a loop without timers
// waits as before. Host threads arm a timer by posting IO_ARM_TIMER
// (PostTimer); the loop arms it when it dequeues that. The loop thread arms
// its own at once (ArmTimer).
//
// A timer that fires names a connection by id only: the handler looks the
// connection up and checks that what the timer guards is still pending.
#ifndef ZELKOR_CORE_LOOP_TIMERS_H
#define ZELKOR_CORE_LOOP_TIMERS_H

#include <stdint.h>

#include <vector>

#include "platform/platform.h"

namespace Zelkor {

struct PacketIO;

enum class TimerKind : uint32_t {
  kCloseTimeout = 1,    // a graceful disconnect that has not completed
  kConnectTimeout = 2,  // OptionsExtension: a connect not up in time
  kIdleTimeout = 3,     // OptionsExtension: an established connection gone quiet
};

class LoopTimers {
 public:
  // Fires `kind` for `connId` once `delayMs` have passed from `now`.
  void Arm(uint32_t connId, TimerKind kind, uint32_t now, uint32_t delayMs);
  // How long the loop may wait from `now`: INFINITE without timers.
  DWORD WaitMs(uint32_t now) const;
  bool Empty() const { return heap_.empty(); }
  // Takes one timer due at `now` into `*connId` / `*kind`; false when none is.
  bool PopDue(uint32_t now, uint32_t* connId, TimerKind* kind);

 private:
  struct Entry {
    uint32_t due;  // tick count; compared with wrap-around
    uint32_t connId;
    TimerKind kind;
  };
  // Whether a is due before b (tick counts wrap after 49 days; deadlines
  // are never more than 24 days apart).
  static bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
  static bool Later(const Entry& a, const Entry& b) { return Before(b.due, a.due); }

  std::vector<Entry> heap_;  // min-heap on due
};

// Arms `kind` for `connId` to fire `delayMs` from now: on the loop thread
// at once, elsewhere through PostTimer. False (logged) when the post failed.
// Any thread.
bool ArmTimer(uint32_t connId, TimerKind kind, uint32_t delayMs);
// Posts an IO_ARM_TIMER for `connId`: `kind` fires `delayMs` after the loop
// takes it. False (logged) when the post failed. Any thread.
bool PostTimer(uint32_t connId, TimerKind kind, uint32_t delayMs);
// Reads what PostTimer put in `packet`.
TimerKind TimerKindOf(const PacketIO* packet);
uint32_t TimerDelayOf(const PacketIO* packet);

}  // namespace Zelkor

#endif  // ZELKOR_CORE_LOOP_TIMERS_H
