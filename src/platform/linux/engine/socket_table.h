// socket_table.h - internal. The table of sockets behind every SOCKET of this
// layer.
//
// A SOCKET is an index and a generation packed into one value (a multiple of
// 4, bit 31 clear, never INVALID_SOCKET); a closed SOCKET stays invalid
// because its slot's generation moves on. Slots are never freed, only reused,
// so a stale SOCKET from any thread finds a live mutex and a handle that no
// longer matches: WSAENOTSOCK, never a use after free. Any thread.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_SOCKET_TABLE_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_SOCKET_TABLE_H

#include <mutex>

#include "platform/linux/api/winapi.h"
#include "platform/linux/engine/overlapped_socket.h"

namespace Zelkor {
namespace Platform {

class SocketBatch;

// A new socket for descriptor `fd`; INVALID_SOCKET when the table is full or
// memory runs out (the caller still owns `fd` then).
SOCKET CreateSocket(int fd, int type);
// The open socket named `s`, with `*lock` holding its mutex; null if none.
OverlappedSocket* LockSocket(SOCKET s, SocketLock* lock);
// The same, when its mutex is free: otherwise null with `*busy` set.
OverlappedSocket* TryLockSocket(SOCKET s, SocketLock* lock, bool* busy);
// Closes the socket that `lock` holds (from LockSocket); releases the lock.
void CloseLockedSocket(OverlappedSocket* socket, SocketLock& lock);
// Gives back the slot of socket `s` (its handle before the close) once
// ConnectNow has finished a close that came while it waited.
void FreeSocketSlot(SOCKET s);
// Closes every open socket (WSACleanup).
void CloseAllSockets();
// Epoll reported `events` for the socket tagged `tag`; its reads may join
// `batch`. Dequeuing thread.
void DispatchReadiness(uint64_t tag, uint32_t events, SocketBatch* batch);
// The socket named `tag` sends what it holds for a dequeuing thread
// (held_sends.h), if it is still open; its write may join `batch` (null:
// none).
void SendHeldOn(uint64_t tag, SocketBatch* batch);

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_SOCKET_TABLE_H
