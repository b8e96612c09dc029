// handle_table.h - internal. The table behind every HANDLE of this layer.
//
// A handle is an index and a generation packed into a pointer-sized value
// (never null, never INVALID_HANDLE_VALUE, bit 31 set so that it never equals
// a SOCKET of this layer); a closed handle stays invalid because its slot's
// generation moves on. Lookups hand out a shared reference, so an object
// outlives its handle while a call still uses it. Any thread.
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_HANDLE_TABLE_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_HANDLE_TABLE_H

#include <atomic>
#include <memory>

#include "platform/linux/api/winapi.h"
#include "platform/linux/engine/kernel_object.h"

namespace Zelkor {
namespace Platform {

// Bit that marks a kernel handle; SOCKET values of this layer never carry it.
constexpr uintptr_t kKernelHandleBit = uintptr_t{1} << 31;

// A new handle for `object`, or null when the table cannot grow.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object `handle` names, or null.
std::shared_ptr<KernelObject> FindHandle(HANDLE handle);
// Takes the object out of the table; null when `handle` names none.
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);
namespace detail {
extern std::atomic<uint64_t> gClosedHandles;  // handles removed so far
}  // namespace detail

// How many handles have been closed so far. While it stays the same, a
// handle found earlier still names the same object. Inline: every dequeue
// asks.
inline uint64_t ClosedHandleCount() { return detail::gClosedHandles.load(std::memory_order_acquire); }

// The object `handle` names if it is of `kind`, or null.
template <typename T>
std::shared_ptr<T> FindHandleOf(HANDLE handle, KernelObject::Kind kind) {
  std::shared_ptr<KernelObject> object = FindHandle(handle);
  if (!object || object->kind() != kind) return nullptr;
  return std::static_pointer_cast<T>(std::move(object));
}

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_HANDLE_TABLE_H
