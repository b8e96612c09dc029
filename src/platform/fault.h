// fault.h - internal. Fault-injection seam of the platform layer, for tests
// that must show failure paths with real sockets where the system cannot be
// made to fail on demand. Every function is safe to call from any thread.
// Available where ZELKOR_HAVE_FAULTS is 1 (our own layer); the real Windows
// API has no seam, and tests that need one skip there.
#ifndef ZELKOR_PLATFORM_FAULT_H
#define ZELKOR_PLATFORM_FAULT_H

#include <stdint.h>

#include "platform/platform.h"  // ZELKOR_HAVE_FAULTS, with the platform's choice

namespace Zelkor {
namespace Fault {

// Calls of the layer that a test can make fail.
enum class Point {
  WSAStartup,        // WSAStartup returns an error
  CreatePort,        // CreateIoCompletionPort making a new port
  Associate,         // CreateIoCompletionPort associating a socket
  PostCompletion,    // PostQueuedCompletionStatus
  CreateThread,      // _beginthreadex
  CreateSocket,      // WSASocketW
  Bind,              // bind
  GetConnectEx,      // WSAIoctl fetching ConnectEx
  GetDisconnectEx,   // WSAIoctl fetching DisconnectEx
  UdpConnReset,      // WSAIoctl SIO_UDP_CONNRESET
  ConnectEx,         // the ConnectEx call itself refuses at once
  Connect,           // the fallback connect
  DisconnectEx,      // the DisconnectEx call itself refuses at once
  Send,              // WSASend / WSASendTo refuse at once
  Recv,              // WSARecv / WSARecvFrom refuse at once
  SetSockOpt,        // setsockopt
  GetSockOpt,        // getsockopt
  IoctlSocket,       // ioctlsocket
  kCount
};

// The next `times` calls at `point` fail with the Windows error `error`.
void Arm(Point point, uint32_t error, int times = 1);
// The next `times` receive completions on the socket associated with
// completion key `key` complete as failed with `error` (the bytes stay in the
// socket for the receive after).
void ArmRecvCompletion(uintptr_t key, uint32_t error, int times = 1);
// Disarms everything.
void Clear();

// Receive system calls that found nothing to read, since the process
// started. The layer skips a read that can only fail so; a test reads the
// count to show that it did. Not reset by Clear.
uint64_t EmptyReads();

// Stream send system calls made, since the process started: a call that
// writes several queued sends at once counts once. Not reset by Clear.
uint64_t StreamSendCalls();
// Of those, the ones the calling thread made.
uint64_t StreamSendCallsOnThisThread();

}  // namespace Fault
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_FAULT_H
