// soak_stats.cpp - the error tally and the notes of the soak.
#include "soak_stats.h"

#include "zelkor.h"

namespace ZelkorSoak {
namespace {

constexpr size_t kKeptNotes = 20;

}  // namespace

std::string CodeName(int code) {
  switch (code) {
    case 0: return "0";
    case Zelkor::ERR_NO_CONN: return "ERR_NO_CONN";
    case Zelkor::ERR_STATE: return "ERR_STATE";
    case Zelkor::ERR_INVALID_ATTR: return "ERR_INVALID_ATTR";
    case Zelkor::ERR_SOCKS_PROTOCOL: return "ERR_SOCKS_PROTOCOL";
    case Zelkor::ERR_SOCKS_REJECTED: return "ERR_SOCKS_REJECTED";
    case Zelkor::ERR_HTTP_PROXY: return "ERR_HTTP_PROXY";
    case Zelkor::ERR_QUEUE_FULL: return "ERR_QUEUE_FULL";
    case Zelkor::ERR_TIMEOUT: return "ERR_TIMEOUT";
    case Zelkor::ERR_NO_MEMORY: return "ERR_NO_MEMORY";
    case Zelkor::ERR_SOCKET: return "ERR_SOCKET";
    default: break;
  }
  if (code > 0) return "system error " + std::to_string(code);
  return "code " + std::to_string(code);
}

void SoakStats::CountError(const char* where, int code) {
  std::string key = std::string(where) + " " + std::to_string(code) + " " + CodeName(code);
  if (code == 0) key = std::string(where) + " 0 framing";
  std::lock_guard<std::mutex> lock(mutex_);
  ++errors_[key];
}

void SoakStats::NoteMismatch(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++mismatchCount_;
  if (mismatches_.size() < kKeptNotes) mismatches_.push_back(what);
}

void SoakStats::NoteViolation(const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (violations_.size() < kKeptNotes) violations_.push_back(what);
}

void SoakStats::MayLeaveStrays(uint32_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  straySources_.insert(tag);
}

bool SoakStats::LeftStrays(uint32_t tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return straySources_.count(tag) != 0;
}

void SoakStats::NoteUdpSession(uint32_t tag, const std::string& what) {
  std::lock_guard<std::mutex> lock(mutex_);
  udpSessions_[tag] = what;
}

std::string SoakStats::UdpSession(uint32_t tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = udpSessions_.find(tag);
  return it == udpSessions_.end() ? "unknown" : it->second;
}

void SoakStats::ForgetUdpSessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  udpSessions_.clear();
}

void SoakStats::Established() {
  long now = established.fetch_add(1) + 1;
  long peak = peakEstablished.load();
  while (now > peak && !peakEstablished.compare_exchange_weak(peak, now)) {
  }
}

std::string SoakStats::StuckCall(int64_t nowMs, int64_t boundMs) const {
  for (const CallSlot& slot : calls) {
    const int64_t since = slot.sinceMs.load();
    if (since == 0 || nowMs - since < boundMs) continue;
    const char* what = slot.what.load();
    return std::string(what ? what : "a call") + " of connId " + std::to_string(slot.connId.load()) +
           " has not returned after " + std::to_string((nowMs - since) / 1000) + " s";
  }
  return "";
}

void SoakStats::NoteGone(int64_t ms) {
  neverReadGone.fetch_add(1);
  int64_t longest = neverReadGoneMaxMs.load();
  while (ms > longest && !neverReadGoneMaxMs.compare_exchange_weak(longest, ms)) {
  }
}

std::map<std::string, uint64_t> SoakStats::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<std::string> SoakStats::Mismatches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mismatches_;
}

std::vector<std::string> SoakStats::Violations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return violations_;
}

uint64_t SoakStats::MismatchCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mismatchCount_;
}

}  // namespace ZelkorSoak
