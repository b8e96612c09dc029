// key_exchange.h - the key exchange of encrypted connections, both ends.
//
// Key request (sent in clear by the connecting side): segment header (u32
// length, u32 uri, u16 resCode 200), u16 modulus length, the RSA modulus
// big-endian in a 64-byte field from offset 12, u16 exponent length at offset
// 76, the exponent from offset 78; the length counts 14 + both numbers.
// Key reply (in clear): segment header, u16 length of the encrypted key, the
// 16-byte RC4 key encrypted with that public key (PKCS#1 v1.5). After the
// reply both directions run RC4, each with its own state seeded with the key.
#ifndef ZELKOR_BENCH_KEY_EXCHANGE_H
#define ZELKOR_BENCH_KEY_EXCHANGE_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace bench {

constexpr uint32_t kCryptReqUri = 0x7e20;  // uri of the benchmark's key requests
constexpr uint32_t kCryptResUri = 0x7e21;  // the echo server answers with request uri + 1
constexpr size_t kRc4KeySize = 16;

// The connecting side's RSA key pair: 512-bit modulus, public exponent 3.
class RsaClientKey {
 public:
  RsaClientKey();  // exits the process when no key can be made
  ~RsaClientKey();
  RsaClientKey(const RsaClientKey&) = delete;
  RsaClientKey& operator=(const RsaClientKey&) = delete;

  // The key request segment.
  std::vector<uint8_t> Request(uint32_t reqUri) const;
  // Opens a key reply at the front of `data`: its length (> 0) with `key`
  // filled, 0 while incomplete, -1 when it is malformed or does not decrypt.
  int OpenReply(const uint8_t* data, size_t len, uint32_t resUri, uint8_t key[kRc4KeySize]) const;

 private:
  void* pkey_;  // EVP_PKEY
};

// The answering side: parses a key request at the front of `data`. Returns
// its length (> 0) with `reply` and `key` made, 0 while incomplete, -1 when
// it is malformed or its key cannot encrypt.
int AnswerKeyRequest(const uint8_t* data, size_t len, std::vector<uint8_t>& reply, uint8_t key[kRc4KeySize]);

}  // namespace bench

#endif  // ZELKOR_BENCH_KEY_EXCHANGE_H
