// peer_log.h - zelkor-peer's diagnostics: one line per call on stderr.
#ifndef ZELKOR_PEER_PEER_LOG_H
#define ZELKOR_PEER_PEER_LOG_H

namespace ZelkorPeer {

// Turns the detail lines (connections, segments) on or off.
void SetVerbose(bool on);
bool IsVerbose();

// Writes "zelkor-peer: " and the formatted text as one line.
// Windows builds use the C99 printf of the runtime (__USE_MINGW_ANSI_STDIO),
// which knows %zu and %llu.
#ifdef _WIN32
#define ZELKOR_PEER_PRINTF gnu_printf
#else
#define ZELKOR_PEER_PRINTF printf
#endif
void PeerLog(const char* fmt, ...) __attribute__((format(ZELKOR_PEER_PRINTF, 1, 2)));

}  // namespace ZelkorPeer

// A detail line, written only with --verbose.
#define PEER_DETAIL(...)                                 \
  do {                                                   \
    if (::ZelkorPeer::IsVerbose()) ::ZelkorPeer::PeerLog(__VA_ARGS__); \
  } while (0)

#endif  // ZELKOR_PEER_PEER_LOG_H
