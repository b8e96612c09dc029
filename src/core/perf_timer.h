// perf_timer.h - internal. Scoped slow-call timer: on every way out of its
// scope it logs "[perf] %s spend too long %u" when more than 50 ms passed and a
// logger is set.
//
// Shared readings. Off the loop thread every timer reads the tick clock when
// it starts and when it ends. On the loop thread, inside an iteration of the
// completion loop, the timers share readings instead: a timer takes the
// latest reading as its start, and when it ends it waits, unread, until the
// next reading, which checks every waiting timer against it. Readings are
// taken where the iteration starts (the dequeue's return) and ends, before a
// call into the host's code when timers wait and after it
// (`HostCodeScope`), and at both ends of a timer started by the host's code
// (an export called from an event handler). So the span a timer is checked
// over begins at or before its start, ends at or after its end, and holds
// none of the host's code: a call that took more than 50 ms is always
// reported under its own name. Its figure may include the library's work
// next to it, and the calls that shared its span are reported with it.
#ifndef ZELKOR_CORE_PERF_TIMER_H
#define ZELKOR_CORE_PERF_TIMER_H

#include <stdint.h>

#include "core/clock.h"
#include "core/log.h"

namespace Zelkor {

// The readings the timers of one thread share. Touched by that thread only.
class SharedReadings {
 public:
  // The calling thread's timers share readings through `this` until Detach.
  void Attach();
  static void Detach();
  // Null when the calling thread's timers read the clock themselves.
  static SharedReadings* Current();

  bool HasReading() const { return current_; }
  uint32_t Reading() const { return tick_; }
  // Opens a scope whose timers share readings from `now` on. No timer
  // waits while no reading is current: every Drop follows a check.
  void Open(uint32_t now) {
    tick_ = now;
    base_ = now;
    current_ = true;
  }
  // Closes the scope opened by the timer `name` started at `startTick`
  // (the scope's opening reading): checks it and every waiting timer
  // against `now`. No reading is current after it.
  void Close(const char* name, uint32_t startTick, uint32_t now);
  // Close where `now` is not more than 50 ms after the opening reading.
  void CloseQuietly(uint32_t now) {
    waiting_ = 0;
    tick_ = now;
    current_ = false;
  }
  // Takes `now` as the current reading, first checking every waiting timer
  // against it.
  void TakeReading(uint32_t now) {
    // Every waiting timer started at or after base_: when that is not
    // more than 50 ms ago, none of them was slow. Unsigned 32-bit
    // difference: right across a wrap of the tick counter.
    if (waiting_ && now - base_ > kThresholdMs) ReportWaiting(now);
    waiting_ = 0;
    tick_ = now;
    current_ = true;
  }
  // No reading is current (host code runs next, or has run).
  void Drop() { current_ = false; }
  bool Waiting() const { return waiting_ != 0; }
  uint32_t Base() const { return base_; }
  // After the host's code: `now` is the current reading again, and `base`
  // the opening reading of the scope the host's code ran in.
  void Resume(uint32_t now, uint32_t base) {
    tick_ = now;
    base_ = base;
    current_ = true;
  }
  // A timer that ended waits for the next reading; false when there is no
  // room left (the caller takes a reading and waits again).
  bool TryWait(const char* name, uint32_t startTick) {
    uint32_t n = waiting_;
    if (n == kMaxWaiting) return false;
    names_[n] = name;
    starts_[n] = startTick;
    waiting_ = n + 1;
    return true;
  }

  static constexpr uint32_t kMaxWaiting = 32;
  static constexpr uint32_t kThresholdMs = 50;  // PerfTimer's

 private:
  void ReportWaiting(uint32_t now) const;

  bool current_ = false;  // tick_ was read after the host's code last ran
  uint32_t tick_ = 0;     // the current reading
  uint32_t base_ = 0;     // the opening reading of the outermost open scope
  uint32_t waiting_ = 0;  // timers ended since tick_ was read
  const char* names_[kMaxWaiting] = {};
  uint32_t starts_[kMaxWaiting] = {};
};

namespace detail {
ZELKOR_FAST_TLS extern constinit thread_local SharedReadings* tSharedReadings;
}  // namespace detail

inline SharedReadings* SharedReadings::Current() { return detail::tSharedReadings; }

// Inline: timers wrap many calls of every completion. Off the loop thread a
// timer that finds no slowness costs two tick reads and a compare; on it,
// usually no read at all.
class PerfTimer {
 public:
  // Starts now. `name` must be a constant text: the call's qualified name,
  // which the report prints; part of the library's fixed interface.
  explicit PerfTimer(const char* name) : name_(name), shared_(SharedReadings::Current()) {
    if (shared_ && shared_->HasReading()) {
      startTick_ = shared_->Reading();
      return;
    }
    startTick_ = NowTicks();
    Open();
  }
  // Starts at `startTick` (the loop starts its timer at the dequeue's return).
  PerfTimer(const char* name, uint32_t startTick)
      : startTick_(startTick), name_(name), shared_(SharedReadings::Current()) {
    if (!shared_ || !shared_->HasReading()) Open();
  }
  [[gnu::always_inline]] ~PerfTimer() {
    if (shared_) {
      if (opened_) {
        // This timer's start is its scope's opening reading: when it was
        // not slow, no timer in its scope was.
        uint32_t now = NowTicks();
        if (now - startTick_ > kThresholdMs) {
          shared_->Close(name_, startTick_, now);
        } else {
          shared_->CloseQuietly(now);
        }
      } else if (!shared_->TryWait(name_, startTick_)) {
        WaitWithoutRoom();
      }
      return;
    }
    Logger* logger = GetLogger();
    if (!logger) return;
    // Unsigned 32-bit difference: right across a wrap of the tick counter.
    uint32_t elapsed = NowTicks() - startTick_;
    if (elapsed > kThresholdMs) ReportSlow(logger, name_, elapsed);
  }
  PerfTimer(const PerfTimer&) = delete;
  PerfTimer& operator=(const PerfTimer&) = delete;

  // More than this many milliseconds is slow.
  static constexpr uint32_t kThresholdMs = SharedReadings::kThresholdMs;

  static void ReportSlow(Logger* logger, const char* name, uint32_t elapsed);

 private:
  // With shared readings and none current, this timer's start opens a
  // scope; it takes the scope's closing reading when it ends.
  void Open() {
    if (!shared_) return;
    opened_ = true;
    shared_->Open(startTick_);
  }
  // Takes a reading, which checks the timers waiting, and waits.
  [[gnu::noinline]] void WaitWithoutRoom();

  uint32_t startTick_;        // tick count at start
  const char* name_;          // constant text
  SharedReadings* shared_;    // the thread's shared readings, or null
  bool opened_ = false;       // this timer opened its scope's readings
};

// Around a call into the host's code on a thread whose timers share
// readings: the timers that ended are checked before it, and the timers that
// start after it take a reading taken after it.
class HostCodeScope {
 public:
  HostCodeScope() : shared_(SharedReadings::Current()) {
    if (!shared_ || !shared_->HasReading()) {
      shared_ = nullptr;
      return;
    }
    // The timers that ended are checked before the host's code can run long.
    if (shared_->Waiting()) shared_->TakeReading(NowTicks());
    shared_->Drop();
    base_ = shared_->Base();
  }
  ~HostCodeScope() {
    if (!shared_) return;
    shared_->Resume(NowTicks(), base_);  // the scopes the host's code opened are closed
  }
  HostCodeScope(const HostCodeScope&) = delete;
  HostCodeScope& operator=(const HostCodeScope&) = delete;

 private:
  SharedReadings* shared_;  // null: nothing to do
  uint32_t base_ = 0;       // the enclosing scope's opening reading
};

}  // namespace Zelkor

#endif  // ZELKOR_CORE_PERF_TIMER_H
