// The connect time-out of the options extension covers the handshakes of the
// filters: a proxy or key reply that never comes ends in ERR_TIMEOUT, one
// that arrives in pieces shortly before the limit opens the connection, and
// the time-out then stays quiet.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/filter_crypt_peer.h"
#include "support/filter_fixture.h"
#include "support/loopback.h"

namespace {

using namespace Zelkor;
using namespace ZelkorTest;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr uint32_t kReqUri = 2;
constexpr uint32_t kResUri = 3;
// How late a time-out may come on a loaded machine.
constexpr Millis kLate{1500};

OptionsExtension ConnectWithin(uint32_t ms) {
  OptionsExtension ext{};
  ext.kind = EXT_OPTIONS;
  ext.connectTimeoutMs = ms;
  return ext;
}

ProxyExtension Proxy(int type, uint16_t port) {
  ProxyExtension ext{};
  ext.kind = EXT_PROXY;
  ext.proxyType = type;
  ext.proxyIp = Ip("127.0.0.1");
  ext.proxyPort = port;
  return ext;
}

CryptExtension Crypt() {
  CryptExtension ext{};
  ext.kind = EXT_CRYPT;
  ext.reqUri = kReqUri;
  ext.resUri = kResUri;
  return ext;
}

Millis Since(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start);
}

class HandshakeTimeoutTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_NE(listener_.Port(), 0) << "no loopback port to listen on";
  }
  // Creates and connects a connection with `exts` to 10.1.2.3:443 (what a
  // proxy is asked for) or, without a proxy, to the listener; accepts it.
  uint32_t Open(std::initializer_list<ConnExtension*> exts, std::unique_ptr<TcpStream>* peer) {
    ConnAttr attr = TcpAttr(listener_.Port(), &events_, exts);
    for (ConnExtension* ext : exts) {
      if (ext->kind != EXT_PROXY) continue;
      attr.remoteIp = Ip("10.1.2.3");
      attr.remotePort = 443;
    }
    const int id = ConnCreate(&attr);
    EXPECT_GT(id, 0);
    start_ = Clock::now();
    EXPECT_EQ(ConnConnect(id), 0);
    *peer = listener_.Accept();
    EXPECT_TRUE(*peer) << "the library did not connect";
    if (!*peer) *peer = std::make_unique<TcpStream>(-1);
    return static_cast<uint32_t>(id);
  }
  // The connection ends in ERR_TIMEOUT, `limit` after ConnConnect (give or
  // take), without ever having been connected.
  void ExpectTimeout(uint32_t id, Millis limit) {
    Event error;
    ASSERT_TRUE(events_.Wait(id, EV_ERROR, &error, limit + kLate + kWait));
    const Millis took = Since(start_);
    EXPECT_EQ(error.value, ERR_TIMEOUT);
    EXPECT_GE(took, limit - Millis(40));
    EXPECT_LE(took, limit + kLate);
    EXPECT_EQ(events_.Count(id, EV_CONNECTED), 0u);
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(events_.Count(id, EV_ERROR), 1u);
    ConnClose(id);
  }
  // Connected, and nothing times out past the limit.
  void ExpectConnectedPast(uint32_t id, Millis limit) {
    ASSERT_TRUE(events_.Wait(id, EV_CONNECTED)) << "connected late: " << Since(start_).count();
    EXPECT_LT(Since(start_), limit) << "the test took too long to show anything";
    const Millis left = limit - Since(start_);
    std::this_thread::sleep_for(left + Millis(300));
    EXPECT_EQ(events_.Count(id, EV_ERROR), 0u);
  }
  // Sleeps until `at` after ConnConnect.
  void SleepUntil(Millis at) {
    const Millis left = at - Since(start_);
    if (left > Millis(0)) std::this_thread::sleep_for(left);
  }

  TcpListener listener_;
  Clock::time_point start_;
};

const Bytes kGreetNoAuth = {5, 1, 0};
const Bytes kConnectReq = {5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB};
const Bytes kConnectOk = {5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34};

// The proxy reads the greeting and the connect request but never answers
// the latter (a proxy whose own connect to the destination hangs).
TEST_F(HandshakeTimeoutTest, SocksReplyThatNeverComesTimesOut) {
  OptionsExtension options = ConnectWithin(400);
  ProxyExtension proxy = Proxy(PROXY_SOCKS5, listener_.Port());
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open({&options, &proxy}, &sock);
  EXPECT_EQ(sock->Read(3), kGreetNoAuth);
  ASSERT_TRUE(sock->Send({5, 0}));
  EXPECT_EQ(sock->Read(10), kConnectReq);
  ExpectTimeout(id, Millis(400));
}

TEST_F(HandshakeTimeoutTest, HttpReplyThatNeverComesTimesOut) {
  OptionsExtension options = ConnectWithin(400);
  ProxyExtension proxy = Proxy(PROXY_HTTP, listener_.Port());
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open({&options, &proxy}, &sock);
  EXPECT_FALSE(sock->ReadHeader().empty());
  ExpectTimeout(id, Millis(400));
}

// The whole handshake takes most of the limit: the method reply at 300 ms,
// the connect reply in three pieces ending at about 900 ms of 1500.
TEST_F(HandshakeTimeoutTest, SocksRepliesInPiecesBeforeTheLimitConnect) {
  const Millis limit{1500};
  OptionsExtension options = ConnectWithin(static_cast<uint32_t>(limit.count()));
  ProxyExtension proxy = Proxy(PROXY_SOCKS5, listener_.Port());
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open({&options, &proxy}, &sock);
  EXPECT_EQ(sock->Read(3), kGreetNoAuth);
  SleepUntil(Millis(300));
  ASSERT_TRUE(sock->Send({5, 0}));
  EXPECT_EQ(sock->Read(10), kConnectReq);
  SleepUntil(Millis(600));
  ASSERT_TRUE(sock->Send(Bytes(kConnectOk.begin(), kConnectOk.begin() + 3)));
  SleepUntil(Millis(750));
  ASSERT_TRUE(sock->Send(Bytes(kConnectOk.begin() + 3, kConnectOk.begin() + 7)));
  SleepUntil(Millis(900));
  ASSERT_TRUE(sock->Send(Bytes(kConnectOk.begin() + 7, kConnectOk.end())));
  ExpectConnectedPast(id, limit);
  const Bytes seg = Segment(5, 20);
  ASSERT_EQ(SendBytes(id, seg), 0);
  EXPECT_EQ(sock->Read(seg.size()), seg);
}

// The peer reads the key request and never answers: the TCP connection is
// up (EV_TCP_ESTABLISHED), the encrypted one never is.
TEST_F(HandshakeTimeoutTest, KeyReplyThatNeverComesTimesOut) {
  OptionsExtension options = ConnectWithin(400);
  CryptExtension crypt = Crypt();
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open({&crypt, &options}, &sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.ReadRequest());
  ExpectTimeout(id, Millis(400));
  EXPECT_EQ(events_.Count(id, EV_TCP_ESTABLISHED), 1u);
}

TEST_F(HandshakeTimeoutTest, KeyReplyInPiecesBeforeTheLimitConnects) {
  const Millis limit{1500};
  OptionsExtension options = ConnectWithin(static_cast<uint32_t>(limit.count()));
  CryptExtension crypt = Crypt();
  std::unique_ptr<TcpStream> sock;
  const uint32_t id = Open({&crypt, &options}, &sock);
  CryptPeer peer(sock.get());
  ASSERT_TRUE(peer.ReadRequest());
  peer.UseKey(RandomBytes(16));
  const Bytes reply = KeyReply(kResUri, RsaEncrypt(peer.request(), peer.key()));
  const size_t cuts[] = {0, 4, 20, reply.size()};
  const Millis at[] = {Millis(300), Millis(600), Millis(900)};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    SleepUntil(at[i]);
    ASSERT_TRUE(sock->Send(Bytes(reply.begin() + cuts[i], reply.begin() + cuts[i + 1])));
  }
  ExpectConnectedPast(id, limit);
  const Bytes seg = Segment(6, 30);
  ASSERT_EQ(SendBytes(id, seg), 0);
  EXPECT_EQ(peer.Recv(seg.size()), seg);
}

}  // namespace
