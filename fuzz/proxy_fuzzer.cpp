// proxy_fuzzer.cpp - runs a proxy filter's handshake against whatever a
// proxy might answer, cut into receives of any size, over a stand-in
// connection. Checks: nothing is read past the received bytes (the bytes
// behind each receive are poisoned), the outcome is one refusal code or an
// open tunnel (over HTTP only behind an exact "HTTP/d.d 200" status), the
// tunnel passes up exactly the bytes that follow the handshake, and every
// packet is released.
//
// Input: byte 0 is the setting (bit 0: HTTP instead of SOCKS5; bit 1: a user
// name and password; bits 2-4: n, the nth packet allocation from the connect
// on fails, 0 for none); byte 1 seeds the receive sizes (0: one receive);
// the rest is what the proxy sends.
#include <string.h>

#include <algorithm>

#include "core/loop_thread.h"
#include "filter/proxy_filter.h"
#include "filter_harness.h"
#include "packet/buffer_block.h"

namespace {

using namespace Zelkor;
using fuzz::Bytes;
using fuzz::Record;

bool IsSuffix(const Bytes& tail, const Bytes& whole) {
  return tail.size() <= whole.size() && std::equal(tail.begin(), tail.end(), whole.end() - tail.size());
}

void Run(uint8_t setting, uint8_t splitSeed, const uint8_t* stream, size_t size) {
  const bool http = setting & 1;
  const bool credentials = setting & 2;
  const uint32_t failNth = (setting >> 2) & 7;
  Record() = fuzz::ConnRecord();

  fuzz::RecordingEnd conn;
  ProxyFilter filter;
  ProxyExtension ext{};
  ext.kind = EXT_PROXY;
  ext.proxyType = http ? PROXY_HTTP : PROXY_SOCKS5;
  ext.proxyIp = htonl(0x7F000001);
  ext.proxyPort = 1080;
  if (credentials) {
    memcpy(ext.user, "ab", 2);
    memcpy(ext.password, "c", 1);
  }
  FUZZ_CHECK(filter.Init(&ext) == 0);
  filter.conn = &conn;
  sockaddr_in local{}, remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(0x0A010203);
  remote.sin_port = htons(443);
  FUZZ_CHECK(filter.Connect(CONN_TYPE_TCP, 6, &local, &remote) == 0);
  FUZZ_CHECK(filter.Connect(CONN_TYPE_UDP, 17, &local, &remote) == ERR_INVALID_ATTR);

  FailAllocationForTest(failNth);
  filter.OnConnect(0);
  Bytes fed;
  fuzz::Splitter split(splitSeed);
  size_t at = 0;
  while (at < size && Record().errors == 0) {
    const size_t n = split.Next(size - at);
    PacketIO* packet = fuzz::ReceivePacket(stream + at, n);
    if (!packet) continue;  // the seam took this one; the next tries again
    fed.insert(fed.end(), stream + at, stream + at + n);
    at += n;
    const int rc = filter.OnData(packet);
    FUZZ_CHECK(rc == 0);
  }
  FailAllocationForTest(0);

  const fuzz::ConnRecord& r = Record();
  FUZZ_CHECK(r.errors <= 1);
  if (http) {
    FUZZ_CHECK(r.error == 0 || r.error == ERR_HTTP_PROXY || r.error == ERR_NO_MEMORY);
  } else {
    FUZZ_CHECK(r.error == 0 || r.error == ERR_SOCKS_PROTOCOL || r.error == ERR_SOCKS_REJECTED ||
               r.error == ERR_NO_MEMORY);
  }
  const bool open = filter.GetState() == ProxyFilter::kOpen;
  FUZZ_CHECK(open == r.connected);
  FUZZ_CHECK(!open || r.error == 0);
  FUZZ_CHECK(open || r.up.empty());
  FUZZ_CHECK(IsSuffix(r.up, fed));
  // One message per reply taken: greeting or request, authentication, CONNECT.
  FUZZ_CHECK(r.sent.size() <= (http ? 1u : 3u));
  if (failNth == 0 && !r.sent.empty()) {
    const Bytes& first = r.sent[0];
    if (http) {
      FUZZ_CHECK(first.size() > 30 && memcmp(first.data(), "CONNECT 10.1.2.3:443 HTTP/1.1\r\n", 31) == 0);
    } else {
      FUZZ_CHECK(first == (credentials ? Bytes{5, 2, 0, 2} : Bytes{5, 1, 0}));
    }
  }
  if (open && http) {
    // Only "HTTP/<digit>.<digit> 200" and a space or CR opens the tunnel.
    auto digit = [&](size_t i) { return fed[i] >= '0' && fed[i] <= '9'; };
    FUZZ_CHECK(fed.size() >= 13 && memcmp(fed.data(), "HTTP/", 5) == 0 && digit(5) && fed[6] == '.' &&
               digit(7) && memcmp(&fed[8], " 200", 4) == 0 && (fed[12] == ' ' || fed[12] == '\r'));
  }
  // Once open, every receive passes up untouched.
  if (open) {
    PacketIO* late = fuzz::ReceivePacket(reinterpret_cast<const uint8_t*>("late"), 4);
    if (late) {
      const size_t before = r.up.size();
      FUZZ_CHECK(filter.OnData(late) == 0);
      FUZZ_CHECK(r.up.size() == before + 4 && memcmp(&r.up[before], "late", 4) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long before = LivePacketCount();
  const Zelkor::LoopThreadStandIn asLoop;  // the filter runs here in the loop's place
  Run(data[0], data[1], data + 2, size - 2);
  FUZZ_CHECK(LivePacketCount() == before);
  return 0;
}
