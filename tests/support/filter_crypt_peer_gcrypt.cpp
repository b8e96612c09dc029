// filter_crypt_peer_gcrypt.cpp - the peer's RC4 from libgcrypt, for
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
