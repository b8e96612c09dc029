// event_gate.h - internal. The one door through which the library calls the
// host's EvHandler::OnEvent, and the wait that makes "after UnregEvHandler
// returned, no call reaches the handler" hold.
//
// The rule. Raise reads the connection's handler once, then publishes "a call
// of handler H is about to run" in a slot (sequentially consistent), then
// re-reads the connection's handler and closed flag and calls only when the
// handler is still H and the connection is not closed; the slot is cleared
// when the call returns. UnregEvHandler first clears the handler, then looks
// at the slots (both sequentially consistent). Of the two, at least one sees
// the other: either Raise sees the cleared handler and does not call, or the
// waiter sees the published call and blocks until it has ended. A packet
// that is not delivered is released.
//
// ConnClose waits for nothing: it sets closed, and the re-check keeps every
// call that has not passed it from starting. A call that passed it before
// closed was set may still be running when ConnClose returns on a host thread.
//
// Waiting on the completion-loop thread (UnregEvHandler from inside OnEvent)
// would wait for itself; there the wait returns at once, and every later
// Raise already sees the cleared handler.
#ifndef ZELKOR_CONN_EVENT_GATE_H
#define ZELKOR_CONN_EVENT_GATE_H

#include "zelkor.h"

namespace Zelkor {

class CConn;
struct PacketIO;

namespace EventGate {

// How Raise announces a call.
enum class Announce {
  kSilent,  // data, partial receives, framing errors
  kLog,     // logs "on net event, connId %u event %u val %u" before the call
};

// Calls the connection's handler with (connId, event, value) and the packet's
// view, when the connection still has a handler and is not closed. The packet
// (may be null) comes with one reference: it goes to the host when delivered
// and is released otherwise. Returns whether the handler was called.
// Any thread; in practice the completion-loop thread.
bool Raise(CConn& conn, int event, int value, PacketIO* packet, Announce announce);

// Returns when no OnEvent call of `handler` that may have read it before it
// was cleared is running; blocks meanwhile, never spins. At once on the loop
// thread. Any thread.
void WaitIdle(EvHandler* handler);

}  // namespace EventGate
}  // namespace Zelkor

#endif  // ZELKOR_CONN_EVENT_GATE_H
