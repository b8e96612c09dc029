// segment.h - internal. Segment framing of TCP streams: every segment starts
// with a little-endian header whose length counts the whole segment.
#ifndef ZELKOR_PACKET_SEGMENT_H
#define ZELKOR_PACKET_SEGMENT_H

#include <stdint.h>

namespace Zelkor {

struct PacketIO;

// Wire header at the start of every segment (little-endian fields).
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

// GetSegment's bad-stream result: a distinct address that is no packet.
extern PacketIO* const kBadStream;

}  // namespace Zelkor

#endif  // ZELKOR_PACKET_SEGMENT_H
