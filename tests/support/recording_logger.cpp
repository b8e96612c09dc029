// recording_logger.cpp - the recording logger.
#include "support/recording_logger.h"

#include <stdarg.h>
#include <stdio.h>

namespace ZelkorTest {

void RecordingLogger::Log(const char* fmt, ...) {
  if (onLine) onLine(fmt);
  char buf[2048];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(Line{fmt, buf});
    cv_.notify_all();  // under the lock, as in the recording handler
  }
}

std::vector<std::string> RecordingLogger::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Line& line : lines_) out.push_back(line.text);
  return out;
}

std::vector<std::string> RecordingLogger::LinesWithoutPerf() const {
  std::vector<std::string> out;
  for (const std::string& l : Lines())
    if (l.rfind("[perf] ", 0) != 0) out.push_back(l);
  return out;
}

size_t RecordingLogger::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_.size();
}

void RecordingLogger::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

int RecordingLogger::Find(const std::string& text, int from) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = static_cast<size_t>(from); i < lines_.size(); ++i)
    if (lines_[i].text == text) return static_cast<int>(i);
  return -1;
}

int RecordingLogger::FindPrefix(const std::string& prefix, int from) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = static_cast<size_t>(from); i < lines_.size(); ++i)
    if (lines_[i].text.compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
  return -1;
}

bool RecordingLogger::Contains(const std::string& fragment) const {
  for (const std::string& l : Lines())
    if (l.find(fragment) != std::string::npos) return true;
  return false;
}

size_t RecordingLogger::Count(const std::string& text) const {
  size_t n = 0;
  for (const std::string& l : Lines()) n += l == text;
  return n;
}

std::vector<std::string> RecordingLogger::Matching(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& l : Lines())
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

std::vector<std::string> RecordingLogger::WithFormat(const std::string& format) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const Line& line : lines_)
    if (line.format == format) out.push_back(line.text);
  return out;
}

bool RecordingLogger::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const Line& line : lines_)
      if (line.text == text) return true;
    return false;
  });
}

std::string RecordingLogger::Dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const Line& line : lines_) out += line.text + "\n";
  return out;
}

}  // namespace ZelkorTest
