// round_planner.h - decides the connections of a round: how many of each
// kind, which fault each carries, where it goes and how much it sends.
#ifndef ZELKOR_SOAK_ROUND_PLANNER_H
#define ZELKOR_SOAK_ROUND_PLANNER_H

#include <cstdint>
#include <random>
#include <vector>

#include "bad_peer.h"
#include "session_plan.h"
#include "soak_options.h"

namespace ZelkorSoak {

// Where the soak's peers listen (ports in host byte order).
struct Endpoints {
  uint16_t echoTcp = 0;        // zelkor-peer, plain echo
  uint16_t echoUdp = 0;
  uint16_t cryptTcp = 0;       // zelkor-peer --crypt
  uint16_t closeTcp = 0;       // zelkor-peer --close-after closeAfter
  uint32_t closeAfter = 3;
  uint16_t resetTcp = 0;       // zelkor-peer --reset-after resetAfter
  uint32_t resetAfter = 2;
  uint16_t keyShortTcp = 0;    // zelkor-peer --crypt --crypt-fault short
  uint16_t keyWrongUriTcp = 0;
  uint16_t keyBadKeyTcp = 0;
  uint16_t deadUdp = 0;        // nothing listens there
  const BadPeer* bad = nullptr;
};

// One broadcast of a round: its members are the sessions with plan.cast set
// to its index.
struct CastPlan {
  int members = 0;
  bool addr = false;  // its packets carry the UDP echo's address
};

struct RoundPlan {
  std::vector<SessionPlan> sessions;  // in starting order
  int groups = 0;                     // shared-handler groups (plan.group)
  std::vector<CastPlan> casts;
  // Hostile rounds: stage 1 the 8 MiB trickles alone, stage 2 the honest
  // 8 MiB segments in small pieces alone, stage 3 the rest.
  bool hostile = false;
};

class RoundPlanner {
 public:
  RoundPlanner(const SoakOptions& opts, const Endpoints& ends, uint64_t seed)
      : opts_(opts), ends_(ends), rng_(seed) {}

  // A round of healthy traffic with every fault mixed in.
  RoundPlan Mixed(int round);
  // The descriptor round: idle survivors, connects while the process has no
  // descriptor left, then connects after it has them back.
  RoundPlan Descriptors(int round);
  // A round of hostile peers and the hosts that meet them: trickles (their
  // memory measured), peers that never read, a slow reader and hosts that
  // pace themselves, odd datagrams, and some ordinary traffic.
  RoundPlan Hostile(int round);

 private:
  SessionPlan Healthy(Transport t, bool crypt, Route route);
  SessionPlan Faulty(Fault f, int variant);
  SessionPlan OddUdp();
  SessionPlan NeverRead(NeverReadForm form);
  SessionPlan Pacing();
  SessionPlan BurstClose();
  void AddHostFaults(RoundPlan* plan);
  void AddCasts(RoundPlan* plan);
  void AddRepeats(RoundPlan* plan);
  void Finish(RoundPlan* plan, int round, bool shuffle);
  uint32_t Between(uint32_t lo, uint32_t hi);

  const SoakOptions& opts_;
  const Endpoints& ends_;
  std::mt19937_64 rng_;
  uint32_t nextTag_ = 1;  // tags of all rounds, so a datagram names its session
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_ROUND_PLANNER_H
