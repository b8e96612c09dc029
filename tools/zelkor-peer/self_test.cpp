// self_test.cpp - zelkor-peer --self-test. The library's own tests lean on
// this peer, so its framing, cipher and key exchange are checked here against
// independent references: published RC4 vectors, OpenSSL's RSA decryption,
// and a copy of the peer itself driven over loopback sockets. The RSA
// checks need OpenSSL and the socket checks fork, so a Windows build runs
// the rest.
#include "self_test.h"

#ifdef ZELKOR_PEER_CRYPTO_OPENSSL
#include <openssl/evp.h>
#include <openssl/rsa.h>
#define ZELKOR_PEER_SELF_TEST_RSA 1
#endif
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#define ZELKOR_PEER_SELF_TEST_SOCKETS 1
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "key-exchange/key_exchange.h"
#include "peer_net.h"
#include "peer_options.h"
#include "peer_session.h"
#include "rc4_stream.h"
#include "segment_cutter.h"

namespace ZelkorPeer {
namespace {

int gFailures = 0;
int gChecks = 0;

#define CHECK(cond)                                                      \
  do {                                                                   \
    ++gChecks;                                                           \
    if (!(cond)) {                                                       \
      ++gFailures;                                                       \
      std::fprintf(stderr, "self-test: %s:%d: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                    \
  } while (0)

using Bytes = std::vector<uint8_t>;

Bytes Segment(uint32_t uri, const std::string& body, uint16_t resCode = 200) {
  Bytes seg(kHeaderSize + body.size());
  StoreLe32(seg.data(), static_cast<uint32_t>(seg.size()));
  StoreLe32(seg.data() + 4, uri);
  StoreLe16(seg.data() + 8, resCode);
  std::memcpy(seg.data() + kHeaderSize, body.data(), body.size());
  return seg;
}

Bytes Concat(const std::deque<OutChunk>& out) {
  Bytes all;
  for (const OutChunk& c : out) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
  return all;
}

void TestRc4Vectors() {
  struct Vector {
    const char* key;
    const char* plain;
    Bytes cipher;
  };
  const Vector vectors[] = {
      {"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
      {"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
      {"Secret", "Attack at dawn",
       {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
  };
  for (const Vector& v : vectors) {
    Rc4Stream rc4;
    rc4.SetKey(reinterpret_cast<const uint8_t*>(v.key), std::strlen(v.key));
    Bytes text(v.plain, v.plain + std::strlen(v.plain));
    // Two calls must continue one key stream.
    rc4.Apply(text.data(), 2);
    rc4.Apply(text.data() + 2, text.size() - 2);
    CHECK(text == v.cipher);
  }
}

// Feeds the stream in pieces of `step` bytes and collects the segments cut.
std::vector<Bytes> CutInSteps(const Bytes& stream, size_t step, bool* bad) {
  SegmentCutter cutter;
  std::vector<Bytes> segs;
  *bad = false;
  for (size_t at = 0; at < stream.size() && !*bad; at += step) {
    cutter.Feed(stream.data() + at, std::min(step, stream.size() - at));
    const uint8_t* seg = nullptr;
    size_t len = 0;
    SegmentCutter::Result r;
    while ((r = cutter.Next(&seg, &len)) == SegmentCutter::Result::kSegment)
      segs.emplace_back(seg, seg + len);
    *bad = r == SegmentCutter::Result::kBadLength;
  }
  return segs;
}

void TestCutter() {
  Bytes a = Segment(1, "");
  Bytes b = Segment(2, "ab");
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  for (size_t step : {1, 3, 9, 10, 11, 22, 4096}) {
    bool bad = false;
    std::vector<Bytes> segs = CutInSteps(both, step, &bad);
    CHECK(!bad && segs.size() == 2 && segs[0] == a && segs[1] == b);
  }
  struct Bound {
    uint32_t length;
    bool ok;
  };
  for (Bound bound : {Bound{9, false}, Bound{10, true}, Bound{0x800000, true},
                      Bound{0x800001, false}, Bound{0, false}, Bound{0xFFFFFFFF, false},
                      Bound{0x0100000A, false}}) {
    Bytes seg(bound.ok ? bound.length : 16, 0);
    StoreLe32(seg.data(), bound.length);
    bool bad = false;
    std::vector<Bytes> segs = CutInSteps(seg, 65536, &bad);
    CHECK(bad == !bound.ok);
    CHECK(segs.size() == (bound.ok ? 1u : 0u));
  }
  // A length that is judged early: four bytes suffice to refuse it.
  Bytes early = {9, 0, 0, 0};
  bool bad = false;
  CutInSteps(early, 4, &bad);
  CHECK(bad);
}

#ifdef ZELKOR_PEER_SELF_TEST_RSA
struct KeyPair {
  EVP_PKEY* key = nullptr;
  ~KeyPair() { EVP_PKEY_free(key); }
};

// A 512-bit key with exponent 3, as the library makes.
bool MakeClientKey(KeyPair* pair) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 512) > 0;
  BIGNUM* e = BN_new();
  ok = ok && e && BN_set_word(e, 3) && EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) > 0 &&
       EVP_PKEY_keygen(ctx, &pair->key) > 0;
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

Bytes KeyRequestFor(const KeyPair& pair, uint32_t uri) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(pair.key, "n", &n);
  EVP_PKEY_get_bn_param(pair.key, "e", &e);
  Bytes req(142, 0);
  int modLen = BN_bn2bin(n, req.data() + 12);
  int expLen = BN_bn2bin(e, req.data() + 78);
  BN_free(n);
  BN_free(e);
  uint32_t total = static_cast<uint32_t>(14 + modLen + expLen);
  StoreLe32(req.data(), total);
  StoreLe32(req.data() + 4, uri);
  StoreLe16(req.data() + 8, 200);
  StoreLe16(req.data() + 10, static_cast<uint16_t>(modLen));
  StoreLe16(req.data() + 76, static_cast<uint16_t>(expLen));
  req.resize(total);
  return req;
}

// Decrypts the key of a reply with the client's private key; empty on failure.
Bytes DecryptReplyKey(const KeyPair& pair, const Bytes& reply) {
  if (reply.size() < 12) return {};
  size_t encLen = LoadLe16(reply.data() + 10);
  if (12 + encLen > reply.size()) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pair.key, nullptr);
  Bytes plain(64);
  size_t plainLen = plain.size();
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_decrypt(ctx, plain.data(), &plainLen, reply.data() + 12, encLen) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  plain.resize(plainLen);
  return plain;
}

void TestKeyRequestLayout(const KeyPair& pair) {
  Bytes good = KeyRequestFor(pair, 7);
  CHECK(good.size() == 79);
  KeyRequest req;
  std::string error;
  CHECK(ParseKeyRequest(good.data(), good.size(), 7, &req, &error));
  CHECK(req.modulus.size() == 64 && req.exponent == Bytes{3});
  struct Broken {
    const char* what;
    size_t offset;  // byte to change, or SIZE_MAX to shorten instead
    uint8_t value;
  };
  const Broken broken[] = {
      {"uri", 4, 8},           {"resCode", 8, 201},     {"modulus length", 10, 63},
      {"modulus length", 10, 65}, {"exponent length", 76, 2}, {"exponent length", 76, 0},
      {"leading zero", 12, 0}, {"short", SIZE_MAX, 0},
  };
  for (const Broken& b : broken) {
    Bytes bad = good;
    if (b.offset == SIZE_MAX) {
      bad.resize(78);
      StoreLe32(bad.data(), 78);
    } else {
      bad[b.offset] = b.value;
    }
    bool parsed = ParseKeyRequest(bad.data(), bad.size(), 7, &req, &error);
    CHECK(!parsed);
    if (parsed) std::fprintf(stderr, "self-test: a key request with a bad %s passed\n", b.what);
  }
}

PeerOptions CryptOptions(CryptFault fault, uint16_t resCode = 200) {
  PeerOptions opts;
  opts.crypt = true;
  opts.reqUri = 7;
  opts.resUri = 8;
  opts.fault = fault;
  opts.faultResCode = resCode;
  return opts;
}

// Runs the key exchange on a session; returns the reply chunks.
std::deque<OutChunk> Exchange(PeerSession* session, const KeyPair& pair) {
  Bytes req = KeyRequestFor(pair, 7);
  std::deque<OutChunk> out;
  CHECK(session->Start() == PeerSession::Verdict::kContinue);
  CHECK(session->OnBytes(req.data(), req.size(), &out) == PeerSession::Verdict::kContinue);
  return out;
}

void TestEncryptedEcho(const KeyPair& pair) {
  PeerOptions opts = CryptOptions(CryptFault::kNone);
  PeerSession session(opts, 1);
  Bytes first = Segment(5, "first");
  Bytes second = Segment(6, "second");
  Rc4Stream clientSend;
  Rc4Stream clientRecv;
  std::deque<OutChunk> out = Exchange(&session, pair);
  CHECK(out.size() == 1);
  Bytes reply = Concat(out);
  CHECK(reply.size() == 76 && LoadLe32(reply.data()) == 76 && LoadLe32(reply.data() + 4) == 8 &&
        LoadLe16(reply.data() + 8) == 200 && LoadLe16(reply.data() + 10) == 64);
  Bytes key = DecryptReplyKey(pair, reply);
  CHECK(key.size() == kSessionKeySize);
  if (key.size() != kSessionKeySize) return;
  clientSend.SetKey(key.data(), key.size());
  clientRecv.SetKey(key.data(), key.size());
  Bytes wire = first;
  wire.insert(wire.end(), second.begin(), second.end());
  clientSend.Apply(wire.data(), wire.size());
  out.clear();
  // Split mid-header so the decryption must run on partial segments.
  CHECK(session.OnBytes(wire.data(), 3, &out) == PeerSession::Verdict::kContinue);
  CHECK(session.OnBytes(wire.data() + 3, wire.size() - 3, &out) == PeerSession::Verdict::kContinue);
  Bytes echo = Concat(out);
  clientRecv.Apply(echo.data(), echo.size());
  Bytes plain = first;
  plain.insert(plain.end(), second.begin(), second.end());
  CHECK(echo == plain);
  CHECK(session.echoed() == 2);
  // Echoes go out with a running key stream, never as the received bytes.
  CHECK(Concat(out) != wire);
}

void TestFaults(const KeyPair& pair) {
  {
    PeerOptions opts = CryptOptions(CryptFault::kShort);
    PeerSession s(opts, 1);
    Bytes reply = Concat(Exchange(&s, pair));
    CHECK(reply.size() == 27 && LoadLe32(reply.data()) == 27);
  }
  {
    PeerOptions opts = CryptOptions(CryptFault::kWrongUri);
    PeerSession s(opts, 1);
    Bytes reply = Concat(Exchange(&s, pair));
    CHECK(LoadLe32(reply.data() + 4) == 9 && DecryptReplyKey(pair, reply).size() == 16);
  }
  {
    PeerOptions opts = CryptOptions(CryptFault::kBadKey);
    PeerSession s(opts, 1);
    Bytes reply = Concat(Exchange(&s, pair));
    CHECK(reply.size() == 76 && LoadLe32(reply.data() + 4) == 8 && DecryptReplyKey(pair, reply).empty());
  }
  {
    PeerOptions opts = CryptOptions(CryptFault::kResCode, 404);
    PeerSession s(opts, 1);
    Bytes reply = Concat(Exchange(&s, pair));
    CHECK(LoadLe16(reply.data() + 8) == 404 && DecryptReplyKey(pair, reply).size() == 16);
  }
  {
    PeerOptions opts = CryptOptions(CryptFault::kSplit);
    PeerSession s(opts, 1);
    std::deque<OutChunk> out = Exchange(&s, pair);
    CHECK(out.size() == 3 && out[0].pauseMs == 0 && out[1].pauseMs > 0 && out[2].pauseMs > 0);
    CHECK(DecryptReplyKey(pair, Concat(out)).size() == 16);
  }
  for (CryptFault f : {CryptFault::kWithSegment, CryptFault::kWithPartial}) {
    PeerOptions opts = CryptOptions(f);
    PeerSession s(opts, 1);
    std::deque<OutChunk> out = Exchange(&s, pair);
    CHECK(out.size() == (f == CryptFault::kWithSegment ? 1u : 2u));
    Bytes all = Concat(out);
    Bytes key = DecryptReplyKey(pair, Bytes(all.begin(), all.begin() + 76));
    CHECK(key.size() == 16);
    if (key.size() != 16) continue;
    Rc4Stream clientRecv;
    clientRecv.SetKey(key.data(), key.size());
    Bytes greeting(all.begin() + 76, all.end());
    clientRecv.Apply(greeting.data(), greeting.size());
    CHECK(greeting == Segment(8, kGreetingBody));
  }
}

#endif  // ZELKOR_PEER_SELF_TEST_RSA

void TestCloseAndReset() {
  for (bool reset : {false, true}) {
    PeerOptions opts;
    (reset ? opts.resetAfter : opts.closeAfter) = 2;
    PeerSession s(opts, 1);
    PeerSession::Verdict end = reset ? PeerSession::Verdict::kReset : PeerSession::Verdict::kClose;
    std::deque<OutChunk> out;
    CHECK(s.Start() == PeerSession::Verdict::kContinue);
    Bytes three = Segment(1, "a");
    for (int i = 0; i < 2; ++i) {
      Bytes more = Segment(1, "a");
      three.insert(three.end(), more.begin(), more.end());
    }
    CHECK(s.OnBytes(three.data(), three.size(), &out) == end);
    CHECK(Concat(out).size() == 2 * 11u);
    PeerOptions now;
    (reset ? now.resetAfter : now.closeAfter) = 0;
    PeerSession s0(now, 2);
    CHECK(s0.Start() == end);
  }
}

// ---- over loopback, against a copy of this program ----
#ifdef ZELKOR_PEER_SELF_TEST_SOCKETS

struct Child {
  pid_t pid = -1;
  uint16_t tcp = 0;
  uint16_t udp = 0;
};

bool Spawn(const char* self, std::vector<std::string> args, Child* child) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) return false;
  child->pid = fork();
  if (child->pid == 0) {
    dup2(pipeFd[1], 1);
    close(pipeFd[0]);
    close(pipeFd[1]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self));
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argv[0] may be a bare name found through PATH; the running image is
    // always reachable here.
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(pipeFd[1]);
  char line[128] = {};
  FILE* in = fdopen(pipeFd[0], "r");
  bool ok = in && std::fgets(line, sizeof line, in) &&
            std::sscanf(line, "zelkor-peer listening tcp=%hu udp=%hu", &child->tcp, &child->udp) == 2;
  if (in) std::fclose(in);
  return ok;
}

int StopChild(Child* child) {
  kill(child->pid, SIGTERM);
  int status = 0;
  waitpid(child->pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Dial(uint16_t port, int type) {
  int fd = socket(AF_INET, type, 0);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes; fewer when the stream ends or times out.
Bytes ReadN(int fd, size_t n, int* lastErrno = nullptr) {
  Bytes got(n);
  size_t have = 0;
  while (have < n) {
    ssize_t r = recv(fd, got.data() + have, n - have, 0);
    if (r <= 0) {
      if (lastErrno) *lastErrno = r < 0 ? errno : 0;
      break;
    }
    have += static_cast<size_t>(r);
  }
  got.resize(have);
  return got;
}

void TestOverSockets(const char* self) {
  Child child;
  CHECK(Spawn(self, {"--tcp", "0", "--udp", "0"}, &child));
  if (child.tcp == 0) return;
  // Byte by byte: every header split is seen by the peer.
  int fd = Dial(child.tcp, SOCK_STREAM);
  Bytes stream = Segment(1, "hello");
  Bytes big = Segment(2, std::string(200000, 'x'));
  for (uint8_t byte : stream) send(fd, &byte, 1, 0);
  send(fd, big.data(), big.size(), 0);
  Bytes echo = ReadN(fd, stream.size() + big.size());
  stream.insert(stream.end(), big.begin(), big.end());
  CHECK(echo == stream);
  // A bad length ends the connection.
  Bytes bad = {9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  send(fd, bad.data(), bad.size(), 0);
  CHECK(ReadN(fd, 1).empty());
  close(fd);
  // Many connections at once, each with its own stream.
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) fds.push_back(Dial(child.tcp, SOCK_STREAM));
  for (size_t i = 0; i < fds.size(); ++i) {
    Bytes seg = Segment(static_cast<uint32_t>(i), std::to_string(i));
    send(fds[i], seg.data(), seg.size(), 0);
  }
  int good = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    Bytes seg = Segment(static_cast<uint32_t>(i), std::to_string(i));
    good += ReadN(fds[i], seg.size()) == seg;
    close(fds[i]);
  }
  CHECK(good == 200);
  int udp = Dial(child.udp, SOCK_DGRAM);
  send(udp, "dgram", 5, 0);
  char buf[16] = {};
  CHECK(recv(udp, buf, sizeof buf, 0) == 5 && std::memcmp(buf, "dgram", 5) == 0);
  close(udp);
  CHECK(StopChild(&child) == 0);

  for (const char* mode : {"--close-after", "--reset-after"}) {
    Child c;
    CHECK(Spawn(self, {"--tcp", "0", mode, "1"}, &c));
    if (c.tcp == 0) continue;
    CHECK(c.udp == 0);
    int s = Dial(c.tcp, SOCK_STREAM);
    Bytes seg = Segment(3, "x");
    send(s, seg.data(), seg.size(), 0);
    CHECK(ReadN(s, seg.size()) == seg);
    int err = -1;
    CHECK(ReadN(s, 1, &err).empty());
    CHECK(err == (std::strcmp(mode, "--reset-after") == 0 ? ECONNRESET : 0));
    close(s);
    CHECK(StopChild(&c) == 0);
  }
}

#ifdef ZELKOR_PEER_SELF_TEST_RSA
// The key exchange and an encrypted echo over a socket, for a peer started
// with the given reply fault (none or split: both yield a usable reply).
void TestEncryptedOverSockets(const char* self, const KeyPair& pair, const char* fault) {
  Child child;
  std::vector<std::string> args = {"--tcp", "0", "--crypt", "7:8"};
  if (fault != nullptr) {
    args.push_back("--crypt-fault");
    args.push_back(fault);
  }
  CHECK(Spawn(self, args, &child));
  if (child.tcp == 0) return;
  int fd = Dial(child.tcp, SOCK_STREAM);
  Bytes req = KeyRequestFor(pair, 7);
  send(fd, req.data(), req.size(), 0);
  Bytes reply = ReadN(fd, 76);
  Bytes key = DecryptReplyKey(pair, reply);
  CHECK(key.size() == kSessionKeySize);
  if (key.size() == kSessionKeySize) {
    Rc4Stream up;
    Rc4Stream down;
    up.SetKey(key.data(), key.size());
    down.SetKey(key.data(), key.size());
    Bytes plain = Segment(4, "over the wire");
    Bytes wire = plain;
    up.Apply(wire.data(), wire.size());
    send(fd, wire.data(), wire.size(), 0);
    Bytes echo = ReadN(fd, wire.size());
    down.Apply(echo.data(), echo.size());
    CHECK(echo == plain);
  }
  close(fd);
  CHECK(StopChild(&child) == 0);
}

#endif  // ZELKOR_PEER_SELF_TEST_RSA
#endif  // ZELKOR_PEER_SELF_TEST_SOCKETS

}  // namespace

int RunSelfTest(const char* self) {
  TestRc4Vectors();
  TestCutter();
#ifdef ZELKOR_PEER_SELF_TEST_RSA
  KeyPair pair;
  CHECK(MakeClientKey(&pair));
  if (pair.key) {
    TestKeyRequestLayout(pair);
    TestEncryptedEcho(pair);
    TestFaults(pair);
#ifdef ZELKOR_PEER_SELF_TEST_SOCKETS
    TestEncryptedOverSockets(self, pair, nullptr);
    TestEncryptedOverSockets(self, pair, "split");
#endif
  }
#endif
  TestCloseAndReset();
#ifdef ZELKOR_PEER_SELF_TEST_SOCKETS
  TestOverSockets(self);
#else
  (void)self;
#endif
  std::printf("self-test: %d checks, %d failed\n", gChecks, gFailures);
  return gFailures == 0 ? 0 : 1;
}

}  // namespace ZelkorPeer
