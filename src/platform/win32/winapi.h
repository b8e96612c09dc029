// winapi.h (win32) - internal. The real Windows interfaces: Winsock 2 with
// the Microsoft extensions (ConnectEx, DisconnectEx, SIO_UDP_CONNRESET,
// SIO_KEEPALIVE_VALS), completion ports, threads, critical sections,
// interlocked operations and ticks, straight from the system headers.
// Nothing of ours stands between the library and the system here; the only
// additions are the two names that some SDKs leave out, with their
// documented values.
//
// There is no fault seam on this platform (platform.h: ZELKOR_HAVE_FAULTS 0).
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
#include <mstcpip.h>
#include <windows.h>
#include <process.h>

// Switches the reporting of ICMP port-unreachable as a UDP receive error.
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
// getsockopt: the largest datagram the socket's protocol takes.
#ifndef SO_MAX_MSG_SIZE
#define SO_MAX_MSG_SIZE 0x2003
#endif

// Thread-local state reached on every completion (see the Linux layer's
// winapi.h); Windows reaches every thread-local the same way.
#define ZELKOR_FAST_TLS

#endif  // ZELKOR_PLATFORM_WIN32_WINAPI_H
