// kernel_object.h - internal. What a HANDLE of this layer names: a completion
// port or a thread. Sockets are not kernel objects here (see socket_table.h).
#ifndef ZELKOR_PLATFORM_LINUX_ENGINE_KERNEL_OBJECT_H
#define ZELKOR_PLATFORM_LINUX_ENGINE_KERNEL_OBJECT_H

namespace Zelkor {
namespace Platform {

class KernelObject {
 public:
  enum class Kind { kPort, kThread };

  explicit KernelObject(Kind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  Kind kind() const { return kind_; }
  // The handle was closed (CloseHandle); the object lives on while others
  // still hold it. Runs on the closing thread, no layer lock held.
  virtual void OnHandleClosed() = 0;

 private:
  const Kind kind_;
};

}  // namespace Platform
}  // namespace Zelkor

#endif  // ZELKOR_PLATFORM_LINUX_ENGINE_KERNEL_OBJECT_H
