// soak_memory.cpp - sampling the bytes held by packet blocks.
#include "soak_memory.h"

#include <chrono>

#include "packet/buffer_block.h"

namespace ZelkorSoak {

namespace {

constexpr int kSampleEveryMs = 2;

}  // namespace

// The library's own count (headers, spare bytes and size-class rounding
// included); read like the live packet count, for figures only.
int64_t BlockBytesHeld() { return Zelkor::LiveBlockBytes(); }

bool MemorySampler::Start() {
  counting_ = BlockBytesHeld() >= 0;
  if (!counting_) return false;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(kSampleEveryMs), [this] { return stop_; })) Sample();
  });
  return true;
}

void MemorySampler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void MemorySampler::BeginPhase() {
  if (!counting_) return;
  const int64_t now = BlockBytesHeld();
  phaseBase_.store(now);
  phasePeak_.store(now);
}

void MemorySampler::Raise(std::atomic<int64_t>* peak, int64_t value) {
  int64_t seen = peak->load();
  while (value > seen && !peak->compare_exchange_weak(seen, value)) {
  }
}

void MemorySampler::Sample() {
  const int64_t now = BlockBytesHeld();
  Raise(&runPeak_, now);
  Raise(&phasePeak_, now);
}

}  // namespace ZelkorSoak
