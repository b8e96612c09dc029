// cat_logger.h - zelkor-cat's logger: the library's lines on stderr with
// --log, nothing otherwise; proxy secrets are masked either way. It keeps
// the last failure line ("failed to ...") for the tool's own verdict.
#ifndef ZELKOR_CAT_CAT_LOGGER_H
#define ZELKOR_CAT_CAT_LOGGER_H

#include <mutex>
#include <string>
#include <vector>

#include "zelkor.h"

namespace ZelkorCat {

class CatLogger : public Zelkor::Logger {
 public:
  explicit CatLogger(bool enabled) : enabled_(enabled) {}

  // Texts replaced by "***" wherever they appear in a line. Call before
  // ZelkorInit; empty texts are ignored.
  void AddSecret(const std::string& secret);

  // Any thread, possibly concurrently.
  void Log(const char* fmt, ...) override;

  // The line as it would be written, secrets masked.
  std::string Mask(std::string line) const;

  // The last line that started with "failed", masked; empty if none. Any thread.
  std::string LastFailure();

 private:
  bool enabled_;                      // write lines at all
  std::vector<std::string> secrets_;  // fixed before the library starts
  std::mutex mu_;
  std::string lastFailure_;           // guarded by mu_
};

}  // namespace ZelkorCat

#endif  // ZELKOR_CAT_CAT_LOGGER_H
