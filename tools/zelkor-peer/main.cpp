// main.cpp - zelkor-peer: a loopback reference peer for zelkor. It echoes
// every TCP segment and every UDP datagram it receives, optionally after the
// key exchange of encrypted connections, and can misbehave on request. It is
// built on plain sockets and shares no code with the library.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdio>
#include <string>

#include "peer_log.h"
#include "peer_options.h"
#include "peer_server.h"
#include "self_test.h"

namespace {

#ifdef _WIN32
// Windows has no per-process socket limit to lift.
void RaiseFileLimit() {}
#else
// Lifts the descriptor limit to the hard limit, for runs with thousands of
// connections.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? 1048576 : lim.rlim_max;
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
    ZelkorPeer::PeerLog("cannot raise the descriptor limit to %llu", static_cast<unsigned long long>(want));
}
#endif

}  // namespace

int main(int argc, char** argv) {
  ZelkorPeer::PeerOptions opts;
  std::string error;
  if (!ZelkorPeer::ParsePeerOptions(argc, argv, &opts, &error)) {
    std::fprintf(stderr, "zelkor-peer: %s (try --help)\n", error.c_str());
    return 2;
  }
  if (opts.help) {
    std::fputs(ZelkorPeer::PeerUsage(), stdout);
    return 0;
  }
  ZelkorPeer::SetVerbose(opts.verbose);
  if (opts.selfTest) return ZelkorPeer::RunSelfTest(argv[0]);
  RaiseFileLimit();
  ZelkorPeer::PeerServer server(opts);
  if (!server.Open(&error)) {
    ZelkorPeer::PeerLog("%s", error.c_str());
    return 1;
  }
  std::printf("zelkor-peer listening tcp=%u udp=%u\n", server.tcpPort(), server.udpPort());
  std::fflush(stdout);
  return server.Run();
}
