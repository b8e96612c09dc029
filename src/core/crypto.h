// crypto.h - internal. The library's only door to a crypto implementation:
// RSA key pair (generate, check, public numbers, PKCS#1 v1.5 private
// decryption with explicit rejection) and the RC4 stream cipher. One
// implementation file per backend; no other file includes a crypto library.
#ifndef ZELKOR_CORE_CRYPTO_H
#define ZELKOR_CORE_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

namespace Zelkor {
namespace Crypto {

// Opaque RSA key pair of the backend.
struct RsaKey;

// Mixes `len` bytes into the random generator.
void SeedRandom(const void* data, int len);
// A new key with a `bits` modulus and public exponent `exponent`, or null.
RsaKey* GenerateKey(int bits, unsigned long exponent);
// 1 when the key passes the backend's consistency check.
int CheckKey(const RsaKey* key);
// Frees a key; null is ignored.
void FreeKey(RsaKey* key);
// Writes the modulus / public exponent big-endian without leading zero bytes
// into `out` (room for `cap` bytes); returns the length, or -1.
int ModulusBytes(const RsaKey* key, uint8_t* out, int cap);
int ExponentBytes(const RsaKey* key, uint8_t* out, int cap);
// Modulus length in bytes.
int ModulusSize(const RsaKey* key);
// RSA private decryption with PKCS#1 v1.5 (type 2) padding. Bad padding is a
// failure (-1), never a synthetic message. Returns the plain length.
int PrivateDecrypt(const RsaKey* key, const uint8_t* in, int inLen, uint8_t* out, int outCap);

// One RC4 state; runs on across calls and is never reset.
class Rc4 {
 public:
  Rc4();
  ~Rc4();
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;
  // Seeds the state with a key of `len` (5..256) bytes; false on refusal.
  bool SetKey(const uint8_t* key, size_t len);
  // Encrypts or decrypts `len` bytes in place.
  void Apply(uint8_t* data, size_t len);
  // Encrypts or decrypts `len` bytes of `in` into `out` (the same key stream
  // as in place; `in` is only read). The two must not overlap unless equal.
  void Apply(const uint8_t* in, uint8_t* out, size_t len);

 private:
  alignas(16) unsigned char state_[1056];  // backend's state, constructed in place
};

}  // namespace Crypto
}  // namespace Zelkor

#endif  // ZELKOR_CORE_CRYPTO_H
