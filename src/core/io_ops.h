// io_ops.h - internal. Operation codes carried by every PacketIO: they tell
// the completion loop what finished.
#ifndef ZELKOR_CORE_IO_OPS_H
#define ZELKOR_CORE_IO_OPS_H

#include <stdint.h>

namespace Zelkor {

// Part of the library's fixed interface: log lines print these values ("evt %x").
enum IoOp : uint32_t {
  IO_CONNECT = 0x1000,     // TCP connect done
  IO_UDP_OPEN = 0x1001,    // UDP socket ready
  IO_SEND = 0x1002,        // a send done
  IO_RECV = 0x1003,        // a receive done
  IO_DISCONNECT = 0x1004,  // a disconnect done
  IO_ARM_TIMER = 0x1005,   // posted by hand: arm a loop timer (loop_timers.h)
  IO_SEND_QUEUE_HIGH = 0x1006,  // posted by hand: a connection's queued sends passed its high mark
  IO_QUIT = 0x2000,        // the loop is to end; also the op of a new packet
};

}  // namespace Zelkor

#endif  // ZELKOR_CORE_IO_OPS_H
