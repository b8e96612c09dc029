// segment_pattern.h - the bytes every benchmark segment and datagram carries,
// and their check.
//
// Layout (little-endian): u32 length of the whole segment, u32 uri, u16
// resCode (the 10-byte segment header), u64 sequence number, u32 check word,
// then filler. The check word is a mix of the sequence number and a running
// sum over the filler, so producing a segment costs one copy and a patch while
// checking an echo reads every byte.
#ifndef ZELKOR_BENCH_SEGMENT_PATTERN_H
#define ZELKOR_BENCH_SEGMENT_PATTERN_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace bench {

constexpr uint32_t kSegmentUri = 0x7e10;
constexpr uint16_t kSegmentResCode = 200;
constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kPatternHeader = 22;  // segment header, sequence, check word

// Reads a little-endian u32.
uint32_t LoadLe32(const uint8_t* p);
// Reads the u32 length field at the front of a segment.
inline uint32_t SegmentLength(const uint8_t* p) { return LoadLe32(p); }

class SegmentPattern {
 public:
  // `size` is the whole segment, at least kPatternHeader bytes.
  explicit SegmentPattern(uint32_t size);

  uint32_t Size() const { return size_; }
  // Writes segment `seq` into `dst` (Size() bytes).
  void Write(uint8_t* dst, uint64_t seq) const;
  // True when `data`/`len` is exactly segment `seq`.
  bool Check(const uint8_t* data, size_t len, uint64_t seq) const;
  // The sequence number written in a segment (no check).
  static uint64_t SeqOf(const uint8_t* data);

 private:
  uint32_t CheckWord(uint64_t seq, uint32_t fillerSum) const;

  uint32_t size_;
  std::unique_ptr<uint8_t[]> bytes_;  // the template: header and filler
  uint32_t fillerSum_;                // FillerSum over the template's filler
};

}  // namespace bench

#endif  // ZELKOR_BENCH_SEGMENT_PATTERN_H
