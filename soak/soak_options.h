// soak_options.h - zelkor-soak's command line.
#ifndef ZELKOR_SOAK_SOAK_OPTIONS_H
#define ZELKOR_SOAK_SOAK_OPTIONS_H

#include <cstdint>
#include <string>

namespace ZelkorSoak {

struct SoakOptions {
  std::string peerPath;          // zelkor-peer to start
  std::string socksHost;         // --socks5 HOST:PORT; empty: no proxied connections
  uint32_t socksIp = 0;          // network byte order
  uint16_t socksPort = 0;
  double durationSec = 30;       // rounds start while less than this has passed
  int maxRounds = 1000;
  int roundTimeoutSec = 90;      // a round ends whatever is still open after this long
  uint32_t tcp = 1000;           // healthy plain TCP connections per round
  uint32_t udp = 64;             // healthy UDP connections per round
  uint32_t crypt = 64;           // healthy encrypted TCP connections per round
  uint32_t proxied = 64;         // healthy connections through --socks5 per round
  uint32_t faults = 3;           // connections per fault variant per round
  uint32_t casts = 6;            // broadcasts per round (5 or 6 connections each)
  int hostileRounds = 1;         // rounds of hostile peers (trickles, never-readers, pacing)
  uint32_t trickles = 4;         // 8 MiB trickles per hostile round
  uint32_t trickleMs = 3000;     // how long a host listens to a trickle before it gives up
  uint32_t honest = 2;           // honest 8 MiB segments in small pieces per hostile round
  uint32_t pacers = 2;           // hosts pacing themselves against a slow reader per hostile round
  uint32_t paceSegments = 200;   // segments of 16-64 KiB each of them sends
  int threads = 8;               // host threads
  uint32_t segMin = 8;           // segments per healthy connection
  uint32_t segMax = 32;
  bool fdPhase = true;           // run the descriptor exhaustion phase
  uint64_t seed = 0;             // 0: from the clock
  std::string logPath;           // every library line to this file
  bool help = false;
};

// Fills *opts; false with a one-line reason in *error.
bool ParseSoakOptions(int argc, char** argv, SoakOptions* opts, std::string* error);
const char* SoakUsage();

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_SOAK_OPTIONS_H
