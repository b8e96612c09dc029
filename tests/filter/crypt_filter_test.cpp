// Encryption filter against a scripted peer that does its half of the key
// exchange and of the cipher with OpenSSL directly.
#include <gtest/gtest.h>

#include <string.h>

#include <thread>

#include "conn/conn.h"
#include "conn/conn_mgr.h"
#include "core/crypto.h"
#include "core/library.h"
#include "core/loop_thread.h"
#include "filter/crypt_filter.h"
#include "packet/packet_io.h"
#include "support/filter_crypt_peer.h"
#include "support/filter_fixture.h"
#include "support/loopback.h"

namespace {

using namespace Zelkor;
using namespace ZelkorTest;

constexpr uint32_t kReqUri = 0x00120034;
constexpr uint32_t kResUri = 0x00560078;

CryptExtension CryptExt(uint32_t reqUri = kReqUri, uint32_t resUri = kResUri) {
  CryptExtension ext{};
  ext.kind = EXT_CRYPT;
  ext.reserved = 0xDEADBEEF;  // not read
  ext.reqUri = reqUri;
  ext.resUri = resUri;
  return ext;
}

Bytes LibraryModulus() {
  Bytes out(64);
  int n = Crypto::ModulusBytes(LibraryKey(), out.data(), 64);
  out.resize(n > 0 ? n : 0);
  return out;
}

class CryptTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_NE(listener_.Port(), 0) << "no loopback port to listen on";
  }

  // Creates and connects an encrypted connection to the scripted peer and
  // accepts it there.
  uint32_t Open(std::unique_ptr<TcpStream>* peer, CryptExtension ext = CryptExt()) {
    ConnAttr attr = TcpAttr(listener_.Port(), &events_, {&ext});
    const int id = ConnCreate(&attr);
    EXPECT_GT(id, 0);
    EXPECT_EQ(ConnConnect(id), 0);
    *peer = listener_.Accept();
    EXPECT_TRUE(*peer) << "the library did not connect";
    // A socket that fails every call keeps the test failing, not crashing.
    if (!*peer) *peer = std::make_unique<TcpStream>(-1);
    return static_cast<uint32_t>(id);
  }

  std::string Line(const char* fmt, uint32_t id) {
    char line[128];
    snprintf(line, sizeof(line), fmt, id);
    return line;
  }

  TcpListener listener_;
};

TEST_F(CryptTest, RequestCarriesTheLibraryKeyIn79Bytes) {
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.ReadRequest());
  const Bytes& r = peer.requestBytes();
  ASSERT_EQ(r.size(), 79u);
  EXPECT_EQ(Hex(Bytes(r.begin(), r.begin() + 12)), "4f00000034001200c8004000");
  EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 76), LibraryModulus());
  EXPECT_EQ(Hex(Bytes(r.begin() + 76, r.end())), "010003");
  ASSERT_TRUE(events_.Wait(id, EV_TCP_ESTABLISHED));
  EXPECT_EQ(events_.Codes(id), std::vector<int>{EV_TCP_ESTABLISHED});
  EXPECT_EQ(log_.Count(Line("connId %u connected, exchange key", id)), 1u);

  peer.UseKey(RandomBytes(16));
  ASSERT_TRUE(sock->Send(KeyReply(kResUri, RsaEncrypt(peer.request(), peer.key()))));
  ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));
  EXPECT_EQ(events_.Codes(id), (std::vector<int>{EV_TCP_ESTABLISHED, EV_CONNECTED}));
  EXPECT_EQ(log_.Count(Line("connId %u exchange key successfully", id)), 1u);
  // Nothing went out behind the 79 bytes: the next bytes are the host's
  // segment, encrypted from the first byte of the key stream.
  const Bytes seg = Segment(1, 40);
  ASSERT_EQ(SendBytes(id, seg), 0);
  EXPECT_EQ(peer.Recv(seg.size()), seg);
}

TEST_F(CryptTest, ManySegmentsEchoEncryptedBothWays) {
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.Exchange(kResUri));
  ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));

  std::vector<Bytes> segments;
  size_t total = 0;
  for (int i = 0; i < 150; ++i) {
    size_t body = (i * 7919u) % 3000u;
    if (i % 50 == 49) body = 70000 + i;  // larger than one receive
    segments.push_back(Segment(i, body, static_cast<uint8_t>(i)));
    total += segments.back().size();
  }
  Bytes echoed;
  std::thread echo([&] { echoed = peer.Echo(total); });
  for (const Bytes& s : segments) ASSERT_EQ(SendBytes(id, s), 0);
  const bool all = events_.WaitData(id, segments.size());
  echo.join();
  ASSERT_TRUE(all);
  Bytes sent;
  for (const Bytes& s : segments) sent.insert(sent.end(), s.begin(), s.end());
  EXPECT_TRUE(echoed == sent);  // the peer decrypted what the host sent
  EXPECT_TRUE(events_.Data(id) == segments);
  EXPECT_EQ(events_.Count(id, EV_ERROR), 0u);
}

TEST_F(CryptTest, SamePlainBytesTwiceDifferOnTheWire) {
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.Exchange(kResUri));
  ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));
  const Bytes seg = Segment(9, 54);
  Bytes first, second;
  ASSERT_EQ(SendBytes(id, seg, &first), 0);
  ASSERT_EQ(SendBytes(id, seg, &second), 0);
  const Bytes wire = sock->Read(2 * seg.size());
  ASSERT_EQ(wire.size(), 2 * seg.size());
  const Bytes wire1(wire.begin(), wire.begin() + seg.size());
  const Bytes wire2(wire.begin() + seg.size(), wire.end());
  EXPECT_NE(wire1, seg);
  EXPECT_NE(wire1, wire2);
  // The cipher text went out in packets of the library's: the host's hold
  // their plain bytes.
  EXPECT_EQ(first, seg);
  EXPECT_EQ(second, seg);
  EXPECT_EQ(peer.Decrypt(wire), Concat({seg, seg}));
}

// A packet of the host's holding `bytes`.
Packet* HostPacket(const Bytes& bytes) {
  Packet* packet = PacketAlloc(static_cast<uint32_t>(bytes.size()));
  if (packet) memcpy(packet->data, bytes.data(), bytes.size());
  return packet;
}

Bytes BytesOf(const Packet* packet) { return Bytes(packet->data, packet->data + packet->len); }

TEST_F(CryptTest, OnePacketSentTwiceArrivesIntactBothTimes) {
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.Exchange(kResUri));
  ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));
  const Bytes seg = Segment(0x21, 70);
  Packet* packet = HostPacket(seg);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(ConnSend(id, packet), 0);
  EXPECT_EQ(ConnSend(id, packet), 0);
  EXPECT_EQ(BytesOf(packet), seg);
  PacketRelease(packet);
  const Bytes wire = sock->Read(2 * seg.size());
  EXPECT_EQ(peer.Decrypt(wire), Concat({seg, seg}));
  // The stream back is intact as well: the host hears the peer's segment.
  ASSERT_TRUE(peer.Send(seg));
  ASSERT_TRUE(events_.WaitData(id, 1));
  EXPECT_EQ(events_.Data(id)[0], seg);
  EXPECT_EQ(events_.Count(id, EV_ERROR), 0u);
}

TEST_F(CryptTest, OnePacketToTwoEncryptedConnectionsAndAPlainOne) {
  std::unique_ptr<TcpStream> s1, s2;
  const uint32_t id1 = Open(&s1);
  CryptPeer p1(s1.get());
  ASSERT_TRUE(p1.Exchange(kResUri));
  const uint32_t id2 = Open(&s2);
  CryptPeer p2(s2.get());
  ASSERT_TRUE(p2.Exchange(kResUri));
  ConnAttr attr = TcpAttr(listener_.Port(), &events_);
  const int plain = ConnCreate(&attr);
  ASSERT_GT(plain, 0);
  ASSERT_EQ(ConnConnect(plain), 0);
  std::unique_ptr<TcpStream> s3 = listener_.Accept();
  ASSERT_TRUE(s3);
  for (uint32_t id : {id1, id2, static_cast<uint32_t>(plain)}) ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));

  const Bytes seg = Segment(0x31, 300);
  Packet* packet = HostPacket(seg);
  ASSERT_NE(packet, nullptr);
  // The plain connection sends the host's packet itself, once; each
  // encrypted one twice, around it.
  EXPECT_EQ(ConnSend(id1, packet), 0);
  EXPECT_EQ(ConnSend(id2, packet), 0);
  EXPECT_EQ(ConnSend(plain, packet), 0);
  EXPECT_EQ(ConnSend(id1, packet), 0);
  EXPECT_EQ(ConnSend(id2, packet), 0);
  EXPECT_EQ(BytesOf(packet), seg);
  PacketRelease(packet);

  EXPECT_EQ(p1.Recv(2 * seg.size()), Concat({seg, seg}));
  EXPECT_EQ(p2.Recv(2 * seg.size()), Concat({seg, seg}));
  EXPECT_EQ(s3->Read(seg.size()), seg);
  for (uint32_t id : {id1, id2, static_cast<uint32_t>(plain)}) EXPECT_EQ(events_.Count(id, EV_ERROR), 0u);
}

TEST_F(CryptTest, SendWithoutMemoryForTheCipherTextIsRefusedAndTheStreamGoesOn) {
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.Exchange(kResUri));
  ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));
  const Bytes seg = Segment(0x41, 40);
  Packet* packet = HostPacket(seg);
  ASSERT_NE(packet, nullptr);
  // The idle connection allocates nothing meanwhile: the nth allocation is
  // the cipher text's packet record (1) or its block (2).
  for (uint32_t nth : {1u, 2u}) {
    FailAllocationForTest(nth);
    EXPECT_EQ(ConnSend(id, packet), ERR_NO_MEMORY) << nth;
    FailAllocationForTest(0);
    EXPECT_EQ(PacketIO::FromView(packet)->refCount, 1);
  }
  EXPECT_EQ(BytesOf(packet), seg);
  EXPECT_TRUE(sock->ReadSome(std::chrono::milliseconds(50)).empty());
  // Nothing went through the cipher: the next send starts the key stream.
  EXPECT_EQ(ConnSend(id, packet), 0);
  PacketRelease(packet);
  EXPECT_EQ(peer.Recv(seg.size()), seg);
  EXPECT_EQ(events_.Count(id, EV_ERROR), 0u);
}

TEST_F(CryptTest, EncryptedDatagramGoesWhereThePacketSays) {
  ZelkorTest::UdpPeer peer, other;
  CryptExtension ext = CryptExt();
  ConnAttr attr = TcpAttr(peer.Port(), &events_, {&ext});
  attr.type = CONN_TYPE_UDP;
  const int id = ConnCreate(&attr);
  ASSERT_GT(id, 0);
  ASSERT_EQ(ConnConnect(id), 0);
  std::string request;
  uint16_t libraryPort = 0;
  ASSERT_TRUE(peer.Recv(&request, &libraryPort));
  KeyRequest req;
  ASSERT_TRUE(ParseKeyRequest(Bytes(request.begin(), request.end()), &req));
  const Bytes key = RandomBytes(16);
  const Bytes reply = KeyReply(kResUri, RsaEncrypt(req, key));
  ASSERT_TRUE(peer.SendTo(libraryPort, std::string(reply.begin(), reply.end())));
  ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));

  const Bytes seg = Segment(0x51, 30);
  Packet* packet = HostPacket(seg);
  ASSERT_NE(packet, nullptr);
  packet->addr.sin_family = AF_INET;
  packet->addr.sin_port = htons(other.Port());
  packet->addr.sin_addr.s_addr = Ip("127.0.0.1");
  const sockaddr_in to = packet->addr;
  EXPECT_EQ(ConnSend(id, packet), 0);
  EXPECT_EQ(memcmp(&packet->addr, &to, sizeof(to)), 0);
  EXPECT_EQ(BytesOf(packet), seg);
  PacketRelease(packet);
  std::string got;
  uint16_t from = 0;
  ASSERT_TRUE(other.Recv(&got, &from));
  EXPECT_EQ(from, libraryPort);
  PeerRc4 rc4(key);
  EXPECT_EQ(rc4.Apply(Bytes(got.begin(), got.end())), seg);
}

TEST_F(CryptTest, CipherMatchesThePublishedRc4Vector) {
  // RFC 6229, 128-bit key 0x0102...10: key stream bytes 0..31.
  const Bytes key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string stream = "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c";
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.Exchange(kResUri, key));
  ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));

  const Bytes seg = Segment(0x11, 22, 5);  // 32 bytes
  ASSERT_EQ(SendBytes(id, seg), 0);
  const Bytes wire = sock->Read(seg.size());
  ASSERT_EQ(wire.size(), 32u);
  Bytes keystream(32);
  for (size_t i = 0; i < 32; ++i) keystream[i] = wire[i] ^ seg[i];
  EXPECT_EQ(Hex(keystream), stream);

  // The receive direction starts its own key stream from the same key.
  Bytes in = Segment(0x22, 22, 9);
  Bytes inWire(32);
  for (size_t i = 0; i < 32; ++i) {
    unsigned v;
    sscanf(stream.c_str() + 2 * i, "%2x", &v);
    inWire[i] = in[i] ^ static_cast<uint8_t>(v);
  }
  ASSERT_TRUE(sock->Send(inWire));
  ASSERT_TRUE(events_.WaitData(id, 1));
  EXPECT_EQ(events_.Data(id)[0], in);
}

// Builds a reply from the request the peer received.
using ReplyMaker = Bytes (*)(const KeyRequest& req);

struct FailCase {
  const char* name;
  ReplyMaker reply;
};

// Printed by its name in test listings.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

Bytes ShortReply(const KeyRequest&) { return KeyReply(kResUri, RandomBytes(15)); }  // 27 bytes
Bytes WrongUri(const KeyRequest& req) { return KeyReply(kResUri + 1, RsaEncrypt(req, RandomBytes(16))); }
Bytes BadPadding(const KeyRequest& req) {
  // A block of type 1 (signature padding), not type 2.
  Bytes block(64, 0xFF);
  block[0] = 0;
  block[1] = 1;
  block[47] = 0;
  return KeyReply(kResUri, RsaRaw(req, block));
}
Bytes NotBelowModulus(const KeyRequest&) { return KeyReply(kResUri, Bytes(64, 0xFF)); }
Bytes KeyOf15Bytes(const KeyRequest& req) { return KeyReply(kResUri, RsaEncrypt(req, RandomBytes(15))); }
Bytes KeyBeyondReply(const KeyRequest& req) {
  Bytes r = KeyReply(kResUri, RsaEncrypt(req, RandomBytes(16)));
  r[10] = 65;  // the key would run one byte past the reply
  return r;
}
// A reply whose length field says `length`: the header, the encrypted key,
// and, when `pad`, filler up to that length.
Bytes ReplyOfLength(uint32_t uri, const Bytes& encryptedKey, uint32_t length, bool pad) {
  Bytes r = KeyReply(uri, encryptedKey);
  for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(length >> (8 * i));
  if (pad && length > r.size()) r.resize(length, 0xEE);
  return r;
}
Bytes LengthAboveSegment(const KeyRequest& req) {
  return ReplyOfLength(kResUri, RsaEncrypt(req, RandomBytes(16)), 0x800001, false);
}
Bytes KeyLongerThanModulus(const KeyRequest& req) {
  Bytes key = RsaEncrypt(req, RandomBytes(16));
  key.insert(key.begin(), 0);  // 65 bytes: no cipher text under a 64-byte modulus
  return ReplyOfLength(kResUri, key, 200, true);
}
Bytes WrongUriInALongReply(const KeyRequest& req) {
  // Refused on its header and key: the 8 MiB it announces never come.
  return ReplyOfLength(kResUri + 1, RsaEncrypt(req, RandomBytes(16)), 0x800000, false);
}

class CryptFailTest : public CryptTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(CryptFailTest, ExchangeFailsWithStateError) {
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.ReadRequest());
  ASSERT_TRUE(sock->Send(GetParam().reply(peer.request())));
  Event error;
  ASSERT_TRUE(events_.Wait(id, EV_ERROR, &error));
  EXPECT_EQ(error.value, ERR_STATE);
  EXPECT_EQ(events_.Codes(id), (std::vector<int>{EV_TCP_ESTABLISHED, EV_ERROR}));
  EXPECT_EQ(log_.Count(Line("connId %u failed to exchange key", id)), 1u);
  EXPECT_EQ(SendBytes(id, Segment(1, 1)), ERR_STATE);
}

INSTANTIATE_TEST_SUITE_P(Replies, CryptFailTest,
                         ::testing::Values(FailCase{"Only27Bytes", ShortReply},
                                           FailCase{"WrongUri", WrongUri},
                                           FailCase{"BadPadding", BadPadding},
                                           FailCase{"KeyNotBelowModulus", NotBelowModulus},
                                           FailCase{"KeyOf15Bytes", KeyOf15Bytes},
                                           FailCase{"KeyBeyondReply", KeyBeyondReply},
                                           FailCase{"LengthAboveSegment", LengthAboveSegment},
                                           FailCase{"KeyLongerThanModulus", KeyLongerThanModulus},
                                           FailCase{"WrongUriInALongReply", WrongUriInALongReply}),
                         [](const auto& p) { return std::string(p.param.name); });

struct LengthCase {
  const char* name;
  uint32_t length;            // the reply's length field
  std::vector<size_t> cuts;   // where the peer's writes end, as WriteInPieces takes them
};

void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.name; }

class CryptReplyLengthTest : public CryptTest, public ::testing::WithParamInterface<LengthCase> {};

// The length only marks where the reply ends: whatever lies between the key
// and that end is dropped as it comes, and never kept.
TEST_P(CryptReplyLengthTest, LongReplySucceedsAndTheStreamBehindItDecrypts) {
  const LengthCase& c = GetParam();
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.ReadRequest());
  peer.UseKey(RandomBytes(16));
  const Bytes seg = Segment(0x61, 90);
  const Bytes wire = Concat({ReplyOfLength(kResUri, RsaEncrypt(peer.request(), peer.key()), c.length, true),
                             peer.Encrypt(seg)});
  ASSERT_EQ(wire.size(), c.length + seg.size());
  ASSERT_TRUE(sock->SendInPieces(wire, c.cuts));
  ASSERT_TRUE(events_.WaitData(id, 1));
  const std::vector<int> codes = events_.Codes(id);
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[1], EV_CONNECTED);
  EXPECT_EQ(events_.Count(id, EV_ERROR), 0u);
  EXPECT_EQ(events_.Data(id)[0], seg);
  ASSERT_EQ(SendBytes(id, seg), 0);
  EXPECT_EQ(peer.Recv(seg.size()), seg);

  CConn* conn = ConnMgr()->findConn(id);
  ASSERT_NE(conn, nullptr);
  const CryptFilter* filter = static_cast<const CryptFilter*>(conn->GetFirstFilter());
  EXPECT_LE(filter->ReplyBytesHeld(), 12u + 64u);  // header and key: the reply's first 76 bytes
  ConnMgr()->releaseConn(conn);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, CryptReplyLengthTest,
    ::testing::Values(LengthCase{"Of141", 141, {}}, LengthCase{"Of4096", 4096, {5, 80, 4000}},
                      LengthCase{"OfASegmentsLongest", 0x800000,
                                 {11, 76, 77, 0x10000, 0x400000, 0x800000 - 1, 0x800000 + 3}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CryptTest, ResCodeOtherThan200Succeeds) {
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.ReadRequest());
  peer.UseKey(RandomBytes(16));
  ASSERT_TRUE(sock->Send(KeyReply(kResUri, RsaEncrypt(peer.request(), peer.key()), 404)));
  ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));
  ASSERT_TRUE(peer.Send(Segment(2, 5)));
  ASSERT_TRUE(events_.WaitData(id, 1));
  EXPECT_EQ(events_.Data(id)[0], Segment(2, 5));
}

class CryptSplitTest : public CryptTest, public ::testing::WithParamInterface<std::vector<size_t>> {};

// TCP may cut the reply anywhere: the exchange must not depend on it.
TEST_P(CryptSplitTest, ReplySplitOverWritesSucceeds) {
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.ReadRequest());
  peer.UseKey(RandomBytes(16));
  const Bytes reply = KeyReply(kResUri, RsaEncrypt(peer.request(), peer.key()));
  std::vector<size_t> cuts = GetParam();
  if (cuts.empty())
    for (size_t i = 1; i < reply.size(); ++i) cuts.push_back(i);  // byte by byte
  ASSERT_TRUE(sock->SendInPieces(reply, cuts));
  ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));
  EXPECT_EQ(events_.Count(id, EV_ERROR), 0u);
  const Bytes seg = Segment(3, 33);
  ASSERT_EQ(SendBytes(id, seg), 0);
  EXPECT_EQ(peer.Recv(seg.size()), seg);
  ASSERT_TRUE(peer.Send(seg));
  ASSERT_TRUE(events_.WaitData(id, 1));
  EXPECT_EQ(events_.Data(id)[0], seg);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CryptSplitTest,
                         ::testing::Values(std::vector<size_t>{1}, std::vector<size_t>{3},
                                           std::vector<size_t>{4}, std::vector<size_t>{2, 11},
                                           std::vector<size_t>{12}, std::vector<size_t>{27},
                                           std::vector<size_t>{28, 40}, std::vector<size_t>{75},
                                           std::vector<size_t>{}));

TEST_F(CryptTest, SegmentBehindTheReplyArrivesRightAfterConnected) {
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.ReadRequest());
  peer.UseKey(RandomBytes(16));
  const Bytes seg = Segment(4, 100), next = Segment(5, 20);
  ASSERT_TRUE(sock->Send(Concat({KeyReply(kResUri, RsaEncrypt(peer.request(), peer.key())),
                                  peer.Encrypt(seg)})));
  ASSERT_TRUE(events_.WaitData(id, 1));
  EXPECT_EQ(events_.Codes(id), (std::vector<int>{EV_TCP_ESTABLISHED, EV_CONNECTED, EV_DATA}));
  EXPECT_EQ(events_.Data(id)[0], seg);
  // Both cipher states run on from there.
  ASSERT_TRUE(peer.Send(next));
  ASSERT_TRUE(events_.WaitData(id, 2));
  EXPECT_EQ(events_.Data(id)[1], next);
  ASSERT_EQ(SendBytes(id, seg), 0);
  EXPECT_EQ(peer.Recv(seg.size()), seg);
}

TEST_F(CryptTest, PartialSegmentBehindTheReplyWaitsForItsRest) {
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.ReadRequest());
  peer.UseKey(RandomBytes(16));
  const Bytes seg = Segment(6, 90);
  const Bytes wire = peer.Encrypt(seg);
  ASSERT_TRUE(sock->Send(Concat({KeyReply(kResUri, RsaEncrypt(peer.request(), peer.key())),
                                  Bytes(wire.begin(), wire.begin() + 7)})));
  ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));
  ASSERT_TRUE(events_.Wait(id, EV_RECV_PARTIAL));
  EXPECT_EQ(events_.Count(id, EV_DATA), 0u);
  ASSERT_TRUE(sock->Send(Bytes(wire.begin() + 7, wire.end())));
  ASSERT_TRUE(events_.WaitData(id, 1));
  EXPECT_EQ(events_.Data(id)[0], seg);
  EXPECT_EQ(events_.Count(id, EV_ERROR), 0u);
}

TEST_F(CryptTest, SendBeforeConnectedIsRefusedAndKeepsThePacket) {
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.ReadRequest());  // and no reply
  Packet* packet = PacketAlloc(20);
  memset(packet->data, 0x5A, 20);
  EXPECT_EQ(ConnSend(id, packet), ERR_STATE);
  EXPECT_EQ(PacketIO::FromView(packet)->refCount, 1);
  EXPECT_EQ(packet->data[0], 0x5A);
  PacketRelease(packet);
  EXPECT_TRUE(sock->ReadSome(std::chrono::milliseconds(50)).empty());
}

TEST(CryptFilterUnit, SendBeforeTheExchangeDropsTheSendReference) {
  const long before = LivePacketCount();
  CryptFilter filter;
  PacketIO* packet = AllocPacketIO(16);
  memset(packet->firstBlock->data, 0x33, 16);
  packet->AddRef();  // the send path's reference
  EXPECT_EQ(filter.Send(packet), ERR_STATE);
  EXPECT_EQ(packet->refCount, 1);
  EXPECT_EQ(packet->firstBlock->data[15], 0x33);  // not encrypted
  ReleasePacketIO(packet);
  EXPECT_EQ(LivePacketCount(), before);
}

TEST_F(CryptTest, DataBeforeTheRequestIsAStateError) {
  // No receive is posted before the request goes out, so this is driven
  // directly: the filter of a connection that was never connected.
  CryptExtension ext = CryptExt();
  ConnAttr attr = TcpAttr(listener_.Port(), &events_, {&ext});
  const int id = ConnCreate(&attr);
  ASSERT_GT(id, 0);
  CConn* conn = ConnMgr()->findConn(id);
  ASSERT_NE(conn, nullptr);
  {
    LoopThreadStandIn asLoop;
    conn->GetFirstFilter()->OnData(AllocPacketIO(12));  // the only filter
  }
  ConnMgr()->releaseConn(conn);
  Event error;
  ASSERT_TRUE(events_.Wait(id, EV_ERROR, &error));
  EXPECT_EQ(error.value, ERR_STATE);
}

TEST_F(CryptTest, RequestThatCannotBeAllocatedIsNoMemory) {
  // EV_TCP_ESTABLISHED comes just before the first receive (its record and
  // block) and the request are allocated: the third allocation is the request.
  events_.SetHook([](const Event& e) {
    if (e.event == EV_TCP_ESTABLISHED) FailAllocationForTest(3);
  });
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  Event error;
  ASSERT_TRUE(events_.Wait(id, EV_ERROR, &error));
  FailAllocationForTest(0);
  EXPECT_EQ(error.value, ERR_NO_MEMORY);
  EXPECT_EQ(events_.Codes(id), (std::vector<int>{EV_TCP_ESTABLISHED, EV_ERROR}));
  EXPECT_TRUE(sock->ReadSome(std::chrono::milliseconds(50)).empty());
}

TEST_F(CryptTest, TwoConnectionsShareThePublicKeyButNotTheRc4Key) {
  std::unique_ptr<TcpStream> s1, s2;
  const uint32_t id1 = Open(&s1);
  CryptPeer p1(s1.get());
  ASSERT_TRUE(p1.Exchange(kResUri));
  const uint32_t id2 = Open(&s2);
  CryptPeer p2(s2.get());
  ASSERT_TRUE(p2.Exchange(kResUri));
  ASSERT_TRUE(events_.Wait(id1, EV_CONNECTED));
  ASSERT_TRUE(events_.Wait(id2, EV_CONNECTED));
  EXPECT_EQ(p1.requestBytes(), p2.requestBytes());
  EXPECT_NE(p1.key(), p2.key());

  const Bytes seg = Segment(7, 64);
  ASSERT_EQ(SendBytes(id1, seg), 0);
  ASSERT_EQ(SendBytes(id2, seg), 0);
  const Bytes w1 = s1->Read(seg.size()), w2 = s2->Read(seg.size());
  EXPECT_NE(w1, w2);
  EXPECT_EQ(p1.Decrypt(w1), seg);
  EXPECT_EQ(p2.Decrypt(w2), seg);
  ASSERT_TRUE(p1.Send(seg));
  ASSERT_TRUE(p2.Send(seg));
  ASSERT_TRUE(events_.WaitData(id1, 1));
  ASSERT_TRUE(events_.WaitData(id2, 1));
  EXPECT_EQ(events_.Data(id1)[0], seg);
  EXPECT_EQ(events_.Data(id2)[0], seg);
}

#if ZELKOR_HAVE_FAULTS
TEST_F(CryptTest, RefusedRequestSendIsReported) {
  Fault::Arm(Fault::Point::Send, 10054);  // WSAECONNRESET
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  Event error;
  ASSERT_TRUE(events_.Wait(id, EV_ERROR, &error));
  EXPECT_EQ(error.value, ERR_SOCKET);
  EXPECT_EQ(events_.Codes(id), (std::vector<int>{EV_TCP_ESTABLISHED, EV_ERROR}));
  EXPECT_TRUE(sock->ReadSome(std::chrono::milliseconds(50)).empty());
}

TEST_F(CryptTest, FirstReceiveThatCannotBePostedIsReportedAndTheRequestStillGoes) {
  Fault::Arm(Fault::Point::Recv, 10055, 3);  // WSAENOBUFS, every attempt
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open(&sock);
  Event error;
  ASSERT_TRUE(events_.Wait(id, EV_ERROR, &error));
  EXPECT_EQ(error.value, ERR_SOCKET);
  EXPECT_EQ(events_.Codes(id), (std::vector<int>{EV_TCP_ESTABLISHED, EV_ERROR}));
  CryptPeer peer(sock.get());
  EXPECT_TRUE(peer.ReadRequest());
}
#endif

}  // namespace
