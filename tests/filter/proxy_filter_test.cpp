// Proxy filter against scripted SOCKS5 and HTTP CONNECT proxies: the bytes it
// sends, the replies it takes and refuses, replies in pieces, and tunnel
// data that comes in the same receive as the last reply.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "filter/proxy_filter.h"
#include "support/filter_crypt_peer.h"
#include "support/filter_fixture.h"
#include "support/loopback.h"

namespace {

using namespace Zelkor;
using namespace ZelkorTest;

constexpr const char* kDestIp = "10.1.2.3";
constexpr uint16_t kDestPort = 443;
// Shares the outcome field with the ERR_ codes, so its value has to differ from the codes used in
// the tables below.
constexpr int kConnected = 1;  // expected outcome: the tunnel opens

// Every byte position of `bytes` as a cut: one byte per write.
std::vector<size_t> EveryByte(size_t size) {
  // Starts at 1 because a cut at 0 would split nothing off: size 3 gives {1, 2}, sizes 0 and 1
  // give no cut at all.
  std::vector<size_t> cuts;
  for (size_t i = 1; i < size; ++i) cuts.push_back(i);
  return cuts;
}

// Builds the extension on a zeroed record, so a user or password shorter than its 256-character
// field ends in a zero. The copies are capped at 256, and a string of that length would fill the
// field and leave no terminator.
ProxyExtension ProxyExt(int type, uint16_t port, const std::string& user = "",
                        const std::string& password = "") {
  ProxyExtension ext{};
  ext.kind = EXT_PROXY;
  ext.proxyType = type;
  ext.proxyIp = Ip("127.0.0.1");
  ext.proxyPort = port;
  memcpy(ext.user, user.data(), user.size() < 256 ? user.size() : 256);
  memcpy(ext.password, password.data(), password.size() < 256 ? password.size() : 256);
  return ext;
}

// Scripts the proxy from the test's own thread. A test calls Open, plays the handshake on the
// accepted socket, checks the result with ExpectOutcome, and may then prove with ExpectTunnel that
// the filter has stepped out of the way.
class ProxyTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against port 0.
    ASSERT_NE(listener_.Port(), 0) << "no loopback port to listen on";
  }

  // A connection to 10.1.2.3:443 through the scripted proxy, accepted there.
  uint32_t Open(ProxyExtension* ext, std::unique_ptr<TcpStream>* proxy) {
    // The attributes name the final destination; the address the library really dials is the
    // listener's, carried in `ext`. The caller owns `ext` and keeps it in its own frame for the
    // whole test.
    ConnAttr attr = TcpAttr(kDestPort, &events_, {ext});
    attr.remoteIp = Ip(kDestIp);
    const int id = ConnCreate(&attr);
    EXPECT_GT(id, 0);
    // Returns 0 before the handshake has run, which is what lets the same thread go on to accept
    // and answer. The outcome arrives later as an event.
    EXPECT_EQ(ConnConnect(id), 0);
    *proxy = listener_.Accept();
    // Not an ASSERT_, since those return without a value and this function has to return the id.
    EXPECT_TRUE(*proxy) << "the library did not connect";
    // A socket that fails every call keeps the test failing, not crashing.
    if (!*proxy) *proxy = std::make_unique<TcpStream>(-1);
    return static_cast<uint32_t>(id);
  }

  // Waits for the outcome: kConnected, or the EV_ERROR value expected.
  void ExpectOutcome(uint32_t id, int outcome) {
    // Both branches also check that the opposite event is absent, so a connection that opens and
    // fails as well is caught. A fatal failure here leaves this helper only; the calling test goes
    // on.
    if (outcome == kConnected) {
      ASSERT_TRUE(events_.Wait(id, EV_CONNECTED));
      EXPECT_EQ(events_.Count(id, EV_ERROR), 0u);
    } else {
      Event error;
      ASSERT_TRUE(events_.Wait(id, EV_ERROR, &error));
      EXPECT_EQ(error.value, outcome);
      EXPECT_EQ(events_.Count(id, EV_CONNECTED), 0u);
    }
  }

  // Once open: the host's bytes pass through untouched, and so do the
  // destination's (`already` segments have arrived before).
  void ExpectTunnel(uint32_t id, TcpStream* proxy, size_t already = 0) {
    // The two directions use different lengths, 300 and 77 bytes, so one cannot be taken for the
    // other.
    const Bytes out = Segment(21, 300), in = Segment(22, 77);
    ASSERT_EQ(SendBytes(id, out), 0);
    EXPECT_EQ(proxy->Read(out.size()), out);
    ASSERT_TRUE(proxy->Send(in));
    // Counts from the segments delivered earlier: with `already` = 2 it waits for the third, which
    // back() then returns. Waiting for just one would be satisfied at once by old data.
    ASSERT_TRUE(events_.WaitData(id, already + 1));
    EXPECT_EQ(events_.Data(id).back(), in);
  }

  TcpListener listener_;
};

// ---- SOCKS5 ----------------------------------------------------------------

const Bytes kGreetNoAuth = {5, 1, 0};
const Bytes kGreetAuth = {5, 2, 0, 2};
// Has to agree with kDestIp and kDestPort: the address bytes are 10, 1, 2, 3 and the port is high
// byte first, 0x01 * 256 + 0xBB = 443.
const Bytes kConnectReq = {5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xBB};
// The address in this reply differs from the destination that was asked for; the tunnel opens all
// the same.
const Bytes kConnectOk = {5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34};

// One round of the dialogue. The filter speaks first in each round, so `expect` is read in full
// before `reply` is written.
struct Step {
  Bytes expect;  // what the filter must send
  Bytes reply;   // what the proxy answers
};

// One scripted dialogue and its result. In the tables an empty user goes with the one-method
// greeting, a user with the greeting that offers two methods.
struct SocksCase {
  const char* name;
  const char* user;
  const char* password;
  std::vector<Step> steps;
  // Turns a reply that stops halfway into a definite end. Without the close, the filter would have
  // reason to keep waiting for the rest.
  bool closeAfter;  // the proxy closes after its last reply
  // Either kConnected or the value EV_ERROR must carry.
  int outcome;
  bool byteByByte;  // every reply written one byte per write
};

// Printed by its name in test listings.
void PrintTo(const SocksCase& c, std::ostream* os) { *os << c.name; }

class SocksTest : public ProxyTest, public ::testing::WithParamInterface<SocksCase> {};

// Plays the steps in order, then checks the outcome. Reading exactly `expect.size()` bytes keeps
// the rounds in step: a missing byte shows up in this round, a surplus one in the next read.
TEST_P(SocksTest, Handshake) {
  const SocksCase& c = GetParam();
  ProxyExtension ext = ProxyExt(PROXY_SOCKS5, listener_.Port(), c.user, c.password);
  std::unique_ptr<TcpStream> proxy;
  const uint32_t id = Open(&ext, &proxy);
  for (const Step& step : c.steps) {
    EXPECT_EQ(Hex(proxy->Read(step.expect.size())), Hex(step.expect));
    // No cuts means a single write. Byte by byte, a two-byte reply is cut at {1}, so the filter
    // has to keep a partial reply between receives.
    const std::vector<size_t> cuts = c.byteByByte ? EveryByte(step.reply.size()) : std::vector<size_t>{};
    ASSERT_TRUE(proxy->SendInPieces(step.reply, cuts));
  }
  // Comes after the last reply has been written, so the filter gets those bytes first and the end
  // of the stream second.
  if (c.closeAfter) proxy->Close();
  ExpectOutcome(id, c.outcome);
  if (c.outcome == kConnected) {
    ExpectTunnel(id, proxy.get());
  } else {
    // The handshake is over: nothing more is sent.
    EXPECT_TRUE(c.closeAfter || proxy->ReadSome(std::chrono::milliseconds(50)).empty());
  }
}

// These steps copy the byte constants above. Constants of one file are initialised from top to
// bottom, so they must stay below them.
const Step kNoAuthMethod{kGreetNoAuth, {5, 0}};
const Step kAuthMethod{kGreetAuth, {5, 2}};
// Each name is preceded by its length: 2 for "ab", 1 for "c".
const Step kAbAuthOk{{1, 2, 'a', 'b', 1, 'c'}, {1, 0}};
const Step kConnectStep{kConnectReq, kConnectOk};

// A refused method or login, and a login reply with a byte too many, end in ERR_SOCKS_REJECTED. A
// wrong version, a refused connect or an unknown address type ends in ERR_SOCKS_PROTOCOL, and a
// close in mid-reply in ERR_SOCKET. If the proxy picks method 2 although no user is set, the
// filter sends two empty strings, {1, 0, 0}. The connect reply varies in length with its address:
// for the 9-letter domain name it is 5 + 9 + 2 = 16 bytes. The case names become test names, so
// they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Replies, SocksTest,
    ::testing::Values(
        SocksCase{"NoAuth", "", "", {kNoAuthMethod, kConnectStep}, false, kConnected, false},
        SocksCase{"UserAndPassword", "ab", "c", {kAuthMethod, kAbAuthOk, kConnectStep}, false, kConnected, false},
        SocksCase{"UserAndPasswordByteByByte", "ab", "c", {kAuthMethod, kAbAuthOk, kConnectStep}, false,
                  kConnected, true},
        SocksCase{"NoAuthByteByByte", "", "", {kNoAuthMethod, kConnectStep}, false, kConnected, true},
        SocksCase{"MethodTwoAnsweredWithoutUser", "", "",
                  {{kGreetNoAuth, {5, 2}}, {{1, 0, 0}, {1, 0}}, kConnectStep}, false, kConnected, false},
        SocksCase{"BoundDomainName", "", "",
                  {kNoAuthMethod, {kConnectReq, {5, 0, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 80}}},
                  false, kConnected, true},
        SocksCase{"BoundIpv6", "", "",
                  {kNoAuthMethod,
                   {kConnectReq, {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}}},
                  false, kConnected, false},
        SocksCase{"NoAcceptableMethod", "", "", {{kGreetNoAuth, {5, 0xFF}}}, false, ERR_SOCKS_REJECTED, false},
        SocksCase{"MethodReplyVersion4", "", "", {{kGreetNoAuth, {4, 0}}}, false, ERR_SOCKS_PROTOCOL, false},
        SocksCase{"MethodReplyOneByteThenClose", "", "", {{kGreetNoAuth, {5}}}, true, ERR_SOCKET, false},
        SocksCase{"AuthRefused", "ab", "c", {kAuthMethod, {kAbAuthOk.expect, {1, 1}}}, false,
                  ERR_SOCKS_REJECTED, false},
        SocksCase{"AuthReplyThreeBytes", "ab", "c", {kAuthMethod, {kAbAuthOk.expect, {1, 0, 0}}}, false,
                  ERR_SOCKS_REJECTED, false},
        SocksCase{"ConnectRefused", "", "", {kNoAuthMethod, {kConnectReq, {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}}},
                  false, ERR_SOCKS_PROTOCOL, false},
        SocksCase{"ConnectReplyVersion4", "", "", {kNoAuthMethod, {kConnectReq, {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}}},
                  false, ERR_SOCKS_PROTOCOL, false},
        SocksCase{"ConnectReplyUnknownAddressType", "", "",
                  {kNoAuthMethod, {kConnectReq, {5, 0, 0, 2, 0, 0, 0, 0, 0, 0}}}, false, ERR_SOCKS_PROTOCOL,
                  false},
        SocksCase{"ConnectReplyThreeBytesThenClose", "", "", {kNoAuthMethod, {kConnectReq, {5, 0, 0}}}, true,
                  ERR_SOCKET, false}),
    [](const auto& p) { return std::string(p.param.name); });

// The filter must find the exact end of a reply of variable length and hand on what lies behind it
// as tunnel data; one byte off either way would spoil segment `a`.
TEST_F(ProxyTest, SocksTunnelDataInTheConnectReplyGoesUp) {
  ProxyExtension ext = ProxyExt(PROXY_SOCKS5, listener_.Port());
  std::unique_ptr<TcpStream> proxy;
  const uint32_t id = Open(&ext, &proxy);
  EXPECT_EQ(proxy->Read(3), kGreetNoAuth);
  ASSERT_TRUE(proxy->Send({5, 0}));
  EXPECT_EQ(proxy->Read(10), kConnectReq);
  const Bytes a = Segment(31, 40), b = Segment(32, 8);
  // Reply with a domain name, then one whole segment and part of the next.
  const Bytes reply = {5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80};
  // One write of 11 + 40 + 5 = 56 bytes: the reply, all of `a` and the first 5 of the 8 bytes of
  // `b`.
  ASSERT_TRUE(proxy->Send(Concat({reply, a, Bytes(b.begin(), b.begin() + 5)})));
  ASSERT_TRUE(events_.WaitData(id, 1));
  // A single EV_DATA: the 5 bytes of `b` are held back until the segment is whole. EV_CONNECTED
  // has to come before the data.
  EXPECT_EQ(events_.Codes(id), (std::vector<int>{EV_CONNECTED, EV_DATA}));
  EXPECT_EQ(events_.Data(id)[0], a);
  // The missing 3 bytes complete `b`, which goes up as one segment.
  ASSERT_TRUE(proxy->Send(Bytes(b.begin() + 5, b.end())));
  ASSERT_TRUE(events_.WaitData(id, 2));
  EXPECT_EQ(events_.Data(id)[1], b);
  ExpectTunnel(id, proxy.get(), 2);
}

TEST_F(ProxyTest, HandshakeMessageThatCannotBeAllocatedIsNoMemory) {
  // ConnConnect allocates its connect packet (one record, no block) and
  // nothing else allocates until the connect completes: the second
  // allocation is the HTTP request.
  ProxyExtension ext = ProxyExt(PROXY_HTTP, listener_.Port());
  // Set up by hand instead of through Open, because the failure has to be armed between ConnCreate
  // and ConnConnect.
  ConnAttr attr = TcpAttr(kDestPort, &events_, {&ext});
  attr.remoteIp = Ip(kDestIp);
  const int id = ConnCreate(&attr);
  ASSERT_GT(id, 0);
  // Armed after ConnCreate, so that whatever it allocates does not shift the count.
  FailAllocationForTest(2);
  // Still succeeds, as the first allocation is let through; the failure shows up later as an
  // event.
  ASSERT_EQ(ConnConnect(id), 0);
  auto proxy = listener_.Accept();
  ASSERT_TRUE(proxy);
  ExpectOutcome(id, ERR_NO_MEMORY);
  FailAllocationForTest(0);
  EXPECT_EQ(events_.Codes(id), std::vector<int>{EV_ERROR});
  // The request could not be built, so the proxy must see none of it.
  EXPECT_TRUE(proxy->ReadSome(std::chrono::milliseconds(50)).empty());
}

TEST_F(ProxyTest, SocksCredentialsOf255CharactersEach) {
  // 255 is the greatest length the one-byte length fields of the login message can hold.
  const std::string user(255, 'u'), password(255, 'p');
  ProxyExtension ext = ProxyExt(PROXY_SOCKS5, listener_.Port(), user, password);
  std::unique_ptr<TcpStream> proxy;
  const uint32_t id = Open(&ext, &proxy);
  EXPECT_EQ(proxy->Read(4), kGreetAuth);
  ASSERT_TRUE(proxy->Send({5, 2}));
  // 513 bytes: the leading 1, two length bytes and twice 255 characters.
  const Bytes auth = proxy->Read(3 + 255 + 255);
  EXPECT_EQ(auth, Concat({{1, 255}, FromText(user), {255}, FromText(password)}));
  ASSERT_TRUE(proxy->Send({1, 0}));
  EXPECT_EQ(proxy->Read(10), kConnectReq);
  ASSERT_TRUE(proxy->Send(kConnectOk));
  ExpectOutcome(id, kConnected);
}

TEST_F(ProxyTest, UnterminatedCredentialFieldsAreReadWithinThemselves) {
  // Fields of 256 characters without a zero: the user field runs straight
  // into the password field, and the password into what follows the record.
  struct {
    ProxyExtension ext;
    // Nonzero bytes directly behind the record, so that a read past the password field finds no
    // early end.
    char after[64];
  } record;
  // Goes first, as it overwrites the whole record; the real fields are set on top of it.
  memset(&record, 'z', sizeof(record));
  record.ext.kind = EXT_PROXY;
  record.ext.proxyType = PROXY_SOCKS5;
  record.ext.proxyIp = Ip("127.0.0.1");
  record.ext.proxyPort = listener_.Port();
  // Exactly the size of the field, leaving no room for a zero.
  memset(record.ext.user, 'u', 256);
  memset(record.ext.password, 'p', 256);
  std::unique_ptr<TcpStream> proxy;
  const uint32_t id = Open(&record.ext, &proxy);
  EXPECT_EQ(proxy->Read(4), kGreetAuth);
  ASSERT_TRUE(proxy->Send({5, 2}));
  // Each is cut to its first 255 characters.
  EXPECT_EQ(proxy->Read(3 + 255 + 255),
            Concat({{1, 255}, Bytes(255, 'u'), {255}, Bytes(255, 'p')}));
  ASSERT_TRUE(proxy->Send({1, 0}));
  EXPECT_EQ(proxy->Read(10), kConnectReq);
  ASSERT_TRUE(proxy->Send(kConnectOk));
  ExpectOutcome(id, kConnected);
}

// The combination is turned down by ConnConnect, not by ConnCreate, which still returns a valid
// id.
TEST_F(ProxyTest, UdpConnectionWithAProxyIsRefused) {
  ProxyExtension ext = ProxyExt(PROXY_SOCKS5, listener_.Port());
  ConnAttr attr{};
  attr.type = CONN_TYPE_UDP;
  attr.evHandler = &events_;
  attr.extensions[0] = &ext;
  const int id = ConnCreate(&attr);
  ASSERT_GT(id, 0);
  // The refusal is the return value alone: nothing reaches the listener and no event is raised.
  EXPECT_EQ(ConnConnect(id), ERR_INVALID_ATTR);
  EXPECT_FALSE(listener_.Accept(std::chrono::milliseconds(50)));
  EXPECT_TRUE(events_.Events(id).empty());
  // The id from ConnCreate is still open after the refused connect, so it is closed here.
  ConnClose(id);
}

#if ZELKOR_HAVE_FAULTS
// The TCP connect itself succeeds, so Open passes; the failure hits the first message of the
// handshake.
TEST_F(ProxyTest, RefusedGreetingSendIsReported) {
  // Armed before Open, because the greeting may go out as soon as ConnConnect has been called.
  Fault::Arm(Fault::Point::Send, 10054);  // WSAECONNRESET
  ProxyExtension ext = ProxyExt(PROXY_SOCKS5, listener_.Port());
  std::unique_ptr<TcpStream> proxy;
  const uint32_t id = Open(&ext, &proxy);
  ExpectOutcome(id, ERR_SOCKET);
  EXPECT_TRUE(proxy->ReadSome(std::chrono::milliseconds(50)).empty());
}

// Sending works and only the receive fails, so the greeting does reach the proxy although the
// connection ends in an error.
TEST_F(ProxyTest, ReceiveThatCannotBePostedAfterTheGreetingIsReported) {
  Fault::Arm(Fault::Point::Recv, 10055, 3);  // WSAENOBUFS, every attempt
  ProxyExtension ext = ProxyExt(PROXY_SOCKS5, listener_.Port());
  std::unique_ptr<TcpStream> proxy;
  const uint32_t id = Open(&ext, &proxy);
  ExpectOutcome(id, ERR_SOCKET);
  EXPECT_EQ(proxy->Read(3), kGreetNoAuth);
  // Repeated failed attempts must still add up to one EV_ERROR.
  EXPECT_EQ(events_.Codes(id), std::vector<int>{EV_ERROR});
}
#endif

// ---- HTTP CONNECT ----------------------------------------------------------

std::string HttpRequest(const std::string& credentials) {
  // `credentials` is the joined "user:password" text; without either it is ":" and not empty.
  const std::string b64 = ReferenceBase64(credentials);
  return "CONNECT 10.1.2.3:443 HTTP/1.1\r\nHost: 10.1.2.3:443\r\nAuthorization: Basic " + b64 +
         "\r\nProxy-Authorization: Basic " + b64 + "\r\n\r\n";
}

// One response of the proxy and its result. The request is the same in each case, so only the
// answer is described.
struct HttpCase {
  const char* name;
  std::string response;
  std::vector<size_t> cuts;  // empty: one write; {0}: one byte per write
  bool closeAfter;
  int outcome;
};

// Printed by its name in test listings.
void PrintTo(const HttpCase& c, std::ostream* os) { *os << c.name; }

class HttpTest : public ProxyTest, public ::testing::WithParamInterface<HttpCase> {};

// Reads the whole request before answering, then sends the response in the pieces the case asks
// for. ExpectTunnel afterwards shows that no byte of the header was taken for tunnel data.
TEST_P(HttpTest, Response) {
  const HttpCase& c = GetParam();
  ProxyExtension ext = ProxyExt(PROXY_HTTP, listener_.Port());
  std::unique_ptr<TcpStream> proxy;
  const uint32_t id = Open(&ext, &proxy);
  EXPECT_EQ(proxy->ReadHeader(), FromText(HttpRequest(":")));
  const Bytes response = FromText(c.response);
  std::vector<size_t> cuts = c.cuts;
  // {0} is a marker and no real cut, so it must be replaced before SendInPieces sees it.
  if (cuts == std::vector<size_t>{0}) cuts = EveryByte(response.size());
  ASSERT_TRUE(proxy->SendInPieces(response, cuts));
  if (c.closeAfter) proxy->Close();
  ExpectOutcome(id, c.outcome);
  if (c.outcome == kConnected) ExpectTunnel(id, proxy.get());
}

const std::string kOk11 = "HTTP/1.1 200 Connection established\r\n\r\n";
// Comes to 17 + 10 * 34 + 30 * 35 + 2 = 1409 bytes, well below the 8 KiB limit. The table cuts it
// after "HTTP/" (5), right behind the status line (17), around a single byte (300, 301) and once
// more at 900.
const std::string kLongHeaders = [] {
  std::string r = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 40; ++i) r += "X-Header-" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
  return r + "\r\n";
}();

// Only a well-formed status line with 200 and a complete header opens the tunnel. 4294967496 is
// 2^32 + 200, which a 32-bit number would turn into 200. "hello" has no line end and the proxy
// stays open, so the filter must refuse it without waiting for more. The overlong header is 17 + 3
// + 8200 + 4 = 8224 bytes, just over 8192. A close before the empty line is ERR_SOCKET, not
// ERR_HTTP_PROXY.
INSTANTIATE_TEST_SUITE_P(
    Responses, HttpTest,
    ::testing::Values(
        HttpCase{"Http11", kOk11, {}, false, kConnected},
        HttpCase{"Http10WithHeaders", "HTTP/1.0 200 OK\r\nProxy-agent: test\r\n\r\n", {}, false, kConnected},
        HttpCase{"BareLineFeeds", "HTTP/1.1 200 OK\nVia: x\n\n", {}, false, kConnected},
        HttpCase{"ByteByByte", kOk11, {0}, false, kConnected},
        HttpCase{"LongHeaderInPieces", kLongHeaders, {5, 17, 300, 301, 900}, false, kConnected},
        HttpCase{"ProxyAuthenticationRequired",
                 "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", {}, false,
                 ERR_HTTP_PROXY},
        HttpCase{"Forbidden", "HTTP/1.0 403 Forbidden\r\n\r\n", {4, 12}, false, ERR_HTTP_PROXY},
        HttpCase{"NotAStatusLine", "SSH-2.0-Server\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"NotHttpAndNoLineEnd", "hello", {}, false, ERR_HTTP_PROXY},
        HttpCase{"StatusWithoutNumber", "HTTP/1.1 OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"Status2000", "HTTP/1.1 2000 OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        // The status is exactly three digits behind "HTTP/d.d ", then a space or CR.
        HttpCase{"StatusThatWrapsTo200", "HTTP/1.1 4294967496 OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"StatusWithALeadingZero", "HTTP/1.1 0200 OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"StatusOfTwoDigits", "HTTP/1.1 20 OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"StatusWithASign", "HTTP/1.1 +200 OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"TwoSpacesBeforeTheStatus", "HTTP/1.1  200 OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"TabBeforeTheStatus", "HTTP/1.1\t200 OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"ReasonRightBehindTheStatus", "HTTP/1.1 200OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"VersionOfTwoDigits", "HTTP/11.1 200 OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"VersionWithoutMinor", "HTTP/1 200 OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"VersionWithASign", "HTTP/+1.1 200 OK\r\n\r\n", {}, false, ERR_HTTP_PROXY},
        HttpCase{"StatusWithoutReason", "HTTP/1.1 200\r\n\r\n", {}, false, kConnected},
        HttpCase{"StatusLineByteByByteWithoutReason", "HTTP/1.0 200\r\n\r\n", {0}, false, kConnected},
        HttpCase{"HeaderCutShortThenClose", "HTTP/1.1 200 OK\r\nVia: x\r\n", {}, true, ERR_SOCKET},
        HttpCase{"HeaderLongerThan8KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", {},
                 false, ERR_HTTP_PROXY}),
    [](const auto& p) { return std::string(p.param.name); });

// Everything behind the empty line belongs to the tunnel. Here that is two whole segments in the
// same write, and each must come up as an event of its own, after EV_CONNECTED.
TEST_F(ProxyTest, HttpTunnelDataBehindTheResponseGoesUp) {
  ProxyExtension ext = ProxyExt(PROXY_HTTP, listener_.Port());
  std::unique_ptr<TcpStream> proxy;
  const uint32_t id = Open(&ext, &proxy);
  // Read only to wait for the request; its content is checked by other tests.
  proxy->ReadHeader();
  const Bytes a = Segment(41, 60), b = Segment(42, 10);
  ASSERT_TRUE(proxy->Send(Concat({FromText(kOk11), a, b})));
  ASSERT_TRUE(events_.WaitData(id, 2));
  EXPECT_EQ(events_.Codes(id), (std::vector<int>{EV_CONNECTED, EV_DATA, EV_DATA}));
  EXPECT_EQ(events_.Data(id), (std::vector<Bytes>{a, b}));
  ExpectTunnel(id, proxy.get(), 2);
}

// Compares with a text written out in full, not with HttpRequest, so a mistake shared by the
// helper and the filter would still show. "Og==" is the Base64 form of a lone colon.
TEST_F(ProxyTest, HttpRequestForEmptyCredentialsCarriesAColonInBothLines) {
  ProxyExtension ext = ProxyExt(PROXY_HTTP, listener_.Port());
  std::unique_ptr<TcpStream> proxy;
  Open(&ext, &proxy);
  const Bytes request = proxy->ReadHeader();
  EXPECT_EQ(std::string(request.begin(), request.end()),
            "CONNECT 10.1.2.3:443 HTTP/1.1\r\nHost: 10.1.2.3:443\r\n"
            "Authorization: Basic Og==\r\nProxy-Authorization: Basic Og==\r\n\r\n");
}

// The longest request the credentials can produce, which must go out complete and uncut.
TEST_F(ProxyTest, HttpRequestWithCredentialsOf255CharactersEach) {
  const std::string user(255, 'u'), password(255, 'p');
  ProxyExtension ext = ProxyExt(PROXY_HTTP, listener_.Port(), user, password);
  std::unique_ptr<TcpStream> proxy;
  const uint32_t id = Open(&ext, &proxy);
  const Bytes request = proxy->ReadHeader();
  EXPECT_EQ(request, FromText(HttpRequest(user + ":" + password)));
  // 255 + 1 + 255 = 511 characters make 171 groups of three, the last one padded, and 171 * 4 =
  // 684.
  EXPECT_EQ(ReferenceBase64(user + ":" + password).size(), 684u);
  // Two copies of 684 characters and 105 of fixed text give 1473 bytes.
  EXPECT_LT(request.size(), 1500u);
  ASSERT_TRUE(proxy->Send(FromText(kOk11)));
  ExpectOutcome(id, kConnected);
}

TEST_F(ProxyTest, HttpUnterminatedUserIsCutTo255Characters) {
  ProxyExtension ext = ProxyExt(PROXY_HTTP, listener_.Port());
  // Overwrites the whole zeroed field, so no terminator is left; the filter has to stop at 255 by
  // itself and must not run on into the password.
  memset(ext.user, 'u', 256);
  // Three bytes, so the terminating zero is copied too.
  memcpy(ext.password, "pw", 3);
  std::unique_ptr<TcpStream> proxy;
  Open(&ext, &proxy);
  EXPECT_EQ(proxy->ReadHeader(), FromText(HttpRequest(std::string(255, 'u') + ":pw")));
}

}  // namespace
