// fd_exhaustion.h - takes the process to the end of its file descriptors for
// a while: lowers RLIMIT_NOFILE to just above the highest descriptor in use
// and fills every hole below it, then gives everything back.
#ifndef ZELKOR_SOAK_FD_EXHAUSTION_H
#define ZELKOR_SOAK_FD_EXHAUSTION_H

#include <sys/resource.h>

#include <string>
#include <vector>

namespace ZelkorSoak {

class FdExhaustion {
 public:
  FdExhaustion() = default;
  ~FdExhaustion() { End(); }
  FdExhaustion(const FdExhaustion&) = delete;
  FdExhaustion& operator=(const FdExhaustion&) = delete;

  // After this, opening a descriptor fails with EMFILE. False (nothing
  // changed) with a reason in *error.
  bool Begin(std::string* error);
  // Closes the fillers and restores the limit. Harmless when not begun.
  void End();

  bool Active() const { return active_; }
  size_t Fillers() const { return fillers_.size(); }
  // Whether a descriptor could be opened right now (checked at Begin).
  bool Exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool active_ = false;
  bool exhausted_ = false;
};

// Raises the soft descriptor limit to the hard one (capped); returns the new
// soft limit.
long RaiseDescriptorLimit();

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_FD_EXHAUSTION_H
