// loop_timers.cpp - the loop's deadline heap and the post that arms a timer.
#include "core/loop_timers.h"

#include <algorithm>
#include <new>

#include "core/io_ops.h"
#include "core/library.h"
#include "core/log.h"
#include "packet/packet_io.h"

namespace Zelkor {

void LoopTimers::Arm(uint32_t connId, TimerKind kind, uint32_t now, uint32_t delayMs) {
  try {
    heap_.push_back(Entry{now + delayMs, connId, kind});
  } catch (const std::bad_alloc&) {
    ZK_LOG("failed to arm timer %u, connId %u", static_cast<unsigned>(kind), connId);
    return;
  }
  std::push_heap(heap_.begin(), heap_.end(), Later);
}

DWORD LoopTimers::WaitMs(uint32_t now) const {
  if (heap_.empty()) return INFINITE;
  uint32_t due = heap_.front().due;
  return Before(now, due) ? due - now : 0;
}

bool LoopTimers::PopDue(uint32_t now, uint32_t* connId, TimerKind* kind) {
  if (heap_.empty() || Before(now, heap_.front().due)) return false;
  std::pop_heap(heap_.begin(), heap_.end(), Later);
  *connId = heap_.back().connId;
  *kind = heap_.back().kind;
  heap_.pop_back();
  return true;
}

// The arm request rides in a data-less packet: the kind in addrLen, the
// delay in totalLen (neither means anything else for this op).
bool PostTimer(uint32_t connId, TimerKind kind, uint32_t delayMs) {
  PacketIO* packet = AllocPacketIO(0);
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  if (packet) {
    packet->op = IO_ARM_TIMER;
    packet->addrLen = static_cast<int32_t>(kind);
    packet->totalLen = delayMs;
    if (PostQueuedCompletionStatus(CompletionPort(), 0, connId, &packet->overlapped)) return true;
    error = GetLastError();
  }
  ZK_LOG("failed to post timer %u, connId %u, error %u", static_cast<unsigned>(kind), connId,
         static_cast<unsigned>(error));
  ReleasePacketIO(packet);
  return false;
}

TimerKind TimerKindOf(const PacketIO* packet) { return static_cast<TimerKind>(packet->addrLen); }
uint32_t TimerDelayOf(const PacketIO* packet) { return packet->totalLen; }

}  // namespace Zelkor
