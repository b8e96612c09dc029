// platform.h - internal. The one place that chooses the platform backend.
//
// Library code above src/platform/ is written once against the Windows names
// (completion ports, overlapped Winsock calls, critical sections, interlocked
// operations, GetTickCount, GetLastError). On Windows those are the real
// interfaces; elsewhere our own layer gives them their Windows meaning.
#ifndef ZELKOR_PLATFORM_PLATFORM_H
#define ZELKOR_PLATFORM_PLATFORM_H

#if defined(_WIN32)
#include "platform/win32/winapi.h"
#else
#include "platform/linux/winapi.h"
#endif

#include "platform/fault.h"

#endif  // ZELKOR_PLATFORM_PLATFORM_H
