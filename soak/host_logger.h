// host_logger.h - the soak's Logger: counts the library's lines, keeps the
// last few for a failure report and optionally writes all of them to a file.
// Called from every thread that runs library code.
#ifndef ZELKOR_SOAK_HOST_LOGGER_H
#define ZELKOR_SOAK_HOST_LOGGER_H

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "soak_stats.h"
#include "zelkor.h"

namespace ZelkorSoak {

class HostLogger : public Zelkor::Logger {
 public:
  // `path` empty: no file. The stats must outlive the logger.
  HostLogger(SoakStats* stats, const std::string& path);
  ~HostLogger() override;
  HostLogger(const HostLogger&) = delete;
  HostLogger& operator=(const HostLogger&) = delete;

  void Log(const char* fmt, ...) override;

  // The last lines, oldest first.
  std::vector<std::string> Tail() const;

 private:
  static constexpr size_t kTail = 40;

  SoakStats* stats_;
  FILE* file_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> tail_;  // ring of kTail lines
  size_t next_ = 0;                // next slot of the ring
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_HOST_LOGGER_H
