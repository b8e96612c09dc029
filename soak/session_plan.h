// session_plan.h - what one soak connection is meant to do: its transport,
// its route, the fault injected into it and the shape of its traffic.
#ifndef ZELKOR_SOAK_SESSION_PLAN_H
#define ZELKOR_SOAK_SESSION_PLAN_H

#include <cstdint>

namespace ZelkorSoak {

// The uris of the key exchange; zelkor-peer is started with --crypt 7001:7002.
constexpr uint32_t kKeyReqUri = 7001;
constexpr uint32_t kKeyResUri = 7002;

// Faults. kNone is a healthy connection: every segment it sends must come
// back intact and in order.
enum class Fault : int {
  kNone = 0,
  // zelkor-peer misbehaving on request
  kPeerClose,      // the peer closes after a few segments
  kPeerReset,      // the peer resets after a few segments
  kKeyShort,       // key reply of 27 bytes
  kKeyWrongUri,    // key reply with another uri
  kKeyBadKey,      // key reply whose key does not decrypt
  // the soak's own misbehaving peer
  kCloseMidSegment,  // echoes, then half a segment, then closes
  kStall,            // reads, never answers; the host gives up
  kBadLength,        // echoes, then a segment with a length out of bounds
  kKeyGarbage,       // garbage instead of a key reply
  kSocksGarbage,     // a "SOCKS5 proxy" answering garbage
  kHttpGarbage,      // an "HTTP proxy" answering garbage
  // the host misbehaving
  kHostClose,      // ConnClose at a random moment, data in flight
  kCloseInEvent,   // ConnClose from inside OnEvent
  kUnregInEvent,   // UnregEvHandler from inside OnEvent
  kGroupUnreg,     // UnregEvHandler of a handler shared by several busy connections
  kDeadUdpPort,    // datagrams to a port where nothing listens
  kNoDescriptors,  // connect while the process is out of file descriptors
  // hostile peers of the misbehaving peer, and the hosts that meet them
  kNeverRead,     // variant: the peer never reads; the host sends until refused or HIGH, then closes
  kTrickleLarge,  // the peer announces an 8 MiB segment and sends it a byte at a time
  kBurstClose,    // the host sends a burst to a slow reader and closes at once
  kCount
};

const char* FaultName(Fault fault);

// How a kNeverRead host fills the queue of a peer that never reads.
enum class NeverReadForm : int {
  kDefaultBound = 0,  // no flow record: one 1 MiB packet sent again and again until ERR_QUEUE_FULL
  kSmallBound,        // a 2 MiB bound, fresh packets until ERR_QUEUE_FULL
  kHighMark,          // a 1 MiB high mark: fresh packets, a burst per tick, until EV_SEND_QUEUE_HIGH
  kCount
};

// The flow records of the kNeverRead forms (the default bound is the
// library's documented one).
constexpr uint64_t kDefaultQueueBound = 0x4000000;
constexpr uint32_t kSmallBound = 0x200000;
constexpr uint32_t kHighMarkBound = 0x800000;
constexpr uint32_t kHighMark = 0x100000;
constexpr uint32_t kHighMarkLow = 0x40000;

enum class Transport { kTcp, kUdp };

// How a TCP connection reaches its peer.
enum class Route {
  kDirect,
  kSocks5,    // through the real SOCKS5 proxy given with --socks5
  kBadSocks,  // "proxy" is the misbehaving peer (SOCKS5)
  kBadHttp,   // "proxy" is the misbehaving peer (HTTP CONNECT)
};

// When a kHostClose host closes.
enum class CloseMoment {
  kBeforeConnected,  // right after ConnConnect returned
  kAfterSend,        // right after a ConnSend, the segment in flight
  kAfterEchoes,      // after closeAfter echoes
};

struct SessionPlan {
  uint32_t tag = 0;  // unique in the run; carried in every segment
  Fault fault = Fault::kNone;
  int variant = 0;  // which form of the fault
  Transport transport = Transport::kTcp;
  Route route = Route::kDirect;
  bool crypt = false;
  uint32_t destIp = 0;  // network byte order
  uint16_t destPort = 0;
  uint32_t proxyIp = 0;  // network byte order
  uint16_t proxyPort = 0;
  uint32_t segments = 0;   // segments to exchange
  uint32_t window = 1;     // segments in flight at most
  uint32_t maxLen = 0;     // largest segment
  uint32_t closeAfter = 0;  // echoes before a host close / a peer fault
  CloseMoment closeMoment = CloseMoment::kAfterEchoes;
  uint32_t stallMs = 0;  // no progress for this long: the host closes
  bool loopDriven = false;  // driven from inside OnEvent instead of a host thread
  int group = -1;           // shared-handler group (kGroupUnreg), or -1
  uint32_t stage2 = 0;      // segments held back until the round opens stage 2 (0: none)
  uint32_t stage3 = 0;      // likewise for stage 3
  bool hold = true;         // after the last echo, wait for the ramp before closing
  int startStage = 1;       // started once the round has reached this stage
  uint64_t seed = 0;
  // The stream of segments. Every healthy session sends segments 0, 1, ...
  // of (streamTag, seed); with `repeat` > 1 it passes each packet to ConnSend
  // that many times in a row, so that a packet is sent again while its
  // earlier sends are under way (sends counts every one).
  uint32_t streamTag = 0;   // the tag in the segments: the session's, or its broadcast's
  uint32_t repeat = 1;
  uint32_t minLen = 0;      // with minLen > 0 every segment is minLen..maxLen long
  int cast = -1;            // broadcast group: one packet per segment for all its members, or -1
  bool castAddr = false;    // the broadcast's packets carry the UDP peer's address in `addr`
  bool closeUnderLock = false;  // ConnClose while holding the lock its OnEvent takes
  // Flow control (EXT_FLOW): the bound and marks; 0 = no flow record.
  uint32_t flowBound = 0;
  uint32_t flowHigh = 0;
  uint32_t flowLow = 0;
  bool pace = false;        // sends in bursts, stops at EV_SEND_QUEUE_HIGH, goes on at LOW
  // UDP: where the misbehaving peer's stranger socket sends from (host
  // byte order); datagrams from there are not the session's echoes.
  uint16_t strangerPort = 0;
  bool oddUdp = false;      // the peer mixes empty and oversized datagrams into its echoes
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_SESSION_PLAN_H
