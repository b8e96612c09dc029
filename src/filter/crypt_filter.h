// crypt_filter.h - internal. CryptFilter makes a connection an encrypted one.
// When the connection below it is up it sends the library's RSA public key to
// the peer in one segment; the peer answers with a 16-byte RC4 key encrypted
// under that key; from then on every byte sent is RC4-encrypted and every
// byte received RC4-decrypted, in place, with one cipher state per direction
// seeded from the same key. The states run on across all packets and are
// never reset; the cipher covers the whole stream, segment headers included.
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
#include "filter/reply_buffer.h"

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
  // else the packet is encrypted in place and sent down.
  int Send(PacketIO* packet) override;

  State GetState() const { return static_cast<State>(state.load(std::memory_order_acquire)); }

  // Room allocated for the key request: 78 bytes + a 64-byte exponent.
  static constexpr uint32_t kRequestAlloc = 142;
  // Width of the modulus field of the request.
  static constexpr uint32_t kModulusField = 64;
  // Reply header: length, uri, resCode, length of the encrypted key.
  static constexpr uint32_t kReplyHeader = 12;
  // Shortest reply: its header and 16 key bytes.
  static constexpr uint32_t kMinReply = kReplyHeader + 16;
  // Longest reply taken: the header, a key as long as the modulus, and 64
  // bytes of slack. A length field outside kMinReply..kMaxReply fails the
  // exchange at once instead of waiting for bytes that will never be a key.
  static constexpr uint32_t kMaxReply = kReplyHeader + kModulusField + 64;
  // Bytes of the RC4 key used from the decrypted reply.
  static constexpr uint32_t kRc4KeyBytes = 16;

 private:
  // Bytes still missing from a reply that starts with `size` bytes at
  // `bytes`; -1 when its length field is out of bounds.
  static int64_t Missing(const uint8_t* bytes, uint32_t size);
  // Gathers the key reply from a receive; finishes the exchange when whole.
  int ReadReply(PacketIO* packet);
  // Checks a whole reply and seeds both cipher states from it.
  bool TakeKey(const uint8_t* reply, uint32_t len);
  // Ends the exchange as failed: logs, releases, EV_ERROR ERR_STATE.
  int FailExchange(PacketIO* packet);
  // The key request in a new packet, or null (no memory, no key).
  PacketIO* BuildRequest() const;
  // Runs `cipher` over every block of the packet in chain order, in place.
  static void ApplyToBlocks(Crypto::Rc4& cipher, PacketIO* packet);

  Crypto::Rc4 sendKey;              // encrypts outgoing bytes
  Crypto::Rc4 recvKey;              // decrypts incoming bytes; loop thread only
  const Crypto::RsaKey* rsa;        // the library's key pair; not owned
  uint32_t reqUri;                  // uri written into the key request
  uint32_t resUri;                  // uri the key reply must carry
  std::atomic<int32_t> state;       // State
  ReplyBuffer reply;                // a key reply split over receives; loop thread only
};

}  // namespace Zelkor

#endif  // ZELKOR_FILTER_CRYPT_FILTER_H
