// key_encrypt_openssl.cpp - the session key and its RSA encryption, on
// OpenSSL (builds that have it).
#ifdef ZELKOR_KEY_EXCHANGE_OPENSSL

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>

#include "key_exchange.h"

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

// The public operation under `padding` (RSA_PKCS1_PADDING or RSA_NO_PADDING).
bool PublicOperation(const KeyRequest& req, int padding, const uint8_t* in, size_t len,
                     std::vector<uint8_t>* cipher, std::string* error) {
  std::unique_ptr<EVP_PKEY, KeyFree> key = MakePublicKey(req, error);
  if (!key) return false;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t outLen = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, len) <= 0) {
    *error = OpensslError("cannot encrypt the session key");
    return false;
  }
  cipher->resize(outLen);
  if (EVP_PKEY_encrypt(ctx.get(), cipher->data(), &outLen, in, len) <= 0) {
    *error = OpensslError("cannot encrypt the session key");
    return false;
  }
  cipher->resize(outLen);
  return true;
}

}  // namespace

bool EncryptUnderKey(const KeyRequest& req, const uint8_t* plain, size_t len,
                     std::vector<uint8_t>* cipher, std::string* error) {
  return PublicOperation(req, RSA_PKCS1_PADDING, plain, len, cipher, error);
}

bool RawUnderKey(const KeyRequest& req, const std::vector<uint8_t>& block,
                 std::vector<uint8_t>* cipher, std::string* error) {
  return PublicOperation(req, RSA_NO_PADDING, block.data(), block.size(), cipher, error);
}

bool RandomKey(uint8_t* key, size_t len) { return RAND_bytes(key, static_cast<int>(len)) == 1; }

}  // namespace ZelkorPeer

#endif  // ZELKOR_KEY_EXCHANGE_OPENSSL
