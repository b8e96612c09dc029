// handle_table.cpp - the kernel handle table and CloseHandle.
//
// Ports and threads are few and their handles are looked up once per call, so
// one mutex guards the whole table.
#include "platform/linux/engine/handle_table.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace Zelkor {
namespace Platform {

namespace detail {
// Moved under the table's mutex, read without it.
std::atomic<uint64_t> gClosedHandles{0};
}  // namespace detail

namespace {

struct Slot {
  uint32_t generation = 1;               // moves on when the handle is closed
  std::shared_ptr<KernelObject> object;  // null when the slot is free
};

constexpr unsigned kIndexShift = 2;  // handles are multiples of 4, as on Windows
constexpr uintptr_t kIndexMask = (kKernelHandleBit - 1) >> kIndexShift;

class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<KernelObject> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
    } else {
      if (slots_.size() >= kIndexMask) return nullptr;
      try {
        slots_.emplace_back();
        free_.reserve(slots_.size());  // so that Remove never allocates
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      index = static_cast<uint32_t>(slots_.size() - 1);
    }
    slots_[index].object = std::move(object);
    return Encode(index, slots_[index].generation);
  }

  std::shared_ptr<KernelObject> Find(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = Decode(handle);
    return slot ? slot->object : nullptr;
  }

  std::shared_ptr<KernelObject> Remove(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot* slot = Decode(handle);
    if (!slot) return nullptr;
    std::shared_ptr<KernelObject> object = std::move(slot->object);
    slot->object = nullptr;
    if (++slot->generation == 0) slot->generation = 1;
    free_.push_back(static_cast<uint32_t>(slot - slots_.data()));
    detail::gClosedHandles.fetch_add(1, std::memory_order_release);
    return object;
  }

 private:
  static HANDLE Encode(uint32_t index, uint32_t generation) {
    uintptr_t value = (static_cast<uintptr_t>(generation) << 32) | kKernelHandleBit |
                      ((static_cast<uintptr_t>(index) + 1) << kIndexShift);
    return reinterpret_cast<HANDLE>(value);
  }

  // The live slot `handle` names, or null. Called with mutex_ held.
  Slot* Decode(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if ((value & kKernelHandleBit) == 0 || (value & ((uintptr_t{1} << kIndexShift) - 1)) != 0) {
      return nullptr;
    }
    uintptr_t index = ((value >> kIndexShift) & kIndexMask);
    if (index == 0 || index > slots_.size()) return nullptr;
    Slot& slot = slots_[index - 1];
    if (!slot.object || slot.generation != static_cast<uint32_t>(value >> 32)) return nullptr;
    return &slot;
  }

  std::mutex mutex_;
  std::vector<Slot> slots_;     // guarded by mutex_
  std::vector<uint32_t> free_;  // guarded by mutex_: indices of free slots
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: threads may outlive main
  return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  return Table().Insert(std::move(object));
}

std::shared_ptr<KernelObject> FindHandle(HANDLE handle) { return Table().Find(handle); }

std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle) { return Table().Remove(handle); }

}  // namespace Platform
}  // namespace Zelkor

// A port or a thread. The object goes when its last user lets go of it.
BOOL CloseHandle(HANDLE handle) {
  std::shared_ptr<Zelkor::Platform::KernelObject> object = Zelkor::Platform::RemoveHandle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->OnHandleClosed();
  return TRUE;
}
