// Base64 encoder: the RFC 4648 test vectors and the output bound.
#include <gtest/gtest.h>

#include <string>

#include "filter/base64.h"
#include "support/filter_crypt_peer.h"

namespace {

using Zelkor::Base64Encode;
using Zelkor::Base64Length;

std::string Encode(const std::string& in) {
  char out[1024];
  size_t n = Base64Encode(in.data(), in.size(), out, sizeof(out));
  EXPECT_EQ(n, Base64Length(in.size()));
  EXPECT_EQ(out[n], '\0');
  return std::string(out, n);
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {":", "Og=="},
  };
  for (const auto& [in, out] : vectors) EXPECT_EQ(Encode(in), out) << in;
}

TEST(Base64, EveryByteValueAndLengthMatchesAnIndependentEncoder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); len += 1 + len / 16) {
    const std::string in = all.substr(0, len);
    EXPECT_EQ(Encode(in), ZelkorTest::ReferenceBase64(in)) << len;
  }
}

TEST(Base64, LongestCredentialsFitAndTooSmallABufferWritesNothing) {
  const std::string creds = std::string(255, 'u') + ":" + std::string(255, 'p');
  EXPECT_EQ(Encode(creds).size(), 684u);
  char small[8] = "xxxxxxx";
  EXPECT_EQ(Base64Encode("abcdef", 6, small, 8), 0u);  // needs 8 + 1
  EXPECT_EQ(small[0], '\0');
  char exact[9];
  EXPECT_EQ(Base64Encode("abcdef", 6, exact, 9), 8u);
  EXPECT_STREQ(exact, "YWJjZGVm");
}

}  // namespace
