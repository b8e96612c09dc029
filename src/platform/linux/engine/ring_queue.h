// ring_queue.h - internal. A growable FIFO ring of trivially copyable
// records, which a record may also join at the front: pushing allocates only
// when the ring is full, so a queue that has reached its working size
// allocates no more. Not thread-safe.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_RING_QUEUE_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_RING_QUEUE_H

#include <stddef.h>

#include <type_traits>
#include <vector>

namespace Zelkor {
namespace Platform {

template <typename T>
class RingQueue {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  // May throw std::bad_alloc when the ring must grow; the queue is then unchanged.
  void push(const T& value) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = value;
    ++count_;
  }

  // As push, but the record is the next to be popped.
  void push_front(const T& value) {
    if (count_ == slots_.size()) Grow();
    head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
    slots_[head_] = value;
    ++count_;
  }

  // Precondition: not empty.
  T pop() {
    T value = slots_[head_];
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
    return value;
  }

  void clear() {
    head_ = 0;
    count_ = 0;
  }

 private:
  void Grow() {
    std::vector<T> bigger(slots_.empty() ? 64 : slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = slots_[(head_ + i) & (slots_.size() - 1)];
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;  // size is 0 or a power of two
  size_t head_ = 0;       // index of the oldest record
  size_t count_ = 0;
};

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_RING_QUEUE_H
