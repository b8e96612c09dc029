// worker.cpp - a host thread of the soak.
#include "worker.h"

#include <chrono>

#include "group_handler.h"

namespace ZelkorSoak {

namespace {

// Sessions started per pass: the ramp spreads the connects out a little.
constexpr int kStartBurst = 24;
constexpr int64_t kTickMs = 10;

}  // namespace

Worker::~Worker() { Join(); }

void Worker::Assign(Session* session, GroupHandler* group) { entries_.push_back({session, group}); }

void Worker::Run(SoakRound* round, int64_t deadlineMs) {
  round_ = round;
  deadlineMs_ = deadlineMs;
  thread_ = std::thread([this] { Loop(); });
}

void Worker::Join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::Post(const HostEvent& e) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopped_) {
      queue_.push_back(e);
      wake_.notify_one();
      return;
    }
  }
  // Every session of this worker has ended: no event should come any more,
  // except the one call that a ConnClose may have left running.
  if (e.session->StraddlesClose()) {
    Zelkor::PacketRelease(e.packet);
    return;
  }
  stats_->NoteViolation("event " + std::to_string(e.ev.event) + " for connId " + std::to_string(e.ev.connId) +
                        " after its session ended");
  stats_->eventsAfterClose.fetch_add(1);
  Zelkor::PacketRelease(e.packet);
}

int Worker::CloseHoldingQueueLock(uint32_t connId, int holdUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holdUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(holdUs));
  return Zelkor::ConnClose(connId);
}

void Worker::CallStarted(const char* what, uint32_t connId) {
  slot_->what.store(what);
  slot_->connId.store(connId);
  slot_->sinceMs.store(NowMs());
}

void Worker::StartSome() {
  int started = 0;
  while (nextStart_ < entries_.size() && started < kStartBurst) {
    Entry& e = entries_[nextStart_];
    if (e.session->Plan().startStage > round_->Stage()) return;
    e.session->Start(e.group);
    ++nextStart_;
    ++started;
  }
}

bool Worker::Drain() {
  std::deque<HostEvent> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(queue_);
  }
  for (const HostEvent& e : batch) e.session->Handle(e);
  return !batch.empty();
}

bool Worker::AllEnded() const {
  if (nextStart_ < entries_.size()) return false;
  for (const Entry& e : entries_)
    if (!e.session->Ended()) return false;
  return true;
}

void Worker::Loop() {
  int64_t nextTick = 0;
  for (;;) {
    StartSome();
    Drain();
    int64_t now = NowMs();
    if (now >= nextTick) {
      for (GroupHandler* g : groups_) g->Tick(now);
      for (size_t i = 0; i < nextStart_; ++i) entries_[i].session->Tick(now);
      nextTick = now + kTickMs;
      if (AllEnded()) break;
    }
    if (now >= deadlineMs_) {
      for (size_t i = 0; i < nextStart_; ++i) entries_[i].session->ForceEnd("round deadline");
      for (size_t i = nextStart_; i < entries_.size(); ++i) entries_[i].session->ForceEnd("never started");
      nextStart_ = entries_.size();
      break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty()) wake_.wait_for(lock, std::chrono::milliseconds(2));
  }
  // Events queued before the last closes returned: nothing to do with them.
  Drain();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  Drain();
}

}  // namespace ZelkorSoak
