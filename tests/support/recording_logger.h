// recording_logger.h - test support. The one Logger of the tests: thread-safe,
// it keeps every line, both its format and the formatted text, for tests to
// search in order.
#ifndef ZELKOR_TESTS_SUPPORT_RECORDING_LOGGER_H
#define ZELKOR_TESTS_SUPPORT_RECORDING_LOGGER_H

#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "zelkor.h"

namespace ZelkorTest {

class RecordingLogger : public Zelkor::Logger {
 public:
  void Log(const char* fmt, ...) override;

  // Called inside Log with the format, before the line is kept. Set it
  // before the library may log.
  std::function<void(const char* fmt)> onLine;

  // The formatted lines, in order.
  std::vector<std::string> Lines() const;
  // The lines without the slow-call reports, which a loaded machine may add
  // anywhere.
  std::vector<std::string> LinesWithoutPerf() const;
  size_t Size() const;
  void Clear();
  // Index of the first line at or after `from` whose text equals `text`, or -1.
  int Find(const std::string& text, int from = 0) const;
  // Index of the first line at or after `from` whose text starts with `prefix`.
  int FindPrefix(const std::string& prefix, int from = 0) const;
  bool Has(const std::string& text) const { return Find(text) >= 0; }
  // Whether any line contains `fragment`.
  bool Contains(const std::string& fragment) const;
  // Lines equal to `text`.
  size_t Count(const std::string& text) const;
  // Lines that start with `prefix`, in order, and how many there are.
  std::vector<std::string> Matching(const std::string& prefix) const;
  size_t CountPrefix(const std::string& prefix) const { return Matching(prefix).size(); }
  // Lines written with exactly this format.
  std::vector<std::string> WithFormat(const std::string& format) const;
  // Waits (bounded) until a line with this text has been written.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // All lines, one per row, for failure messages.
  std::string Dump() const;

 private:
  struct Line {
    std::string format;  // the constant format the library passed
    std::string text;    // the line as formatted
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_RECORDING_LOGGER_H
