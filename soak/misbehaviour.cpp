// misbehaviour.cpp - what the misbehaving peer answers.
#include "misbehaviour.h"

#include <cstring>
#include <string>

#include "session_plan.h"
#include "soak_segment.h"
#include "zelkor.h"

namespace ZelkorSoak {

using namespace Zelkor;

namespace {

struct BadLength {
  uint32_t echoes;  // segments echoed first
  uint32_t value;   // the length field sent then
};
constexpr BadLength kBadLengths[] = {{0, 5}, {1, 9}, {2, 0x800001}, {0, 0xFFFFFFFF}};
constexpr uint32_t kMidSegmentEchoes[] = {0, 2};

// SOCKS5 replies: what the "proxy" answers to the greeting, and (when it
// accepted the method) to the CONNECT request; an empty greeting answer
// means it hangs up instead.
struct SocksScript {
  std::vector<uint8_t> method;
  std::vector<uint8_t> connect;
  int hostError;
};

const SocksScript& Socks(int variant) {
  static const SocksScript kScripts[] = {
      {{0x05, 0xFF}, {}, ERR_SOCKS_REJECTED},                                        // no acceptable method
      {{0x04, 0x00}, {}, ERR_SOCKS_PROTOCOL},                                        // wrong version
      {{}, {}, ERR_SOCKS_PROTOCOL},                                                  // random bytes (made below)
      {{0x05, 0x07}, {}, ERR_SOCKS_REJECTED},                                        // a method never offered
      {{0x05, 0x00}, {0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}, ERR_SOCKS_PROTOCOL},  // CONNECT refused
      {{0x05, 0x00}, {0x05, 0x00, 0x00, 0x09, 0, 0, 0, 0, 0, 0}, ERR_SOCKS_PROTOCOL},  // unknown address type
      {{}, {}, ERR_SOCKET},                                                          // hangs up
  };
  return kScripts[variant];
}
constexpr int kSocksVariants = 7;
constexpr int kSocksRandom = 2;
constexpr int kSocksHangUp = 6;

constexpr const char* kHttpReplies[] = {
    "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
    "XYZZY 200 this is no status line\r\n\r\n",
    nullptr,  // random bytes
};
constexpr int kHttpVariants = 3;

constexpr int kKeyVariants = 6;
// What the 8 MiB trickle announces: the largest segment there may be.
constexpr uint32_t kAnnounced = 0x800000;
constexpr size_t kPieceBytes = 1448;  // one loopback-sized TCP segment of an ordinary path
constexpr size_t kMaxRequest = 4096;

void Append(std::vector<uint8_t>* out, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out->insert(out->end(), b, b + n);
}

void AppendLe32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  StoreLe32(b, v);
  Append(out, b, 4);
}

void AppendLe16(std::vector<uint8_t>* out, uint16_t v) {
  uint8_t b[2];
  StoreLe16(b, v);
  Append(out, b, 2);
}

}  // namespace

PeerPace PaceOf(Misbehaviour what) {
  PeerPace pace;
  switch (what) {
    case Misbehaviour::kNeverRead:
      pace.neverRead = true;
      pace.receiveBuffer = 0x8000;
      break;
    case Misbehaviour::kSlowRead:
      pace.readBytes = 0x4000;
      pace.readEveryMs = 4;
      pace.receiveBuffer = 0x8000;
      break;
    case Misbehaviour::kTrickleLarge:
      pace.piecesPerPass = 1;
      pace.writeEveryMs = 2;
      break;
    case Misbehaviour::kSmallPieces:
      pace.piecesPerPass = 4;
      pace.writeEveryMs = 1;
      pace.firstWriteDelayMs = 50;  // the host's send has completed: what it holds then is what it receives
      break;
    case Misbehaviour::kTrickle:
      pace.piecesPerPass = 1;
      break;
    case Misbehaviour::kSink:
      pace.readBytes = 0x8000;
      pace.readEveryMs = 2;
      pace.receiveBuffer = 0x8000;
      break;
    default:
      break;
  }
  return pace;
}

int VariantCount(Misbehaviour what) {
  switch (what) {
    case Misbehaviour::kCloseMidSegment: return static_cast<int>(std::size(kMidSegmentEchoes));
    case Misbehaviour::kBadLength: return static_cast<int>(std::size(kBadLengths));
    case Misbehaviour::kKeyGarbage: return kKeyVariants;
    case Misbehaviour::kSocksGarbage: return kSocksVariants;
    case Misbehaviour::kHttpGarbage: return kHttpVariants;
    default: return 1;
  }
}

int ExpectedHostError(Misbehaviour what, int variant) {
  switch (what) {
    case Misbehaviour::kSocksGarbage: return Socks(variant).hostError;
    case Misbehaviour::kHttpGarbage: return ERR_HTTP_PROXY;
    case Misbehaviour::kKeyGarbage: return ERR_STATE;
    case Misbehaviour::kBadLength: return 0;
    case Misbehaviour::kCloseMidSegment: return ERR_SOCKET;
    default: break;
  }
  return 0;
}

uint32_t EchoesBefore(Misbehaviour what, int variant) {
  if (what == Misbehaviour::kCloseMidSegment) return kMidSegmentEchoes[variant];
  if (what == Misbehaviour::kBadLength) return kBadLengths[variant].echoes;
  return 0;
}

MisbehaviourScript::MisbehaviourScript(Misbehaviour what, int variant, uint64_t seed)
    : what_(what), variant_(variant), rng_(seed | 1) {}

uint64_t MisbehaviourScript::Random() {
  rng_ = Mix64(rng_);
  return rng_;
}

size_t MisbehaviourScript::NextChunk() {
  switch (what_) {
    case Misbehaviour::kTrickle: return 1 + Random() % 61;
    case Misbehaviour::kTrickleLarge: return 1;
    case Misbehaviour::kSmallPieces: return kPieceBytes;
    default: return SIZE_MAX;
  }
}

bool MisbehaviourScript::MoreToWrite(std::vector<uint8_t>* out) {
  if (what_ != Misbehaviour::kTrickleLarge) return false;
  if (step_ == 0) {
    // The header first, then one byte after another.
    step_ = 1;
    AppendLe32(out, kAnnounced);
    AppendLe32(out, kSoakUri);
    AppendLe16(out, kSoakResCode);
    return true;
  }
  out->push_back(static_cast<uint8_t>(Random()));
  return true;
}

MisbehaviourScript::Verdict MisbehaviourScript::OnBytes(const uint8_t* data, size_t len,
                                                        std::vector<uint8_t>* out) {
  if (done_) return Verdict::kContinue;  // read and dropped
  if (what_ == Misbehaviour::kTrickle || what_ == Misbehaviour::kSlowRead) {
    Append(out, data, len);
    return Verdict::kContinue;
  }
  if (what_ == Misbehaviour::kStall || what_ == Misbehaviour::kTrickleLarge || what_ == Misbehaviour::kNeverRead)
    return Verdict::kContinue;
  if (what_ == Misbehaviour::kSink) {
    sink_.bytes += len;
    Append(&in_, data, len);
    TakeSink();
    return Verdict::kContinue;
  }
  Append(&in_, data, len);
  switch (what_) {
    case Misbehaviour::kCloseMidSegment:
    case Misbehaviour::kBadLength: return Echo(out);
    case Misbehaviour::kKeyGarbage: return KeyReply(out);
    case Misbehaviour::kSocksGarbage: return SocksReply(out);
    case Misbehaviour::kHttpGarbage: return HttpReply(out);
    case Misbehaviour::kSmallPieces: return EchoWhole(out);
    default: break;
  }
  return Verdict::kContinue;
}

void MisbehaviourScript::TakeSink() {
  size_t taken = 0;
  for (;;) {
    if (in_.size() - taken < kSegmentPrefix) break;
    const uint32_t len = LoadLe32(in_.data() + taken);
    if (len < kSegmentPrefix || len > 0x800000) {
      sink_.whole = false;  // not a segment of the host's: nothing after it can be trusted
      taken = in_.size();
      break;
    }
    if (in_.size() - taken < len) break;
    uint32_t tag = 0;
    const uint8_t* seg = in_.data() + taken;
    if (!SegmentIntact(seg, len, &tag) || sink_.last) sink_.whole = false;
    if (SegmentUri(seg) == kSoakLastUri) sink_.last = true;
    taken += len;
  }
  if (taken) Consume(taken);
}

MisbehaviourScript::Verdict MisbehaviourScript::EchoWhole(std::vector<uint8_t>* out) {
  size_t taken = 0;
  for (;;) {
    if (in_.size() - taken < 4) break;
    const uint32_t len = LoadLe32(in_.data() + taken);
    if (len < 4 || in_.size() - taken < len) break;
    Append(out, in_.data() + taken, len);
    taken += len;
  }
  if (taken) Consume(taken);
  return Verdict::kContinue;
}

size_t MisbehaviourScript::FrontSegment() const {
  if (in_.size() < 4) return 0;
  const uint32_t len = LoadLe32(in_.data());
  return in_.size() >= len ? len : 0;
}

void MisbehaviourScript::Consume(size_t n) { in_.erase(in_.begin(), in_.begin() + static_cast<long>(n)); }

MisbehaviourScript::Verdict MisbehaviourScript::Echo(std::vector<uint8_t>* out) {
  const uint32_t before = EchoesBefore(what_, variant_);
  while (size_t len = FrontSegment()) {
    if (echoed_ < before) {
      Append(out, in_.data(), len);
      Consume(len);
      ++echoed_;
      continue;
    }
    done_ = true;
    if (what_ == Misbehaviour::kCloseMidSegment) {
      // Half of the segment just received, length field included; then the
      // connection ends in the middle of it.
      Append(out, in_.data(), len / 2);
      in_.clear();
      return Verdict::kCloseAfterWrite;
    }
    // A header whose length field no segment may have, and a few bytes more.
    AppendLe32(out, kBadLengths[variant_].value);
    AppendLe32(out, kSoakUri);
    AppendLe16(out, kSoakResCode);
    for (int i = 0; i < 6; ++i) out->push_back(static_cast<uint8_t>(Random()));
    in_.clear();
    return Verdict::kContinue;
  }
  return Verdict::kContinue;
}

MisbehaviourScript::Verdict MisbehaviourScript::KeyReply(std::vector<uint8_t>* out) {
  if (in_.size() < 4) return Verdict::kContinue;
  const uint32_t reqLen = LoadLe32(in_.data());
  if (reqLen < 14 || reqLen > kMaxRequest) {
    done_ = true;  // not a key request: say nothing
    return Verdict::kContinue;
  }
  if (in_.size() < reqLen) return Verdict::kContinue;
  const uint16_t modLen = static_cast<uint16_t>(in_[10] | in_[11] << 8);
  std::vector<uint8_t> modulus;
  if (12u + modLen <= reqLen) modulus.assign(in_.begin() + 12, in_.begin() + 12 + modLen);
  done_ = true;
  std::vector<uint8_t> random(64);
  for (uint8_t& b : random) b = static_cast<uint8_t>(Random());
  switch (variant_) {
    case 0:  // 20 bytes: shorter than any reply can be
      AppendLe32(out, 20);
      AppendLe32(out, kKeyResUri);
      AppendLe16(out, 200);
      AppendLe16(out, 8);
      Append(out, random.data(), 8);
      break;
    case 1:  // another uri
      AppendLe32(out, 76);
      AppendLe32(out, kKeyResUri + 1 + static_cast<uint32_t>(Random() % 1000));
      AppendLe16(out, 200);
      AppendLe16(out, 64);
      Append(out, random.data(), 64);
      break;
    case 2: {  // the number 1 as the encrypted key: its padding cannot be valid
      AppendLe32(out, 76);
      AppendLe32(out, kKeyResUri);
      AppendLe16(out, 200);
      AppendLe16(out, 64);
      std::vector<uint8_t> one(64, 0);
      one[63] = 1;
      Append(out, one.data(), one.size());
      break;
    }
    case 3:  // the modulus itself: not below the modulus, cannot decrypt
      AppendLe32(out, 12 + static_cast<uint32_t>(modulus.size()));
      AppendLe32(out, kKeyResUri);
      AppendLe16(out, 200);
      AppendLe16(out, static_cast<uint16_t>(modulus.size()));
      Append(out, modulus.data(), modulus.size());
      break;
    case 4:  // a key length beyond the reply
      AppendLe32(out, 76);
      AppendLe32(out, kKeyResUri);
      AppendLe16(out, 200);
      AppendLe16(out, 255);
      Append(out, random.data(), 64);
      break;
    default: {  // random bytes whose length field is out of all bounds
      size_t n = 40 + Random() % 80;
      for (size_t i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(Random()));
      StoreLe32(out->data() + out->size() - n, 0xFFFFFF00u | static_cast<uint32_t>(Random() & 0xFF));
      break;
    }
  }
  return Verdict::kContinue;
}

MisbehaviourScript::Verdict MisbehaviourScript::SocksReply(std::vector<uint8_t>* out) {
  const SocksScript& script = Socks(variant_);
  if (step_ == 0) {
    // The greeting: version, method count, the methods.
    if (in_.size() < 2 || in_.size() < 2u + in_[1]) return Verdict::kContinue;
    Consume(2u + in_[1]);
    step_ = 1;
    if (variant_ == kSocksHangUp) {
      done_ = true;
      return Verdict::kCloseAfterWrite;
    }
    if (variant_ == kSocksRandom) {
      size_t n = 2 + Random() % 15;
      for (size_t i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(Random()));
      (*out)[out->size() - n] = static_cast<uint8_t>(0x06 + Random() % 0xF0);  // never 5
      done_ = true;
      return Verdict::kContinue;
    }
    Append(out, script.method.data(), script.method.size());
    if (script.connect.empty()) done_ = true;
    return Verdict::kContinue;
  }
  // The CONNECT request: 10 bytes for an IPv4 destination.
  if (in_.size() < 10) return Verdict::kContinue;
  done_ = true;
  in_.clear();
  Append(out, script.connect.data(), script.connect.size());
  return Verdict::kContinue;
}

MisbehaviourScript::Verdict MisbehaviourScript::HttpReply(std::vector<uint8_t>* out) {
  static const char kEnd[] = "\r\n\r\n";
  std::string text(in_.begin(), in_.end());
  if (text.find(kEnd) == std::string::npos) {
    if (in_.size() > kMaxRequest) done_ = true;
    return Verdict::kContinue;
  }
  done_ = true;
  in_.clear();
  if (const char* reply = kHttpReplies[variant_]) {
    Append(out, reply, std::strlen(reply));
    return Verdict::kContinue;
  }
  size_t n = 8 + Random() % 57;
  for (size_t i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(Random()));
  (*out)[out->size() - n] = 'X';  // can never start a status line
  return Verdict::kContinue;
}

}  // namespace ZelkorSoak
