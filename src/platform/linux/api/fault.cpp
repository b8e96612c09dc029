// fault.cpp - the fault seam: armed failures by call point and armed receive
// failures by completion key, counted down as they fire.
#include <mutex>
#include <vector>

#include "platform/linux/api/fault_hook.h"

namespace Zelkor {
namespace Fault {

std::atomic<int> gArmed{0};
std::atomic<int> gArmedRecvCompletions{0};
std::atomic<uint64_t> gEmptyReads{0};
std::atomic<uint64_t> gStreamSendCalls{0};
ZELKOR_FAST_TLS constinit thread_local uint64_t tStreamSendCalls = 0;

namespace {

struct Armed {
  uint32_t error = 0;
  int times = 0;  // calls still to fail
};

struct RecvArmed {
  uintptr_t key;
  uint32_t error;
  int times;
};

struct Faults {
  std::mutex mutex;
  Armed points[static_cast<int>(Point::kCount)];  // guarded by mutex
  std::vector<RecvArmed> recvs;                   // guarded by mutex
};

Faults& State() {
  static Faults* faults = new Faults;  // never destroyed: checked from any thread at exit
  return *faults;
}

// Recounts gArmed and gArmedRecvCompletions from the table. Called with the mutex held.
void Recount(Faults& f) {
  int armed = 0;
  for (const Armed& a : f.points) armed += a.times > 0 ? 1 : 0;
  armed += static_cast<int>(f.recvs.size());
  gArmed.store(armed, std::memory_order_relaxed);
  gArmedRecvCompletions.store(static_cast<int>(f.recvs.size()), std::memory_order_relaxed);
}

}  // namespace

void Arm(Point point, uint32_t error, int times) {
  if (point == Point::kCount) return;
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.points[static_cast<int>(point)] = Armed{error, times};
  Recount(f);
}

void ArmRecvCompletion(uintptr_t key, uint32_t error, int times) {
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mutex);
  for (auto it = f.recvs.begin(); it != f.recvs.end(); ++it) {
    if (it->key == key) {
      f.recvs.erase(it);
      break;
    }
  }
  if (times > 0) f.recvs.push_back(RecvArmed{key, error, times});
  Recount(f);
}

void Clear() {
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mutex);
  for (Armed& a : f.points) a = Armed{};
  f.recvs.clear();
  Recount(f);
}

uint64_t EmptyReads() { return gEmptyReads.load(std::memory_order_relaxed); }

uint64_t StreamSendCalls() { return gStreamSendCalls.load(std::memory_order_relaxed); }

uint64_t StreamSendCallsOnThisThread() { return tStreamSendCalls; }

bool TakeSlow(Point point, uint32_t* error) {
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mutex);
  Armed& a = f.points[static_cast<int>(point)];
  if (a.times <= 0) return false;
  *error = a.error;
  if (--a.times == 0) Recount(f);
  return true;
}

bool TakeRecvCompletionSlow(uintptr_t key, uint32_t* error) {
  Faults& f = State();
  std::lock_guard<std::mutex> lock(f.mutex);
  for (auto it = f.recvs.begin(); it != f.recvs.end(); ++it) {
    if (it->key != key) continue;
    *error = it->error;
    if (--it->times == 0) {
      f.recvs.erase(it);
      Recount(f);
    }
    return true;
  }
  return false;
}

}  // namespace Fault
}  // namespace Zelkor
