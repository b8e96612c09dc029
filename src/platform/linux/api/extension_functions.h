// extension_functions.h - internal. ConnectEx and DisconnectEx, as WSAIoctl
// hands them out for their published identifiers.
#ifndef ZELKOR_PLATFORM_LINUX_API_EXTENSION_FUNCTIONS_H
#define ZELKOR_PLATFORM_LINUX_API_EXTENSION_FUNCTIONS_H

#include "platform/linux/api/winapi.h"

namespace Zelkor {
namespace Platform {

BOOL ConnectEx(SOCKET s, const struct sockaddr* name, int namelen, PVOID sendBuffer,
               DWORD sendDataLength, LPDWORD bytesSent, LPOVERLAPPED overlapped);
BOOL DisconnectEx(SOCKET s, LPOVERLAPPED overlapped, DWORD flags, DWORD reserved);

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_API_EXTENSION_FUNCTIONS_H
