// winapi.h (linux) - internal. The subset of the Windows API that the library
// uses, declared with its Windows meaning and implemented on Linux by this
// layer (epoll underneath). Only names the library calls are here.
//
// Error numbers are Windows numbers throughout: GetLastError/WSAGetLastError
// return what Windows returns for the same event (see errors.cpp, one table).
// Sockets are opaque handles of this layer, not file descriptors.
#ifndef ZELKOR_PLATFORM_LINUX_API_WINAPI_H
#define ZELKOR_PLATFORM_LINUX_API_WINAPI_H

#include <arpa/inet.h>   // htons, ntohs, htonl, inet_ntoa
#include <netinet/in.h>  // sockaddr_in
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>  // sockaddr, SOL_SOCKET, SO_RCVBUF, SO_SNDBUF, AF_INET
#include <sys/types.h>   // u_long
#include <time.h>        // clock_gettime

#include "platform/linux/engine/lock.h"

// ---- basic types -----------------------------------------------------------
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int INT;
typedef unsigned int UINT;
typedef char CHAR;
typedef uintptr_t ULONG_PTR;
typedef void* PVOID;
typedef void* LPVOID;
typedef void* HANDLE;
typedef DWORD* LPDWORD;
typedef INT* LPINT;
typedef ULONG_PTR* PULONG_PTR;
typedef uintptr_t SOCKET;  // a handle of this layer, never a file descriptor
typedef unsigned int GROUP;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define WINAPI
#define PASCAL
#define __stdcall

// Not a Windows name: marks thread-local state that the library reaches on
// every completion. Initial-exec makes a reach one load at a fixed offset from
// the thread pointer, where a shared library's default model calls into the
// dynamic loader; it takes room in the static TLS block that the loader keeps
// for libraries opened at run time, so only a few bytes may use it.
#define ZELKOR_FAST_TLS [[gnu::tls_model("initial-exec")]]

#define INFINITE 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_SOCKET ((SOCKET)~(uintptr_t)0)
#define SOCKET_ERROR (-1)
#define MAKEWORD(lo, hi) ((WORD)(((BYTE)(lo)) | (((WORD)((BYTE)(hi))) << 8)))

// ---- error numbers (Windows values) ----------------------------------------
#define ERROR_SUCCESS 0
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_NETNAME_DELETED 64
#define ERROR_INVALID_PARAMETER 87
#define ERROR_SEM_TIMEOUT 121
#define ERROR_MORE_DATA 234
#define ERROR_ABANDONED_WAIT_0 735
#define ERROR_OPERATION_ABORTED 995
#define ERROR_IO_PENDING 997
#define ERROR_CONNECTION_REFUSED 1225
#define ERROR_NETWORK_UNREACHABLE 1231
#define ERROR_HOST_UNREACHABLE 1232
#define ERROR_PORT_UNREACHABLE 1234
#define ERROR_CONNECTION_ABORTED 1236
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

#define WSA_IO_PENDING ERROR_IO_PENDING
#define WSA_OPERATION_ABORTED ERROR_OPERATION_ABORTED
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093

// ---- overlapped I/O ----------------------------------------------------------
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;      // status of the operation (this layer: Windows error)
  ULONG_PTR InternalHigh;  // bytes transferred
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED, WSAOVERLAPPED, *LPWSAOVERLAPPED;

typedef struct _WSABUF {
  ULONG len;
  CHAR* buf;
} WSABUF, *LPWSABUF;

typedef void (*LPWSAOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD bytes,
                                                   LPWSAOVERLAPPED overlapped, DWORD flags);

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;

typedef struct _WSAPROTOCOL_INFOW WSAPROTOCOL_INFOW, *LPWSAPROTOCOL_INFOW;  // never defined

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
} WSADATA, *LPWSADATA;

#define WSA_FLAG_OVERLAPPED 0x01
#define SIO_GET_EXTENSION_FUNCTION_POINTER 0xC8000006u
#define SIO_UDP_CONNRESET 0x9800000Cu
#define SIO_KEEPALIVE_VALS 0x98000004u
#define SO_MAX_MSG_SIZE 0x2003
#ifndef TCP_NODELAY
#define TCP_NODELAY 1  // at IPPROTO_TCP; the same number on both systems
#endif

// SIO_KEEPALIVE_VALS: keep-alive on or off, with the idle time before the
// first probe and the time between unanswered probes, in milliseconds.
struct tcp_keepalive {
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};
#ifndef FIONBIO
#define FIONBIO 0x5421
#endif

// Published identifiers of the two extension functions.
#define WSAID_CONNECTEX \
  { 0x25a207b9, 0xddf3, 0x4660, { 0x8e, 0xe9, 0x76, 0xe5, 0x8c, 0x74, 0x06, 0x3e } }
#define WSAID_DISCONNECTEX \
  { 0x7fda2e11, 0x8630, 0x436f, { 0xa0, 0x31, 0xf5, 0x36, 0xa6, 0xee, 0xc1, 0x57 } }

typedef BOOL (*LPFN_CONNECTEX)(SOCKET s, const struct sockaddr* name, int namelen,
                               PVOID sendBuffer, DWORD sendDataLength, LPDWORD bytesSent,
                               LPOVERLAPPED overlapped);
typedef BOOL (*LPFN_DISCONNECTEX)(SOCKET s, LPOVERLAPPED overlapped, DWORD flags,
                                  DWORD reserved);

// ---- completion ports --------------------------------------------------------
// file == INVALID_HANDLE_VALUE: a new port. Otherwise `file` is a SOCKET
// associated with `existingPort` under `key`; returns existingPort.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existingPort, ULONG_PTR key,
                              DWORD concurrentThreads);
// TRUE: a successful completion. FALSE with *overlapped set: a failed
// operation, GetLastError() its error. FALSE with *overlapped null: nothing
// dequeued (timeout, or the port is closed), GetLastError() says which.
BOOL GetQueuedCompletionStatus(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                               LPOVERLAPPED* overlapped, DWORD milliseconds);
// Queues a completion; never loses the packet: on FALSE nothing was queued.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key,
                                LPOVERLAPPED overlapped);

// ---- handles, threads, synchronisation, time -------------------------------
BOOL CloseHandle(HANDLE handle);  // a port or a thread
uintptr_t _beginthreadex(void* security, unsigned stackSize,
                         unsigned (*startAddress)(void*), void* argList, unsigned initFlag,
                         unsigned* threadId);
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
BOOL SetThreadPriority(HANDLE thread, int priority);  // best effort
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);  // threads only

// Recursive, as on Windows: the owning thread may enter again and must leave
// as often.
typedef struct _CRITICAL_SECTION {
  uint32_t lock;       // the layer's lock word (lock.h): held once by the owner
  pthread_t owner;     // the holding thread, 0 for none; atomic access only
  unsigned recursion;  // entries of the owner; the owner's alone
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
// Inline: the registry's section and the packet caches are entered several
// times per completion. Only the owner ever finds its own id in `owner`, so
// a relaxed read of it tells a thread whether it holds the section.
inline void EnterCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_t self = pthread_self();
  if (__atomic_load_n(&cs->owner, __ATOMIC_RELAXED) == self) {
    ++cs->recursion;
    return;
  }
  Zelkor::Platform::LockWord(&cs->lock);
  __atomic_store_n(&cs->owner, self, __ATOMIC_RELAXED);
  cs->recursion = 1;
}
inline void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  if (--cs->recursion != 0) return;
  __atomic_store_n(&cs->owner, pthread_t{0}, __ATOMIC_RELAXED);
  Zelkor::Platform::UnlockWord(&cs->lock);
}

inline LONG InterlockedIncrement(LONG volatile* addend) {
  return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* addend) {
  return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
// Stores `exchange` when `*destination` holds `comparand`; returns what it held.
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}

// Milliseconds of the monotonic clock, truncated to 32 bits: wraps every
// 49.7 days like the Windows tick count. The coarse clock is read: it
// advances once per scheduler tick (a few milliseconds), which is the
// resolution the Windows tick count has too (10 to 16 ms), and reading it
// costs a fraction of a precise read. Inline: the library reads ticks around
// every timed call, many times per completion.
inline DWORD GetTickCount(void) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                            static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}
DWORD GetLastError(void);  // per thread, Windows numbers
void SetLastError(DWORD error);
void Sleep(DWORD milliseconds);

// ---- Winsock -------------------------------------------------------------------
int WSAStartup(WORD version, LPWSADATA data);
int WSACleanup(void);
int WSAGetLastError(void);
void WSASetLastError(int error);

SOCKET WSASocketW(int af, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group,
                  DWORD flags);
int closesocket(SOCKET s);
// Overloads of the POSIX names taking this layer's SOCKET.
int bind(SOCKET s, const struct sockaddr* name, int namelen);
int connect(SOCKET s, const struct sockaddr* name, int namelen);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
int WSAIoctl(SOCKET s, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferLen,
             LPVOID outBuffer, DWORD outBufferLen, LPDWORD bytesReturned,
             LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);

int WSASend(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
int WSASendTo(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesSent, DWORD flags,
              const struct sockaddr* to, int tolen, LPWSAOVERLAPPED overlapped,
              LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesRecvd, LPDWORD flags,
            LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);
// `from` and `fromlen` must stay valid until the operation completes.
int WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD bufferCount, LPDWORD bytesRecvd,
                LPDWORD flags, struct sockaddr* from, LPINT fromlen, LPWSAOVERLAPPED overlapped,
                LPWSAOVERLAPPED_COMPLETION_ROUTINE completion);

#endif  // ZELKOR_PLATFORM_LINUX_API_WINAPI_H
