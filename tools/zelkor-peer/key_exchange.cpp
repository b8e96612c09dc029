// key_exchange.cpp - key request parsing and key reply building (OpenSSL).
#include "key_exchange.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

#include "segment_cutter.h"

namespace ZelkorPeer {
namespace {

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// The reason of the last OpenSSL failure, prefixed with what was attempted.
std::string OpensslError(const char* what) {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

// The public key (n, e) as an OpenSSL key object, or null.
std::unique_ptr<EVP_PKEY, KeyFree> MakePublicKey(const KeyRequest& req, std::string* error) {
  std::unique_ptr<BIGNUM, BnFree> n(
      BN_bin2bn(req.modulus.data(), static_cast<int>(req.modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(
      BN_bin2bn(req.exponent.data(), static_cast<int>(req.exponent.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    *error = OpensslError("cannot hold the public key");
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    *error = OpensslError("cannot make the public key");
    return nullptr;
  }
  return std::unique_ptr<EVP_PKEY, KeyFree>(key);
}

}  // namespace

bool ParseKeyRequest(const uint8_t* seg, size_t len, uint32_t expectedUri, KeyRequest* req,
                     std::string* error) {
  if (len < kExponentLenOffset + 3) {
    *error = "key request of " + std::to_string(len) + " bytes is too short";
    return false;
  }
  req->uri = LoadLe32(seg + 4);
  if (req->uri != expectedUri) {
    *error = "key request uri " + std::to_string(req->uri) + ", expected " +
             std::to_string(expectedUri);
    return false;
  }
  uint16_t resCode = LoadLe16(seg + 8);
  if (resCode != 200) {
    *error = "key request resCode " + std::to_string(resCode) + ", expected 200";
    return false;
  }
  size_t modLen = LoadLe16(seg + 10);
  size_t expLen = LoadLe16(seg + kExponentLenOffset);
  if (modLen == 0 || modLen > kModulusField || expLen == 0) {
    *error = "key request with modulus length " + std::to_string(modLen) +
             " and exponent length " + std::to_string(expLen);
    return false;
  }
  // The length counts 14 + both numbers; the exponent sits behind the full
  // 64-byte modulus field, so both agree only for a 64-byte modulus.
  if (len != 14 + modLen + expLen || kExponentLenOffset + 2 + expLen > len) {
    *error = "key request length " + std::to_string(len) + " does not match modulus length " +
             std::to_string(modLen) + " and exponent length " + std::to_string(expLen);
    return false;
  }
  const uint8_t* mod = seg + 12;
  const uint8_t* exp = seg + kExponentLenOffset + 2;
  if (mod[0] == 0 || exp[0] == 0) {
    *error = "key request number with a leading zero byte";
    return false;
  }
  req->modulus.assign(mod, mod + modLen);
  req->exponent.assign(exp, exp + expLen);
  return true;
}

bool EncryptUnderKey(const KeyRequest& req, const uint8_t* plain, size_t len,
                     std::vector<uint8_t>* cipher, std::string* error) {
  std::unique_ptr<EVP_PKEY, KeyFree> key = MakePublicKey(req, error);
  if (!key) return false;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t outLen = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, plain, len) <= 0) {
    *error = OpensslError("cannot encrypt the session key");
    return false;
  }
  cipher->resize(outLen);
  if (EVP_PKEY_encrypt(ctx.get(), cipher->data(), &outLen, plain, len) <= 0) {
    *error = OpensslError("cannot encrypt the session key");
    return false;
  }
  cipher->resize(outLen);
  return true;
}

bool RandomKey(uint8_t* key, size_t len) { return RAND_bytes(key, static_cast<int>(len)) == 1; }

std::vector<uint8_t> BuildKeyReply(uint32_t uri, uint16_t resCode,
                                   const std::vector<uint8_t>& encryptedKey) {
  std::vector<uint8_t> reply(12 + encryptedKey.size());
  StoreLe32(reply.data(), static_cast<uint32_t>(reply.size()));
  StoreLe32(reply.data() + 4, uri);
  StoreLe16(reply.data() + 8, resCode);
  StoreLe16(reply.data() + 10, static_cast<uint16_t>(encryptedKey.size()));
  std::copy(encryptedKey.begin(), encryptedKey.end(), reply.begin() + 12);
  return reply;
}

}  // namespace ZelkorPeer
