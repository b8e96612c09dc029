// base64.cpp - Base64 encoder: every 3 bytes become 4 characters of 6 bits
// each; a last group of 1 or 2 bytes becomes 2 or 3 characters and '=' fill.
#include "filter/base64.h"

#include <stdint.h>

namespace Zelkor {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

size_t Base64Encode(const void* in, size_t n, char* out, size_t cap) {
  const size_t need = Base64Length(n);
  if (cap < need + 1) {
    if (cap > 0) out[0] = 0;
    return 0;
  }
  const uint8_t* src = static_cast<const uint8_t*>(in);
  char* dst = out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t group = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    *dst++ = kAlphabet[(group >> 18) & 0x3F];
    *dst++ = kAlphabet[(group >> 12) & 0x3F];
    *dst++ = kAlphabet[(group >> 6) & 0x3F];
    *dst++ = kAlphabet[group & 0x3F];
  }
  const size_t rest = n - i;
  if (rest > 0) {
    uint32_t group = uint32_t{src[i]} << 16;
    if (rest == 2) group |= uint32_t{src[i + 1]} << 8;
    *dst++ = kAlphabet[(group >> 18) & 0x3F];
    *dst++ = kAlphabet[(group >> 12) & 0x3F];
    *dst++ = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    *dst++ = '=';
  }
  *dst = 0;
  return need;
}

}  // namespace Zelkor
