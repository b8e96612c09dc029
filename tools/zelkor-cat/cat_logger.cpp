// cat_logger.cpp - the library's log lines on stderr.
#include "cat_logger.h"

#include <cstdarg>
#include <cstdio>

#include "cat_format.h"

namespace ZelkorCat {

void CatLogger::AddSecret(const std::string& secret) {
  if (!secret.empty()) secrets_.push_back(secret);
}

void CatLogger::Log(const char* fmt, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::string masked = Mask(line);
  if (masked.compare(0, 6, "failed") == 0) {
    std::lock_guard<std::mutex> lock(mu_);
    lastFailure_ = masked;
  }
  if (enabled_) PrintError("log: " + masked);
}

std::string CatLogger::LastFailure() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastFailure_;
}

std::string CatLogger::Mask(std::string line) const {
  for (const std::string& secret : secrets_) {
    for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3))
      line.replace(at, secret.size(), "***");
  }
  return line;
}

}  // namespace ZelkorCat
