// library.h - internal. The library's process-wide state, written only by
// ZelkorInit and ZelkorUninit (which run while no other export runs) and read
// by everyone else.
#ifndef ZELKOR_CORE_LIBRARY_H
#define ZELKOR_CORE_LIBRARY_H

#include "platform/platform.h"

namespace Zelkor {

class CConnMgr;
namespace Crypto {
struct RsaKey;
}

// The completion port, or null when the library is not initialised.
HANDLE CompletionPort();
// The one registry, or null.
CConnMgr* ConnMgr();
// The library's RSA key pair (512-bit modulus, exponent 3), or null.
const Crypto::RsaKey* LibraryKey();
// True on the completion-loop thread.
bool OnLoopThread();

}  // namespace Zelkor

#endif  // ZELKOR_CORE_LIBRARY_H
