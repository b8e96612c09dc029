// iocp_loop.h - internal. The completion loop: one thread dequeues every
// completion from the port and dispatches it to its connection by id.
#ifndef ZELKOR_CORE_IOCP_LOOP_H
#define ZELKOR_CORE_IOCP_LOOP_H

#include <stdint.h>

#include "platform/platform.h"

namespace Zelkor {

class CConn;
struct PacketIO;

// The loop thread's procedure; returns 0 after handling IO_QUIT.
unsigned __stdcall IOCPLoop(void* unused);
// A completion without error. Loop thread only.
void IODone(uint32_t bytes, uint32_t connId, PacketIO* packet);
// A failed operation; `error` is a system error number or an ERR_* code.
// Loop thread only.
void IOFailure(uint32_t connId, int error, PacketIO* packet);
// Whether a failed receive is tolerated (may use the connection's budget).
bool CanIgnoreRecvError(CConn* conn, int error);

}  // namespace Zelkor

#endif  // ZELKOR_CORE_IOCP_LOOP_H
