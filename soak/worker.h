// worker.h - one host thread of the soak. It starts its sessions a few at a
// time, handles the events the loop thread queues for them, runs their
// timers and the unregistration of its shared handlers, and ends whatever is
// still open when the round's deadline comes.
#ifndef ZELKOR_SOAK_WORKER_H
#define ZELKOR_SOAK_WORKER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "session.h"
#include "soak_round.h"
#include "soak_stats.h"

namespace ZelkorSoak {

class GroupHandler;

class Worker {
 public:
  // `index`: this worker's call slot in the stats.
  Worker(SoakStats* stats, int index) : stats_(stats), slot_(&stats->calls[index % SoakStats::kCallSlots]) {}
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Before Run: the sessions this worker drives, in starting order, and
  // the shared handlers whose members it drives (`group` may be null).
  void Assign(Session* session, GroupHandler* group);
  void AssignGroup(GroupHandler* group) { groups_.push_back(group); }

  // Starts the thread; it returns when every session has ended, or ends
  // them at `deadlineMs`.
  void Run(SoakRound* round, int64_t deadlineMs);
  void Join();

  // Loop thread: queues an event for one of this worker's sessions.
  void Post(const HostEvent& e);

  // This worker's thread: ConnClose while holding the lock that Post takes
  // on the loop thread, as a host does that closes under its own lock. The
  // library must not wait for a callback there. Holding the lock `holdUs`
  // first lets an event of the connection run into it.
  int CloseHoldingQueueLock(uint32_t connId, int holdUs);

  // This worker's thread: a call that must return promptly starts / ends
  // (the watchdog reports one that does not).
  void CallStarted(const char* what, uint32_t connId);
  void CallEnded() { slot_->sinceMs.store(0); }

 private:
  struct Entry {
    Session* session;
    GroupHandler* group;
  };

  void Loop();
  void StartSome();
  // Handles what is queued; false when nothing was.
  bool Drain();
  bool AllEnded() const;

  SoakStats* stats_;
  SoakStats::CallSlot* slot_;
  SoakRound* round_ = nullptr;
  int64_t deadlineMs_ = 0;
  std::vector<Entry> entries_;
  size_t nextStart_ = 0;
  std::vector<GroupHandler*> groups_;
  std::thread thread_;

  std::mutex mutex_;             // guards queue_ and stopped_
  std::condition_variable wake_;
  std::deque<HostEvent> queue_;
  bool stopped_ = false;         // the thread has left its loop
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_WORKER_H
