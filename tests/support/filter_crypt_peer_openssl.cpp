// filter_crypt_peer_openssl.cpp - the peer's RSA and RC4, straight from
// OpenSSL. The wire protocol is fixed (RSA-512, RC4), so the low-level calls
// that OpenSSL 3 marks deprecated are the right ones here.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "filter_crypt_peer.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>

namespace ZelkorTest {

namespace {

Bytes Rsa(const KeyRequest& req, const Bytes& in, int padding) {
  RSA* rsa = RSA_new();
  BIGNUM* n = BN_bin2bn(req.modulus.data(), static_cast<int>(req.modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(req.exponent.data(), static_cast<int>(req.exponent.size()), nullptr);
  Bytes out;
  if (rsa && n && e && RSA_set0_key(rsa, n, e, nullptr) == 1) {
    out.resize(RSA_size(rsa));
    int len = RSA_public_encrypt(static_cast<int>(in.size()), in.data(), out.data(), rsa, padding);
    out.resize(len > 0 ? len : 0);
  } else {
    BN_free(n);
    BN_free(e);
  }
  RSA_free(rsa);
  return out;
}

}  // namespace

Bytes RsaEncrypt(const KeyRequest& req, const Bytes& plain) {
  return Rsa(req, plain, RSA_PKCS1_PADDING);
}

Bytes RsaRaw(const KeyRequest& req, const Bytes& block) { return Rsa(req, block, RSA_NO_PADDING); }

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
