// bad_peer.h - the soak's in-process misbehaving peer: one listener per
// misbehaviour and variant on 127.0.0.1, one thread serving them all over
// poll(). Plain sockets; it shares nothing with the library.
#ifndef ZELKOR_SOAK_BAD_PEER_H
#define ZELKOR_SOAK_BAD_PEER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "misbehaviour.h"

namespace ZelkorSoak {

class BadPeer {
 public:
  BadPeer();
  ~BadPeer();
  BadPeer(const BadPeer&) = delete;
  BadPeer& operator=(const BadPeer&) = delete;

  // Opens every listener; false with a reason in *error.
  bool Open(std::string* error);
  // The port of a listener (host byte order).
  uint16_t Port(Misbehaviour what, int variant) const;

  void Start();
  // Stops the thread and closes every socket.
  void Stop();

  uint64_t Accepted() const { return accepted_.load(); }

 private:
  struct Listener {
    int fd;
    Misbehaviour what;
    int variant;
  };
  struct Peer;

  void Run();
  void AcceptAll(const Listener& l);
  // Reads what is there; false when the connection is over.
  bool ReadFrom(Peer* p);
  // Writes what may be written now; false when the connection is over.
  bool WriteTo(Peer* p);
  void CloseAll();

  std::vector<Listener> listeners_;
  std::map<std::pair<int, int>, uint16_t> ports_;  // (misbehaviour, variant) -> port
  std::vector<std::unique_ptr<Peer>> peers_;       // thread only once started
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> accepted_{0};
  uint64_t nextSeed_ = 0x5EED;
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_BAD_PEER_H
