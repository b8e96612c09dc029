// segment_cutter.h - zelkor-peer's own framing parser. It cuts a TCP byte
// stream into length-prefixed segments (little-endian u32 length counting the
// whole segment, 10 header bytes included). Written apart from the library's
// framing on purpose: a fault in one cannot hide in the other.
#ifndef ZELKOR_PEER_SEGMENT_CUTTER_H
#define ZELKOR_PEER_SEGMENT_CUTTER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZelkorPeer {

// Header of every segment: u32 length, u32 uri, u16 resCode.
constexpr uint32_t kHeaderSize = 10;
// Largest length a segment may announce.
constexpr uint32_t kMaxSegment = 0x800000;

// Reads the little-endian u32 at p.
uint32_t LoadLe32(const uint8_t* p);
// Reads the little-endian u16 at p.
uint16_t LoadLe16(const uint8_t* p);
// Writes v little-endian at p.
void StoreLe32(uint8_t* p, uint32_t v);
void StoreLe16(uint8_t* p, uint16_t v);

class SegmentCutter {
 public:
  enum class Result {
    kSegment,    // a whole segment is available
    kNeedMore,   // the buffered bytes do not complete a segment yet
    kBadLength,  // the next length field is outside 10..0x800000
  };

  // Appends received bytes after the ones still buffered.
  void Feed(const uint8_t* data, size_t len);

  // Cuts the next segment off the front. On kSegment, *seg and *len name its
  // bytes, header included, valid until the next Feed. On kBadLength nothing
  // is consumed and badLength() tells the value read.
  Result Next(const uint8_t** seg, size_t* len);

  // The buffered bytes not yet cut, for in-place transformation.
  uint8_t* pending() { return buf_.data() + start_; }
  size_t pendingLen() const { return buf_.size() - start_; }

  uint32_t badLength() const { return badLength_; }

 private:
  std::vector<uint8_t> buf_;  // buffered stream; bytes before start_ are consumed
  size_t start_ = 0;          // offset of the first unconsumed byte
  uint32_t badLength_ = 0;    // the last out-of-bounds length read
};

}  // namespace ZelkorPeer

#endif  // ZELKOR_PEER_SEGMENT_CUTTER_H
