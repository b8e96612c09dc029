// crypt_filter.h - internal. CryptFilter makes a connection an encrypted one.
// When the connection below it is up it sends the library's RSA public key to
// the peer in one segment; the peer answers with a 16-byte RC4 key encrypted
// under that key; from then on every byte sent is RC4-encrypted and every
// byte received RC4-decrypted, with one cipher state per direction seeded
// from the same key. Received bytes are decrypted in place; sent bytes are
// encrypted into a packet of the library's, so the host's packet never
// changes and may be sent again, to this or any connection. The states run
// on across all packets and are never reset; the cipher covers the whole
// stream, segment headers included.
//
// Threads: OnConnect and OnData on the loop thread (recvKey, the reply being
// gathered); Send on the host thread that calls ConnSend (sendKey). `state`
// becomes kEstablished on the loop thread before EV_CONNECTED is raised.
#ifndef ZELKOR_FILTER_CRYPT_FILTER_H
#define ZELKOR_FILTER_CRYPT_FILTER_H

#include <stdint.h>

#include <atomic>

#include "core/crypto.h"
#include "filter/conn_filter.h"

namespace Zelkor {

class CryptFilter : public ConnFilter {
 public:
  enum State : int32_t {
    kWaiting = 0,      // the connection below is not up yet
    kRequested = 1,    // key request sent, reply awaited
    kEstablished = 2,  // both cipher states seeded
  };

  CryptFilter();
  ~CryptFilter() override;

  // Copies the uris and takes the library's key pair. Returns 0.
  int Init(const ConnExtension* ext) override;
  // Reports the TCP connection up, posts the first receive and sends the key
  // request in clear. Returns the send's result.
  int OnConnect(int value) override;
  // Takes over the packet: the key reply while kRequested, cipher text after.
  int OnData(PacketIO* packet) override;
  // Takes over one reference: ERR_STATE before the exchange has succeeded,
  // else the bytes are encrypted into a packet of the library's, which goes
  // down; the host's packet is only read. ERR_NO_MEMORY when that packet
  // cannot be had.
  int Send(PacketIO* packet) override;

  State GetState() const { return static_cast<State>(state.load(std::memory_order_acquire)); }
  // The most bytes of the key reply the filter has held at once: its header
  // and encrypted key, never the rest. Loop thread, or after EV_CONNECTED.
  uint32_t ReplyBytesHeld() const { return reply.peak; }

  // The key exchange's sizes, from here to kRc4KeyBytes, are wire constants
  // and part of the library's fixed interface: peers build the same messages.
  // Room allocated for the key request: 78 bytes + a 64-byte exponent.
  static constexpr uint32_t kRequestAlloc = 142;
  // Width of the modulus field of the request; no encrypted key is longer.
  static constexpr uint32_t kModulusField = 64;
  // Reply header: length, uri, resCode, length of the encrypted key.
  static constexpr uint32_t kReplyHeader = 12;
  // Shortest reply: its header and 16 key bytes.
  static constexpr uint32_t kMinReply = kReplyHeader + 16;
  // Longest reply: a segment's longest (kMaxSegment). Only the header and the key are kept;
  // the bytes behind them up to the reply's length are dropped as they come.
  static constexpr uint32_t kMaxReply = 0x800000;
  // Most bytes of a reply kept: the header and the longest key.
  static constexpr uint32_t kReplyKept = kReplyHeader + kModulusField;
  // Bytes of the RC4 key used from the decrypted reply.
  static constexpr uint32_t kRc4KeyBytes = 16;

 private:
  enum class Step { kMore, kDone, kBad };

  // What has been read of the key reply; loop thread only.
  struct Reply {
    uint8_t head[kReplyKept];  // the header, then the encrypted key
    uint32_t held = 0;         // bytes in head
    uint32_t consumed = 0;     // bytes of the reply read, head included
    uint32_t peak = 0;         // most bytes head held
    bool keyTaken = false;     // head was whole and seeded both cipher states
  };

  // Bytes still missing from the reply's header and key; -1 when its length
  // field or key length cannot make a reply.
  int64_t HeadMissing() const;
  // Reads the reply from `n` received bytes, from *used on; advances *used
  // past what belonged to the reply.
  Step ConsumeReply(const uint8_t* bytes, uint32_t n, uint32_t* used);
  // Gathers the key reply from a receive; finishes the exchange when whole.
  int ReadReply(PacketIO* packet);
  // The reply has been read to its end: EV_CONNECTED above, then the bytes
  // behind it (from `used` on) up as cipher text.
  int FinishExchange(PacketIO* packet, uint32_t used);
  // Checks the header and key and seeds both cipher states from them.
  bool TakeKey(const uint8_t* reply, uint32_t len);
  // Ends the exchange as failed: logs, releases, EV_ERROR ERR_STATE.
  int FailExchange(PacketIO* packet);
  // Forgets the reply's bytes (the encrypted key included).
  void ClearReply();
  // The key request in a new packet, or null (no memory, no key).
  PacketIO* BuildRequest() const;
  // The host's packet encrypted with sendKey into a new one-block packet of
  // the library's, with the host's address; null when memory runs out.
  PacketIO* EncryptCopy(const PacketIO* plain);
  // Runs `cipher` over every block of the packet in chain order, in place.
  static void ApplyToBlocks(Crypto::Rc4& cipher, PacketIO* packet);

  Crypto::Rc4 sendKey;              // encrypts outgoing bytes
  Crypto::Rc4 recvKey;              // decrypts incoming bytes; loop thread only
  const Crypto::RsaKey* rsa;        // the library's key pair; not owned
  uint32_t reqUri;                  // uri written into the key request
  uint32_t resUri;                  // uri the key reply must carry
  std::atomic<int32_t> state;       // State
  Reply reply;                      // the key reply, however it is cut; loop thread only
};

}  // namespace Zelkor

#endif  // ZELKOR_FILTER_CRYPT_FILTER_H
