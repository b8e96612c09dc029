// io_ring.h - internal. A batch of socket reads and writes made in one
// kernel entry (io_uring), for the thread that dispatches a port's readiness
// or sends what it holds: on a machine where every system call pays for
// speculation barriers, one entry for a whole batch costs far less than one
// per socket.
//
// The ring is used synchronously: Run submits what was added and waits for
// every result before it returns, so no call outlives the locks and buffers
// its caller holds. Every call is made non-blocking (MSG_DONTWAIT), so the
// wait ends as soon as the kernel has made them.
//
// Each thread has its own ring, made on first use. Where io_uring cannot be
// had (an older kernel, a container that forbids it, ZELKOR_IO_URING=0 in the
// environment), ForThread says so and the caller makes the calls one by one.
// One thread only: the thread whose ring it is.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_IO_RING_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_IO_RING_H

#include <stddef.h>
#include <stdint.h>

struct io_uring_sqe;
struct io_uring_cqe;

namespace Zelkor {
namespace Platform {

class IoRing {
 public:
  static constexpr unsigned kEntries = 64;  // calls per Run at most

  // The calling thread's ring, or null when there is none to be had.
  static IoRing* ForThread();
  // Whether threads may use rings: decided from the environment on first
  // use, then by SetAllowed (which tests use to take either path).
  static bool Available();
  static void SetAllowed(bool allowed);
  // Calls made through rings so far, by every thread.
  static uint64_t CallsMade();

  ~IoRing();
  IoRing(const IoRing&) = delete;
  IoRing& operator=(const IoRing&) = delete;

  // Adds recv(fd, buffer, length, MSG_DONTWAIT); `index` comes back with its
  // result. At most kEntries calls between runs.
  void AddRecv(int fd, void* buffer, size_t length, uint32_t index);
  // Adds send(fd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL).
  void AddSend(int fd, const void* buffer, size_t length, uint32_t index);
  // Makes the added calls and waits for all of them. `results[index]` is
  // each call's return: bytes, or -errno. A call the ring could not make
  // reads -EINTR (make it again by hand). Clears the batch.
  void Run(int* results);

 private:
  IoRing() = default;
  bool Open();
  bool HonoursNonBlocking();
  // Adds a socket call of `opcode` on one buffer.
  void Add(uint8_t opcode, int fd, const void* buffer, size_t length, uint32_t flags,
           uint32_t index);
  // Enters the kernel until every added call is made; how many were handed
  // to it (the others cannot be made by the ring).
  unsigned Submit(unsigned count);
  void Reap(unsigned count, int* results);

  int fd_ = -1;
  void* sqRing_ = nullptr;
  size_t sqRingSize_ = 0;
  void* cqRing_ = nullptr;  // the same mapping as sqRing_ on kernels that share it
  size_t cqRingSize_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  size_t sqesSize_ = 0;
  unsigned* sqHead_ = nullptr;
  unsigned* sqTail_ = nullptr;
  unsigned sqMask_ = 0;
  unsigned* sqArray_ = nullptr;
  unsigned* cqHead_ = nullptr;
  unsigned* cqTail_ = nullptr;
  unsigned cqMask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  unsigned added_ = 0;
};

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_IO_RING_H
