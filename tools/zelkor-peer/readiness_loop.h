// readiness_loop.h - which of zelkor-peer's sockets may be read or written:
// epoll on Linux, WSAPoll on Windows. Used by one thread.
#ifndef ZELKOR_PEER_READINESS_LOOP_H
#define ZELKOR_PEER_READINESS_LOOP_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "peer_net.h"

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace ZelkorPeer {

class ReadinessLoop {
 public:
  // Interest and readiness bits.
  static constexpr uint32_t kRead = 1;
  static constexpr uint32_t kWrite = 2;
  static constexpr uint32_t kHangup = 4;  // error or hang-up; reported whatever the interest

  struct Event {
    void* tag;        // as given to Add
    uint32_t events;  // readiness bits
  };

  ReadinessLoop() = default;
  ~ReadinessLoop();
  ReadinessLoop(const ReadinessLoop&) = delete;
  ReadinessLoop& operator=(const ReadinessLoop&) = delete;

  bool Open(std::string* error);
  // Watches s for the interest bits; events of s carry tag.
  bool Add(PeerSocket s, uint32_t interest, void* tag, std::string* error);
  void Modify(PeerSocket s, uint32_t interest, void* tag);
  // Stops watching s; called before s is closed.
  void Remove(PeerSocket s);
  // Waits up to timeoutMs (-1: no limit) and fills *out; false with a
  // reason in *error when waiting failed.
  bool Wait(int timeoutMs, std::vector<Event>* out, std::string* error);

 private:
#ifdef _WIN32
  std::vector<WSAPOLLFD> polled_;
  std::vector<void*> tags_;                        // parallel to polled_
  std::unordered_map<PeerSocket, size_t> index_;  // socket -> position in polled_
#else
  int epoll_ = -1;
#endif
};

}  // namespace ZelkorPeer

#endif  // ZELKOR_PEER_READINESS_LOOP_H
