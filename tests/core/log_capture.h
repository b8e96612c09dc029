// log_capture.h - a thread-safe Logger that keeps every formatted line, and a
// handler that ignores events, for the core tests.
#ifndef ZELKOR_TESTS_CORE_LOG_CAPTURE_H
#define ZELKOR_TESTS_CORE_LOG_CAPTURE_H

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "zelkor.h"

class LogCapture : public Zelkor::Logger {
 public:
  void Log(const char* fmt, ...) override {
    char line[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines without the slow-call reports, which a loaded machine may add
  // anywhere.
  std::vector<std::string> LinesWithoutPerf() const {
    std::vector<std::string> out;
    for (const std::string& l : Lines())
      if (l.rfind("[perf] ", 0) != 0) out.push_back(l);
    return out;
  }
  // Lines that start with `prefix`, in order.
  std::vector<std::string> Matching(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : Lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  size_t Count(const std::string& prefix) const { return Matching(prefix).size(); }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A handler that only gives back the packets it is handed.
class NullHandler : public Zelkor::EvHandler {
 public:
  void OnEvent(Zelkor::ConnEvent, Zelkor::Packet* packet) override { Zelkor::PacketRelease(packet); }
};

#endif  // ZELKOR_TESTS_CORE_LOG_CAPTURE_H
