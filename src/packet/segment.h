// segment.h - internal. Segment framing of TCP streams: every segment starts
// with a little-endian header whose length counts the whole segment.
#ifndef ZELKOR_PACKET_SEGMENT_H
#define ZELKOR_PACKET_SEGMENT_H

#include <stdint.h>

namespace Zelkor {

struct PacketIO;

// Wire header at the start of every segment (little-endian fields). Its
// layout and the two bounds below are part of the library's fixed interface.
#pragma pack(push, 1)
struct SegmentHeader {
  uint32_t length;   // whole segment, header included: kMinSegment..kMaxSegment
  uint32_t uri;      // message type, the application's
  uint16_t resCode;  // 200 = success
};
#pragma pack(pop)
static_assert(sizeof(SegmentHeader) == 10, "segment header is 10 bytes");

constexpr uint32_t kMinSegment = 10;
constexpr uint32_t kMaxSegment = 0x800000;

// How a receive accumulator holds the front of a segment that has not yet
// arrived whole (AppendReceived, CompactRest), so that its memory follows the
// bytes received, not the number of receives:
// - a length not known yet (fewer than four bytes) or out of bounds (then at
//   most nine bytes; the stream is judged at ten): one block of kMinSegment;
// - a length known, with at most kGatherAhead bytes still to come: one block
//   of exactly the segment's length, into which the rest is copied as it
//   comes; once whole, that block is the segment, handed over as it is;
// - more than that still to come: the received blocks packed tight, so that
//   no block has free bytes in front and only the last has any behind.
// The capacities of the blocks held thus add up to at most the bytes held
// plus kGatherAhead (or plus the last block's capacity, if that is larger).
// One receive's worth: the size of a TCP connection's receives.
constexpr uint32_t kGatherAhead = 0x10000;

// A segment of at most kSmallSegmentCopy bytes that is exactly the bytes of a
// block whose capacity exceeds it by more than kPinSlack is copied into a
// block of its own size rather than handed over in that block, so a host
// that keeps small segments keeps small blocks, not whole receive blocks.
// Copying 4 KiB costs about what one more allocation does; anything larger
// that is handed over in a 64 KiB receive block keeps at most 16 times its
// size alive.
constexpr uint32_t kSmallSegmentCopy = 4096;
constexpr uint32_t kPinSlack = 64;

// GetSegment's bad-stream result: a distinct address that is no packet.
extern PacketIO* const kBadStream;

}  // namespace Zelkor

#endif  // ZELKOR_PACKET_SEGMENT_H
