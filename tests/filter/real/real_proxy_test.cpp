// Through real proxy servers (microsocks, tinyproxy; started by
// tests/services/proxies.sh) to an echo peer in this process: plain and
// encrypted traffic through the tunnel, refused credentials, the key
// exchange running inside the tunnel, and the connect time-out ending a
// handshake that a proxy cannot finish.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "support/filter_crypt_peer.h"
#include "support/filter_fixture.h"
#include "support/loopback.h"

namespace {

using namespace Zelkor;
using namespace ZelkorTest;

constexpr uint32_t kReqUri = 0x3001;
constexpr uint32_t kResUri = 0x3002;

// KEY=VALUE lines of the file that proxies.sh writes.
std::map<std::string, std::string> ReadProxiesEnv() {
  // The map stays empty both when the variable is unset and when the file cannot be opened, since
  // getline then fails at once. SetUp tells the two apart by checking the variable itself.
  std::map<std::string, std::string> env;
  const char* path = getenv("ZELKOR_PROXIES_ENV");
  if (!path) return env;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    // The split is at the first '=', so a value may hold more of them: "K=a=b" gives key "K" and
    // value "a=b". Lines without '=' are dropped, and a repeated key keeps its last value.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

struct Route {
  const char* name;
  int proxyType;
  const char* portKey;   // which server
  const char* userKey;   // credentials from the env file, or null
  const char* passKey;
};

// The order matters: Refusal::route picks rows by index, 1 for SocksAuth and 3 for HttpAuth. A row
// inserted before them would send the refusal cases to the wrong server.
const Route kRoutes[] = {
    {"SocksOpen", PROXY_SOCKS5, "SOCKS_OPEN_PORT", nullptr, nullptr},
    {"SocksAuth", PROXY_SOCKS5, "SOCKS_AUTH_PORT", "SOCKS_USER", "SOCKS_PASS"},
    {"HttpOpen", PROXY_HTTP, "HTTP_OPEN_PORT", nullptr, nullptr},
    {"HttpAuth", PROXY_HTTP, "HTTP_AUTH_PORT", "HTTP_USER", "HTTP_PASS"},
};

class RealProxyTest : public LibraryTest {
 protected:
  void SetUp() override {
    env_ = ReadProxiesEnv();
    // GTEST_SKIP returns from SetUp, so neither the base class set-up nor the test body runs
    // without the variable.
    if (!getenv("ZELKOR_PROXIES_ENV")) GTEST_SKIP() << "ZELKOR_PROXIES_ENV not set (run through ctest)";
    ASSERT_FALSE(env_.empty()) << "no proxies.env: did proxies.start run?";
    LibraryTest::SetUp();
    ASSERT_NE(dest_.Port(), 0) << "no loopback port to listen on";
  }

  ProxyExtension Ext(const Route& r, const std::string& user, const std::string& pass) {
    ProxyExtension ext{};
    ext.kind = EXT_PROXY;
    ext.proxyType = r.proxyType;
    ext.proxyIp = Ip("127.0.0.1");
    // A key missing from the file reads as an empty string, which atoi turns into port 0.
    ext.proxyPort = static_cast<uint16_t>(atoi(env_[r.portKey].c_str()));
    // snprintf cuts a value too long for its field and still writes the terminating zero.
    snprintf(ext.user, sizeof(ext.user), "%s", user.c_str());
    snprintf(ext.password, sizeof(ext.password), "%s", pass.c_str());
    return ext;
  }
  ProxyExtension Ext(const Route& r) {
    return Ext(r, r.userKey ? env_[r.userKey] : "", r.passKey ? env_[r.passKey] : "");
  }

  // A connection to the echo peer through the route; encrypted when `crypt`
  // is given (encryption on top, the proxy below it).
  uint32_t Open(ProxyExtension* proxy, CryptExtension* crypt) {
    ConnAttr attr = crypt ? TcpAttr(dest_.Port(), &events_, {crypt, proxy})
                          : TcpAttr(dest_.Port(), &events_, {proxy});
    const int id = ConnCreate(&attr);
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one. After a failure here the caller goes on with the id and fails at its own
    // wait.
    EXPECT_GT(id, 0);
    EXPECT_EQ(ConnConnect(id), 0);
    return static_cast<uint32_t>(id);
  }

  // Sends segments of many sizes and checks that all come back in order.
  void EchoThrough(const Route& route, bool encrypted) {
    std::vector<Bytes> segments;
    size_t total = 0;
    for (int i = 0; i < 40; ++i) {
      // The size argument runs from 0 at i = 0 through 613 at i = 1 to 452 at i = 4 (2452 % 2000),
      // with one large segment of 100000 at i = 20.
      segments.push_back(Segment(i, i == 20 ? 100000 : (i * 613u) % 2000u, static_cast<uint8_t>(i)));
      total += segments.back().size();
    }
    Bytes echoed;
    // A plain run has no exchange that could fail, so it starts out true. The peer thread writes
    // this and `echoed`; the test reads them only after join.
    bool exchanged = !encrypted;
    // The lambda captures locals by reference, and destroying a joinable std::thread ends the
    // process. So no ASSERT, which would return early, may stand between here and the join.
    std::thread peer([&] {
      auto sock = dest_.Accept();
      if (!sock) return;
      if (encrypted) {
        CryptPeer crypt(sock.get());
        exchanged = crypt.Exchange(kResUri);
        if (exchanged) echoed = crypt.Echo(total);
      } else {
        echoed = PlainEcho(sock.get(), total);
      }
      sock->WaitClosed();
    });
    ProxyExtension proxy = Ext(route);
    CryptExtension crypt{};
    crypt.kind = EXT_CRYPT;
    crypt.reqUri = kReqUri;
    crypt.resUri = kResUri;
    const uint32_t id = Open(&proxy, encrypted ? &crypt : nullptr);
    const bool connected = events_.Wait(id, EV_CONNECTED);
    if (connected) {
      for (const Bytes& s : segments) EXPECT_EQ(SendBytes(id, s), 0);
    }
    const bool all = connected && events_.WaitData(id, segments.size());
    // Closing comes before the join because the peer waits for the connection's end before its
    // thread returns; the other order could block forever.
    ConnClose(id);
    peer.join();
    ASSERT_TRUE(connected) << route.name;
    EXPECT_TRUE(exchanged);
    ASSERT_TRUE(all) << events_.Data(id).size() << " of " << segments.size();
    // This compares segment by segment, so boundaries must survive the trip as well as bytes. The
    // check on `echoed` below compares the joined byte stream that the peer saw.
    EXPECT_TRUE(events_.Data(id) == segments);
    Bytes sent;
    for (const Bytes& s : segments) sent.insert(sent.end(), s.begin(), s.end());
    EXPECT_TRUE(echoed == sent);
    const std::vector<int> codes = events_.Codes(id);
    if (encrypted) {
      ASSERT_GE(codes.size(), 2u);
      EXPECT_EQ(codes[0], EV_TCP_ESTABLISHED);  // only once the tunnel is open
      EXPECT_EQ(codes[1], EV_CONNECTED);
    }
  }

  std::map<std::string, std::string> env_;
  TcpListener dest_;
};

TEST_F(RealProxyTest, PlainSegmentsEchoThroughEveryProxy) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    EchoThrough(r, false);
  }
}

TEST_F(RealProxyTest, KeyExchangeAndEncryptedSegmentsRunInsideEveryTunnel) {
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    EchoThrough(r, true);
  }
}

// One refused login: the route to use, the credentials that replace those of the env file, and the
// value EV_ERROR must carry.
struct Refusal {
  const char* name;
  int route;  // index into kRoutes
  const char* user;
  const char* pass;
  int code;
};

// Printed by its name in test listings.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RealProxyRefusalTest : public RealProxyTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RealProxyRefusalTest, WrongCredentialsAreRefused) {
  const Refusal& c = GetParam();
  ProxyExtension proxy = Ext(kRoutes[c.route], c.user, c.pass);
  const uint32_t id = Open(&proxy, nullptr);
  Event error;
  ASSERT_TRUE(events_.Wait(id, EV_ERROR, &error));
  EXPECT_EQ(error.value, c.code);
  EXPECT_EQ(events_.Count(id, EV_CONNECTED), 0u);
  EXPECT_FALSE(dest_.Accept(std::chrono::milliseconds(50)));  // no tunnel was opened
  ConnClose(id);
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Servers, RealProxyRefusalTest,
    ::testing::Values(Refusal{"SocksWrongPassword", 1, "zkuser", "wrong", ERR_SOCKS_REJECTED},
                      Refusal{"SocksNoCredentials", 1, "", "", ERR_SOCKS_REJECTED},
                      Refusal{"HttpWrongPassword", 3, "zkhttp", "wrong", ERR_HTTP_PROXY},
                      Refusal{"HttpNoCredentials", 3, "", "", ERR_HTTP_PROXY}),
    [](const auto& p) { return std::string(p.param.name); });

// The proxy's own connect to the destination never completes, so its reply
// never comes: the connect time-out ends the handshake.
TEST_F(RealProxyTest, ConnectTimeoutEndsAHandshakeWhoseDestinationNeverAnswers) {
  // One silent port serves all four routes, so it is set up once, outside the loop.
  ZelkorTest::SilentPort silent;
  ASSERT_TRUE(silent.Silent()) << "could not fill the listener's backlog";
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name);
    OptionsExtension options{};
    options.kind = EXT_OPTIONS;
    options.connectTimeoutMs = 500;
    ProxyExtension proxy = Ext(r);
    ConnAttr attr = TcpAttr(silent.Port(), &events_, {&options, &proxy});
    const int id = ConnCreate(&attr);
    ASSERT_GT(id, 0);
    // The clock starts before ConnConnect, so the measured span covers the whole time-out.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ConnConnect(static_cast<uint32_t>(id)), 0);
    Event error;
    ASSERT_TRUE(events_.Wait(static_cast<uint32_t>(id), EV_ERROR, &error));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.value, ERR_TIMEOUT);
    // The lower bound allows 40 ms of timer slack under the 500 ms set above; an error that came
    // at once for some other reason would fail it. The upper bound leaves room for a slow machine.
    EXPECT_GE(took, std::chrono::milliseconds(460));
    EXPECT_LE(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(events_.Count(static_cast<uint32_t>(id), EV_CONNECTED), 0u);
    ConnClose(static_cast<uint32_t>(id));
  }
}

}  // namespace
