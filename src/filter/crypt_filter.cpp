// crypt_filter.cpp - RSA key exchange, then RC4 both ways.
#include "filter/crypt_filter.h"

#include <string.h>

#include "conn/conn.h"
#include "core/library.h"
#include "core/log.h"
#include "packet/packet_io.h"
#include "packet/segment.h"

namespace Zelkor {

namespace {

constexpr char kLogExchangeStart[] = "connId %u connected, exchange key";
constexpr char kLogExchangeDone[] = "connId %u exchange key successfully";
constexpr char kLogExchangeFailed[] = "connId %u failed to exchange key";

constexpr uint16_t kResCodeOk = 200;

uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void WriteLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

CryptFilter::CryptFilter()
    : rsa(nullptr), reqUri(0), resUri(0), state(kWaiting), reply(kMaxReply) {}

CryptFilter::~CryptFilter() = default;

int CryptFilter::Init(const ConnExtension* ext) {
  const CryptExtension* crypt = static_cast<const CryptExtension*>(ext);
  reqUri = crypt->reqUri;
  resUri = crypt->resUri;
  rsa = LibraryKey();
  return 0;
}

int CryptFilter::OnConnect(int) {
  conn->_OnThreeShakeHands();
  ZK_LOG(kLogExchangeStart, conn->GetConnId());
  // The request is still sent when the receive cannot be posted.
  PostHandshakeRecv();
  PacketIO* request = BuildRequest();
  if (!request) {
    conn->onError(ERR_NO_MEMORY);
    return ERR_NO_MEMORY;
  }
  state.store(kRequested, std::memory_order_release);
  // SendDown, never this filter's own Send: the request goes out in clear.
  return SendHandshake(request);
}

PacketIO* CryptFilter::BuildRequest() const {
  if (!rsa) return nullptr;
  PacketIO* packet = AllocPacketIO(kRequestAlloc);
  if (!packet) return nullptr;
  uint8_t* p = packet->firstBlock->data;
  int modLen = Crypto::ModulusBytes(rsa, p + kReplyHeader, kModulusField);
  int expLen = Crypto::ExponentBytes(rsa, p + kReplyHeader + kModulusField + 2,
                                     static_cast<int>(kRequestAlloc - kReplyHeader - kModulusField - 2));
  if (modLen <= 0 || expLen <= 0) {
    ReleasePacketIO(packet);
    return nullptr;
  }
  // The exponent's length sits at offset 76 whatever the modulus length; the
  // library's modulus is always 64 bytes, so the total counts every byte sent.
  const uint32_t total = 14 + static_cast<uint32_t>(modLen) + static_cast<uint32_t>(expLen);
  WriteLe32(p, total);
  WriteLe32(p + 4, reqUri);
  WriteLe16(p + 8, kResCodeOk);
  WriteLe16(p + 10, static_cast<uint16_t>(modLen));
  WriteLe16(p + kReplyHeader + kModulusField, static_cast<uint16_t>(expLen));
  packet->SetLength(total);
  return packet;
}

int CryptFilter::OnData(PacketIO* packet) {
  switch (GetState()) {
    case kWaiting:
      ReleasePacketIO(packet);
      conn->onError(ERR_STATE);
      return 0;
    case kRequested:
      return ReadReply(packet);
    case kEstablished:
      break;
  }
  ApplyToBlocks(recvKey, packet);
  return PassDataUp(packet);
}

int64_t CryptFilter::Missing(const uint8_t* bytes, uint32_t size) {
  if (size < 4) return 4 - size;
  const uint32_t length = ReadLe32(bytes);
  if (length < kMinReply || length > kMaxReply) return -1;
  return size >= length ? 0 : int64_t{length} - size;
}

int CryptFilter::ReadReply(PacketIO* packet) {
  if (!MakeContiguous(packet)) {
    ReleasePacketIO(packet);
    reply.Clear();
    conn->onError(ERR_NO_MEMORY);
    return 0;
  }
  const BufferBlock* block = packet->firstBlock;
  const uint8_t* bytes = block ? block->data : nullptr;
  const uint32_t n = block ? block->len : 0;
  uint32_t used = 0;
  const uint8_t* whole = nullptr;  // the complete reply, wherever it lies
  uint32_t wholeLen = 0;

  if (reply.Size() == 0 && n >= 4 && Missing(bytes, n) == 0) {
    // The usual case: the whole reply at the front of one receive.
    wholeLen = ReadLe32(bytes);
    whole = bytes;
    used = wholeLen;
  } else {
    for (;;) {
      int64_t missing = Missing(reply.Data(), reply.Size());
      if (missing < 0) return FailExchange(packet);
      if (missing == 0 || used == n) break;
      uint32_t take = static_cast<uint32_t>(missing < n - used ? missing : n - used);
      if (!reply.Append(bytes + used, take)) {
        ReleasePacketIO(packet);
        reply.Clear();
        conn->onError(ERR_NO_MEMORY);
        return 0;
      }
      used += take;
    }
    if (Missing(reply.Data(), reply.Size()) != 0) {
      // The reply is not complete yet: keep what came and wait for more.
      ReleasePacketIO(packet);
      PostHandshakeRecv();
      return 0;
    }
    whole = reply.Data();
    wholeLen = reply.Size();
  }

  if (!TakeKey(whole, wholeLen)) return FailExchange(packet);
  reply.Clear();
  state.store(kEstablished, std::memory_order_release);
  ZK_LOG(kLogExchangeDone, conn->GetConnId());
  PassConnectUp(0);

  // Bytes behind the reply already belong to the encrypted stream.
  if (used < n && ConnTakesData()) {
    DropFront(packet, used);
    return OnData(packet);
  }
  ReleasePacketIO(packet);
  return 0;
}

bool CryptFilter::TakeKey(const uint8_t* bytes, uint32_t len) {
  if (ReadLe32(bytes + 4) != resUri) return false;
  // resCode (offset 8) is not looked at.
  const uint32_t keyLen = ReadLe16(bytes + 10);
  if (kReplyHeader + keyLen > len) return false;
  uint8_t plain[kModulusField];
  int plainLen = Crypto::PrivateDecrypt(rsa, bytes + kReplyHeader, static_cast<int>(keyLen), plain,
                                        static_cast<int>(sizeof(plain)));
  bool ok = plainLen >= static_cast<int>(kRc4KeyBytes) && sendKey.SetKey(plain, kRc4KeyBytes) &&
            recvKey.SetKey(plain, kRc4KeyBytes);
  WipeSecret(plain, sizeof(plain));  // key material on the stack
  return ok;
}

int CryptFilter::FailExchange(PacketIO* packet) {
  ZK_LOG(kLogExchangeFailed, conn->GetConnId());
  ReleasePacketIO(packet);
  reply.Clear();
  // Straight to the default handler: the filters above see nothing.
  conn->onError(ERR_STATE);
  return 0;
}

int CryptFilter::Send(PacketIO* packet) {
  if (GetState() != kEstablished) {
    ReleasePacketIO(packet);
    return ERR_STATE;
  }
  ApplyToBlocks(sendKey, packet);
  return SendDown(packet);
}

void CryptFilter::ApplyToBlocks(Crypto::Rc4& cipher, PacketIO* packet) {
  for (BufferBlock* block = packet->firstBlock; block; block = block->next) {
    cipher.Apply(block->data, block->len);
  }
}

}  // namespace Zelkor
