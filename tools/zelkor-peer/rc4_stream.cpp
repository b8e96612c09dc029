// rc4_stream.cpp - key schedule and key stream of RC4.
#include "rc4_stream.h"

#include <utility>

namespace ZelkorPeer {

void Rc4Stream::SetKey(const uint8_t* key, size_t keyLen) {
  for (int k = 0; k < 256; ++k) s_[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    j = static_cast<uint8_t>(j + s_[k] + key[static_cast<size_t>(k) % keyLen]);
    std::swap(s_[k], s_[j]);
  }
  i_ = 0;
  j_ = 0;
}

void Rc4Stream::Apply(uint8_t* data, size_t len) {
  uint8_t i = i_;
  uint8_t j = j_;
  for (size_t n = 0; n < len; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s_[i]);
    std::swap(s_[i], s_[j]);
    data[n] ^= s_[static_cast<uint8_t>(s_[i] + s_[j])];
  }
  i_ = i;
  j_ = j;
}

}  // namespace ZelkorPeer
