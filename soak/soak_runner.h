// soak_runner.h - the whole soak: starts the peers and the library, runs the
// rounds (one of them without file descriptors), stops everything and
// reports.
#ifndef ZELKOR_SOAK_SOAK_RUNNER_H
#define ZELKOR_SOAK_SOAK_RUNNER_H

#include <memory>
#include <string>
#include <vector>

#include "bad_peer.h"
#include "cast_group.h"
#include "group_handler.h"
#include "host_logger.h"
#include "peer_process.h"
#include "round_planner.h"
#include "session.h"
#include "soak_memory.h"
#include "soak_options.h"
#include "soak_report.h"
#include "soak_round.h"
#include "soak_stats.h"
#include "worker.h"

namespace ZelkorSoak {

class SoakRunner {
 public:
  explicit SoakRunner(const SoakOptions& opts);
  SoakRunner(const SoakRunner&) = delete;
  SoakRunner& operator=(const SoakRunner&) = delete;

  // The exit status: 0 pass, 1 a must-be-zero figure is not zero, 2 setup.
  int Run();

  // For the watchdog: what is known so far.
  const SoakStats& Stats() const { return stats_; }

 private:
  // Everything one round made; kept until the library has stopped, since
  // the loop thread may still be returning from a handler of the last round.
  struct RoundParts {
    std::unique_ptr<SoakRound> round;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::unique_ptr<GroupHandler>> groups;
    std::vector<std::unique_ptr<CastGroup>> casts;
    std::vector<std::unique_ptr<Session>> sessions;
  };

  bool StartPeers(std::string* error);
  PeerProcess* StartPeer(const std::vector<std::string>& args, std::string* error);
  void StopPeers();
  bool PeersAlive();
  // Runs one round to its end; false when it had to be cut short.
  bool RunRound(const RoundPlan& plan, int number, bool descriptors);
  // The runner's part of a hostile round: the trickles alone, then the
  // honest 8 MiB segments alone, each with its memory measured, then the rest.
  void DriveHostileStages(RoundParts* parts);
  // Waits until every session of `stage` has ended; returns the phase's
  // peak of block bytes per connection (-1 when not counted).
  int64_t RunMemoryStage(RoundParts* parts, int stage, uint64_t* sessions);
  // The runner's part of the descriptor round: moves the stages on around
  // the shortage.
  void DriveDescriptorStages(RoundParts* parts);
  // Waits (bounded) until the library holds no connection object; false
  // (and a note) when some are still there.
  bool WaitConnectionsGone(int number);

  const SoakOptions& opts_;
  SoakStats stats_;
  HostLogger logger_;
  BadPeer bad_;
  std::vector<std::unique_ptr<PeerProcess>> peers_;
  Endpoints ends_;
  std::vector<RoundParts> rounds_;  // rounds whose objects could not go yet
  RunFigures run_;
  MemorySampler memory_;
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_SOAK_RUNNER_H
