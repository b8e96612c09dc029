// soak_round.h - what the sessions of one round share: the stage gate, the
// counts that tell when the ramp is over and when everything has ended, and
// the time after which held connections close anyway.
#ifndef ZELKOR_SOAK_SOAK_ROUND_H
#define ZELKOR_SOAK_SOAK_ROUND_H

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ZelkorSoak {

using Clock = std::chrono::steady_clock;

// Milliseconds on the steady clock; what the sessions' timers compare.
int64_t NowMs();

class SoakRound {
 public:
  explicit SoakRound(uint32_t sessions) : total_(sessions) {}

  // Sessions whose connect has been decided (connected, refused or ended).
  void Resolved() { resolved_.fetch_add(1); }
  // The ramp is over when every session's connect has been decided, or when
  // the hold time has passed.
  bool RampDone() const { return resolved_.load() >= total_ || NowMs() >= holdUntilMs_.load(); }
  void SetHoldUntil(int64_t ms) { holdUntilMs_.store(ms); }

  void Ended() { ended_.fetch_add(1); }
  uint32_t EndedCount() const { return ended_.load(); }
  uint32_t Total() const { return total_; }

  // Traffic of a session is cut into stages; stage n's segments go out only
  // once the round has reached stage n. Rounds without stages stay at 3.
  int Stage() const { return stage_.load(); }
  void SetStage(int stage) { stage_.store(stage); }

 private:
  const uint32_t total_;
  std::atomic<uint32_t> resolved_{0};
  std::atomic<uint32_t> ended_{0};
  std::atomic<int64_t> holdUntilMs_{INT64_MAX};
  std::atomic<int> stage_{3};
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_SOAK_ROUND_H
