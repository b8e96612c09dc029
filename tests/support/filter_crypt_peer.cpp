// filter_crypt_peer.cpp - the peer's side of the key exchange (the tools'
// key exchange) and of the cipher. Its RC4, random bytes and reference base64
// come from a crypto library directly (filter_crypt_peer_openssl.cpp, or
// _gcrypt.cpp where there is no OpenSSL), never through the library under
// test.
#include "filter_crypt_peer.h"


namespace ZelkorTest {

bool ParseKeyRequest(const Bytes& b, KeyRequest* out) {
  if (b.size() < 8) return false;
  const uint32_t uri = b[4] | b[5] << 8 | b[6] << 16 | uint32_t{b[7]} << 24;
  std::string error;
  return ZelkorPeer::ParseKeyRequest(b.data(), b.size(), uri, out, &error);
}

Bytes RsaEncrypt(const KeyRequest& req, const Bytes& plain) {
  Bytes out;
  std::string error;
  if (!ZelkorPeer::EncryptUnderKey(req, plain.data(), plain.size(), &out, &error)) out.clear();
  return out;
}

Bytes RsaRaw(const KeyRequest& req, const Bytes& block) {
  Bytes out;
  std::string error;
  if (!ZelkorPeer::RawUnderKey(req, block, &out, &error)) out.clear();
  return out;
}

Bytes KeyReply(uint32_t uri, const Bytes& key, uint16_t resCode) {
  return ZelkorPeer::BuildKeyReply(uri, resCode, key);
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
  return sock_->Send(KeyReply(resUri, RsaEncrypt(request_, key)));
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

Bytes PlainEcho(TcpStream* sock, size_t total) {
  Bytes echoed;
  while (echoed.size() < total) {
    Bytes got = sock->ReadSome(kWait);
    if (got.empty() || !sock->Send(got)) break;
    echoed.insert(echoed.end(), got.begin(), got.end());
  }
  return echoed;
}

}  // namespace ZelkorTest
