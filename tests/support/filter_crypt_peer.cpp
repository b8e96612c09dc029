// filter_crypt_peer.cpp - the peer's RSA and RC4, straight from OpenSSL.
// The wire protocol is fixed (RSA-512, RC4), so the low-level calls that
// OpenSSL 3 marks deprecated are the right ones here.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "filter_crypt_peer.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>

namespace ztest {

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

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

bool ParseKeyRequest(const Bytes& b, KeyRequest* out) {
  if (b.size() < 78) return false;
  out->length = Le32(&b[0]);
  out->uri = Le32(&b[4]);
  out->resCode = Le16(&b[8]);
  uint16_t modLen = Le16(&b[10]);
  if (modLen > 64) return false;
  out->modulus.assign(b.begin() + 12, b.begin() + 12 + modLen);
  uint16_t expLen = Le16(&b[76]);
  if (b.size() < 78u + expLen) return false;
  out->exponent.assign(b.begin() + 78, b.begin() + 78 + expLen);
  return true;
}

Bytes RsaEncrypt(const KeyRequest& req, const Bytes& plain) {
  return Rsa(req, plain, RSA_PKCS1_PADDING);
}

Bytes RsaRaw(const KeyRequest& req, const Bytes& block) { return Rsa(req, block, RSA_NO_PADDING); }

Bytes KeyReply(uint32_t uri, const Bytes& key, uint16_t resCode) {
  const uint32_t len = static_cast<uint32_t>(12 + key.size());
  Bytes r(12);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(len >> (8 * i));
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(uri >> (8 * i));
  r[8] = static_cast<uint8_t>(resCode);
  r[9] = static_cast<uint8_t>(resCode >> 8);
  r[10] = static_cast<uint8_t>(key.size());
  r[11] = static_cast<uint8_t>(key.size() >> 8);
  r.insert(r.end(), key.begin(), key.end());
  return r;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

std::string OpenSslBase64(const std::string& text) {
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

bool CryptPeer::ReadRequest() {
  requestBytes_ = sock_->Read(kKeyRequestSize);
  return requestBytes_.size() == kKeyRequestSize && ParseKeyRequest(requestBytes_, &request_);
}

void CryptPeer::UseKey(const Bytes& key) {
  key_ = key;
  send_ = std::make_unique<PeerRc4>(key);
  recv_ = std::make_unique<PeerRc4>(key);
}

bool CryptPeer::Exchange(uint32_t resUri, Bytes key) {
  if (!ReadRequest()) return false;
  if (key.empty()) key = RandomBytes(16);
  UseKey(key);
  return sock_->Write(KeyReply(resUri, RsaEncrypt(request_, key)));
}

Bytes CryptPeer::Echo(size_t total) {
  Bytes echoed;
  while (echoed.size() < total) {
    Bytes wire = sock_->ReadSome(kWait);
    if (wire.empty()) break;
    Bytes plain = Decrypt(wire);
    if (!Send(plain)) break;
    echoed.insert(echoed.end(), plain.begin(), plain.end());
  }
  return echoed;
}

Bytes PlainEcho(PeerSocket* sock, size_t total) {
  Bytes echoed;
  while (echoed.size() < total) {
    Bytes got = sock->ReadSome(kWait);
    if (got.empty() || !sock->Write(got)) break;
    echoed.insert(echoed.end(), got.begin(), got.end());
  }
  return echoed;
}

}  // namespace ztest
