// rc4_stream.h - one direction of the RC4 stream cipher of encrypted
// connections, through OpenSSL. The state runs on across calls.
#ifndef ZELKOR_BENCH_RC4_STREAM_H
#define ZELKOR_BENCH_RC4_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace bench {

class Rc4Stream {
 public:
  Rc4Stream();
  ~Rc4Stream();
  Rc4Stream(Rc4Stream&&) noexcept;
  Rc4Stream& operator=(Rc4Stream&&) noexcept;

  void SetKey(const uint8_t* key, size_t len);
  // Encrypts or decrypts `len` bytes in place.
  void Apply(uint8_t* data, size_t len);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bench

#endif  // ZELKOR_BENCH_RC4_STREAM_H
