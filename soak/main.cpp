// main.cpp - zelkor-soak: a bounded soak of the library on loopback. Many
// concurrent TCP and UDP connections, some encrypted, some through a real
// SOCKS5 proxy, against zelkor-peer processes and a misbehaving peer of its
// own, with faults injected on both sides and one stretch without file
// descriptors. Prints its figures; exits 1 when one that must be zero is not.
#include <cstdio>
#include <string>

#include "soak_options.h"
#include "soak_runner.h"

int main(int argc, char** argv) {
  ZelkorSoak::SoakOptions opts;
#ifdef ZELKOR_SOAK_PEER_PATH
  opts.peerPath = ZELKOR_SOAK_PEER_PATH;
#endif
  std::string error;
  if (!ZelkorSoak::ParseSoakOptions(argc, argv, &opts, &error)) {
    std::fprintf(stderr, "zelkor-soak: %s (try --help)\n", error.c_str());
    return 2;
  }
  if (opts.help) {
    std::fputs(ZelkorSoak::SoakUsage(), stdout);
    return 0;
  }
  ZelkorSoak::SoakRunner runner(opts);
  return runner.Run();
}
