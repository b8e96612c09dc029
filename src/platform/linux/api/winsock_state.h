// winsock_state.h - internal. Whether WSAStartup has been called more often
// than WSACleanup: every socket call checks it, as Windows does.
#ifndef ZELKOR_PLATFORM_LINUX_API_WINSOCK_STATE_H
#define ZELKOR_PLATFORM_LINUX_API_WINSOCK_STATE_H

#include <atomic>

namespace Zelkor {
namespace Platform {

extern std::atomic<int> gWinsockStarts;

inline bool WinsockStarted() { return gWinsockStarts.load(std::memory_order_relaxed) > 0; }

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_API_WINSOCK_STATE_H
