// cat_verdict.h - what zelkor-cat says when a connection fails: one line in
// words (what failed: the connect, the proxy's handshake, the key exchange,
// the peer), the code in brackets behind it.
#ifndef ZELKOR_CAT_CAT_VERDICT_H
#define ZELKOR_CAT_CAT_VERDICT_H

#include <string>

#include "cat_options.h"

namespace ZelkorCat {

// How far the connection had come when it failed.
struct Progress {
  bool established = false;  // EV_TCP_ESTABLISHED: the key exchange had begun
  bool connected = false;    // EV_CONNECTED: ready for data
};

// The line for an EV_ERROR with this value, e.g. "could not connect to
// 127.0.0.1:7000: the connection was refused (nothing listens there)
// [EV_ERROR 1225 ERROR_CONNECTION_REFUSED]".
std::string EventFailure(const CatOptions& opts, bool hasCredentials, Progress progress,
                         int value);

// The line for an export that refused (`call` is its name), with the
// library's last failure line when there is one.
std::string CallFailure(const CatOptions& opts, const char* call, int rc,
                        const std::string& logLine);

}  // namespace ZelkorCat

#endif  // ZELKOR_CAT_CAT_VERDICT_H
