// crypt_fuzzer.cpp - runs an encryption filter's key exchange against any
// reply, cut into receives of any size, over a stand-in connection; the
// fuzzer can put a genuine reply in front (made with OpenSSL directly under
// the library's public key). Checks: nothing is read past the received bytes,
// the outcome is Zelkor::ERR_STATE, ERR_NO_MEMORY or an established cipher, a genuine
// reply always succeeds and then every byte behind it comes up decrypted with
// the key it carried, no more of a reply than its header and key is ever
// kept, a send leaves the sender's packet as it was and goes down encrypted,
// and every packet is released.
//
// Input: byte 0 is the setting (bit 0: a genuine reply first; bits 1-2: its
// extra bytes inside the reply, 0, 1 or 4096, or 3: no extra bytes but a
// length field of 0x800001, one past a segment's longest, which fails; bit 3:
// the reply carries a wrong uri; bits 4-6: n, the nth packet allocation from
// the connect on fails, 0 for none); byte 1 seeds the receive sizes (0: one
// receive); with a genuine reply, 16 bytes of RC4 key; the rest is the
// stream.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <openssl/bn.h>
#include <openssl/rc4.h>
#include <openssl/rsa.h>
#include <string.h>

#include "core/crypto.h"
#include "core/library.h"
#include "core/loop_thread.h"
#include "filter/crypt_filter.h"
#include "filter_harness.h"
#include "packet/buffer_block.h"

namespace {

using namespace Zelkor;
using fuzz::Bytes;
using fuzz::Record;

constexpr uint32_t kReqUri = 0x11;
constexpr uint32_t kResUri = 0x22;

void PutLe(Bytes* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The key encrypted under the library's public key, PKCS#1 v1.5.
Bytes EncryptKey(const uint8_t* key) {
  uint8_t n[64], e[8];
  const int nLen = Crypto::ModulusBytes(LibraryKey(), n, sizeof(n));
  const int eLen = Crypto::ExponentBytes(LibraryKey(), e, sizeof(e));
  RSA* rsa = RSA_new();
  RSA_set0_key(rsa, BN_bin2bn(n, nLen, nullptr), BN_bin2bn(e, eLen, nullptr), nullptr);
  Bytes out(RSA_size(rsa));
  const int len = RSA_public_encrypt(16, key, out.data(), rsa, RSA_PKCS1_PADDING);
  RSA_free(rsa);
  FUZZ_CHECK(len == 64);
  return out;
}

constexpr uint32_t kTooLong = 0xFFFFFFFF;  // stands for the length field 0x800001

Bytes GenuineReply(const uint8_t* key, uint32_t extra, bool wrongUri) {
  const Bytes encrypted = EncryptKey(key);
  const bool tooLong = extra == kTooLong;
  if (tooLong) extra = 0;
  Bytes reply;
  PutLe(&reply, tooLong ? 0x800001u : static_cast<uint32_t>(12 + encrypted.size() + extra), 4);
  PutLe(&reply, wrongUri ? kResUri + 1 : kResUri, 4);
  PutLe(&reply, 200, 2);
  PutLe(&reply, static_cast<uint32_t>(encrypted.size()), 2);
  reply.insert(reply.end(), encrypted.begin(), encrypted.end());
  reply.insert(reply.end(), extra, 0xEE);
  return reply;
}

void Run(const uint8_t* data, size_t size) {
  const uint8_t setting = data[0];
  const uint8_t splitSeed = data[1];
  const bool genuine = setting & 1;
  static const uint32_t kExtras[4] = {0, 1, 4096, kTooLong};
  const uint32_t extra = kExtras[(setting >> 1) & 3];
  const bool wrongUri = setting & 8;
  const uint32_t failNth = (setting >> 4) & 7;
  data += 2;
  size -= 2;
  Bytes stream;
  Bytes key;
  size_t replyLen = 0;
  if (genuine) {
    if (size < 16) return;
    key.assign(data, data + 16);
    stream = GenuineReply(data, extra, wrongUri);
    replyLen = stream.size();
    data += 16;
    size -= 16;
  }
  stream.insert(stream.end(), data, data + size);
  Record() = fuzz::ConnRecord();

  fuzz::RecordingEnd conn;
  CryptFilter filter;
  CryptExtension ext{};
  ext.kind = EXT_CRYPT;
  ext.reqUri = kReqUri;
  ext.resUri = kResUri;
  FUZZ_CHECK(filter.Init(&ext) == 0);
  filter.conn = &conn;

  FailAllocationForTest(failNth);
  filter.OnConnect(0);
  FUZZ_CHECK(Record().established == 1);
  size_t at = 0;
  fuzz::Splitter split(splitSeed);
  while (at < stream.size() && Record().errors == 0) {
    const size_t n = split.Next(stream.size() - at);
    PacketIO* packet = fuzz::ReceivePacket(stream.data() + at, n);
    if (!packet) continue;  // the seam took this one; the next tries again
    at += n;
    FUZZ_CHECK(filter.OnData(packet) == 0);
  }
  FailAllocationForTest(0);

  const fuzz::ConnRecord& r = Record();
  FUZZ_CHECK(r.errors <= 1);
  FUZZ_CHECK(r.error == 0 || r.error == Zelkor::ERR_STATE || r.error == ERR_NO_MEMORY);
  const bool established = filter.GetState() == CryptFilter::kEstablished;
  FUZZ_CHECK(established == r.connected);
  FUZZ_CHECK(!established || r.error == 0);
  FUZZ_CHECK(established || r.up.empty());
  FUZZ_CHECK(r.sent.size() <= 1);
  if (failNth == 0) {
    FUZZ_CHECK(r.sent.size() == 1 && r.sent[0].size() == 79 && r.sent[0][0] == 79);
    if (genuine && extra != kTooLong && !wrongUri) {
      // The stream behind the reply, decrypted with the key it carried.
      FUZZ_CHECK(established);
      Bytes plain(stream.begin() + replyLen, stream.end());
      RC4_KEY rc4;
      RC4_set_key(&rc4, 16, key.data());
      if (!plain.empty()) RC4(&rc4, plain.size(), plain.data(), plain.data());
      FUZZ_CHECK(r.up == plain);
    } else if (genuine) {
      FUZZ_CHECK(r.error == Zelkor::ERR_STATE);
    }
  }
  FUZZ_CHECK(filter.ReplyBytesHeld() <= CryptFilter::kReplyKept);
  // Sending before the exchange is refused and drops the send reference;
  // after it, the bytes go down encrypted, from the key stream's start, and
  // the sender's packet keeps its plain bytes.
  PacketIO* out = AllocPacketIO(12);
  if (out) {
    const Bytes plain(12, 0x41);
    memcpy(out->firstBlock->data, plain.data(), plain.size());
    out->AddRef();  // the sender's own, kept across the send
    const size_t sent = r.sent.size();
    const int rc = filter.Send(out);
    FUZZ_CHECK(established ? rc == 0 && r.sent.size() == sent + 1 : rc == Zelkor::ERR_STATE);
    FUZZ_CHECK(memcmp(out->firstBlock->data, plain.data(), plain.size()) == 0);
    ReleasePacketIO(out);
    if (established && genuine) {
      Bytes wire = plain;
      RC4_KEY rc4;
      RC4_set_key(&rc4, 16, key.data());
      RC4(&rc4, wire.size(), wire.data(), wire.data());
      FUZZ_CHECK(r.sent.back() == wire);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long before = LivePacketCount();
  const Zelkor::LoopThreadStandIn asLoop;  // the filter runs here in the loop's place
  Run(data, size);
  FUZZ_CHECK(LivePacketCount() == before);
  return 0;
}
