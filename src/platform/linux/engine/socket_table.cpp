// socket_table.cpp - the socket slots: chunks that are allocated as the
// table grows and never freed, a free list, and handle encoding.
//
// Lock order: a socket's mutex, then the table mutex (free list), its port's
// queue lock, or the lock of the held-socket list that it is noted in (and,
// the first time a list holds anything, the flusher's lock to wake it). The
// table mutex is never held while a socket mutex is taken, nor is a list's
// lock or the flusher's: sockets are copied out of a list and locked after
// (held_sends.h). A batch holds several sockets' mutexes, and takes a further
// one only if it is free (socket_batch.h).
#include "platform/linux/engine/socket_table.h"

#include <atomic>
#include <new>
#include <vector>

#include "platform/linux/engine/socket_batch.h"

namespace Zelkor {
namespace Platform {
namespace {

constexpr unsigned kIndexShift = 2;  // SOCKET values are multiples of 4, as on Windows
constexpr uint32_t kChunkSlots = 1024;
constexpr uint32_t kMaxChunks = 4096;  // up to 4 Mi sockets

struct Chunk {
  OverlappedSocket slots[kChunkSlots];
  uint32_t generation[kChunkSlots];  // guarded by the slot's mutex
};

class SocketTable {
 public:
  SocketTable() {
    for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
  }

  SOCKET Create(int fd, int type) {
    uint32_t index;
    if (!TakeIndex(&index)) return INVALID_SOCKET;
    Chunk* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
    uint32_t i = index % kChunkSlots;
    std::lock_guard<Platform::Lock> lock(chunk->slots[i].mutex);
    uint32_t gen = ++chunk->generation[i];
    if (gen == 0 || gen == 0xFFFFFFFFu) gen = chunk->generation[i] = 1;
    SOCKET handle = Encode(index, gen);
    chunk->slots[i].Open(fd, type, handle);
    return handle;
  }

  // `busy`: null to wait for the lock, or where to say that it was held.
  OverlappedSocket* Lock(SOCKET s, SocketLock* lock, bool* busy = nullptr) {
    uint32_t index;
    if (!Decode(s, &index)) return nullptr;
    Chunk* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
    if (!chunk) return nullptr;
    OverlappedSocket* socket = &chunk->slots[index % kChunkSlots];
    SocketLock held(socket->mutex, std::defer_lock);
    if (!busy) {
      held.lock();
    } else if (!held.try_lock()) {
      *busy = true;
      return nullptr;
    }
    if (socket->handle() != s) return nullptr;
    *lock = std::move(held);
    return socket;
  }

  // `s` is the handle the slot had before it was closed.
  void Free(SOCKET s) {
    uint32_t index;
    if (!Decode(s, &index)) return;
    std::lock_guard<Platform::Lock> lock(mutex_);
    free_.push_back(index);
  }

  void CloseAll() {
    uint32_t chunks = chunkCount_.load(std::memory_order_acquire);
    for (uint32_t c = 0; c < chunks; ++c) {
      Chunk* chunk = chunks_[c].load(std::memory_order_acquire);
      for (uint32_t i = 0; i < kChunkSlots; ++i) {
        SocketLock lock(chunk->slots[i].mutex);
        if (chunk->slots[i].handle() != INVALID_SOCKET) CloseLocked(&chunk->slots[i], lock);
      }
    }
  }

  void CloseLocked(OverlappedSocket* socket, SocketLock& lock) {
    SOCKET s = socket->handle();
    OverlappedSocket::Closed closed = socket->Close();
    lock.unlock();
    if (closed.freeSlot) Free(s);
    closed.port.reset();  // may be the port's last reference
  }

 private:
  static SOCKET Encode(uint32_t index, uint32_t generation) {
    return (static_cast<SOCKET>(generation) << 32) |
           ((static_cast<SOCKET>(index) + 1) << kIndexShift);
  }

  // The slot index `s` names, if it is shaped like a handle of this table.
  static bool Decode(SOCKET s, uint32_t* index) {
    if (s == INVALID_SOCKET || (s & ((SOCKET{1} << kIndexShift) - 1)) != 0 ||
        (s & (SOCKET{1} << 31)) != 0) {
      return false;
    }
    uint64_t slot = (s & 0x7FFFFFFFu) >> kIndexShift;
    if (slot == 0 || slot > uint64_t{kChunkSlots} * kMaxChunks) return false;
    *index = static_cast<uint32_t>(slot - 1);
    return true;
  }

  bool TakeIndex(uint32_t* index) {
    std::lock_guard<Platform::Lock> lock(mutex_);
    if (!free_.empty()) {
      *index = free_.back();
      free_.pop_back();
      return true;
    }
    if (next_ % kChunkSlots == 0) {
      uint32_t c = next_ / kChunkSlots;
      if (c >= kMaxChunks) return false;
      Chunk* chunk = new (std::nothrow) Chunk();
      if (!chunk) return false;
      try {
        free_.reserve(static_cast<size_t>(c + 1) * kChunkSlots);  // Free never allocates
      } catch (const std::bad_alloc&) {
        delete chunk;
        return false;
      }
      chunks_[c].store(chunk, std::memory_order_release);
      chunkCount_.store(c + 1, std::memory_order_release);
    }
    *index = next_++;
    return true;
  }

  std::atomic<Chunk*> chunks_[kMaxChunks];  // written once each, under mutex_
  std::atomic<uint32_t> chunkCount_{0};
  Platform::Lock mutex_;  // the free list: taken twice per socket, held briefly
  std::vector<uint32_t> free_;  // guarded by mutex_
  uint32_t next_ = 0;           // guarded by mutex_: first index never used
};

SocketTable& Table() {
  static SocketTable* table = new SocketTable;  // never destroyed: threads may outlive main
  return *table;
}

}  // namespace

SOCKET CreateSocket(int fd, int type) { return Table().Create(fd, type); }

OverlappedSocket* LockSocket(SOCKET s, SocketLock* lock) {
  return Table().Lock(s, lock);
}

OverlappedSocket* TryLockSocket(SOCKET s, SocketLock* lock, bool* busy) {
  return Table().Lock(s, lock, busy);
}

void CloseLockedSocket(OverlappedSocket* socket, SocketLock& lock) {
  Table().CloseLocked(socket, lock);
}

void FreeSocketSlot(SOCKET s) { Table().Free(s); }

void CloseAllSockets() { Table().CloseAll(); }

void SendHeldOn(uint64_t tag, SocketBatch* batch) {
  SocketLock lock;
  const SOCKET s = static_cast<SOCKET>(tag);
  OverlappedSocket* socket = batch ? batch->Lock(s, &lock) : LockSocket(s, &lock);
  if (socket) socket->SendHeld(batch, &lock);  // a closed socket sent what it held at the close
}

void DispatchReadiness(uint64_t tag, uint32_t events, SocketBatch* batch) {
  SocketLock lock;
  OverlappedSocket* socket = batch->Lock(static_cast<SOCKET>(tag), &lock);
  if (socket) socket->OnReady(events, batch, &lock);  // a closed socket's late event finds no match
}

}  // namespace Platform
}  // namespace Zelkor
