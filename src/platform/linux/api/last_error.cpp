// last_error.cpp - the thread's last error. Windows keeps one number per
// thread that both GetLastError and WSAGetLastError read; so does this layer.
// Calls that succeed leave it as it was.
#include "platform/linux/api/winapi.h"

namespace {
// Read and written around every socket call.
ZELKOR_FAST_TLS thread_local DWORD tLastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError(void) { return tLastError; }

void SetLastError(DWORD error) { tLastError = error; }

// Readable before WSAStartup too: it is the same per-thread number.
int WSAGetLastError(void) { return static_cast<int>(tLastError); }

void WSASetLastError(int error) { tLastError = static_cast<DWORD>(error); }
