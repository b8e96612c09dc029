// conn_logger.h - test support. A thread-safe Logger that keeps every line,
// both its format and the formatted text, for tests to search in order.
#ifndef ZELKOR_TESTS_SUPPORT_CONN_LOGGER_H
#define ZELKOR_TESTS_SUPPORT_CONN_LOGGER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zelkor.h"

namespace ZelkorTest {

struct LogLine {
  std::string format;  // the constant format the library passed
  std::string text;    // the line as formatted
};

class RecordingLogger : public Zelkor::Logger {
 public:
  void Log(const char* fmt, ...) override;

  std::vector<LogLine> Lines() const;
  // Index of the first line at or after `from` whose text equals `text`, or -1.
  int Find(const std::string& text, int from = 0) const;
  // Index of the first line at or after `from` whose text starts with `prefix`.
  int FindPrefix(const std::string& prefix, int from = 0) const;
  bool Has(const std::string& text) const { return Find(text) >= 0; }
  // Lines written with exactly this format.
  std::vector<std::string> WithFormat(const std::string& format) const;
  // Waits (bounded) until a line with this text has been written.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // All lines, one per row, for failure messages.
  std::string Dump() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<LogLine> lines_;
};

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_CONN_LOGGER_H
