// group_handler.h - one EvHandler shared by several busy connections, which
// its worker unregisters in one UnregEvHandler call while echoes are flowing.
// After that call has returned, no event may reach the handler.
#ifndef ZELKOR_SOAK_GROUP_HANDLER_H
#define ZELKOR_SOAK_GROUP_HANDLER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "soak_stats.h"
#include "zelkor.h"

namespace ZelkorSoak {

class Session;

class GroupHandler : public Zelkor::EvHandler {
 public:
  // `delayMs`: how long after the members are busy the handler is
  // unregistered. The stats must outlive the handler.
  GroupHandler(SoakStats* stats, int64_t delayMs) : stats_(stats), delayMs_(delayMs) {}

  // Worker: a member to start; then, once it has an id, Add.
  void AddMember(Session* session) { members_.push_back(session); }
  void Add(uint32_t connId, Session* session);
  // Worker: unregisters once every member has started and is connected or
  // ended, and one of them has segments in flight (or a while has passed).
  void Tick(int64_t now);
  bool Done() const { return dead_.load(); }

  // Loop thread.
  void OnEvent(Zelkor::ConnEvent ev, Zelkor::Packet* packet) override;

 private:
  void Unregister();

  SoakStats* stats_;
  const int64_t delayMs_;
  std::vector<Session*> members_;          // worker only
  std::mutex mutex_;                       // guards byId_
  std::map<uint32_t, Session*> byId_;
  std::atomic<bool> dead_{false};          // UnregEvHandler has returned
  int64_t readySinceMs_ = 0;               // worker only; 0: not ready yet
  int64_t firstTickMs_ = 0;
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_GROUP_HANDLER_H
