// segment_cutter.cpp - cutting a byte stream into length-prefixed segments.
#include "segment_cutter.h"

namespace ZelkorPeer {

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t LoadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void SegmentCutter::Feed(const uint8_t* data, size_t len) {
  // Drop the consumed prefix before growing, so the buffer stays near the
  // size of one segment plus one read.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= buf_.size() / 2)) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), data, data + len);
}

SegmentCutter::Result SegmentCutter::Next(const uint8_t** seg, size_t* len) {
  size_t avail = pendingLen();
  // The length field is judged as soon as its four bytes are here.
  if (avail < 4) return Result::kNeedMore;
  uint32_t length = LoadLe32(pending());
  if (length < kHeaderSize || length > kMaxSegment) {
    badLength_ = length;
    return Result::kBadLength;
  }
  if (avail < length) return Result::kNeedMore;
  *seg = pending();
  *len = length;
  start_ += length;
  return Result::kSegment;
}

}  // namespace ZelkorPeer
