// fault_hook.h - internal. The checks that the layer's calls make against the
// fault seam (platform/fault.h). When nothing is armed a check is one relaxed
// load of an atomic counter.
#ifndef ZELKOR_PLATFORM_LINUX_API_FAULT_HOOK_H
#define ZELKOR_PLATFORM_LINUX_API_FAULT_HOOK_H

#include <stdint.h>

#include <atomic>

#include "platform/fault.h"

namespace Zelkor {
namespace Fault {

// Number of armed faults of every kind; 0 means nothing to look at.
extern std::atomic<int> gArmed;
// Of those, the receive completions armed by key.
extern std::atomic<int> gArmedRecvCompletions;
// Receive calls that found the queue empty (see EmptyReads).
extern std::atomic<uint64_t> gEmptyReads;
// Stream send calls made (see StreamSendCalls), and by the calling thread.
extern std::atomic<uint64_t> gStreamSendCalls;
ZELKOR_FAST_TLS extern constinit thread_local uint64_t tStreamSendCalls;

bool TakeSlow(Point point, uint32_t* error);
bool TakeRecvCompletionSlow(uintptr_t key, uint32_t* error);

// Whether a receive completion of any socket is armed to fail: reads then
// take their one-by-one path, which checks for it.
inline bool RecvCompletionsArmed() {
  return gArmedRecvCompletions.load(std::memory_order_relaxed) != 0;
}

// True when the call at `point` is to fail now, with `*error` (a Windows number).
inline bool Take(Point point, uint32_t* error) {
  return gArmed.load(std::memory_order_relaxed) != 0 && TakeSlow(point, error);
}

// True when the next receive completion for `key` is to fail with `*error`.
inline bool TakeRecvCompletion(uintptr_t key, uint32_t* error) {
  return gArmed.load(std::memory_order_relaxed) != 0 && TakeRecvCompletionSlow(key, error);
}

// A receive system call found nothing to read.
inline void NoteEmptyRead() { gEmptyReads.fetch_add(1, std::memory_order_relaxed); }

// A stream send system call is being made (one relaxed add and one
// thread-local one: they cost far less than the call).
inline void NoteStreamSendCall() {
  gStreamSendCalls.fetch_add(1, std::memory_order_relaxed);
  ++tStreamSendCalls;
}

}  // namespace Fault
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_API_FAULT_HOOK_H
