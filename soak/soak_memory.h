// soak_memory.h - the library's own count of the bytes its packet blocks
// hold, sampled while the soak runs: the figure "peak bytes held per
// connection" comes from it.
#ifndef ZELKOR_SOAK_SOAK_MEMORY_H
#define ZELKOR_SOAK_SOAK_MEMORY_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ZelkorSoak {

// Bytes allocated for the packet blocks alive now, process-wide (blocks
// kept for reuse not counted); -1 when the library does not count them.
int64_t BlockBytesHeld();

// Samples BlockBytesHeld every few milliseconds on a thread of its own:
// the peak of the whole run and the peak of the current phase.
class MemorySampler {
 public:
  MemorySampler() = default;
  ~MemorySampler() { Stop(); }
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;

  // False (and no thread) when the library does not count its blocks.
  bool Start();
  void Stop();
  bool Counting() const { return counting_; }

  // Any thread: a new phase starts now; what is held now is its baseline.
  void BeginPhase();
  // The phase's peak above its baseline so far, and the run's peak.
  int64_t PhasePeak() const { return phasePeak_.load() - phaseBase_.load(); }
  int64_t RunPeak() const { return runPeak_.load(); }

 private:
  void Sample();
  void Raise(std::atomic<int64_t>* peak, int64_t value);

  bool counting_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mutex_
  std::atomic<int64_t> runPeak_{0};
  std::atomic<int64_t> phaseBase_{0};
  std::atomic<int64_t> phasePeak_{0};
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_SOAK_MEMORY_H
