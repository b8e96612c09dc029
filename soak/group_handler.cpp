// group_handler.cpp - the shared handler and its unregistration.
#include "group_handler.h"

#include "session.h"
#include "soak_round.h"
#include "soak_segment.h"

namespace ZelkorSoak {

using namespace Zelkor;

namespace {

// Unregistered anyway when the members are not all busy after this long.
constexpr int64_t kReadyWaitMs = 3000;

}  // namespace

void GroupHandler::Add(uint32_t connId, Session* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  byId_[connId] = session;
}

void GroupHandler::OnEvent(ConnEvent ev, Packet* packet) {
  if (dead_.load()) {
    stats_->eventsAfterUnreg.fetch_add(1);
    stats_->NoteViolation("event " + std::to_string(ev.event) + " for connId " + std::to_string(ev.connId) +
                          " after UnregEvHandler of its shared handler");
    PacketRelease(packet);
    return;
  }
  Session* session = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = byId_.find(ev.connId);
    if (it != byId_.end()) session = it->second;
  }
  if (!session) {
    stats_->eventsMisrouted.fetch_add(1);
    PacketRelease(packet);
    return;
  }
  session->Deliver(ev, packet);
}

void GroupHandler::Tick(int64_t now) {
  if (dead_.load() || members_.empty()) return;
  if (firstTickMs_ == 0) firstTickMs_ = now;
  bool allStarted = true;
  bool anyBusy = false;
  bool allSettled = true;
  for (Session* s : members_) {
    if (!s->Started()) allStarted = false;
    if (s->Busy()) anyBusy = true;
    if (!s->Ended() && s->Verified() == 0 && !s->Busy()) allSettled = false;
  }
  if (!allStarted) return;
  const bool ready = (allSettled && anyBusy) || now - firstTickMs_ > kReadyWaitMs;
  if (!ready) return;
  if (readySinceMs_ == 0) readySinceMs_ = now;
  if (now - readySinceMs_ >= delayMs_) Unregister();
}

void GroupHandler::Unregister() {
  int expected = 0;
  for (Session* s : members_)
    if (s->Id() != 0 && !s->Ended()) ++expected;
  for (Session* s : members_) s->BeforeDetach();
  const int count = UnregEvHandler(this);
  dead_.store(true);
  bool ok = count == expected;
  if (!ok) {
    stats_->NoteMismatch("UnregEvHandler of a shared handler returned " + std::to_string(count) + ", expected " +
                         std::to_string(expected));
  }
  // Every id of the group is gone now: sends are refused, the packet stays ours.
  Packet* probe = PacketAlloc(kSegmentPrefix);
  for (Session* s : members_) {
    if (s->Id() == 0 || s->Ended()) continue;
    int ret = ConnSend(s->Id(), probe);
    if (ret != ERR_NO_CONN) {
      ok = false;
      stats_->NoteMismatch("ConnSend after UnregEvHandler of its shared handler returned " + std::to_string(ret));
    }
  }
  PacketRelease(probe);
  for (Session* s : members_) s->GroupUnregistered(ok);
}

}  // namespace ZelkorSoak
