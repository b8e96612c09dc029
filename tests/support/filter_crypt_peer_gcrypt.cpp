// filter_crypt_peer_gcrypt.cpp - the peer's RSA and RC4 from libgcrypt, for
// builds without OpenSSL (the Windows cross build). Random bytes come from
// the system's generator and the reference base64 from the system's encoder,
// so neither shares code with the library under test.
#include <gcrypt.h>

#include <random>

#include "filter_crypt_peer.h"

#if defined(_WIN32)
#include <windows.h>
#include <wincrypt.h>
#else
#error "the peer's reference base64 needs OpenSSL or the Windows encoder"
#endif

namespace ZelkorTest {

namespace {

gcry_mpi_t Number(const Bytes& bigEndian) {
  gcry_mpi_t n = nullptr;
  gcry_mpi_scan(&n, GCRYMPI_FMT_USG, bigEndian.data(), bigEndian.size(), nullptr);
  return n;
}

// The public operation on `value`, as a number of the modulus width.
Bytes PublicEncrypt(const KeyRequest& req, gcry_sexp_t data) {
  gcry_mpi_t n = Number(req.modulus), e = Number(req.exponent);
  gcry_sexp_t key = nullptr, enc = nullptr;
  Bytes out;
  if (n && e && gcry_sexp_build(&key, nullptr, "(public-key (rsa (n %m) (e %m)))", n, e) == 0 &&
      gcry_pk_encrypt(&enc, data, key) == 0) {
    gcry_sexp_t a = gcry_sexp_find_token(enc, "a", 0);
    gcry_mpi_t c = a ? gcry_sexp_nth_mpi(a, 1, GCRYMPI_FMT_USG) : nullptr;
    Bytes digits(req.modulus.size());
    size_t written = 0;
    if (c && gcry_mpi_print(GCRYMPI_FMT_USG, digits.data(), digits.size(), &written, c) == 0) {
      out.assign(digits.size() - written, 0);  // leading zeros, as OpenSSL writes them
      out.insert(out.end(), digits.begin(), digits.begin() + static_cast<long>(written));
    }
    gcry_mpi_release(c);
    gcry_sexp_release(a);
  }
  gcry_sexp_release(enc);
  gcry_sexp_release(key);
  gcry_mpi_release(n);
  gcry_mpi_release(e);
  return out;
}

}  // namespace

Bytes RsaEncrypt(const KeyRequest& req, const Bytes& plain) {
  gcry_check_version(nullptr);
  gcry_sexp_t data = nullptr;
  if (gcry_sexp_build(&data, nullptr, "(data (flags pkcs1) (value %b))",
                      static_cast<int>(plain.size()), plain.data()) != 0)
    return {};
  Bytes out = PublicEncrypt(req, data);
  gcry_sexp_release(data);
  return out;
}

Bytes RsaRaw(const KeyRequest& req, const Bytes& block) {
  gcry_check_version(nullptr);
  gcry_mpi_t m = Number(block);
  gcry_sexp_t data = nullptr;
  Bytes out;
  if (m && gcry_sexp_build(&data, nullptr, "(data (flags raw) (value %m))", m) == 0)
    out = PublicEncrypt(req, data);
  gcry_sexp_release(data);
  gcry_mpi_release(m);
  return out;
}

Bytes RandomBytes(size_t n) {
  std::random_device system;
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(system());
  return out;
}

std::string ReferenceBase64(const std::string& text) {
  if (text.empty()) return {};
  const auto* bytes = reinterpret_cast<const BYTE*>(text.data());
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD size = 0;
  if (!CryptBinaryToStringA(bytes, static_cast<DWORD>(text.size()), flags, nullptr, &size))
    return {};
  std::string out(size, '\0');
  if (!CryptBinaryToStringA(bytes, static_cast<DWORD>(text.size()), flags, &out[0], &size))
    return {};
  out.resize(size);  // the second call counts without the terminating zero
  return out;
}

struct PeerRc4::State {
  gcry_cipher_hd_t cipher = nullptr;
};

PeerRc4::PeerRc4(const Bytes& key) : state_(std::make_unique<State>()) {
  gcry_check_version(nullptr);
  if (gcry_cipher_open(&state_->cipher, GCRY_CIPHER_ARCFOUR, GCRY_CIPHER_MODE_STREAM, 0) != 0 ||
      gcry_cipher_setkey(state_->cipher, key.data(), key.size()) != 0) {
    gcry_cipher_close(state_->cipher);
    state_->cipher = nullptr;
  }
}

PeerRc4::~PeerRc4() { gcry_cipher_close(state_->cipher); }

Bytes PeerRc4::Apply(Bytes bytes) {
  if (state_->cipher && !bytes.empty())
    gcry_cipher_encrypt(state_->cipher, bytes.data(), bytes.size(), nullptr, 0);
  return bytes;
}

}  // namespace ZelkorTest
