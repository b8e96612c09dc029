// crypt_filter.cpp - RSA key exchange, then RC4 both ways.
#include "filter/crypt_filter.h"

#include <string.h>

#include "core/library.h"
#include "core/log.h"
#include "core/loop_thread.h"
#include "packet/packet_io.h"
#include "packet/segment.h"

namespace Zelkor {

namespace {

// The log lines and the reply code below are part of the library's fixed interface.
constexpr char kLogExchangeStart[] = "connId %u connected, exchange key";
constexpr char kLogExchangeDone[] = "connId %u exchange key successfully";
constexpr char kLogExchangeFailed[] = "connId %u failed to exchange key";

constexpr uint16_t kResCodeOk = 200;

static_assert(CryptFilter::kMaxReply == kMaxSegment, "a key reply is as long as a segment may be");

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
    : rsa(nullptr), reqUri(0), resUri(0), state(kWaiting) {}

CryptFilter::~CryptFilter() { ClearReply(); }

int CryptFilter::Init(const ConnExtension* ext) {
  const CryptExtension* crypt = static_cast<const CryptExtension*>(ext);
  reqUri = crypt->reqUri;
  resUri = crypt->resUri;
  rsa = LibraryKey();
  return 0;
}

int CryptFilter::OnConnect(int) {
  ZELKOR_ASSERT_LOOP_THREAD();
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
  ZELKOR_ASSERT_LOOP_THREAD();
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

int64_t CryptFilter::HeadMissing() const {
  if (reply.held < kReplyHeader) return kReplyHeader - reply.held;
  const uint32_t length = ReadLe32(reply.head);
  const uint32_t keyLen = ReadLe16(reply.head + 10);
  if (length < kMinReply || length > kMaxReply) return -1;
  // No cipher text under the library's key is longer than its modulus.
  if (keyLen > kModulusField || kReplyHeader + keyLen > length) return -1;
  return int64_t{kReplyHeader} + keyLen - reply.held;
}

CryptFilter::Step CryptFilter::ConsumeReply(const uint8_t* bytes, uint32_t n, uint32_t* used) {
  for (int64_t want; (want = HeadMissing()) != 0;) {
    if (want < 0) return Step::kBad;
    if (*used == n) return Step::kMore;
    const uint32_t take = static_cast<uint32_t>(want < n - *used ? want : n - *used);
    memcpy(reply.head + reply.held, bytes + *used, take);
    reply.held += take;
    reply.consumed += take;
    *used += take;
    if (reply.held > reply.peak) reply.peak = reply.held;
  }
  if (!reply.keyTaken) {
    if (!TakeKey(reply.head, reply.held)) return Step::kBad;
    reply.keyTaken = true;
  }
  // The rest of the reply only marks where it ends: counted, not kept.
  const uint32_t left = ReadLe32(reply.head) - reply.consumed;
  const uint32_t skip = left < n - *used ? left : n - *used;
  reply.consumed += skip;
  *used += skip;
  return skip == left ? Step::kDone : Step::kMore;
}

int CryptFilter::ReadReply(PacketIO* packet) {
  if (!MakeContiguous(packet)) {
    ReleasePacketIO(packet);
    ClearReply();
    conn->onError(ERR_NO_MEMORY);
    return 0;
  }
  const BufferBlock* block = packet->firstBlock;
  const uint8_t* bytes = block ? block->data : nullptr;
  const uint32_t n = block ? block->len : 0;
  uint32_t used = 0;
  switch (ConsumeReply(bytes, n, &used)) {
    case Step::kBad:
      return FailExchange(packet);
    case Step::kMore:
      // Everything received belonged to the reply: wait for the rest.
      ReleasePacketIO(packet);
      PostHandshakeRecv();
      return 0;
    case Step::kDone:
      break;
  }
  return FinishExchange(packet, used);
}

int CryptFilter::FinishExchange(PacketIO* packet, uint32_t used) {
  ClearReply();
  state.store(kEstablished, std::memory_order_release);
  ZK_LOG(kLogExchangeDone, conn->GetConnId());
  PassConnectUp(0);
  // Bytes behind the reply already belong to the encrypted stream.
  if (packet->firstBlock && used < packet->firstBlock->len && ConnTakesData()) {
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
  ClearReply();
  // Straight to the default handler: the filters above see nothing.
  conn->onError(ERR_STATE);
  return 0;
}

void CryptFilter::ClearReply() {
  WipeSecret(reply.head, sizeof(reply.head));
  reply.held = 0;
}

int CryptFilter::Send(PacketIO* packet) {
  if (GetState() != kEstablished) {
    ReleasePacketIO(packet);
    return ERR_STATE;
  }
  // The host's packet may be on its way to other connections, or be sent
  // again: its bytes are only read. Encrypting and sending in one call keeps
  // the order of encryption the order of sends.
  PacketIO* wire = EncryptCopy(packet);
  ReleasePacketIO(packet);  // the send path's reference on the host's packet
  // Without memory for the copy the send is refused the way a refused socket
  // send is, before any byte went through the cipher: ConnSend returns
  // ERR_NO_MEMORY and the connection stays usable, its stream intact.
  if (!wire) return ERR_NO_MEMORY;
  return SendDown(wire);
}

PacketIO* CryptFilter::EncryptCopy(const PacketIO* plain) {
  uint64_t total = 0;
  for (const BufferBlock* b = plain->firstBlock; b; b = b->next) total += b->len;
  if (total > kMaxPacketSize) return nullptr;
  PacketIO* wire = AllocUnfilledPacketIO(static_cast<uint32_t>(total));
  if (!wire) return nullptr;
  // Where the layers below read the view: a datagram's destination.
  wire->packet.addr = plain->packet.addr;
  uint8_t* out = wire->firstBlock ? wire->firstBlock->data : nullptr;
  for (const BufferBlock* b = plain->firstBlock; b; b = b->next) {
    sendKey.Apply(b->data, out, b->len);
    out += b->len;
  }
  return wire;
}

void CryptFilter::ApplyToBlocks(Crypto::Rc4& cipher, PacketIO* packet) {
  for (BufferBlock* block = packet->firstBlock; block; block = block->next) {
    cipher.Apply(block->data, block->len);
  }
}

}  // namespace Zelkor
