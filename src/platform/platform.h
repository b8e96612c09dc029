// platform.h - internal. The one place that chooses the platform backend.
//
// Library code above src/platform/ is written once against the Windows names
// (completion ports, overlapped Winsock calls, critical sections, interlocked
// operations, GetTickCount, GetLastError). On Windows those are the real
// interfaces; elsewhere our own layer gives them their Windows meaning.
#ifndef ZELKOR_PLATFORM_PLATFORM_H
#define ZELKOR_PLATFORM_PLATFORM_H

// ZELKOR_HAVE_FAULTS: whether the fault seam of fault.h is there (our own
// layer has one; the real Windows API has none).
#if defined(_WIN32)
#define ZELKOR_HAVE_FAULTS 0
#include "platform/win32/winapi.h"
#else
#define ZELKOR_HAVE_FAULTS 1
#include "platform/linux/api/winapi.h"
#endif

#include "platform/fault.h"

#endif  // ZELKOR_PLATFORM_PLATFORM_H
