// host_logger.cpp - the soak's Logger.
#include "host_logger.h"

#include <cstdarg>
#include <cstring>

namespace ZelkorSoak {

HostLogger::HostLogger(SoakStats* stats, const std::string& path) : stats_(stats) {
  if (!path.empty()) {
    file_ = std::fopen(path.c_str(), "w");
    if (!file_) std::fprintf(stderr, "zelkor-soak: cannot write %s\n", path.c_str());
  }
}

HostLogger::~HostLogger() {
  if (file_) std::fclose(file_);
}

void HostLogger::Log(const char* fmt, ...) {
  char line[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  stats_->logLines.fetch_add(1, std::memory_order_relaxed);
  // Two lines the soak counts: a datagram too large for the receive, and a
  // close whose peer held it up.
  if (std::strncmp(fmt, "drop oversized datagram", 23) == 0) stats_->oversizedLines.fetch_add(1);
  if (std::strncmp(fmt, "close timed out after", 21) == 0) stats_->closeResetLines.fetch_add(1);
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fprintf(file_, "%s\n", line);
  if (tail_.size() < kTail) {
    tail_.emplace_back(line);
  } else {
    tail_[next_] = line;
  }
  next_ = (next_ + 1) % kTail;
}

std::vector<std::string> HostLogger::Tail() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tail_.size() < kTail) return tail_;
  std::vector<std::string> out(tail_.begin() + static_cast<long>(next_), tail_.end());
  out.insert(out.end(), tail_.begin(), tail_.begin() + static_cast<long>(next_));
  return out;
}

}  // namespace ZelkorSoak
