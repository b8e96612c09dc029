// key_exchange.cpp - key request parsing and key reply building; the RSA
// step is in key_encrypt_openssl.cpp or key_encrypt_gcrypt.cpp.
#include "key_exchange.h"

#include <algorithm>


namespace ZelkorPeer {
namespace {

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t LoadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void StoreLe32(uint8_t* p, uint32_t v) {
  StoreLe16(p, static_cast<uint16_t>(v));
  StoreLe16(p + 2, static_cast<uint16_t>(v >> 16));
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
