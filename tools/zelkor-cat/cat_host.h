// cat_host.h - zelkor-cat's event handler: prints every event and packet,
// and matches what comes back against what was sent.
#ifndef ZELKOR_CAT_CAT_HOST_H
#define ZELKOR_CAT_CAT_HOST_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "zelkor.h"

namespace ZelkorCat {

class CatHost : public Zelkor::EvHandler {
 public:
  explicit CatHost(bool udp) : udp_(udp) {}

  // Loop thread only: prints the event, releases the packet.
  void OnEvent(Zelkor::ConnEvent ev, Zelkor::Packet* packet) override;

  enum class Outcome { kConnected, kFailed };
  // Waits for EV_CONNECTED or EV_ERROR (the library's connect time-out
  // bounds the wait). Host thread.
  Outcome WaitConnected();

  // Records bytes about to be sent, expected back in order. Call before
  // ConnSend: the echo may arrive before ConnSend returns. Host thread.
  void Expect(std::vector<uint8_t> bytes);
  // Withdraws the last expectation after a refused send. Host thread.
  void Unexpect();

  // Waits until every expected echo is back or the connection failed;
  // true when all came back unchanged and in order. Host thread.
  bool WaitEchoes(int ms);

  // Prints the count of EV_RECV_PARTIAL events held back so far. Any thread.
  void FlushRepeats();

  bool failed();
  bool connected();     // EV_CONNECTED came
  bool established();   // EV_TCP_ESTABLISHED came (encrypted: the key exchange began)
  int errorValue();     // value of the EV_ERROR, when failed()
  size_t missing();     // expectations not met yet
  size_t unexpected();  // packets that were not the next expected echo

 private:
  // True for an EV_RECV_PARTIAL right after another: counted, not printed.
  bool CollapsePartial(const Zelkor::ConnEvent& ev);
  void PrintRepeatsLocked();
  void PrintPacket(const Zelkor::Packet& packet);
  void MatchEcho(const Zelkor::Packet& packet);

  const bool udp_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;                      // guarded by mu_
  bool established_ = false;                    // guarded by mu_
  bool failed_ = false;                         // guarded by mu_
  int errorValue_ = 0;                          // guarded by mu_
  std::deque<std::vector<uint8_t>> expected_;   // guarded by mu_
  size_t unexpected_ = 0;                       // guarded by mu_
  bool lastPartial_ = false;                    // guarded by mu_; last event was EV_RECV_PARTIAL
  uint64_t partialRepeats_ = 0;                 // guarded by mu_; EV_RECV_PARTIAL held back
};

}  // namespace ZelkorCat

#endif  // ZELKOR_CAT_CAT_HOST_H
