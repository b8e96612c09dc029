// fd_exhaustion.cpp - running the process out of file descriptors.
#include "fd_exhaustion.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ZelkorSoak {

namespace {

constexpr rlim_t kLimitCap = 65536;

// The highest descriptor open now, or -1.
int HighestOpen() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int highest = -1;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || end == e->d_name || fd == own) continue;
    if (fd > highest) highest = static_cast<int>(fd);
  }
  closedir(dir);
  return highest;
}

}  // namespace

long RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  rlim_t want = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > kLimitCap ? kLimitCap : lim.rlim_max;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<long>(lim.rlim_cur);
}

bool FdExhaustion::Begin(std::string* error) {
  if (active_) return true;
  if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) {
    *error = std::string("getrlimit: ") + std::strerror(errno);
    return false;
  }
  int highest = HighestOpen();
  if (highest < 0) {
    *error = "cannot list /proc/self/fd";
    return false;
  }
  rlimit low = saved_;
  low.rlim_cur = static_cast<rlim_t>(highest) + 1;
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
    *error = std::string("setrlimit: ") + std::strerror(errno);
    return false;
  }
  active_ = true;
  // Fill the holes below the limit; the last open fails with EMFILE.
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      exhausted_ = errno == EMFILE;
      break;
    }
    fillers_.push_back(fd);
  }
  return true;
}

void FdExhaustion::End() {
  if (!active_) return;
  for (int fd : fillers_) close(fd);
  fillers_.clear();
  setrlimit(RLIMIT_NOFILE, &saved_);
  active_ = false;
}

}  // namespace ZelkorSoak
