// key_exchange.h - the answering side of the key exchange of encrypted
// connections: reading the client's key request, encrypting a session key
// under the client's public key, writing the key reply. zelkor-peer, the
// tests' encrypted peer and the benchmark's echo server all answer with it;
// it shares no code with the library, so it checks the library's side from
// the outside. RSA comes from OpenSSL where the build has it
// (key_encrypt_openssl.cpp), from libgcrypt otherwise (key_encrypt_gcrypt.cpp).
//
// Key request (one segment, integers little-endian, key numbers big-endian):
//   0 u32 length = 14 + modulus length + exponent length, 4 u32 uri,
//   8 u16 resCode 200, 10 u16 modulus length, 12 modulus (64-byte field),
//   76 u16 exponent length, 78 exponent.
// Key reply: 0 u32 length, 4 u32 uri, 8 u16 resCode, 10 u16 encrypted key
//   length, 12 the key encrypted with RSA, PKCS#1 v1.5 padding.
#ifndef ZELKOR_TOOLS_KEY_EXCHANGE_H
#define ZELKOR_TOOLS_KEY_EXCHANGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZelkorPeer {

// Size of the session key the peer hands out.
constexpr size_t kSessionKeySize = 16;
// Width of the modulus field and offset of the exponent's length field.
constexpr size_t kModulusField = 64;
constexpr size_t kExponentLenOffset = 12 + kModulusField;

struct KeyRequest {
  uint32_t uri = 0;               // uri of the request segment
  std::vector<uint8_t> modulus;   // big-endian, no leading zero byte
  std::vector<uint8_t> exponent;  // big-endian, no leading zero byte
};

// Checks that the segment is a well-formed key request carrying expectedUri
// and fills *req; false with a one-line reason in *error otherwise.
bool ParseKeyRequest(const uint8_t* seg, size_t len, uint32_t expectedUri, KeyRequest* req,
                     std::string* error);

// Encrypts plain under the request's public key (RSA, PKCS#1 v1.5 padding).
bool EncryptUnderKey(const KeyRequest& req, const uint8_t* plain, size_t len,
                     std::vector<uint8_t>* cipher, std::string* error);

// The bare public operation on one modulus-wide block (below the modulus), no
// padding: for replies that test how the client treats a wrong block. The
// result is as wide as the modulus.
bool RawUnderKey(const KeyRequest& req, const std::vector<uint8_t>& block,
                 std::vector<uint8_t>* cipher, std::string* error);

// Fills key with fresh random bytes; false when the generator fails.
bool RandomKey(uint8_t* key, size_t len);

// A key reply segment: length, uri, resCode, encrypted key length, key.
std::vector<uint8_t> BuildKeyReply(uint32_t uri, uint16_t resCode,
                                   const std::vector<uint8_t>& encryptedKey);

}  // namespace ZelkorPeer

#endif  // ZELKOR_TOOLS_KEY_EXCHANGE_H
