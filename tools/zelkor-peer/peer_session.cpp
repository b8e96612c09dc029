// peer_session.cpp - framing, echo and key exchange of one TCP connection.
#include "peer_session.h"

#include <cstring>

#include "key-exchange/key_exchange.h"
#include "peer_log.h"

namespace ZelkorPeer {
namespace {

// Chunks grow up to this size before a new one is started, so a fully
// written chunk can be dropped while later echoes queue behind it.
constexpr size_t kChunkTarget = 256 * 1024;
// Pause between the pieces of a split key reply and before the second half
// of a partial greeting.
constexpr int kFaultPauseMs = 50;

std::vector<uint8_t> GreetingSegment(uint32_t uri) {
  size_t bodyLen = std::strlen(kGreetingBody);
  std::vector<uint8_t> seg(kHeaderSize + bodyLen);
  StoreLe32(seg.data(), static_cast<uint32_t>(seg.size()));
  StoreLe32(seg.data() + 4, uri);
  StoreLe16(seg.data() + 8, 200);
  std::memcpy(seg.data() + kHeaderSize, kGreetingBody, bodyLen);
  return seg;
}

}  // namespace

PeerSession::PeerSession(const PeerOptions& opts, uint64_t id)
    : opts_(opts), id_(id), state_(opts.crypt ? State::kAwaitKeyRequest : State::kPlain) {}

PeerSession::Verdict PeerSession::Start() {
  ended_ = AfterEcho();
  return ended_;
}

PeerSession::Verdict PeerSession::OnBytes(uint8_t* data, size_t len, std::deque<OutChunk>* out) {
  if (ended_ != Verdict::kContinue) return ended_;
  if (state_ == State::kEncrypted) recvCipher_.Apply(data, len);
  cutter_.Feed(data, len);
  for (;;) {
    const uint8_t* seg = nullptr;
    size_t segLen = 0;
    switch (cutter_.Next(&seg, &segLen)) {
      case SegmentCutter::Result::kNeedMore:
        return Verdict::kContinue;
      case SegmentCutter::Result::kBadLength:
        return Fail("bad segment length " + std::to_string(cutter_.badLength()));
      case SegmentCutter::Result::kSegment:
        break;
    }
    Verdict v = HandleSegment(seg, segLen, out);
    if (v != Verdict::kContinue) {
      ended_ = v;
      return v;
    }
  }
}

PeerSession::Verdict PeerSession::HandleSegment(const uint8_t* seg, size_t len,
                                                std::deque<OutChunk>* out) {
  if (state_ == State::kAwaitKeyRequest) return HandleKeyRequest(seg, len, out);
  PEER_DETAIL("conn %llu: segment len=%zu uri=%u res=%u", static_cast<unsigned long long>(id_),
              len, LoadLe32(seg + 4), LoadLe16(seg + 8));
  QueueStream(seg, len, out);
  ++echoed_;
  return AfterEcho();
}

PeerSession::Verdict PeerSession::HandleKeyRequest(const uint8_t* seg, size_t len,
                                                   std::deque<OutChunk>* out) {
  KeyRequest req;
  std::string error;
  if (!ParseKeyRequest(seg, len, opts_.reqUri, &req, &error)) return Fail(error);
  uint8_t key[kSessionKeySize];
  if (!RandomKey(key, sizeof key)) return Fail("no random bytes for the session key");
  std::vector<uint8_t> encrypted;
  if (opts_.fault == CryptFault::kBadKey) {
    // A number above the modulus: no private key can decrypt it.
    encrypted.assign(req.modulus.size(), 0xFF);
  } else if (!EncryptUnderKey(req, key, sizeof key, &encrypted, &error)) {
    return Fail(error);
  }
  uint32_t uri = opts_.fault == CryptFault::kWrongUri ? opts_.resUri + 1 : opts_.resUri;
  uint16_t resCode = opts_.fault == CryptFault::kResCode ? opts_.faultResCode : 200;
  sendCipher_.SetKey(key, sizeof key);
  recvCipher_.SetKey(key, sizeof key);
  PEER_DETAIL("conn %llu: key request with a %zu-byte modulus, replying",
              static_cast<unsigned long long>(id_), req.modulus.size());
  QueueReply(BuildKeyReply(uri, resCode, encrypted), out);
  state_ = State::kEncrypted;
  // Whatever followed the request in the same read is already cipher text.
  recvCipher_.Apply(cutter_.pending(), cutter_.pendingLen());
  return Verdict::kContinue;
}

void PeerSession::QueueReply(std::vector<uint8_t> reply, std::deque<OutChunk>* out) {
  switch (opts_.fault) {
    case CryptFault::kShort:
      reply.resize(27);
      StoreLe32(reply.data(), 27);
      StoreLe16(reply.data() + 10, 27 - 12);
      break;
    case CryptFault::kSplit: {
      // Three pieces: part of the header, the rest of the header and some
      // key bytes, the remaining key bytes.
      const size_t cuts[] = {0, 4, 30, reply.size()};
      for (int i = 0; i < 3; ++i)
        out->push_back({std::vector<uint8_t>(reply.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                                             reply.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1])),
                        i == 0 ? 0 : kFaultPauseMs});
      return;
    }
    case CryptFault::kWithSegment:
    case CryptFault::kWithPartial: {
      std::vector<uint8_t> greeting = GreetingSegment(opts_.resUri);
      sendCipher_.Apply(greeting.data(), greeting.size());
      size_t first = opts_.fault == CryptFault::kWithSegment ? greeting.size() : greeting.size() / 2;
      reply.insert(reply.end(), greeting.begin(), greeting.begin() + static_cast<std::ptrdiff_t>(first));
      out->push_back({std::move(reply), 0});
      if (first < greeting.size())
        out->push_back({std::vector<uint8_t>(greeting.begin() + static_cast<std::ptrdiff_t>(first),
                                             greeting.end()),
                        kFaultPauseMs});
      return;
    }
    default:
      break;
  }
  out->push_back({std::move(reply), 0});
}

void PeerSession::QueueStream(const uint8_t* data, size_t len, std::deque<OutChunk>* out) {
  // A chunk with a pause is never extended: its bytes wait, new ones would too.
  if (out->empty() || out->back().pauseMs != 0 || out->back().bytes.size() >= kChunkTarget)
    out->push_back({{}, 0});
  std::vector<uint8_t>& bytes = out->back().bytes;
  size_t at = bytes.size();
  bytes.insert(bytes.end(), data, data + len);
  if (state_ == State::kEncrypted) sendCipher_.Apply(bytes.data() + at, len);
}

PeerSession::Verdict PeerSession::AfterEcho() const {
  if (opts_.closeAfter != kUnlimited && static_cast<int64_t>(echoed_) >= opts_.closeAfter)
    return Verdict::kClose;
  if (opts_.resetAfter != kUnlimited && static_cast<int64_t>(echoed_) >= opts_.resetAfter)
    return Verdict::kReset;
  return Verdict::kContinue;
}

PeerSession::Verdict PeerSession::Fail(std::string why) {
  failure_ = std::move(why);
  ended_ = Verdict::kFail;
  return ended_;
}

}  // namespace ZelkorPeer
