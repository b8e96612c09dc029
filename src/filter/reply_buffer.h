// reply_buffer.h - internal. ReplyBuffer gathers the bytes of one handshake
// reply of a filter. TCP may cut any message into several receives, so a
// filter keeps what it has of a reply here until the reply is complete.
// Small replies stay in the inline storage; a larger one moves to the heap,
// never past the limit fixed at construction. The bytes are always followed
// by a zero byte, so a reply may be read as text.
//
// Threads: loop thread only (a filter's upward state).
#ifndef ZELKOR_FILTER_REPLY_BUFFER_H
#define ZELKOR_FILTER_REPLY_BUFFER_H

#include <stdint.h>

namespace Zelkor {

class ReplyBuffer {
 public:
  explicit ReplyBuffer(uint32_t limit);
  ~ReplyBuffer();
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;

  // Appends `n` bytes; the caller keeps Size() + n within Limit(). False when
  // memory runs out (nothing is appended then).
  bool Append(const uint8_t* bytes, uint32_t n);
  // Forgets the bytes and gives back heap storage.
  void Clear();

  const uint8_t* Data() const { return data_; }
  uint32_t Size() const { return size_; }
  uint32_t Limit() const { return limit_; }

  // Bytes held without a heap allocation.
  static constexpr uint32_t kInlineBytes = 264;

 private:
  uint8_t* data_;                        // inline_ or a heap block of limit_ + 1
  uint32_t size_;                        // bytes held
  uint32_t limit_;                       // most bytes ever held
  uint8_t inline_[kInlineBytes + 1];     // room for the trailing zero byte
};

}  // namespace Zelkor

#endif  // ZELKOR_FILTER_REPLY_BUFFER_H
