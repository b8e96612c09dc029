// key_encrypt_gcrypt.cpp - the session key and its RSA encryption, on
// libgcrypt (builds without OpenSSL, e.g. Windows). Raw RSA: the PKCS#1
// v1.5 block is built here and raised to the public exponent.
#ifdef ZELKOR_KEY_EXCHANGE_GCRYPT

#include <gcrypt.h>

#include <algorithm>
#include <mutex>

#include "key_exchange.h"

namespace ZelkorPeer {
namespace {

// Bytes of padding the block needs at least: 00 02, eight random bytes, 00.
constexpr size_t kMinPadding = 11;

// libgcrypt must be initialised once before any other call. A process that
// also runs the library (the tests) may have done so already.
void InitGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
  });
}

struct Mpi {
  gcry_mpi_t v = nullptr;
  ~Mpi() { gcry_mpi_release(v); }
};

bool Scan(const uint8_t* bytes, size_t len, Mpi* out) {
  return gcry_mpi_scan(&out->v, GCRYMPI_FMT_USG, bytes, len, nullptr) == 0;
}

// 00 02 PS 00 M with PS nonzero random bytes, the block as wide as the modulus.
std::vector<uint8_t> PadType2(const uint8_t* plain, size_t len, size_t width) {
  std::vector<uint8_t> block(width, 0);
  block[1] = 2;
  uint8_t* pad = block.data() + 2;
  size_t padLen = width - 3 - len;
  gcry_randomize(pad, padLen, GCRY_STRONG_RANDOM);
  for (size_t i = 0; i < padLen; ++i)
    while (pad[i] == 0) gcry_randomize(&pad[i], 1, GCRY_STRONG_RANDOM);
  std::copy(plain, plain + len, block.end() - static_cast<ptrdiff_t>(len));
  return block;
}

}  // namespace

bool RawUnderKey(const KeyRequest& req, const std::vector<uint8_t>& block,
                 std::vector<uint8_t>* cipher, std::string* error) {
  InitGcrypt();
  const size_t width = req.modulus.size();
  Mpi n, e, m, c;
  if (!Scan(req.modulus.data(), width, &n) || !Scan(req.exponent.data(), req.exponent.size(), &e) ||
      !Scan(block.data(), block.size(), &m) || gcry_mpi_cmp(m.v, n.v) >= 0) {
    *error = "cannot hold the public key and the block";
    return false;
  }
  c.v = gcry_mpi_new(0);
  gcry_mpi_powm(c.v, m.v, e.v, n.v);
  size_t written = 0;
  std::vector<uint8_t> out(width);
  if (gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &written, c.v) != 0) {
    *error = "cannot write the encrypted key";
    return false;
  }
  // Left-pad to the modulus width, as the reply carries it.
  cipher->assign(width - written, 0);
  cipher->insert(cipher->end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(written));
  return true;
}

bool EncryptUnderKey(const KeyRequest& req, const uint8_t* plain, size_t len,
                     std::vector<uint8_t>* cipher, std::string* error) {
  InitGcrypt();
  const size_t width = req.modulus.size();
  if (width < kMinPadding || len > width - kMinPadding) {
    *error = "cannot encrypt " + std::to_string(len) + " bytes under a " +
             std::to_string(width) + "-byte modulus";
    return false;
  }
  // The block starts with 00 and the modulus does not, so it is below it.
  return RawUnderKey(req, PadType2(plain, len, width), cipher, error);
}

bool RandomKey(uint8_t* key, size_t len) {
  InitGcrypt();
  gcry_randomize(key, len, GCRY_STRONG_RANDOM);
  return true;
}

}  // namespace ZelkorPeer

#endif  // ZELKOR_KEY_EXCHANGE_GCRYPT
