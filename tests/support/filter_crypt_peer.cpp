// filter_crypt_peer.cpp - the peer's side of the key exchange and of the
// cipher. Its RSA, RC4, random bytes and reference base64 come from a crypto
// library directly (filter_crypt_peer_openssl.cpp, or _gcrypt.cpp where
// there is no OpenSSL), never through the library under test.
#include "filter_crypt_peer.h"

#include <algorithm>

namespace ZelkorTest {

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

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

Bytes KeyReply(uint32_t uri, const Bytes& key, uint16_t resCode) {
  const uint32_t len = static_cast<uint32_t>(12 + key.size());
  Bytes r(len);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(len >> (8 * i));
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(uri >> (8 * i));
  r[8] = static_cast<uint8_t>(resCode);
  r[9] = static_cast<uint8_t>(resCode >> 8);
  r[10] = static_cast<uint8_t>(key.size());
  r[11] = static_cast<uint8_t>(key.size() >> 8);
  std::copy(key.begin(), key.end(), r.begin() + 12);
  return r;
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

}  // namespace ZelkorTest
