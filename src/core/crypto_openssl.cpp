// crypto_openssl.cpp - the crypto interface on OpenSSL's libcrypto. This is the
// only file of the library that includes OpenSSL.
//
// The library speaks a fixed wire protocol (RSA-512 key exchange, then RC4),
// so it uses the low-level RSA and RC4 calls that OpenSSL 3 marks deprecated;
// the deprecation warnings are silenced for this file alone.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif

#include <new>

#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>

#include "core/crypto.h"

namespace Zelkor {
namespace Crypto {

struct RsaKey {};  // never defined further: an RsaKey* is an RSA*

namespace {
RSA* AsRsa(const RsaKey* key) { return reinterpret_cast<RSA*>(const_cast<RsaKey*>(key)); }

int BigNumBytes(const BIGNUM* n, uint8_t* out, int cap) {
  if (!n || BN_num_bytes(n) > cap) return -1;
  return BN_bn2bin(n, out);
}

// OpenSSL 3.2 and later answer bad PKCS#1 v1.5 padding with a synthetic
// message unless explicit rejection is asked for; a key exchange must fail
// instead.
#if defined(RSA_PKCS1_NO_IMPLICIT_REJECT_PADDING)
constexpr int kPkcs1Padding = RSA_PKCS1_NO_IMPLICIT_REJECT_PADDING;
#else
constexpr int kPkcs1Padding = RSA_PKCS1_PADDING;
#endif
}  // namespace

void SeedRandom(const void* data, int len) { RAND_seed(data, len); }

RsaKey* GenerateKey(int bits, unsigned long exponent) {
  return reinterpret_cast<RsaKey*>(RSA_generate_key(bits, exponent, nullptr, nullptr));
}

int CheckKey(const RsaKey* key) { return key ? RSA_check_key(AsRsa(key)) : 0; }

void FreeKey(RsaKey* key) {
  if (key) RSA_free(AsRsa(key));
}

int ModulusBytes(const RsaKey* key, uint8_t* out, int cap) {
  return BigNumBytes(RSA_get0_n(AsRsa(key)), out, cap);
}

int ExponentBytes(const RsaKey* key, uint8_t* out, int cap) {
  return BigNumBytes(RSA_get0_e(AsRsa(key)), out, cap);
}

int ModulusSize(const RsaKey* key) { return RSA_size(AsRsa(key)); }

int PrivateDecrypt(const RsaKey* key, const uint8_t* in, int inLen, uint8_t* out, int outCap) {
  RSA* rsa = AsRsa(key);
  // RSA_private_decrypt writes up to RSA_size bytes.
  if (!rsa || inLen <= 0 || outCap < RSA_size(rsa)) return -1;
  int n = RSA_private_decrypt(inLen, in, out, rsa, kPkcs1Padding);
  return n < 0 ? -1 : n;
}

static_assert(sizeof(RC4_KEY) <= 1056, "RC4 state fits Rc4's storage");

Rc4::Rc4() { new (state_) RC4_KEY{}; }
Rc4::~Rc4() {}

bool Rc4::SetKey(const uint8_t* key, size_t len) {
  if (len < 5 || len > 256) return false;  // the range every backend takes
  RC4_set_key(reinterpret_cast<RC4_KEY*>(state_), static_cast<int>(len), key);
  return true;
}

void Rc4::Apply(uint8_t* data, size_t len) { Apply(data, data, len); }

void Rc4::Apply(const uint8_t* in, uint8_t* out, size_t len) {
  if (len) RC4(reinterpret_cast<RC4_KEY*>(state_), len, in, out);
}

}  // namespace Crypto
}  // namespace Zelkor
