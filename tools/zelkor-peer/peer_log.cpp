// peer_log.cpp - stderr diagnostics of zelkor-peer.
#include "peer_log.h"

#include <cstdarg>
#include <cstdio>

namespace ZelkorPeer {
namespace {
bool gVerbose = false;  // single-threaded program: no synchronisation needed
}  // namespace

void SetVerbose(bool on) { gVerbose = on; }
bool IsVerbose() { return gVerbose; }

void PeerLog(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // One write per line, so lines of concurrent processes do not interleave.
  std::fprintf(stderr, "zelkor-peer: %s\n", line);
  std::fflush(stderr);
}

}  // namespace ZelkorPeer
