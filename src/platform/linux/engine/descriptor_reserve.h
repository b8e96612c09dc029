// descriptor_reserve.h - internal. Keeps the process's descriptor table
// ahead of the sockets this layer opens, so that opening a socket does not
// stall the thread that opens it.
//
// Linux doubles a process's descriptor table when a new descriptor does not
// fit, and in a process of several threads (every host of this library:
// the loop thread is one) each growth waits for an RCU grace period inside
// the socket() call that needed it: 9-40 ms on the machines measured, during
// which the loop thread delivers no event of any connection. A host opening
// 10,000 connections met six such stalls.
//
// Here, once a socket's descriptor reaches half of the table the layer has
// asked for, a helper thread asks for four times as much (duplicates a
// descriptor to that number and closes the copy), so the wait is the
// helper's while the sockets use the other half. The table never grows past
// the process's soft RLIMIT_NOFILE (the kernel refuses descriptors above it
// anyway), and it costs the kernel at most 8 pointers per descriptor in use
// (64 bytes; the table never shrinks, as without this). Any thread.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_DESCRIPTOR_RESERVE_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_DESCRIPTOR_RESERVE_H

namespace Zelkor {
namespace Platform {

// A socket of this layer was opened on descriptor `fd`: starts the helper
// when the table is to grow. One load and compare otherwise.
void NoteSocketDescriptor(int fd);
// Waits for the helper, if it runs. Called as the layer is cleaned up; no
// layer lock held.
void StopDescriptorReserve();

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_DESCRIPTOR_RESERVE_H
