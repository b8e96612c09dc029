// key_exchange.cpp - the client's key request and reply through OpenSSL's EVP
// interface; the echo server answers with the tools' key exchange.
#include "key_exchange.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "key-exchange/key_exchange.h"
#include "segment_pattern.h"

namespace bench {
namespace {

constexpr size_t kModulusField = 64;
constexpr size_t kExponentLenAt = 12 + kModulusField;
constexpr size_t kRequestCap = kExponentLenAt + 2 + 64;

void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLe16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

void PutHeader(uint8_t* p, uint32_t len, uint32_t uri) {
  PutLe32(p, len);
  PutLe32(p + 4, uri);
  PutLe16(p + 8, kSegmentResCode);
}

int BigEndianBytes(EVP_PKEY* pkey, const char* name, uint8_t* out, size_t cap) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) return -1;
  int n = BN_num_bytes(bn);
  if (n <= 0 || size_t(n) > cap) n = -1;
  else BN_bn2bin(bn, out);
  BN_free(bn);
  return n;
}

}  // namespace

RsaClientKey::RsaClientKey() : pkey_(nullptr) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  BIGNUM* e = BN_new();
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx && e && BN_set_word(e, 3) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 512) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    fprintf(stderr, "ERROR cannot make an RSA key\n");
    exit(1);
  }
  pkey_ = pkey;
}

RsaClientKey::~RsaClientKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

std::vector<uint8_t> RsaClientKey::Request(uint32_t reqUri) const {
  std::vector<uint8_t> req(kRequestCap, 0);
  EVP_PKEY* pkey = static_cast<EVP_PKEY*>(pkey_);
  int modLen = BigEndianBytes(pkey, OSSL_PKEY_PARAM_RSA_N, req.data() + 12, kModulusField);
  int expLen = BigEndianBytes(pkey, OSSL_PKEY_PARAM_RSA_E, req.data() + kExponentLenAt + 2, 64);
  if (modLen < 0 || expLen < 0) {
    fprintf(stderr, "ERROR cannot export the RSA key\n");
    exit(1);
  }
  uint32_t total = 14 + uint32_t(modLen) + uint32_t(expLen);
  PutHeader(req.data(), total, reqUri);
  PutLe16(req.data() + 10, uint32_t(modLen));
  PutLe16(req.data() + kExponentLenAt, uint32_t(expLen));
  req.resize(total);
  return req;
}

int RsaClientKey::OpenReply(const uint8_t* data, size_t len, uint32_t resUri, uint8_t key[kRc4KeySize]) const {
  if (len < 4) return 0;
  uint32_t total = SegmentLength(data);
  if (total < 12 + kRc4KeySize || total > 4096) return -1;
  if (len < total) return 0;
  uint32_t keyLen = GetLe16(data + 10);
  if (LoadLe32(data + 4) != resUri || 12 + keyLen > total) return -1;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(pkey_), nullptr);
  uint8_t plain[512];
  size_t plainLen = sizeof plain;
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, plain, &plainLen, data + 12, keyLen) == 1 && plainLen >= kRc4KeySize;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return -1;
  memcpy(key, plain, kRc4KeySize);
  return int(total);
}

int AnswerKeyRequest(const uint8_t* data, size_t len, std::vector<uint8_t>& reply, uint8_t key[kRc4KeySize]) {
  if (len < 4) return 0;
  uint32_t total = SegmentLength(data);
  if (total < kExponentLenAt + 3 || total > kRequestCap) return -1;
  if (len < total) return 0;
  uint32_t reqUri = LoadLe32(data + 4);
  ZelkorPeer::KeyRequest req;
  std::vector<uint8_t> cipher;
  std::string error;
  if (!ZelkorPeer::ParseKeyRequest(data, total, reqUri, &req, &error) ||
      !ZelkorPeer::RandomKey(key, kRc4KeySize) ||
      !ZelkorPeer::EncryptUnderKey(req, key, kRc4KeySize, &cipher, &error))
    return -1;
  reply = ZelkorPeer::BuildKeyReply(reqUri + 1, kSegmentResCode, cipher);
  return int(total);
}

}  // namespace bench
