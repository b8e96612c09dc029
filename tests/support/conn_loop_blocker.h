// conn_loop_blocker.h - test support. Holds the library's completion-loop
// thread inside an OnEvent call of a connection of its own, so a test can act
// while no completion is handled: completions queue up, and a connection
// closed meanwhile is deterministically still registered.
#ifndef ZELKOR_TESTS_SUPPORT_CONN_LOOP_BLOCKER_H
#define ZELKOR_TESTS_SUPPORT_CONN_LOOP_BLOCKER_H

#include <stdint.h>

#include <condition_variable>
#include <mutex>

#include "support/loopback.h"
#include "zelkor.h"

namespace ZelkorTest {

class LoopBlocker : public Zelkor::EvHandler {
 public:
  // Needs an initialised library; makes a UDP connection with this handler.
  LoopBlocker();
  // Releases the loop and detaches the blocker's connection.
  ~LoopBlocker() override;
  LoopBlocker(const LoopBlocker&) = delete;
  LoopBlocker& operator=(const LoopBlocker&) = delete;

  // True once the loop thread is held inside this handler's OnEvent.
  bool Block();
  // Lets the loop thread go on.
  void Release();
  uint32_t ConnId() const { return connId_; }

  void OnEvent(Zelkor::ConnEvent ev, Zelkor::Packet* packet) override;

 private:
  bool WaitState(int state);

  UdpPeer peer_;
  uint32_t connId_ = 0;
  uint16_t localPort_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 0 new, 1 connected, 2 held, 3 released
};

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_CONN_LOOP_BLOCKER_H
