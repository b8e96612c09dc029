// round_planner.cpp - the connections of each round.
#include "round_planner.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <map>
#include <utility>

#include "soak_segment.h"

namespace ZelkorSoak {

namespace {

constexpr uint32_t kHealthyStallMs = 20000;
constexpr uint32_t kLargeTcp = 262144;
constexpr uint32_t kLargeCrypt = 65536;
// Well inside the library's 32 KiB datagram receive, and small enough that
// every UDP connection's datagram in flight at once fits the peer's default
// socket buffer.
constexpr uint32_t kLargeUdp = 4096;
constexpr uint32_t kFaultLen = 4096;
constexpr int kGroupSize = 4;
// Hostile peers.
constexpr uint32_t kHonestLen = 0x800000;  // the largest segment there is
constexpr uint32_t kNeverReadConnectMs = 5000;
constexpr uint32_t kPaceBound = 0x400000;
constexpr uint32_t kPaceHigh = 0x80000;
constexpr uint32_t kPaceLow = 0x20000;
constexpr uint32_t kPaceMinLen = 0x4000;
constexpr uint32_t kPaceMaxLen = 0x10000;
// A burst: 16 MiB, well inside the default bound, more than the sockets hold.
constexpr uint32_t kBurstSegments = 256;
constexpr uint32_t kBurstLen = 0x10000;


uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// Transports a host fault is tried on.
struct HostFaultTarget {
  Transport transport;
  bool crypt;
  Route route;
};

// Forms of a fault: one per listener of the misbehaving peer.
int Variants(Fault f) {
  switch (f) {
    case Fault::kCloseMidSegment: return VariantCount(Misbehaviour::kCloseMidSegment);
    case Fault::kBadLength: return VariantCount(Misbehaviour::kBadLength);
    case Fault::kKeyGarbage: return VariantCount(Misbehaviour::kKeyGarbage);
    case Fault::kSocksGarbage: return VariantCount(Misbehaviour::kSocksGarbage);
    case Fault::kHttpGarbage: return VariantCount(Misbehaviour::kHttpGarbage);
    default: return 1;
  }
}

}  // namespace

uint32_t RoundPlanner::Between(uint32_t lo, uint32_t hi) {
  return lo + static_cast<uint32_t>(rng_() % (uint64_t{hi} - lo + 1));
}

SessionPlan RoundPlanner::Healthy(Transport t, bool crypt, Route route) {
  SessionPlan p;
  p.transport = t;
  p.crypt = crypt;
  p.route = route;
  p.destIp = Loopback();
  p.destPort = t == Transport::kUdp ? ends_.echoUdp : crypt ? ends_.cryptTcp : ends_.echoTcp;
  if (route == Route::kSocks5) {
    p.proxyIp = opts_.socksIp;
    p.proxyPort = opts_.socksPort;
  }
  p.segments = Between(opts_.segMin, opts_.segMax);
  p.window = t == Transport::kUdp ? 1 : Between(1, 4);
  p.maxLen = t == Transport::kUdp ? kLargeUdp : (crypt || route != Route::kDirect) ? kLargeCrypt : kLargeTcp;
  p.stallMs = kHealthyStallMs;
  if (t == Transport::kUdp) p.strangerPort = ends_.bad->StrangerPort();
  // A host closing under the lock its OnEvent takes, now and then.
  p.closeUnderLock = rng_() % 4 == 0;
  return p;
}

SessionPlan RoundPlanner::OddUdp() {
  SessionPlan p = Healthy(Transport::kUdp, false, Route::kDirect);
  p.destPort = ends_.bad->OddUdpPort();
  p.oddUdp = true;
  p.hold = false;
  return p;
}

SessionPlan RoundPlanner::NeverRead(NeverReadForm form) {
  SessionPlan p = Healthy(Transport::kTcp, false, Route::kDirect);
  p.fault = Fault::kNeverRead;
  p.variant = static_cast<int>(form);
  p.destPort = ends_.bad->Port(Misbehaviour::kNeverRead, 0);
  p.segments = 1;  // filled by FillOne, not by segments
  p.hold = false;
  p.closeUnderLock = false;
  p.stallMs = kNeverReadConnectMs;
  if (form == NeverReadForm::kSmallBound) p.flowBound = kSmallBound;
  if (form == NeverReadForm::kHighMark) {
    p.flowBound = kHighMarkBound;
    p.flowHigh = kHighMark;
    p.flowLow = kHighMarkLow;
  }
  return p;
}

SessionPlan RoundPlanner::BurstClose() {
  SessionPlan p = Healthy(Transport::kTcp, false, Route::kDirect);
  p.fault = Fault::kBurstClose;
  p.destPort = ends_.bad->Port(Misbehaviour::kSink, 0);
  p.segments = kBurstSegments;
  p.window = p.segments;  // all at once, then ConnClose
  p.minLen = kBurstLen;
  p.maxLen = kBurstLen;
  p.hold = false;
  p.closeUnderLock = false;
  p.stallMs = kNeverReadConnectMs;
  return p;
}

SessionPlan RoundPlanner::Pacing() {
  SessionPlan p = Healthy(Transport::kTcp, false, Route::kDirect);
  p.destPort = ends_.bad->Port(Misbehaviour::kSlowRead, 0);
  p.pace = true;
  p.hold = false;
  p.segments = opts_.paceSegments;
  p.window = p.segments;  // only the queue events hold it back
  p.minLen = kPaceMinLen;
  p.maxLen = kPaceMaxLen;
  p.flowBound = kPaceBound;
  p.flowHigh = kPaceHigh;
  p.flowLow = kPaceLow;
  return p;
}

SessionPlan RoundPlanner::Faulty(Fault f, int variant) {
  SessionPlan p = Healthy(Transport::kTcp, false, Route::kDirect);
  p.fault = f;
  p.variant = variant;
  p.maxLen = kFaultLen;
  p.hold = false;
  p.segments = 4;
  p.window = 2;
  const BadPeer& bad = *ends_.bad;
  switch (f) {
    case Fault::kPeerClose:
      p.destPort = ends_.closeTcp;
      p.closeAfter = ends_.closeAfter;
      p.segments = p.closeAfter + 4;
      break;
    case Fault::kPeerReset:
      p.destPort = ends_.resetTcp;
      p.closeAfter = ends_.resetAfter;
      p.segments = p.closeAfter + 4;
      break;
    case Fault::kKeyShort:
    case Fault::kKeyWrongUri:
    case Fault::kKeyBadKey:
      p.crypt = true;
      p.destPort = f == Fault::kKeyShort      ? ends_.keyShortTcp
                   : f == Fault::kKeyWrongUri ? ends_.keyWrongUriTcp
                                              : ends_.keyBadKeyTcp;
      break;
    case Fault::kCloseMidSegment:
      p.destPort = bad.Port(Misbehaviour::kCloseMidSegment, variant);
      p.closeAfter = EchoesBefore(Misbehaviour::kCloseMidSegment, variant);
      p.segments = p.closeAfter + 3;
      p.window = 1;
      break;
    case Fault::kStall:
      p.destPort = bad.Port(Misbehaviour::kStall, 0);
      p.stallMs = Between(300, 1500);
      break;
    case Fault::kBadLength:
      p.destPort = bad.Port(Misbehaviour::kBadLength, variant);
      p.closeAfter = EchoesBefore(Misbehaviour::kBadLength, variant);
      p.segments = p.closeAfter + 3;
      p.window = 1;
      break;
    case Fault::kKeyGarbage:
      p.crypt = true;
      p.destPort = bad.Port(Misbehaviour::kKeyGarbage, variant);
      break;
    case Fault::kSocksGarbage:
      p.route = Route::kBadSocks;
      p.proxyIp = Loopback();
      p.proxyPort = bad.Port(Misbehaviour::kSocksGarbage, variant);
      break;
    case Fault::kHttpGarbage:
      p.route = Route::kBadHttp;
      p.proxyIp = Loopback();
      p.proxyPort = bad.Port(Misbehaviour::kHttpGarbage, variant);
      break;
    case Fault::kDeadUdpPort:
      p.transport = Transport::kUdp;
      p.destPort = ends_.deadUdp;
      p.segments = 3;
      p.window = 1;
      p.stallMs = Between(300, 1000);
      break;
    default:
      break;
  }
  return p;
}

void RoundPlanner::AddHostFaults(RoundPlan* plan) {
  std::vector<HostFaultTarget> targets = {{Transport::kTcp, false, Route::kDirect},
                                          {Transport::kUdp, false, Route::kDirect},
                                          {Transport::kTcp, true, Route::kDirect}};
  if (opts_.socksPort) targets.push_back({Transport::kTcp, true, Route::kSocks5});
  const CloseMoment moments[] = {CloseMoment::kBeforeConnected, CloseMoment::kAfterSend,
                                 CloseMoment::kAfterEchoes};
  const Fault kinds[] = {Fault::kHostClose, Fault::kCloseInEvent, Fault::kUnregInEvent};
  for (uint32_t n = 0; n < opts_.faults; ++n) {
    for (Fault kind : kinds) {
      int variant = 0;
      for (CloseMoment moment : moments) {
        for (const HostFaultTarget& t : targets) {
          // Inside OnEvent: plain TCP and UDP are enough to reach every path.
          if (kind != Fault::kHostClose && (t.crypt || t.route != Route::kDirect)) continue;
          SessionPlan p = Healthy(t.transport, t.crypt, t.route);
          p.fault = kind;
          p.variant = variant++;
          p.hold = false;
          p.closeMoment = moment;
          p.closeAfter = Between(0, p.segments - 1);
          p.loopDriven = kind != Fault::kHostClose;
          p.closeUnderLock = !p.loopDriven && p.variant % 2 == 1;
          plan->sessions.push_back(p);
        }
      }
    }
    // One handler for connections of every kind: the unregistration finds
    // them in the middle of whatever they are doing.
    for (int m = 0; m < kGroupSize; ++m) {
      const HostFaultTarget& t = targets[m % targets.size()];
      SessionPlan p = Healthy(t.transport, t.crypt, t.route);
      p.fault = Fault::kGroupUnreg;
      p.segments = 400;  // still busy when the handler goes
      p.window = t.transport == Transport::kUdp ? 1 : 4;
      p.maxLen = t.transport == Transport::kUdp ? kLargeUdp : 8192;
      p.group = plan->groups;
      p.closeUnderLock = false;
      plan->sessions.push_back(p);
    }
    ++plan->groups;
  }
}

void RoundPlanner::Finish(RoundPlan* plan, int round, bool shuffle) {
  if (shuffle) std::shuffle(plan->sessions.begin(), plan->sessions.end(), rng_);
  std::map<int, std::pair<uint32_t, uint64_t>> streams;  // broadcast -> its tag and seed
  for (size_t i = 0; i < plan->sessions.size(); ++i) {
    SessionPlan& p = plan->sessions[i];
    p.tag = nextTag_++;  // unique over the whole run
    p.seed = Mix64(rng_() ^ (uint64_t(round) << 40) ^ i);
    p.streamTag = p.tag;
    if (p.cast < 0) continue;
    // Every member of a broadcast expects the same stream: its first member's.
    auto it = streams.emplace(p.cast, std::make_pair(p.tag, p.seed)).first;
    p.streamTag = it->second.first;
    p.seed = it->second.second;
  }
}

void RoundPlanner::AddCasts(RoundPlan* plan) {
  struct Member {
    Transport transport;
    bool crypt;
    Route route;
  };
  for (uint32_t c = 0; c < opts_.casts; ++c) {
    const int index = static_cast<int>(plan->casts.size());
    std::vector<Member> members = {{Transport::kTcp, false, Route::kDirect},
                                   {Transport::kTcp, false, Route::kDirect},
                                   {Transport::kTcp, true, Route::kDirect},
                                   {Transport::kTcp, true, Route::kDirect}};
    if (opts_.socksPort) members.push_back({Transport::kTcp, true, Route::kSocks5});
    // Half of them take a UDP member too, and then datagram-sized segments.
    const bool udp = c % 2 == 0;
    if (udp) members.push_back({Transport::kUdp, false, Route::kDirect});
    CastPlan cast;
    cast.members = static_cast<int>(members.size());
    cast.addr = udp && c % 4 == 0;
    plan->casts.push_back(cast);
    const uint32_t segments = Between(opts_.segMin, opts_.segMax);
    const uint32_t repeat = Between(1, 3);
    for (const Member& m : members) {
      SessionPlan p = Healthy(m.transport, m.crypt, m.route);
      p.cast = index;
      p.castAddr = cast.addr;
      p.repeat = repeat;
      p.segments = segments * repeat;
      p.maxLen = udp ? kLargeUdp : kLargeCrypt;
      if (m.transport == Transport::kTcp) p.window = Between(repeat, 4 + repeat);
      plan->sessions.push_back(p);
    }
  }
}

// Some ordinary sessions send each packet two or three times in a row, the
// earlier sends still under way.
void RoundPlanner::AddRepeats(RoundPlan* plan) {
  for (SessionPlan& p : plan->sessions) {
    if (p.fault != Fault::kNone || p.cast >= 0 || p.oddUdp || rng_() % 6 != 0) continue;
    p.repeat = Between(2, 3);
    p.segments *= p.repeat;
    if (p.transport == Transport::kTcp) p.window = Between(p.repeat, 2 * p.repeat + 2);
  }
}

RoundPlan RoundPlanner::Mixed(int round) {
  RoundPlan plan;
  for (uint32_t i = 0; i < opts_.tcp; ++i) plan.sessions.push_back(Healthy(Transport::kTcp, false, Route::kDirect));
  for (uint32_t i = 0; i < opts_.crypt; ++i) plan.sessions.push_back(Healthy(Transport::kTcp, true, Route::kDirect));
  for (uint32_t i = 0; i < opts_.udp; ++i) plan.sessions.push_back(Healthy(Transport::kUdp, false, Route::kDirect));
  if (opts_.socksPort) {
    for (uint32_t i = 0; i < opts_.proxied; ++i)
      plan.sessions.push_back(Healthy(Transport::kTcp, i % 2 == 1, Route::kSocks5));
  }
  // Healthy too: the echo comes back a few bytes at a time.
  for (uint32_t i = 0; i < 2 * opts_.faults; ++i) {
    SessionPlan p = Healthy(Transport::kTcp, false, Route::kDirect);
    p.destPort = ends_.bad->Port(Misbehaviour::kTrickle, 0);
    p.segments = Between(2, 6);
    p.maxLen = 2048;
    plan.sessions.push_back(p);
  }
  const Fault peerFaults[] = {
      Fault::kPeerClose,       Fault::kPeerReset, Fault::kKeyShort,  Fault::kKeyWrongUri,
      Fault::kKeyBadKey,       Fault::kDeadUdpPort, Fault::kCloseMidSegment, Fault::kStall,
      Fault::kBadLength,       Fault::kKeyGarbage, Fault::kSocksGarbage, Fault::kHttpGarbage,
  };
  for (uint32_t n = 0; n < opts_.faults; ++n) {
    for (Fault f : peerFaults) {
      for (int v = 0; v < Variants(f); ++v) plan.sessions.push_back(Faulty(f, v));
    }
  }
  for (uint32_t i = 0; i < 2 * opts_.faults; ++i) plan.sessions.push_back(OddUdp());
  AddRepeats(&plan);
  AddCasts(&plan);
  AddHostFaults(&plan);
  Finish(&plan, round, true);
  return plan;
}

RoundPlan RoundPlanner::Hostile(int round) {
  RoundPlan plan;
  plan.hostile = true;
  const BadPeer& bad = *ends_.bad;
  for (uint32_t i = 0; i < opts_.trickles; ++i) {
    SessionPlan p = Healthy(Transport::kTcp, false, Route::kDirect);
    p.fault = Fault::kTrickleLarge;
    p.destPort = bad.Port(Misbehaviour::kTrickleLarge, 0);
    p.segments = 0;
    p.hold = false;
    p.closeUnderLock = false;
    p.stallMs = opts_.trickleMs;
    p.startStage = 1;
    plan.sessions.push_back(p);
  }
  for (uint32_t i = 0; i < opts_.honest; ++i) {
    SessionPlan p = Healthy(Transport::kTcp, false, Route::kDirect);
    p.destPort = bad.Port(Misbehaviour::kSmallPieces, 0);
    p.segments = 1;
    p.window = 1;
    p.minLen = kHonestLen;
    p.maxLen = kHonestLen;
    p.hold = false;
    p.startStage = 2;
    plan.sessions.push_back(p);
  }
  // Stage 3: the never-readers first, so that their closes have their
  // 10 s to time out while the rest runs.
  std::vector<SessionPlan> rest;
  rest.push_back(NeverRead(NeverReadForm::kDefaultBound));
  for (uint32_t n = 0; n < opts_.faults; ++n) {
    rest.push_back(NeverRead(NeverReadForm::kSmallBound));
    rest.push_back(NeverRead(NeverReadForm::kHighMark));
  }
  for (uint32_t i = 0; i < opts_.pacers; ++i) rest.push_back(Pacing());
  for (uint32_t n = 0; n < opts_.faults; ++n) rest.push_back(BurstClose());
  for (uint32_t i = 0; i < 2 * opts_.faults; ++i) rest.push_back(OddUdp());
  for (uint32_t i = 0; i < 16 * opts_.faults; ++i) rest.push_back(Healthy(Transport::kTcp, false, Route::kDirect));
  for (uint32_t i = 0; i < 4 * opts_.faults; ++i) rest.push_back(Healthy(Transport::kTcp, true, Route::kDirect));
  for (SessionPlan& p : rest) {
    p.startStage = 3;
    p.hold = false;
    plan.sessions.push_back(p);
  }
  Finish(&plan, round, false);
  return plan;
}

RoundPlan RoundPlanner::Descriptors(int round) {
  RoundPlan plan;
  struct Batch {
    Transport transport;
    bool crypt;
    uint32_t count;
    int startStage;
    bool starved;
  };
  const Batch batches[] = {
      {Transport::kTcp, false, 16, 1, false}, {Transport::kUdp, false, 4, 1, false},
      {Transport::kTcp, true, 2, 1, false},   {Transport::kTcp, false, 12, 2, true},
      {Transport::kUdp, false, 4, 2, true},   {Transport::kTcp, true, 2, 2, true},
      {Transport::kTcp, false, 24, 3, false}, {Transport::kUdp, false, 4, 3, false},
      {Transport::kTcp, true, 2, 3, false},
  };
  for (const Batch& b : batches) {
    for (uint32_t i = 0; i < b.count; ++i) {
      SessionPlan p = Healthy(b.transport, b.crypt, Route::kDirect);
      p.startStage = b.startStage;
      p.hold = false;
      p.maxLen = 16384;
      if (b.startStage == 1) {
        // Survivors: connected before, idle during and busy after the shortage.
        p.segments = 12;
        p.stage2 = 4;
        p.stage3 = 8;
      } else if (b.starved) {
        p.fault = Fault::kNoDescriptors;
        p.segments = 4;
        p.stallMs = 5000;
      }
      plan.sessions.push_back(p);
    }
  }
  Finish(&plan, round, false);
  return plan;
}

}  // namespace ZelkorSoak
