// event_gate.cpp - the library's only call site of EvHandler::OnEvent.
//
// The slots say which calls are running. Only the completion-loop thread
// raises events and a call does not nest (nothing a host may call from inside
// OnEvent raises an event synchronously), so one slot is in use at a time;
// the others are head-room so that the gate stays correct even if that
// changed. A Raise that finds every slot taken waits for one to free.
#include "conn/event_gate.h"

#include <atomic>
#include <thread>

#include "conn/conn.h"
#include "core/library.h"
#include "core/log.h"
#include "packet/packet_io.h"

namespace Zelkor {
namespace EventGate {
namespace {

// One call that is running, or about to run.
struct Slot {
  std::atomic<EvHandler*> handler{nullptr};  // null: the slot is free
  std::atomic<uint32_t> connId{0};           // 0 never names a connection
};

constexpr int kSlots = 8;
Slot gSlots[kSlots];

// Takes a free slot for `handler`.
Slot* Claim(EvHandler* handler) {
  for (;;) {
    for (Slot& slot : gSlots) {
      EvHandler* expected = nullptr;
      if (slot.handler.compare_exchange_strong(expected, handler, std::memory_order_seq_cst))
        return &slot;
    }
    std::this_thread::yield();
  }
}

void Free(Slot* slot) {
  slot->connId.store(0, std::memory_order_seq_cst);
  slot->handler.store(nullptr, std::memory_order_seq_cst);
}

// Waits while any slot holds `value` in the field `field` points to.
template <typename T>
void WaitWhile(std::atomic<T> Slot::*field, T value) {
  for (Slot& slot : gSlots) {
    while ((slot.*field).load(std::memory_order_seq_cst) == value) std::this_thread::yield();
  }
}

}  // namespace

bool Raise(CConn& conn, int event, int value, PacketIO* packet, Announce announce) {
  EvHandler* handler = conn.GetEvHandler();
  if (!handler || conn.IsClosed()) {
    ReleasePacketIO(packet);
    return false;
  }
  Slot* slot = Claim(handler);
  slot->connId.store(conn.GetConnId(), std::memory_order_seq_cst);
  // Re-check after publishing: a host thread that cleared the handler or set
  // closed before this point is seen here; one that does it later sees the slot.
  if (conn.GetEvHandler() != handler || conn.IsClosed()) {
    Free(slot);
    ReleasePacketIO(packet);
    return false;
  }
  if (announce == Announce::kLog) {
    ZK_LOG("on net event, connId %u event %u val %u", conn.GetConnId(),
           static_cast<unsigned>(event), static_cast<unsigned>(value));
  }
  ConnEvent ev{conn.GetConnId(), event, value};
  handler->OnEvent(ev, packet ? &packet->packet : nullptr);
  Free(slot);
  return true;
}

void WaitIdle(EvHandler* handler) {
  if (!handler || OnLoopThread()) return;
  WaitWhile<EvHandler*>(&Slot::handler, handler);
}

void WaitConnIdle(uint32_t connId) {
  if (connId == 0 || OnLoopThread()) return;
  WaitWhile<uint32_t>(&Slot::connId, connId);
}

}  // namespace EventGate
}  // namespace Zelkor
