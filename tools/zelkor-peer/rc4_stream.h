// rc4_stream.h - zelkor-peer's own RC4 stream cipher, one state per
// direction. Kept apart from the library's cipher so that a misuse there
// shows up as garbage here.
#ifndef ZELKOR_PEER_RC4_STREAM_H
#define ZELKOR_PEER_RC4_STREAM_H

#include <cstddef>
#include <cstdint>

namespace ZelkorPeer {

class Rc4Stream {
 public:
  // Runs the key schedule; keyLen is 1..256.
  void SetKey(const uint8_t* key, size_t keyLen);
  // XORs len bytes in place with the next bytes of the key stream.
  void Apply(uint8_t* data, size_t len);

 private:
  uint8_t s_[256] = {};  // permutation
  uint8_t i_ = 0;        // stream counters
  uint8_t j_ = 0;
};

}  // namespace ZelkorPeer

#endif  // ZELKOR_PEER_RC4_STREAM_H
