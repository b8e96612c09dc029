// bad_peer.h - the soak's in-process misbehaving peer: one listener per
// misbehaviour and variant on 127.0.0.1, and a UDP echo that mixes empty and
// oversized datagrams into its echoes, with a stranger socket that sends the
// same from another port; one thread serves them all over poll(). Plain
// sockets; it shares nothing with the library.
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

// How the streams of hosts that sent a burst and closed at once ended.
struct SinkCounts {
  uint64_t whole = 0;      // every segment intact up to the last one, then the end (FIN)
  uint64_t cutShort = 0;   // the end (FIN) came before the last segment: bytes lost without a trace
  uint64_t reset = 0;      // a reset
  uint64_t bytes = 0;      // received, all of them
};

// What the odd UDP echo and its stranger sent, for the report.
struct OddUdpCounts {
  uint64_t echoes = 0;
  uint64_t empty = 0;      // empty datagrams, from the echo's port or the stranger's
  uint64_t oversized = 0;  // larger than a datagram receive of the library (32 KiB)
  uint64_t stranger = 0;   // intact segments of kStrangerTag from the stranger's port
};

class BadPeer {
 public:
  BadPeer();
  ~BadPeer();
  BadPeer(const BadPeer&) = delete;
  BadPeer& operator=(const BadPeer&) = delete;

  // Opens every listener and the UDP sockets; false with a reason in *error.
  bool Open(std::string* error);
  // The port of a listener (host byte order).
  uint16_t Port(Misbehaviour what, int variant) const;
  // The odd UDP echo's port and the stranger's (host byte order).
  uint16_t OddUdpPort() const { return oddUdpPort_; }
  uint16_t StrangerPort() const { return strangerPort_; }

  void Start();
  // Stops the thread and closes every socket.
  void Stop();

  uint64_t Accepted() const { return accepted_.load(); }
  // Bytes written by the 8 MiB trickle, all its connections together.
  uint64_t TrickledBytes() const { return trickled_.load(); }
  // Never-reading connections that the host's side ended (reset, as a rule).
  uint64_t NeverReadEnded() const { return neverReadEnded_.load(); }
  uint64_t NeverReadAccepted() const { return neverReadAccepted_.load(); }
  OddUdpCounts OddUdp() const;
  SinkCounts Sinks() const;

 private:
  struct Listener {
    int fd;
    Misbehaviour what;
    int variant;
  };
  struct Peer;

  void Run();
  void AcceptAll(const Listener& l);
  // Reads what is there (within the peer's pace); false when the
  // connection is over.
  bool ReadFrom(Peer* p, int64_t now);
  // Writes what may be written now; false when the connection is over.
  bool WriteTo(Peer* p, int64_t now);
  // Whether a peer has bytes it may write at `now`; *wakeMs lowered to when
  // it next has something to do.
  bool WantsWrite(Peer* p, int64_t now, int64_t* wakeMs);
  void ServeOddUdp();
  // A connection is over: the sink's verdict on its stream.
  void Ended(const Peer& p);
  void OddReply(const uint8_t* data, size_t len, const void* from, unsigned fromLen);
  void CloseAll();

  std::vector<Listener> listeners_;
  std::map<std::pair<int, int>, uint16_t> ports_;  // (misbehaviour, variant) -> port
  std::vector<std::unique_ptr<Peer>> peers_;       // thread only once started
  int oddUdpFd_ = -1;
  int strangerFd_ = -1;
  uint16_t oddUdpPort_ = 0;
  uint16_t strangerPort_ = 0;
  uint64_t oddRng_ = 0x0DDDA7A;                    // thread only
  uint32_t strangerSeq_ = 0;                       // thread only
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> trickled_{0};
  std::atomic<uint64_t> neverReadEnded_{0};
  std::atomic<uint64_t> neverReadAccepted_{0};
  std::atomic<uint64_t> udpEchoes_{0};
  std::atomic<uint64_t> udpEmpty_{0};
  std::atomic<uint64_t> udpOversized_{0};
  std::atomic<uint64_t> udpStranger_{0};
  std::atomic<uint64_t> sinkWhole_{0};
  std::atomic<uint64_t> sinkCutShort_{0};
  std::atomic<uint64_t> sinkReset_{0};
  std::atomic<uint64_t> sinkBytes_{0};
  uint64_t nextSeed_ = 0x5EED;
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_BAD_PEER_H
