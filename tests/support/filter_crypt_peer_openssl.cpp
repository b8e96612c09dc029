// filter_crypt_peer_openssl.cpp - the peer's RC4, random bytes and reference
// base64, straight from OpenSSL. The wire protocol is fixed (RC4), so the
// low-level calls that OpenSSL 3 marks deprecated are the right ones here.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "filter_crypt_peer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>

namespace ZelkorTest {

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

std::string ReferenceBase64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(n > 0 ? n : 0);
  return out;
}

struct PeerRc4::State {
  RC4_KEY key;
};

PeerRc4::PeerRc4(const Bytes& key) : state_(std::make_unique<State>()) {
  RC4_set_key(&state_->key, static_cast<int>(key.size()), key.data());
}

PeerRc4::~PeerRc4() = default;

Bytes PeerRc4::Apply(Bytes bytes) {
  if (!bytes.empty()) RC4(&state_->key, bytes.size(), bytes.data(), bytes.data());
  return bytes;
}

}  // namespace ZelkorTest
