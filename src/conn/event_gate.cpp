// event_gate.cpp - the library's only call site of EvHandler::OnEvent.
//
// The slots say which calls are running. Only the completion-loop thread
// raises events and a call does not nest (nothing a host may call from inside
// OnEvent raises an event synchronously), so one slot is in use at a time;
// the others are head-room so that the gate stays correct even if that
// changed. A Raise that finds every slot taken waits for one to free.
#include "conn/event_gate.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "conn/conn.h"
#include "core/library.h"
#include "core/log.h"
#include "core/perf_timer.h"
#include "packet/packet_io.h"

namespace Zelkor {
namespace EventGate {
namespace {

// The handler of a call that is running, or about to run; null: free.
using Slot = std::atomic<EvHandler*>;

constexpr int kSlots = 8;
Slot gSlots[kSlots];

// Waking the host threads that wait for a slot to free.
//
// Why no wake-up is lost: a waiter counts itself in gWaiters and only then
// looks at the slots; Free first clears its slot and only then looks at
// gWaiters. All four accesses are sequentially consistent, so they fall into
// one order in which at least one of the two sees the other's write: either
// the waiter sees the slot free and does not sleep, or Free sees the waiter
// and wakes it. The waiter looks at the slots with gWakeMutex held and sleeps
// on gWake, which gives the mutex up atomically, and Free takes the mutex
// before it notifies; so the wake-up cannot fall between the waiter's look
// and its sleep.
// When nobody waits (the usual case), Free costs one load: no lock, no call
// into the system.
std::atomic<int> gWaiters{0};
std::mutex gWakeMutex;
std::condition_variable gWake;

// Takes a free slot for `handler`.
Slot* Claim(EvHandler* handler) {
  for (;;) {
    for (Slot& slot : gSlots) {
      EvHandler* expected = nullptr;
      if (slot.compare_exchange_strong(expected, handler, std::memory_order_seq_cst))
        return &slot;
    }
    std::this_thread::yield();
  }
}

void Free(Slot* slot) {
  slot->store(nullptr, std::memory_order_seq_cst);
  if (gWaiters.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard<std::mutex> lock(gWakeMutex); }
  gWake.notify_all();
}

bool AnySlotHolds(EvHandler* handler) {
  for (Slot& slot : gSlots) {
    if (slot.load(std::memory_order_seq_cst) == handler) return true;
  }
  return false;
}

}  // namespace

bool Raise(CConn& conn, int event, int value, PacketIO* packet, Announce announce) {
  EvHandler* handler = conn.GetEvHandler();
  if (!handler || conn.IsClosed()) {
    ReleasePacketIO(packet);
    return false;
  }
  Slot* slot = Claim(handler);
  // Re-check after publishing: a host thread that cleared the handler or set
  // closed before this point is seen here; an UnregEvHandler that clears the
  // handler later sees the slot.
  if (conn.GetEvHandler() != handler || conn.IsClosed()) {
    Free(slot);
    ReleasePacketIO(packet);
    return false;
  }
  {
    HostCodeScope host;  // the logger and the handler are the host's code
    if (announce == Announce::kLog) {
      ZK_LOG("on net event, connId %u event %u val %u", conn.GetConnId(),
             static_cast<unsigned>(event), static_cast<unsigned>(value));
    }
    ConnEvent ev{conn.GetConnId(), event, value};
    handler->OnEvent(ev, packet ? &packet->packet : nullptr);
  }
  Free(slot);
  return true;
}

void WaitIdle(EvHandler* handler) {
  if (!handler || OnLoopThread()) return;
  gWaiters.fetch_add(1, std::memory_order_seq_cst);
  {
    std::unique_lock<std::mutex> lock(gWakeMutex);
    gWake.wait(lock, [handler] { return !AnySlotHolds(handler); });
  }
  gWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace EventGate
}  // namespace Zelkor
