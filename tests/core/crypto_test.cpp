// Tests of the crypto backend behind core/crypto.h. Every backend (OpenSSL,
// libgcrypt) must pass the same tests: the RSA public operation is done here
// by an independent schoolbook modexp, and RC4 is checked against the
// published test vectors of RFC 6229.
#include "core/crypto.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <ostream>
#include <random>
#include <vector>

namespace Zelkor {
namespace Crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- a tiny unsigned big number, only for the public operation m^3 mod n ----

// Little-endian 32-bit limbs.
using Limbs = std::vector<uint32_t>;

Limbs FromBytes(const Bytes& be) {
  Limbs out((be.size() + 3) / 4, 0);
  for (size_t i = 0; i < be.size(); ++i) {
    size_t bit = (be.size() - 1 - i) * 8;
    out[bit / 32] |= static_cast<uint32_t>(be[i]) << (bit % 32);
  }
  return out;
}

Bytes ToBytes(const Limbs& value, size_t width) {
  Bytes out(width, 0);
  for (size_t i = 0; i < width; ++i) {
    size_t bit = (width - 1 - i) * 8;
    if (bit / 32 < value.size()) out[i] = static_cast<uint8_t>(value[bit / 32] >> (bit % 32));
  }
  return out;
}

Limbs Mul(const Limbs& a, const Limbs& b) {
  Limbs out(a.size() + b.size(), 0);
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < b.size(); ++j) {
      uint64_t cur = static_cast<uint64_t>(a[i]) * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<uint32_t>(cur);
      carry = cur >> 32;
    }
    out[i + b.size()] = static_cast<uint32_t>(carry);
  }
  return out;
}

// r >= m, both of r's width (m zero-extended).
bool AtLeast(const Limbs& r, const Limbs& m) {
  for (size_t i = r.size(); i-- > 0;) {
    uint32_t mi = i < m.size() ? m[i] : 0;
    if (r[i] != mi) return r[i] > mi;
  }
  return true;
}

void SubInPlace(Limbs& r, const Limbs& m) {
  int64_t borrow = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    int64_t cur = static_cast<int64_t>(r[i]) - (i < m.size() ? m[i] : 0) - borrow;
    borrow = cur < 0;
    r[i] = static_cast<uint32_t>(cur + (borrow << 32));
  }
}

// a mod m by binary long division.
Limbs Mod(const Limbs& a, const Limbs& m) {
  Limbs r(m.size() + 1, 0);
  for (size_t bit = a.size() * 32; bit-- > 0;) {
    for (size_t i = r.size(); i-- > 1;) r[i] = (r[i] << 1) | (r[i - 1] >> 31);
    r[0] = (r[0] << 1) | ((a[bit / 32] >> (bit % 32)) & 1);
    if (AtLeast(r, m)) SubInPlace(r, m);
  }
  r.resize(m.size());
  return r;
}

// The RSA public operation with exponent 3.
Bytes Cube(const Bytes& message, const Bytes& modulus) {
  Limbs m = FromBytes(message), n = FromBytes(modulus);
  Limbs square = Mod(Mul(m, m), n);
  return ToBytes(Mod(Mul(square, m), n), modulus.size());
}

// ---- fixtures ---------------------------------------------------------------

// One key for the whole suite: generation is the slow part.
class RsaKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char seed[] = "crypto tests: extra bytes for the random generator";
    SeedRandom(seed, sizeof(seed));
    key_ = GenerateKey(512, 3);
  }
  static void TearDownTestSuite() {
    FreeKey(key_);
    key_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(key_, nullptr); }

  static Bytes Modulus() {
    Bytes n(64);
    n.resize(ModulusBytes(key_, n.data(), static_cast<int>(n.size())));
    return n;
  }

  // A type-2 block 00 02 PS 00 message with `padLen` non-zero padding bytes;
  // the message fills the rest of the modulus width.
  static Bytes Block(size_t padLen, const Bytes& message, unsigned seed = 1) {
    Bytes block = {0x00, 0x02};
    std::mt19937 gen(seed);
    for (size_t i = 0; i < padLen; ++i) block.push_back(static_cast<uint8_t>(1 + gen() % 255));
    block.push_back(0x00);
    block.insert(block.end(), message.begin(), message.end());
    return block;
  }

  static int Decrypt(const Bytes& cipher, Bytes& plain, int cap = 64) {
    plain.assign(static_cast<size_t>(cap), 0xEE);
    int len = PrivateDecrypt(key_, cipher.data(), static_cast<int>(cipher.size()), plain.data(),
                             cap);
    if (len >= 0) plain.resize(static_cast<size_t>(len));
    return len;
  }

  static RsaKey* key_;
};

RsaKey* RsaKeyTest::key_ = nullptr;

Bytes Message(size_t len) {
  Bytes out(len);
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
  return out;
}

// ---- key pair ---------------------------------------------------------------

TEST_F(RsaKeyTest, GeneratedKeyHasA512BitModulusAndExponentThree) {
  EXPECT_EQ(CheckKey(key_), 1);
  EXPECT_EQ(ModulusSize(key_), 64);
  Bytes n = Modulus();
  ASSERT_EQ(n.size(), 64u);
  EXPECT_NE(n[0] & 0x80, 0) << "the top bit of a 512-bit modulus is set";
  EXPECT_EQ(n[63] & 1, 1) << "an RSA modulus is odd";

  uint8_t e[8] = {};
  ASSERT_EQ(ExponentBytes(key_, e, sizeof(e)), 1) << "no leading zero bytes";
  EXPECT_EQ(e[0], 3);
}

TEST_F(RsaKeyTest, ExportRefusesAShortBuffer) {
  uint8_t n[63];
  EXPECT_EQ(ModulusBytes(key_, n, sizeof(n)), -1);
  EXPECT_EQ(ExponentBytes(key_, n, 0), -1);
}

TEST(RsaKey, TwoKeysHaveDifferentModuli) {
  RsaKey* a = GenerateKey(512, 3);
  RsaKey* b = GenerateKey(512, 3);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  uint8_t na[64], nb[64];
  ASSERT_EQ(ModulusBytes(a, na, 64), 64);
  ASSERT_EQ(ModulusBytes(b, nb, 64), 64);
  EXPECT_NE(Bytes(na, na + 64), Bytes(nb, nb + 64));
  FreeKey(a);
  FreeKey(b);
}

TEST(RsaKey, NullKeyIsRefused) {
  // What the library may meet before a key exists.
  uint8_t buf[64] = {};
  EXPECT_EQ(CheckKey(nullptr), 0);
  EXPECT_EQ(PrivateDecrypt(nullptr, buf, 64, buf, 64), -1);
  FreeKey(nullptr);
}

// ---- PKCS#1 v1.5 decryption -------------------------------------------------

class Pkcs1RoundTrip : public RsaKeyTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(Pkcs1RoundTrip, DecryptsWhatThePublicNumbersEncrypted) {
  const size_t len = GetParam();
  Bytes message = Message(len);
  Bytes cipher = Cube(Block(64 - 3 - len, message), Modulus());
  Bytes plain;
  ASSERT_EQ(Decrypt(cipher, plain), static_cast<int>(len));
  EXPECT_EQ(plain, message);
}

// 16: the library's RC4 key; 53: the longest message a 64-byte block holds.
INSTANTIATE_TEST_SUITE_P(MessageLengths, Pkcs1RoundTrip, ::testing::Values(1u, 16u, 53u));

TEST_F(RsaKeyTest, CipherTextWithoutItsLeadingZeroByteDecrypts) {
  // A cipher text is a number: one below 2^504 may come without its top byte.
  Bytes message = Message(16);
  Bytes cipher;
  for (unsigned seed = 1; seed < 4000 && (cipher.empty() || cipher[0] != 0); ++seed)
    cipher = Cube(Block(64 - 3 - 16, message, seed), Modulus());
  ASSERT_EQ(cipher[0], 0) << "no cipher text with a leading zero byte found";
  Bytes plain;
  ASSERT_EQ(Decrypt(Bytes(cipher.begin() + 1, cipher.end()), plain), 16);
  EXPECT_EQ(plain, message);
}

struct BadBlock {
  const char* name;
  Bytes (*make)(const Bytes& modulus);  // the cipher text
};

// Test names show the case, not its bytes.
void PrintTo(const BadBlock& b, std::ostream* os) { *os << b.name; }

Bytes Encrypted(const Bytes& block, const Bytes& modulus) { return Cube(block, modulus); }

Bytes WrongBlockType(const Bytes& n) {
  Bytes block(64, 0x5A);
  block[0] = 0x00;
  block[1] = 0x01;  // signature padding, not encryption
  block[47] = 0x00;
  return Encrypted(block, n);
}

Bytes NoSeparator(const Bytes& n) {
  Bytes block(64, 0x5A);
  block[0] = 0x00;
  block[1] = 0x02;
  return Encrypted(block, n);
}

Bytes ShortPadding(const Bytes& n) {
  // Seven padding bytes: one fewer than the standard asks for.
  Bytes block(64, 0x5A);
  block[0] = 0x00;
  block[1] = 0x02;
  block[9] = 0x00;
  return Encrypted(block, n);
}

Bytes NonZeroFirstByte(const Bytes& n) {
  Bytes block(64, 0x5A);
  block[0] = 0x01;  // still below the modulus, whose top bit is set
  block[1] = 0x02;
  block[47] = 0x00;
  return Encrypted(block, n);
}

Bytes NoLeadingZeroByte(const Bytes& n) {
  // 02 PS 00 M filling the whole width: the block type where the zero belongs.
  Bytes block(64, 0x5A);
  block[0] = 0x02;
  block[47] = 0x00;
  return Encrypted(block, n);
}

Bytes Garbage(const Bytes& n) {
  Bytes cipher(64);
  std::mt19937 gen(20240611);
  for (auto& b : cipher) b = static_cast<uint8_t>(gen());
  cipher[0] = static_cast<uint8_t>(n[0] - 1);  // below the modulus
  return cipher;
}

Bytes TheModulusItself(const Bytes& n) { return n; }

Bytes AllOnes(const Bytes&) { return Bytes(64, 0xFF); }

Bytes LongerThanTheModulus(const Bytes& n) {
  Bytes cipher = Cube({0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x42}, n);
  cipher.insert(cipher.begin(), 0x00);
  return cipher;
}

class Pkcs1Rejection : public RsaKeyTest, public ::testing::WithParamInterface<BadBlock> {};

TEST_P(Pkcs1Rejection, FailsExplicitly) {
  Bytes plain;
  EXPECT_EQ(Decrypt(GetParam().make(Modulus()), plain), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Pkcs1Rejection,
    ::testing::Values(BadBlock{"WrongBlockType", WrongBlockType},
                      BadBlock{"NoSeparator", NoSeparator},
                      BadBlock{"ShortPadding", ShortPadding},
                      BadBlock{"NonZeroFirstByte", NonZeroFirstByte},
                      BadBlock{"NoLeadingZeroByte", NoLeadingZeroByte},
                      BadBlock{"Garbage", Garbage},
                      BadBlock{"TheModulusItself", TheModulusItself},
                      BadBlock{"AllOnes", AllOnes},
                      BadBlock{"LongerThanTheModulus", LongerThanTheModulus}),
    [](const ::testing::TestParamInfo<BadBlock>& p) { return p.param.name; });

TEST_F(RsaKeyTest, EightPaddingBytesAreEnough) {
  Bytes message = Message(53);
  Bytes plain;
  ASSERT_EQ(Decrypt(Cube(Block(8, message), Modulus()), plain), 53);
  EXPECT_EQ(plain, message);
}

TEST_F(RsaKeyTest, OutputBufferTooSmallIsAFailure) {
  Bytes message = Message(16);
  Bytes plain;
  EXPECT_EQ(Decrypt(Cube(Block(64 - 3 - 16, message), Modulus()), plain, 15), -1);
}

// ---- RC4 --------------------------------------------------------------------

struct Rc4Vector {
  Bytes key;
  size_t offset;
  Bytes stream;  // 16 key-stream bytes at offset
};

void PrintTo(const Rc4Vector& v, std::ostream* os) {
  *os << "Key" << v.key.size() * 8 << "At" << v.offset;
}

// RFC 6229, section 2: the 40-bit and the 128-bit key.
const Bytes kKey40 = {0x01, 0x02, 0x03, 0x04, 0x05};
const Bytes kKey128 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                       0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};

const Rc4Vector kRc4Vectors[] = {
    {kKey40, 0, {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52, 0x4a, 0x0a,
                 0x11, 0x18, 0xa8}},
    {kKey40, 240, {0x28, 0xcb, 0x11, 0x32, 0xc9, 0x6c, 0xe2, 0x86, 0x42, 0x1d, 0xca, 0xad, 0xb8,
                   0xb6, 0x9e, 0xae}},
    {kKey40, 4096, {0xff, 0x25, 0xb5, 0x89, 0x95, 0x99, 0x67, 0x07, 0xe5, 0x1f, 0xbd, 0xf0, 0x8b,
                    0x34, 0xd8, 0x75}},
    {kKey128, 0, {0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7, 0xb2, 0x93, 0x28, 0x99, 0xcd,
                  0xe4, 0x1b, 0x97}},
    {kKey128, 16, {0x52, 0x48, 0xc4, 0x95, 0x90, 0x14, 0x12, 0x6a, 0x6e, 0x8a, 0x84, 0xf1, 0x1d,
                   0x1a, 0x9e, 0x1c}},
    {kKey128, 256, {0xd3, 0x9d, 0x56, 0x6b, 0xc6, 0xbc, 0xe3, 0x01, 0x07, 0x68, 0x15, 0x15, 0x49,
                    0xf3, 0x87, 0x3f}},
    {kKey128, 4080, {0xff, 0x38, 0x26, 0x5c, 0x16, 0x42, 0xc1, 0xab, 0xe8, 0xd3, 0xc2, 0xfe, 0x5e,
                     0x57, 0x2b, 0xf8}},
};

class Rc4KeyStream : public ::testing::TestWithParam<Rc4Vector> {};

TEST_P(Rc4KeyStream, MatchesThePublishedVectorInOneCall) {
  const Rc4Vector& v = GetParam();
  Rc4 rc4;
  ASSERT_TRUE(rc4.SetKey(v.key.data(), v.key.size()));
  Bytes zeros(v.offset + 16, 0);
  rc4.Apply(zeros.data(), zeros.size());
  EXPECT_EQ(Bytes(zeros.begin() + static_cast<long>(v.offset), zeros.end()), v.stream);
}

TEST_P(Rc4KeyStream, RunsOnAcrossCallsOfAnySize) {
  const Rc4Vector& v = GetParam();
  Rc4 rc4;
  ASSERT_TRUE(rc4.SetKey(v.key.data(), v.key.size()));
  // Odd-sized pieces up to the vector, then the vector's 16 bytes split 7 + 9.
  Bytes scratch(89);
  for (size_t done = 0, piece = 1; done < v.offset; done += piece, piece = piece * 7 % 89 + 1) {
    piece = std::min(piece, v.offset - done);
    rc4.Apply(scratch.data(), piece);
  }
  Bytes stream(16, 0);
  rc4.Apply(stream.data(), 7);
  rc4.Apply(stream.data() + 7, 9);
  EXPECT_EQ(stream, v.stream);
}

TEST_P(Rc4KeyStream, IntoAnotherBufferRunsTheSameStreamAndLeavesTheInput) {
  const Rc4Vector& v = GetParam();
  Rc4 rc4;
  ASSERT_TRUE(rc4.SetKey(v.key.data(), v.key.size()));
  // Two-buffer calls, then in place: one key stream across both forms.
  const Bytes zeros(v.offset + 16, 0);
  Bytes out(zeros.size(), 0xAA);
  const size_t half = zeros.size() / 2 + 3;
  rc4.Apply(zeros.data(), out.data(), 5);
  rc4.Apply(zeros.data() + 5, out.data() + 5, half - 5);
  std::fill(out.begin() + static_cast<long>(half), out.end(), 0);
  rc4.Apply(out.data() + half, out.size() - half);
  EXPECT_EQ(zeros, Bytes(zeros.size(), 0));
  EXPECT_EQ(Bytes(out.begin() + static_cast<long>(v.offset), out.end()), v.stream);
}

INSTANTIATE_TEST_SUITE_P(Rfc6229, Rc4KeyStream, ::testing::ValuesIn(kRc4Vectors),
                         [](const ::testing::TestParamInfo<Rc4Vector>& p) {
                           return ::testing::PrintToString(p.param);
                         });

TEST(Rc4, TwoStatesFromOneKeyUndoEachOther) {
  // The two directions of a connection are seeded from the same key.
  Bytes key = Message(16);
  Rc4 sender, receiver;
  ASSERT_TRUE(sender.SetKey(key.data(), key.size()));
  ASSERT_TRUE(receiver.SetKey(key.data(), key.size()));
  Bytes plain = Message(40);
  Bytes data = plain;
  sender.Apply(data.data(), 25);
  sender.Apply(data.data() + 25, 15);
  EXPECT_NE(data, plain);
  receiver.Apply(data.data(), 3);
  receiver.Apply(data.data() + 3, 37);
  EXPECT_EQ(data, plain);
}

TEST(Rc4, SamePlainBytesTwiceGiveDifferentCipherBytes) {
  Rc4 rc4;
  ASSERT_TRUE(rc4.SetKey(kKey128.data(), kKey128.size()));
  Bytes first = Message(32), second = Message(32);
  rc4.Apply(first.data(), first.size());
  rc4.Apply(second.data(), second.size());
  EXPECT_NE(first, second);
}

TEST(Rc4, KeyLengthsOutsideFiveTo256BytesAreRefused) {
  Bytes key(257, 0x33);
  for (size_t len : {size_t{0}, size_t{4}, size_t{257}}) {
    Rc4 rc4;
    EXPECT_FALSE(rc4.SetKey(key.data(), len)) << len;
  }
  for (size_t len : {size_t{5}, size_t{16}, size_t{256}}) {
    Rc4 rc4;
    EXPECT_TRUE(rc4.SetKey(key.data(), len)) << len;
  }
}

}  // namespace
}  // namespace Crypto
}  // namespace Zelkor
