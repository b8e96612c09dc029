// io_ring.cpp - the ring over the raw io_uring system calls (no helper
// library: the three mappings and two calls below are all it takes).
//
// No submission thread is asked for, so the kernel reads the submission
// queue only inside io_uring_enter: entries it did not take may be taken
// back by moving the tail back to its head.
#include "platform/linux/engine/io_ring.h"

#include <errno.h>
#include <linux/io_uring.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>

namespace Zelkor {
namespace Platform {
namespace {

// -1 not yet decided, 0 no rings, 1 rings.
std::atomic<int> gAvailable{-1};
std::atomic<uint64_t> gCallsMade{0};

bool DecideAvailable() {
  const char* setting = getenv("ZELKOR_IO_URING");
  bool wanted = !(setting && (strcmp(setting, "0") == 0 || strcmp(setting, "off") == 0));
  gAvailable.store(wanted ? 1 : 0, std::memory_order_relaxed);
  return wanted;
}

// The calling thread's ring; `tried` once it was asked for.
struct ThreadRing {
  std::unique_ptr<IoRing> ring;
  bool tried = false;
};
thread_local ThreadRing tRing;

int Enter(int fd, unsigned toSubmit, unsigned minComplete) {
  return static_cast<int>(
      syscall(__NR_io_uring_enter, fd, toSubmit, minComplete, IORING_ENTER_GETEVENTS, nullptr, 0));
}

template <typename T>
T* At(void* base, uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

bool IoRing::Available() {
  int known = gAvailable.load(std::memory_order_relaxed);
  return known < 0 ? DecideAvailable() : known == 1;
}

void IoRing::SetAllowed(bool allowed) {
  gAvailable.store(allowed ? 1 : 0, std::memory_order_relaxed);
}

uint64_t IoRing::CallsMade() { return gCallsMade.load(std::memory_order_relaxed); }

IoRing* IoRing::ForThread() {
  if (!Available()) return nullptr;
  ThreadRing& mine = tRing;
  if (mine.ring || mine.tried) return mine.ring.get();
  mine.tried = true;
  std::unique_ptr<IoRing> ring(new (std::nothrow) IoRing);
  if (!ring || !ring->Open()) {
    // No kernel support or not allowed here: no thread tries again.
    if (ring && errno != ENOMEM) gAvailable.store(0, std::memory_order_relaxed);
    return nullptr;
  }
  mine.ring = std::move(ring);
  return mine.ring.get();
}

bool IoRing::Open() {
  io_uring_params params;
  memset(&params, 0, sizeof(params));
  int fd = static_cast<int>(syscall(__NR_io_uring_setup, kEntries, &params));
  if (fd < 0) return false;
  fd_ = fd;
  sqRingSize_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  cqRingSize_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const bool shared = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
  if (shared) sqRingSize_ = cqRingSize_ = sqRingSize_ > cqRingSize_ ? sqRingSize_ : cqRingSize_;
  const int prot = PROT_READ | PROT_WRITE;
  const int flags = MAP_SHARED | MAP_POPULATE;
  void* sq = mmap(nullptr, sqRingSize_, prot, flags, fd, IORING_OFF_SQ_RING);
  if (sq == MAP_FAILED) return false;
  sqRing_ = sq;
  void* cq = shared ? sq : mmap(nullptr, cqRingSize_, prot, flags, fd, IORING_OFF_CQ_RING);
  if (cq == MAP_FAILED) return false;
  cqRing_ = cq;
  sqesSize_ = params.sq_entries * sizeof(io_uring_sqe);
  void* sqes = mmap(nullptr, sqesSize_, prot, flags, fd, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return false;
  sqes_ = static_cast<io_uring_sqe*>(sqes);
  sqHead_ = At<unsigned>(sq, params.sq_off.head);
  sqTail_ = At<unsigned>(sq, params.sq_off.tail);
  sqMask_ = *At<unsigned>(sq, params.sq_off.ring_mask);
  sqArray_ = At<unsigned>(sq, params.sq_off.array);
  cqHead_ = At<unsigned>(cq, params.cq_off.head);
  cqTail_ = At<unsigned>(cq, params.cq_off.tail);
  cqMask_ = *At<unsigned>(cq, params.cq_off.ring_mask);
  cqes_ = At<io_uring_cqe>(cq, params.cq_off.cqes);
  return HonoursNonBlocking();
}

// Older kernels lack the socket calls, or wait for data where MSG_DONTWAIT
// asks them not to; a ring there would hold the batch's locks for as long
// as a peer keeps quiet. A read of an empty socket must fail at once with
// EAGAIN, before the kernel entry returns.
bool IoRing::HonoursNonBlocking() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  static char byte;  // outlives a read the kernel might still make
  AddRecv(pair[0], &byte, 1, 0);
  added_ = 0;
  __atomic_store_n(sqTail_, *sqTail_ + 1, __ATOMIC_RELEASE);
  bool honoured = false;
  if (Enter(fd_, 1, 0) == 1) {
    const unsigned head = *cqHead_;
    if (__atomic_load_n(cqTail_, __ATOMIC_ACQUIRE) != head) {
      honoured = cqes_[head & cqMask_].res == -EAGAIN;
      __atomic_store_n(cqHead_, head + 1, __ATOMIC_RELEASE);
    }
  }
  close(pair[0]);
  close(pair[1]);
  errno = ENOSYS;  // not to be tried again by other threads, unless memory ran out
  return honoured;
}

IoRing::~IoRing() {
  if (sqes_) munmap(sqes_, sqesSize_);
  if (cqRing_ && cqRing_ != sqRing_) munmap(cqRing_, cqRingSize_);
  if (sqRing_) munmap(sqRing_, sqRingSize_);
  if (fd_ >= 0) close(fd_);
}

void IoRing::Add(uint8_t opcode, int fd, const void* buffer, size_t length, uint32_t flags,
                 uint32_t index) {
  const unsigned slot = (*sqTail_ + added_) & sqMask_;
  sqArray_[slot] = slot;
  ++added_;
  io_uring_sqe* entry = &sqes_[slot];
  memset(entry, 0, sizeof(*entry));
  entry->opcode = opcode;
  entry->fd = fd;
  entry->addr = reinterpret_cast<uintptr_t>(buffer);
  entry->len = static_cast<uint32_t>(length);
  entry->msg_flags = flags;
  entry->user_data = index;
}

void IoRing::AddRecv(int fd, void* buffer, size_t length, uint32_t index) {
  Add(IORING_OP_RECV, fd, buffer, length, MSG_DONTWAIT, index);
}

void IoRing::AddSend(int fd, const void* buffer, size_t length, uint32_t index) {
  Add(IORING_OP_SEND, fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL, index);
}

void IoRing::Run(int* results) {
  const unsigned count = added_;
  added_ = 0;
  if (count == 0) return;
  for (unsigned i = 0; i < count; ++i) results[sqes_[(*sqTail_ + i) & sqMask_].user_data] = -EINTR;
  const unsigned submitted = Submit(count);
  gCallsMade.fetch_add(submitted, std::memory_order_relaxed);
  Reap(submitted, results);
}

unsigned IoRing::Submit(unsigned count) {
  const unsigned start = *sqTail_;
  __atomic_store_n(sqTail_, start + count, __ATOMIC_RELEASE);
  unsigned submitted = 0;
  while (submitted < count) {
    const unsigned left = count - submitted;
    int n = Enter(fd_, left, left);
    if (n > 0) {
      submitted += static_cast<unsigned>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // out of kernel resources, or refused: the rest is made by hand
  }
  if (submitted < count) __atomic_store_n(sqTail_, start + submitted, __ATOMIC_RELEASE);
  return submitted;
}

void IoRing::Reap(unsigned count, int* results) {
  unsigned head = *cqHead_;
  unsigned reaped = 0;
  while (reaped < count) {
    const unsigned tail = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head, ++reaped) {
      const io_uring_cqe& done = cqes_[head & cqMask_];
      results[done.user_data] = done.res;
    }
    __atomic_store_n(cqHead_, head, __ATOMIC_RELEASE);
    // Every call made is non-blocking: what is left completes at once.
    if (reaped < count) Enter(fd_, 0, count - reaped);
  }
}

}  // namespace Platform
}  // namespace Zelkor
