// peer_session.h - the protocol side of one TCP connection of zelkor-peer:
// bytes in, bytes to write out, and what to do with the connection. It makes
// no socket call, so the self-test drives it directly.
#ifndef ZELKOR_PEER_PEER_SESSION_H
#define ZELKOR_PEER_PEER_SESSION_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "peer_options.h"
#include "rc4_stream.h"
#include "segment_cutter.h"

namespace ZelkorPeer {

// Bytes to write, after an optional pause.
struct OutChunk {
  std::vector<uint8_t> bytes;  // what to write
  int pauseMs = 0;             // wait this long once the chunk is first in line
};

class PeerSession {
 public:
  enum class Verdict {
    kContinue,  // keep going
    kClose,     // write what is queued, then close
    kReset,     // write what is queued, then reset
    kFail,      // protocol error (failure() says which); close at once
  };

  // The options must outlive the session.
  PeerSession(const PeerOptions& opts, uint64_t id);

  // Called once the connection is accepted.
  Verdict Start();

  // Handles received bytes; decrypts them in place on an encrypted session.
  Verdict OnBytes(uint8_t* data, size_t len, std::deque<OutChunk>* out);

  const std::string& failure() const { return failure_; }
  uint64_t echoed() const { return echoed_; }
  uint64_t id() const { return id_; }

 private:
  enum class State { kPlain, kAwaitKeyRequest, kEncrypted };

  Verdict HandleSegment(const uint8_t* seg, size_t len, std::deque<OutChunk>* out);
  Verdict HandleKeyRequest(const uint8_t* seg, size_t len, std::deque<OutChunk>* out);
  // Queues the key reply, shaped by the configured fault.
  void QueueReply(std::vector<uint8_t> reply, std::deque<OutChunk>* out);
  // Queues bytes, encrypting them on an encrypted session.
  void QueueStream(const uint8_t* data, size_t len, std::deque<OutChunk>* out);
  // The verdict once `echoed_` segments have gone back.
  Verdict AfterEcho() const;
  Verdict Fail(std::string why);

  const PeerOptions& opts_;
  uint64_t id_;                    // connection number, for log lines
  State state_;
  SegmentCutter cutter_;
  Rc4Stream sendCipher_;           // peer -> client
  Rc4Stream recvCipher_;           // client -> peer
  uint64_t echoed_ = 0;            // segments echoed so far
  Verdict ended_ = Verdict::kContinue;  // sticky once the session ends
  std::string failure_;
};

}  // namespace ZelkorPeer

#endif  // ZELKOR_PEER_PEER_SESSION_H
