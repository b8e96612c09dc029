// winapi.h (win32) - internal. The real Windows interfaces, plus the few names
// that some SDKs leave out.
#ifndef ZELKOR_PLATFORM_WIN32_WINAPI_H
#define ZELKOR_PLATFORM_WIN32_WINAPI_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <process.h>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

#endif  // ZELKOR_PLATFORM_WIN32_WINAPI_H
