// Records a careless or hostile host may hand to ConnCreate: none at all,
// garbage, extension slots that point at records of unknown kinds, and proxy
// credentials without their terminating zero. The library must refuse or
// skip them without reading a byte it was not given.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "conn/conn.h"
#include "misuse_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MISUSE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define MISUSE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define MISUSE_POISON(p, n) ((void)(p), (void)(n))
#define MISUSE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace ZelkorTest {
namespace {

using namespace Zelkor;

using BadRecordTest = MisuseTest;

TEST_F(BadRecordTest, NullRecordIsRefused) {
  EXPECT_EQ(ConnCreate(nullptr), ERR_INVALID_ATTR);
  EXPECT_EQ(CConn::LiveCount(), 0);
}

// Every byte of the record is garbage, its pointers included; only `type`
// (and in some cases the handler) is set. The refusal must come from the
// fields checked first, before any garbage pointer is followed.
TEST_F(BadRecordTest, GarbageRecordsAreRefusedBeforeTheirPointersAreFollowed) {
  struct Case {
    const char* what;
    uint8_t fill;
    bool setType;
    int32_t type;
    bool clearHandler;
  };
  const Case cases[] = {
      {"all bytes 0xFF (type -1)", 0xFF, false, 0, false},
      {"all bytes 0xA5", 0xA5, false, 0, false},
      {"all bytes 0x02 (type 0x02020202)", 0x02, false, 0, false},
      {"type 0, garbage elsewhere", 0x5A, true, 0, false},
      {"type 3, garbage elsewhere", 0x5A, true, 3, false},
      {"type INT32_MIN, garbage elsewhere", 0x5A, true, INT32_MIN, false},
      {"tcp, garbage address, no handler, garbage extensions", 0xA5, true, CONN_TYPE_TCP, true},
      {"udp, no handler, garbage extensions", 0xA5, true, CONN_TYPE_UDP, true},
  };
  for (const Case& c : cases) {
    auto attr = std::make_unique<ConnAttr>();
    std::memset(static_cast<void*>(attr.get()), c.fill, sizeof(ConnAttr));
    if (c.setType) attr->type = c.type;
    if (c.clearHandler) attr->evHandler = nullptr;
    EXPECT_EQ(ConnCreate(attr.get()), ERR_INVALID_ATTR) << c.what;
    EXPECT_EQ(CConn::LiveCount(), 0) << c.what;
  }
  // Random records whose type is neither TCP nor UDP.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 200; ++round) {
    auto attr = std::make_unique<ConnAttr>();
    auto* bytes = reinterpret_cast<uint8_t*>(attr.get());
    for (size_t i = 0; i < sizeof(ConnAttr); ++i) bytes[i] = static_cast<uint8_t>(rng());
    if (attr->type == CONN_TYPE_TCP || attr->type == CONN_TYPE_UDP) attr->type = 7;
    ASSERT_EQ(ConnCreate(attr.get()), ERR_INVALID_ATTR) << "random record " << round;
  }
  EXPECT_EQ(CConn::LiveCount(), 0);
}

// Sixteen extension slots, none of them null, each pointing at a record that
// is only the four bytes of an unknown kind (each its own allocation, so an
// address sanitizer build sees any read past them, and past the slot array).
// No filter may be made: the datagram must come back exactly as sent.
TEST_F(BadRecordTest, UnknownExtensionKindsAreSkippedAfterReadingOnlyTheirKind) {
  const int32_t kinds[] = {0, 1000, -1, INT32_MAX, INT32_MIN, 0x101, 0x201, 42};
  std::vector<std::unique_ptr<ConnExtension>> records;
  UdpEcho echo;
  RecordingHandler handler;
  auto attr = std::make_unique<ConnAttr>(Attr(CONN_TYPE_UDP, echo.Port(), &handler));
  for (int i = 0; i < ConnAttr::MAX_EXTENSIONS; ++i) {
    records.push_back(std::make_unique<ConnExtension>());
    records.back()->kind = kinds[i % std::size(kinds)];
    attr->extensions[i] = records.back().get();
  }
  const int id = ConnCreate(attr.get());
  ASSERT_GT(id, 0);
  records.clear();  // the library holds no pointer to them
  attr.reset();
  const uint32_t conn = static_cast<uint32_t>(id);
  ASSERT_EQ(ConnConnect(conn), 0);
  ASSERT_TRUE(handler.WaitFor(conn, EV_CONNECTED));

  const std::string text = "plain datagram, no filter in the way";
  Packet* packet = PacketAlloc(static_cast<uint32_t>(text.size()));
  std::memcpy(packet->data, text.data(), text.size());
  EXPECT_EQ(ConnSend(conn, packet), 0);
  PacketRelease(packet);
  ASSERT_TRUE(handler.WaitFor(conn, EV_DATA));
  for (const RecordedEvent& s : handler.All()) {
    if (s.event == EV_DATA) {
      EXPECT_EQ(s.data, text);
    }
  }
  EXPECT_EQ(ConnClose(conn), ERR_SOCKET);  // a UDP close is immediate
}

// Base64 of the RFC 4648 alphabet with '=' fill, for the expected request.
std::string Base64(const std::string& in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// A proxy record whose user and password fill their 256 characters without a
// terminating zero. The record's padding behind the password is poisoned in
// address sanitizer builds, so a read past the field is reported. The
// library takes the first 255 characters of each (the most a SOCKS5
// authentication message can carry) and reads nothing beyond the field.
class UnterminatedCredentialsTest : public MisuseTest, public ::testing::WithParamInterface<int> {};

TEST_P(UnterminatedCredentialsTest, AreCutAtTheirFieldAndSentCut) {
  const int proxyType = GetParam();
  const std::string user(255, 'u');
  const std::string password(255, 'p');
  std::mutex mutex;
  std::string captured;  // what the "proxy" received as credentials
  // The credentials are stored before the refusal goes out: the refusal is
  // what ends the test's wait.
  auto keep = [&](const std::string& got) {
    std::lock_guard<std::mutex> lock(mutex);
    captured = got;
  };
  TcpServer proxy([&](int fd) {
    if (proxyType == PROXY_SOCKS5) {
      uint8_t greeting[4];
      if (!ReadExactly(fd, greeting, sizeof greeting)) return;  // 05 02 00 02: a user is offered
      const uint8_t choose[] = {0x05, 0x02};
      WriteAll(fd, choose, sizeof choose);
      uint8_t head[2];
      if (!ReadExactly(fd, head, 2)) return;
      std::string u(head[1], '\0');
      uint8_t plen = 0;
      if (!ReadExactly(fd, u.data(), u.size()) || !ReadExactly(fd, &plen, 1)) return;
      std::string p(plen, '\0');
      if (!ReadExactly(fd, p.data(), p.size())) return;
      keep(u + ":" + p);
      const uint8_t refuse[] = {0x01, 0x01};
      WriteAll(fd, refuse, sizeof refuse);
    } else {
      keep(ReadUntil(fd, "\r\n\r\n", 4096));
      const char reply[] = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
      WriteAll(fd, reply, sizeof reply - 1);
    }
  });

  auto* ext = static_cast<ProxyExtension*>(std::malloc(sizeof(ProxyExtension)));
  std::memset(ext, 0, sizeof(ProxyExtension));
  ext->kind = EXT_PROXY;
  ext->proxyType = proxyType;
  ext->proxyIp = LoopbackIp();
  ext->proxyPort = proxy.Port();
  std::memset(ext->user, 'u', sizeof ext->user);
  std::memset(ext->password, 'p', sizeof ext->password);
  char* tail = ext->password + sizeof ext->password;
  const size_t padding = reinterpret_cast<char*>(ext) + sizeof(ProxyExtension) - tail;
  std::memset(tail, 'x', padding);
  MISUSE_POISON(tail, padding);

  RecordingHandler handler;
  ConnAttr attr = Attr(CONN_TYPE_TCP, 9, &handler);  // the destination is never reached
  attr.extensions[0] = ext;
  const int id = ConnCreate(&attr);
  MISUSE_UNPOISON(tail, padding);
  std::memset(ext, 0, sizeof(ProxyExtension));  // copied: the library must not look again
  std::free(ext);
  ASSERT_GT(id, 0);
  const uint32_t conn = static_cast<uint32_t>(id);
  ASSERT_EQ(ConnConnect(conn), 0);
  ASSERT_TRUE(handler.WaitFor(conn, EV_ERROR));
  const int expected = proxyType == PROXY_SOCKS5 ? ERR_SOCKS_REJECTED : ERR_HTTP_PROXY;
  for (const RecordedEvent& s : handler.All()) {
    if (s.event == EV_ERROR) {
      EXPECT_EQ(s.value, expected);
    }
    EXPECT_NE(s.event, EV_CONNECTED);
  }
  std::string got;
  {
    std::lock_guard<std::mutex> lock(mutex);
    got = captured;
  }
  if (proxyType == PROXY_SOCKS5) {
    EXPECT_EQ(got, user + ":" + password);
  } else {
    EXPECT_NE(got.find("\r\nProxy-Authorization: Basic " + Base64(user + ":" + password) + "\r\n"),
              std::string::npos)
        << got.substr(0, 200);
  }
  const int closed = ConnClose(conn);  // after EV_ERROR: a disconnect, or a failed one
  EXPECT_TRUE(closed == 0 || closed == ERR_SOCKET) << closed;
  EXPECT_TRUE(WaitConnectionsGone());
}

INSTANTIATE_TEST_SUITE_P(Proxies, UnterminatedCredentialsTest, ::testing::Values(int{PROXY_SOCKS5}, int{PROXY_HTTP}),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param == PROXY_SOCKS5 ? "Socks5" : "Http");
                         });

}  // namespace
}  // namespace ZelkorTest
