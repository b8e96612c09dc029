// reply_buffer.cpp - the bytes of a handshake reply that arrives in pieces.
#include "filter/reply_buffer.h"

#include <string.h>

#include <new>

namespace Zelkor {

ReplyBuffer::ReplyBuffer(uint32_t limit) : data_(inline_), size_(0), limit_(limit) {
  inline_[0] = 0;
}

ReplyBuffer::~ReplyBuffer() { Clear(); }

bool ReplyBuffer::Append(const uint8_t* bytes, uint32_t n) {
  if (size_ + n > kInlineBytes && data_ == inline_) {
    // One move to the heap, sized for the largest reply this buffer takes.
    uint8_t* heap = new (std::nothrow) uint8_t[limit_ + 1];
    if (!heap) return false;
    memcpy(heap, inline_, size_);
    data_ = heap;
  }
  memcpy(data_ + size_, bytes, n);
  size_ += n;
  data_[size_] = 0;
  return true;
}

void ReplyBuffer::Clear() {
  if (data_ != inline_) delete[] data_;
  data_ = inline_;
  size_ = 0;
  inline_[0] = 0;
}

}  // namespace Zelkor
