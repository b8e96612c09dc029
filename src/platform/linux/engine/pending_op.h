// pending_op.h - internal. One overlapped operation that a socket holds until
// it completes, the FIFO that holds them, and a socket's pool of them.
//
// The caller's WSABUF array is copied into the operation at the call, as
// Windows captures it: the caller may reuse the array once the call returns.
// Operations are pooled per socket, so a socket that has reached its working
// depth allocates nothing more per call.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_PENDING_OP_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_PENDING_OP_H

#include <netinet/in.h>
#include <sys/uio.h>

#include <memory>
#include <new>

#include "platform/linux/api/winapi.h"

namespace Zelkor {
namespace Platform {

enum class OpKind : uint8_t { kRecv, kSend, kConnect, kDisconnect };

struct PendingOp {
  // The library's calls carry one buffer; a longer list goes to heapIov,
  // which stays with the operation in its pool. Every socket holds at least
  // one operation for as long as it lives, idle ones included.
  static constexpr uint32_t kInlineBuffers = 4;

  PendingOp* next = nullptr;  // link in an OpQueue or the pool
  LPOVERLAPPED overlapped = nullptr;
  uint64_t seq = 0;  // issue order on its socket
  OpKind kind = OpKind::kRecv;
  bool hasPeer = false;   // datagram send: `peer` is the destination
  uint32_t iovCount = 0;  // entries in use
  uint32_t iovFirst = 0;  // first entry not yet done (sends)
  size_t total = 0;       // bytes described
  size_t done = 0;        // bytes sent so far (sends)
  sockaddr_in peer = {};
  sockaddr* from = nullptr;  // receive: where the sender goes, at completion
  int* fromLen = nullptr;
  iovec inlineIov[kInlineBuffers] = {};
  std::unique_ptr<iovec[]> heapIov;  // when more buffers than kInlineBuffers
  uint32_t heapCapacity = 0;

  iovec* iov() { return heapIov && iovCount > kInlineBuffers ? heapIov.get() : inlineIov; }

  // Copies the caller's buffer list; false when memory runs out.
  bool SetBuffers(const WSABUF* buffers, DWORD count) {
    if (count > kInlineBuffers && count > heapCapacity) {
      heapIov.reset(new (std::nothrow) iovec[count]);
      heapCapacity = heapIov ? count : 0;
      if (!heapIov) return false;
    }
    iovCount = count;
    iovFirst = 0;
    total = 0;
    done = 0;
    iovec* dst = iov();
    for (DWORD i = 0; i < count; ++i) {
      dst[i].iov_base = buffers[i].buf;
      dst[i].iov_len = buffers[i].len;
      total += buffers[i].len;
    }
    return true;
  }

  // Records `bytes` more as sent.
  void Advance(size_t bytes) {
    done += bytes;
    iovec* v = iov();
    while (bytes > 0 && iovFirst < iovCount) {
      if (bytes >= v[iovFirst].iov_len) {
        bytes -= v[iovFirst].iov_len;
        v[iovFirst].iov_len = 0;
        ++iovFirst;
      } else {
        v[iovFirst].iov_base = static_cast<char*>(v[iovFirst].iov_base) + bytes;
        v[iovFirst].iov_len -= bytes;
        bytes = 0;
      }
    }
    while (iovFirst < iovCount && v[iovFirst].iov_len == 0) ++iovFirst;
  }
};

// FIFO of operations, linked through PendingOp::next.
class OpQueue {
 public:
  bool empty() const { return head_ == nullptr; }
  PendingOp* front() const { return head_; }

  void push_back(PendingOp* op) {
    op->next = nullptr;
    if (tail_) {
      tail_->next = op;
    } else {
      head_ = op;
    }
    tail_ = op;
  }

  void push_front(PendingOp* op) {
    op->next = head_;
    head_ = op;
    if (!tail_) tail_ = op;
  }

  PendingOp* pop_front() {
    PendingOp* op = head_;
    head_ = op->next;
    if (!head_) tail_ = nullptr;
    op->next = nullptr;
    return op;
  }

 private:
  PendingOp* head_ = nullptr;
  PendingOp* tail_ = nullptr;
};

// Free operations of one socket; kept across the socket slot's reuse.
class OpPool {
 public:
  OpPool() = default;
  OpPool(const OpPool&) = delete;
  OpPool& operator=(const OpPool&) = delete;
  ~OpPool() {
    while (free_) delete Take();
  }

  // A clean operation, or null when memory runs out.
  PendingOp* Get() {
    if (!free_) return new (std::nothrow) PendingOp;
    PendingOp* op = Take();
    op->overlapped = nullptr;
    op->hasPeer = false;
    op->from = nullptr;
    op->fromLen = nullptr;
    return op;
  }

  void Put(PendingOp* op) {
    op->next = free_;
    free_ = op;
  }

 private:
  PendingOp* Take() {
    PendingOp* op = free_;
    free_ = op->next;
    op->next = nullptr;
    return op;
  }

  PendingOp* free_ = nullptr;
};

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_PENDING_OP_H
