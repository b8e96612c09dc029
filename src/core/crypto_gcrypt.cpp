// crypto_gcrypt.cpp - the crypto backend on libgcrypt, for builds without
// OpenSSL (the mingw-w64 cross build links it statically). Same contracts as
// every backend of crypto.h.
#include <gcrypt.h>
#include <stdarg.h>
#include <string.h>

#include <new>

#include "core/crypto.h"

namespace Zelkor {
namespace Crypto {

struct RsaKey {
  gcry_sexp_t pub = nullptr;   // (public-key (rsa (n ..) (e ..)))
  gcry_sexp_t priv = nullptr;  // (private-key (rsa ..))
  gcry_mpi_t n = nullptr;      // modulus
  gcry_mpi_t e = nullptr;      // public exponent
};

namespace {

// PKCS#1 v1.5 encryption block: 00 02, at least eight padding bytes, 00.
constexpr size_t kMinPadding = 8;
// Largest modulus PrivateDecrypt takes, in bytes (4096 bits).
constexpr int kMaxModulusBytes = 512;

// libgcrypt's own notes (its Windows entropy gatherer writes some) would go
// to the host's stderr: the library writes only through the host's logger.
void DropNote(void*, int, const char*, va_list) {}

// libgcrypt wants one initialisation per process before first use. A host
// that uses libgcrypt itself and has finished its own set-up keeps it.
void EnsureInit() {
  static const bool ready = [] {
    gcry_check_version(nullptr);
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_set_log_handler(DropNote, nullptr);
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)ready;
}

void ReleaseKeyParts(RsaKey* key) {
  gcry_mpi_release(key->n);
  gcry_mpi_release(key->e);
  gcry_sexp_release(key->pub);
  gcry_sexp_release(key->priv);
}

// `value` big-endian without leading zero bytes into out[0..cap), or -1.
int UnsignedBytes(gcry_mpi_t value, uint8_t* out, int cap) {
  if (!value || !out || cap < 0) return -1;
  size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, out, static_cast<size_t>(cap), &written, value) != 0)
    return -1;
  return static_cast<int>(written);
}

// The RSA private operation: `cipher` raised to the private exponent, written
// big-endian over the full modulus width (`size` bytes, leading zeros kept).
// libgcrypt's own "flags pkcs1" decoder is not used: it also accepts a block
// that lacks the leading zero byte (02 PS 00 M at full width).
bool RawDecrypt(const RsaKey* key, gcry_mpi_t cipher, uint8_t* block, size_t size) {
  gcry_sexp_t data = nullptr;
  if (gcry_sexp_build(&data, nullptr, "(enc-val (flags raw) (rsa (a %m)))", cipher) != 0)
    return false;
  gcry_sexp_t plain = nullptr;
  gcry_error_t err = gcry_pk_decrypt(&plain, data, key->priv);
  gcry_sexp_release(data);
  gcry_sexp_t value = err == 0 ? gcry_sexp_find_token(plain, "value", 0) : nullptr;
  gcry_mpi_t number = value ? gcry_sexp_nth_mpi(value, 1, GCRYMPI_FMT_USG) : nullptr;
  size_t written = 0;
  bool ok = number && gcry_mpi_print(GCRYMPI_FMT_USG, block, size, &written, number) == 0;
  if (ok) {
    memmove(block + (size - written), block, written);
    memset(block, 0, size - written);
  }
  gcry_mpi_release(number);
  gcry_sexp_release(value);
  gcry_sexp_release(plain);
  return ok;
}

// Clears a buffer that held a decrypted block; volatile so it stays.
void Wipe(uint8_t* data, size_t len) {
  volatile uint8_t* p = data;
  while (len--) *p++ = 0;
}

// The message of a PKCS#1 v1.5 encryption block 00 02 PS 00 M, where PS is at
// least eight non-zero bytes: its offset in `block`, or -1.
int Pkcs1MessageOffset(const uint8_t* block, size_t size) {
  if (size < 3 + kMinPadding || block[0] != 0x00 || block[1] != 0x02) return -1;
  size_t sep = 2;
  while (sep < size && block[sep] != 0x00) ++sep;
  if (sep == size || sep - 2 < kMinPadding) return -1;
  return static_cast<int>(sep + 1);
}

}  // namespace

void SeedRandom(const void* data, int len) {
  if (!data || len <= 0) return;
  EnsureInit();
  gcry_random_add_bytes(data, static_cast<size_t>(len), -1);
}

RsaKey* GenerateKey(int bits, unsigned long exponent) {
  const unsigned e = static_cast<unsigned>(exponent);
  if (bits <= 0 || e < 3 || e != exponent) return nullptr;
  EnsureInit();
  gcry_sexp_t params = nullptr;
  if (gcry_sexp_build(&params, nullptr, "(genkey (rsa (nbits %d)(rsa-use-e %u)))", bits, e) !=
      0)
    return nullptr;
  gcry_sexp_t pair = nullptr;
  gcry_error_t err = gcry_pk_genkey(&pair, params);
  gcry_sexp_release(params);
  if (err != 0) return nullptr;

  RsaKey* key = new (std::nothrow) RsaKey;
  if (key) {
    key->pub = gcry_sexp_find_token(pair, "public-key", 0);
    key->priv = gcry_sexp_find_token(pair, "private-key", 0);
    if (!key->pub || !key->priv ||
        gcry_sexp_extract_param(key->pub, nullptr, "ne", &key->n, &key->e, nullptr) != 0) {
      ReleaseKeyParts(key);
      delete key;
      key = nullptr;
    }
  }
  gcry_sexp_release(pair);
  return key;
}

int CheckKey(const RsaKey* key) {
  if (!key) return 0;
  return gcry_pk_testkey(key->priv) == 0 ? 1 : 0;
}

void FreeKey(RsaKey* key) {
  if (!key) return;
  ReleaseKeyParts(key);
  delete key;
}

int ModulusBytes(const RsaKey* key, uint8_t* out, int cap) {
  return key ? UnsignedBytes(key->n, out, cap) : -1;
}

int ExponentBytes(const RsaKey* key, uint8_t* out, int cap) {
  return key ? UnsignedBytes(key->e, out, cap) : -1;
}

int ModulusSize(const RsaKey* key) {
  return key ? static_cast<int>((gcry_mpi_get_nbits(key->n) + 7) / 8) : 0;
}

int PrivateDecrypt(const RsaKey* key, const uint8_t* in, int inLen, uint8_t* out, int outCap) {
  const int size = ModulusSize(key);
  if (!key || !in || !out || inLen <= 0 || inLen > size || outCap < 0) return -1;
  if (size > kMaxModulusBytes) return -1;
  gcry_mpi_t cipher = nullptr;
  if (gcry_mpi_scan(&cipher, GCRYMPI_FMT_USG, in, static_cast<size_t>(inLen), nullptr) != 0)
    return -1;
  uint8_t block[kMaxModulusBytes];
  // A number at or above the modulus is no cipher text of this key.
  bool decrypted = gcry_mpi_cmp(cipher, key->n) < 0 &&
                   RawDecrypt(key, cipher, block, static_cast<size_t>(size));
  gcry_mpi_release(cipher);

  int result = -1;
  int offset = decrypted ? Pkcs1MessageOffset(block, static_cast<size_t>(size)) : -1;
  if (offset >= 0 && size - offset <= outCap) {
    result = size - offset;
    memcpy(out, block + offset, static_cast<size_t>(result));
  }
  Wipe(block, sizeof(block));
  return result;
}

namespace {

// What lives in Rc4's storage: libgcrypt's cipher handle (its state is on
// libgcrypt's heap), null until a key is set.
struct Rc4Handle {
  gcry_cipher_hd_t cipher = nullptr;
};

}  // namespace

Rc4::Rc4() {
  static_assert(sizeof(Rc4Handle) <= sizeof(state_) && alignof(Rc4Handle) <= 16,
                "the cipher handle fits Rc4's storage");
  new (state_) Rc4Handle;
}

Rc4::~Rc4() {
  Rc4Handle* handle = std::launder(reinterpret_cast<Rc4Handle*>(state_));
  if (handle->cipher) gcry_cipher_close(handle->cipher);
  handle->~Rc4Handle();
}

// libgcrypt's RC4 refuses keys shorter than 5 bytes (GPG_ERR_INV_KEYLEN); the
// range 5..256 is checked here so every backend refuses the same keys. The
// library's keys are 16 bytes.
bool Rc4::SetKey(const uint8_t* key, size_t len) {
  if (!key || len < 5 || len > 256) return false;
  Rc4Handle* handle = std::launder(reinterpret_cast<Rc4Handle*>(state_));
  if (!handle->cipher) {
    EnsureInit();
    if (gcry_cipher_open(&handle->cipher, GCRY_CIPHER_ARCFOUR, GCRY_CIPHER_MODE_STREAM, 0) != 0) {
      handle->cipher = nullptr;
      return false;
    }
  }
  return gcry_cipher_setkey(handle->cipher, key, len) == 0;
}

// Without a key the bytes stay as they are.
void Rc4::Apply(uint8_t* data, size_t len) {
  Rc4Handle* handle = std::launder(reinterpret_cast<Rc4Handle*>(state_));
  if (!handle->cipher || !data || len == 0) return;
  gcry_cipher_encrypt(handle->cipher, data, len, nullptr, 0);
}

// Without a key `out` receives the bytes as they are.
void Rc4::Apply(const uint8_t* in, uint8_t* out, size_t len) {
  if (!in || !out || len == 0) return;
  Rc4Handle* handle = std::launder(reinterpret_cast<Rc4Handle*>(state_));
  if (!handle->cipher) {
    if (out != in) memmove(out, in, len);
    return;
  }
  if (out == in) {
    gcry_cipher_encrypt(handle->cipher, out, len, nullptr, 0);
  } else {
    gcry_cipher_encrypt(handle->cipher, out, len, in, len);
  }
}

}  // namespace Crypto
}  // namespace Zelkor
