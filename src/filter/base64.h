// base64.h - internal. Base64 encoding with the standard alphabet
// (A-Z a-z 0-9 + /), '=' fill and no line breaks, as HTTP basic
// credentials carry it.
#ifndef ZELKOR_FILTER_BASE64_H
#define ZELKOR_FILTER_BASE64_H

#include <stddef.h>

namespace Zelkor {

// Characters that `n` input bytes encode to: 4 for every started group of 3.
constexpr size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }

// Encodes `n` bytes into `out` and ends it with a zero. `cap` must hold
// Base64Length(n) + 1; otherwise nothing is written but a zero (when cap > 0)
// and the result is 0. Returns the number of characters written.
size_t Base64Encode(const void* in, size_t n, char* out, size_t cap);

}  // namespace Zelkor

#endif  // ZELKOR_FILTER_BASE64_H
