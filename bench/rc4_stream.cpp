// rc4_stream.cpp - RC4 through OpenSSL's low-level calls. OpenSSL 3 marks them
// deprecated (its provider interface puts RC4 in the legacy provider); they
// are what the wire protocol needs, so the warnings are silenced here alone.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "rc4_stream.h"

#include <openssl/rc4.h>

namespace bench {

struct Rc4Stream::State {
  RC4_KEY key;
};

Rc4Stream::Rc4Stream() : state_(new State{}) {}
Rc4Stream::~Rc4Stream() = default;
Rc4Stream::Rc4Stream(Rc4Stream&&) noexcept = default;
Rc4Stream& Rc4Stream::operator=(Rc4Stream&&) noexcept = default;

void Rc4Stream::SetKey(const uint8_t* key, size_t len) {
  RC4_set_key(&state_->key, static_cast<int>(len), key);
}

void Rc4Stream::Apply(uint8_t* data, size_t len) {
  if (len) RC4(&state_->key, len, data, data);
}

}  // namespace bench
