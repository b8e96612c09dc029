// filter_crypt_peer.h - the peer's half of an encrypted connection, written
// without the library under test: it reads the key request, answers with an
// RC4 key encrypted under the received public key (the tools' key exchange,
// tools/key-exchange, which zelkor-peer answers with too), and encrypts and
// decrypts its side of the stream with a crypto library directly.
#ifndef ZELKOR_TESTS_SUPPORT_FILTER_CRYPT_PEER_H
#define ZELKOR_TESTS_SUPPORT_FILTER_CRYPT_PEER_H

#include <stdint.h>

#include <memory>
#include <string>

#include "filter_events.h"
#include "key-exchange/key_exchange.h"
#include "support/loopback.h"

namespace ZelkorTest {

// Size of the key request for the library's 512-bit key.
constexpr size_t kKeyRequestSize = 79;

using KeyRequest = ZelkorPeer::KeyRequest;

// Parses a key request (of any uri); false when it is malformed.
bool ParseKeyRequest(const Bytes& bytes, KeyRequest* out);
// RSA encryption with PKCS#1 v1.5 padding under the request's public key.
Bytes RsaEncrypt(const KeyRequest& req, const Bytes& plain);
// RSA without padding of one modulus-sized block.
Bytes RsaRaw(const KeyRequest& req, const Bytes& block);
// A key reply: length (12 + key), uri, resCode, key length, the key bytes.
Bytes KeyReply(uint32_t uri, const Bytes& encryptedKey, uint16_t resCode = 200);
Bytes RandomBytes(size_t n);
// Base64 of `text` by an independent encoder (OpenSSL's; the system's on
// Windows builds without OpenSSL), to check the library's own.
std::string ReferenceBase64(const std::string& text);

// One RC4 state of the peer.
class PeerRc4 {
 public:
  explicit PeerRc4(const Bytes& key);
  ~PeerRc4();
  PeerRc4(const PeerRc4&) = delete;
  PeerRc4& operator=(const PeerRc4&) = delete;
  Bytes Apply(Bytes bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The peer side of the key exchange and the cipher, on an accepted socket.
class CryptPeer {
 public:
  explicit CryptPeer(TcpStream* sock) : sock_(sock) {}

  // Reads the request and answers with `key` (16 random bytes when empty).
  bool Exchange(uint32_t resUri, Bytes key = {});
  // Reads the request only.
  bool ReadRequest();
  // Seeds both cipher states with `key` (done by Exchange).
  void UseKey(const Bytes& key);

  const KeyRequest& request() const { return request_; }
  const Bytes& requestBytes() const { return requestBytes_; }
  const Bytes& key() const { return key_; }

  Bytes Encrypt(const Bytes& plain) { return send_->Apply(plain); }
  Bytes Decrypt(const Bytes& wire) { return recv_->Apply(wire); }
  bool Send(const Bytes& plain) { return sock_->Send(Encrypt(plain)); }
  Bytes Recv(size_t n, std::chrono::milliseconds timeout = kWait) {
    return Decrypt(sock_->Read(n, timeout));
  }
  // Decrypts what arrives and sends it back encrypted, until `total` bytes
  // went back or the stream ends or stalls; returns the plain bytes echoed.
  Bytes Echo(size_t total);

 private:
  TcpStream* sock_;
  KeyRequest request_;
  Bytes requestBytes_;
  Bytes key_;
  std::unique_ptr<PeerRc4> send_;
  std::unique_ptr<PeerRc4> recv_;
};

// A plain echo of `total` bytes (or until the stream ends or stalls).
Bytes PlainEcho(TcpStream* sock, size_t total);

}  // namespace ZelkorTest

#endif  // ZELKOR_TESTS_SUPPORT_FILTER_CRYPT_PEER_H
