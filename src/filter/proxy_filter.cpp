// proxy_filter.cpp - SOCKS5 and HTTP CONNECT handshakes.
#include "filter/proxy_filter.h"

#include <stdio.h>
#include <string.h>

#include "core/loop_thread.h"
#include "filter/base64.h"
#include "packet/packet_io.h"

namespace Zelkor {

namespace {

// The texts and bytes below go on the wire to the proxy or are read back
// from it; they are part of the library's fixed interface.
constexpr char kHttpConnectFormat[] =
    "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Basic %s\r\n"
    "Proxy-Authorization: Basic %s\r\n\r\n";
constexpr char kHttpPrefix[] = "HTTP/";

constexpr uint8_t kSocksVersion = 5;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodUserPass = 2;
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAddrIpv4 = 1;
constexpr uint8_t kAddrDomain = 3;
constexpr uint8_t kAddrIpv6 = 4;

// Copies a credential of the host's record, reading no further than its
// field: a field without a terminator is cut to kMaxCredential characters.
void CopyCredential(char* dst, const char* src) {
  size_t n = strnlen(src, ProxyFilter::kMaxCredential);
  memcpy(dst, src, n);
  dst[n] = 0;
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The status of a status line "HTTP/<digit>.<digit> <three digits>" followed
// by a space or CR, read from `size` bytes; -1 for anything else (a sign, a
// fourth digit, a number that would wrap, a missing space).
int HttpStatus(const uint8_t* line, uint32_t size) {
  constexpr uint32_t kStatusAt = 9;  // "HTTP/1.1 " is 9 bytes
  if (size < kStatusAt + 4 || memcmp(line, kHttpPrefix, 5) != 0) return -1;
  if (!IsDigit(line[5]) || line[6] != '.' || !IsDigit(line[7]) || line[8] != ' ') return -1;
  const uint8_t* code = line + kStatusAt;
  if (!IsDigit(code[0]) || !IsDigit(code[1]) || !IsDigit(code[2])) return -1;
  if (code[3] != ' ' && code[3] != '\r') return -1;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// True when the gathered header ends with an empty line (CRLF or bare LF).
bool EndsHeader(const uint8_t* r, uint32_t size) {
  if (size >= 2 && r[size - 1] == '\n' && r[size - 2] == '\n') return true;
  return size >= 3 && r[size - 1] == '\n' && r[size - 2] == '\r' && r[size - 3] == '\n';
}

}  // namespace

ProxyFilter::ProxyFilter()
    : proxyType(0),
      proxyAddr{},
      destAddr{},
      user{},
      password{},
      state(kIdle),
      reply(kMaxHttpHeader),
      statusLineRead(false) {}

ProxyFilter::~ProxyFilter() {
  WipeSecret(user, sizeof(user));
  WipeSecret(password, sizeof(password));
}

int ProxyFilter::Init(const ConnExtension* ext) {
  const ProxyExtension* proxy = static_cast<const ProxyExtension*>(ext);
  proxyType = proxy->proxyType;
  proxyAddr.sin_family = AF_INET;
  proxyAddr.sin_port = htons(proxy->proxyPort);
  proxyAddr.sin_addr.s_addr = proxy->proxyIp;
  CopyCredential(user, proxy->user);
  CopyCredential(password, proxy->password);
  return 0;
}

int ProxyFilter::Connect(int type, int protocol, const sockaddr_in* local,
                         const sockaddr_in* remote) {
  if (type == CONN_TYPE_UDP || protocol == IPPROTO_UDP) return ERR_INVALID_ATTR;
  destAddr = *remote;
  return ConnFilter::Connect(type, protocol, local, &proxyAddr);
}

int ProxyFilter::OnConnect(int) {
  ZELKOR_ASSERT_LOOP_THREAD();
  reply.Clear();
  statusLineRead = false;
  PacketIO* message;
  if (IsSocks()) {
    message = BuildGreeting();
    state = kGreeted;
  } else {
    message = BuildHttpConnect();
    state = kConnectSent;
  }
  // The connected notification goes up only when the tunnel is open.
  return SendNext(message, nullptr);
}

int ProxyFilter::OnData(PacketIO* packet) {
  ZELKOR_ASSERT_LOOP_THREAD();
  if (state == kOpen) return PassDataUp(packet);
  const bool expected = IsSocks() ? state >= kGreeted && state <= kConnectSent : state == kConnectSent;
  if (!expected) {
    ReleasePacketIO(packet);
    return ERR_STATE;
  }
  return ReadReply(packet);
}

int ProxyFilter::ReadReply(PacketIO* packet) {
  if (!MakeContiguous(packet)) return Fail(packet, ERR_NO_MEMORY);
  const BufferBlock* block = packet->firstBlock;
  const uint8_t* bytes = block ? block->data : nullptr;
  const uint32_t n = block ? block->len : 0;
  uint32_t used = 0;
  for (;;) {
    int64_t missing = Missing();
    if (missing < 0) return Fail(packet, static_cast<int>(missing));
    if (missing == 0) return OnReply(packet, used, n - used);
    if (used == n) break;
    uint32_t take = static_cast<uint32_t>(missing < n - used ? missing : n - used);
    if (!reply.Append(bytes + used, take)) return Fail(packet, ERR_NO_MEMORY);
    used += take;
  }
  // The reply is not complete yet: keep what came and wait for more.
  ReleasePacketIO(packet);
  PostHandshakeRecv();
  return 0;
}

int64_t ProxyFilter::Missing() { return IsSocks() ? MissingSocks() : MissingHttp(); }

int64_t ProxyFilter::MissingSocks() const {
  const uint8_t* r = reply.Data();
  const uint32_t size = reply.Size();
  if (state == kGreeted) {
    if (size >= 1 && r[0] != kSocksVersion) return ERR_SOCKS_PROTOCOL;
    return size >= 2 ? 0 : 2 - size;
  }
  if (state == kAuthSent) return size >= 2 ? 0 : 2 - size;
  // CONNECT reply: version, reply code, reserved, address type, the bound
  // address (4 or 16 bytes, or a length byte and a name) and the port.
  if (size >= 1 && r[0] != kSocksVersion) return ERR_SOCKS_PROTOCOL;
  if (size >= 2 && r[1] != 0) return ERR_SOCKS_PROTOCOL;
  if (size < 4) return 4 - size;
  uint32_t total;
  switch (r[3]) {
    case kAddrIpv4:
      total = 4 + 4 + 2;
      break;
    case kAddrIpv6:
      total = 4 + 16 + 2;
      break;
    case kAddrDomain:
      if (size < 5) return 5 - size;
      total = 4 + 1 + r[4] + 2;
      break;
    default:
      return ERR_SOCKS_PROTOCOL;
  }
  return size >= total ? 0 : total - size;
}

int64_t ProxyFilter::MissingHttp() {
  const uint8_t* r = reply.Data();
  const uint32_t size = reply.Size();
  if (size == 0) return 1;
  if (!statusLineRead) {
    // Fail as soon as the bytes cannot be a status line, without waiting for
    // a header that will not come.
    if (memcmp(r, kHttpPrefix, size < 5 ? size : 5) != 0) return ERR_HTTP_PROXY;
    if (r[size - 1] == '\n') {
      // The buffer ends with the status line.
      if (HttpStatus(r, size) != 200) return ERR_HTTP_PROXY;
      statusLineRead = true;
    }
  } else if (EndsHeader(r, size)) {
    return 0;
  }
  if (size >= reply.Limit()) return ERR_HTTP_PROXY;
  return 1;  // the end of the header is found byte by byte
}

int ProxyFilter::OnReply(PacketIO* packet, uint32_t used, uint32_t rest) {
  const uint8_t* r = reply.Data();
  if (state == kGreeted) {
    // A SOCKS5 server sends nothing behind its method reply before it hears
    // from us: such bytes are dropped with the packet.
    const uint8_t method = r[1];
    reply.Clear();
    return OnMethod(packet, method);
  }
  if (state == kAuthSent) {
    // The reply is exactly its two bytes: anything behind it in the same
    // receive is as wrong as a refusal.
    const bool accepted = rest == 0 && r[1] == 0;
    reply.Clear();
    if (!accepted) return Fail(packet, ERR_SOCKS_REJECTED);
    state = kConnectSent;
    return SendNext(BuildSocksConnect(), packet);
  }
  return OpenTunnel(packet, used, rest);
}

int ProxyFilter::OnMethod(PacketIO* packet, uint8_t method) {
  if (method == kMethodNone) {
    // Same as a successful authentication: the CONNECT request follows.
    state = kConnectSent;
    return SendNext(BuildSocksConnect(), packet);
  }
  if (method == kMethodUserPass) {
    // Answered even when the greeting did not offer it (empty user).
    state = kAuthSent;
    return SendNext(BuildAuth(packet), packet);
  }
  return Fail(packet, ERR_SOCKS_REJECTED);
}

int ProxyFilter::OpenTunnel(PacketIO* packet, uint32_t used, uint32_t rest) {
  state = kOpen;
  reply.Clear();
  PassConnectUp(0);
  // Bytes behind the reply are the destination's: up the tunnel with them.
  if (rest > 0 && ConnTakesData()) {
    DropFront(packet, used);
    PassDataUp(packet);
    return 0;
  }
  ReleasePacketIO(packet);
  return 0;
}

int ProxyFilter::Fail(PacketIO* packet, int code) {
  ReleasePacketIO(packet);
  reply.Clear();
  // Straight to the default handler: the filters above see nothing.
  conn->onError(code);
  return 0;
}

int ProxyFilter::SendNext(PacketIO* message, PacketIO* received) {
  if (!message) {
    ReleasePacketIO(received);
    conn->onError(ERR_NO_MEMORY);
    return 0;
  }
  if (SendHandshake(message) == 0) PostHandshakeRecv();
  ReleasePacketIO(received);
  return 0;
}

PacketIO* ProxyFilter::BuildGreeting() const {
  const bool auth = user[0] != 0;
  PacketIO* packet = AllocPacketIO(auth ? 4 : 3);
  if (!packet) return nullptr;
  uint8_t* p = packet->firstBlock->data;
  p[0] = kSocksVersion;
  p[1] = auth ? 2 : 1;
  p[2] = kMethodNone;
  if (auth) p[3] = kMethodUserPass;
  return packet;
}

PacketIO* ProxyFilter::BuildAuth(PacketIO* received) const {
  const uint32_t userLen = static_cast<uint32_t>(strlen(user));
  const uint32_t passLen = static_cast<uint32_t>(strlen(password));
  const uint32_t n = 3 + userLen + passLen;
  PacketIO* packet;
  BufferBlock* block = received->firstBlock;
  if (block && block->capacity >= n) {
    // The received block is big enough (it has the receive size): reuse it.
    received->AddRef();
    memset(&received->overlapped, 0, sizeof(received->overlapped));
    block->data = block->Storage();
    received->SetLength(n);
    packet = received;
  } else {
    packet = AllocPacketIO(n);
    if (!packet) return nullptr;
  }
  uint8_t* p = packet->firstBlock->data;
  p[0] = kAuthVersion;
  p[1] = static_cast<uint8_t>(userLen);
  memcpy(p + 2, user, userLen);
  p[2 + userLen] = static_cast<uint8_t>(passLen);
  memcpy(p + 3 + userLen, password, passLen);
  return packet;
}

PacketIO* ProxyFilter::BuildSocksConnect() const {
  PacketIO* packet = AllocPacketIO(10);
  if (!packet) return nullptr;
  uint8_t* p = packet->firstBlock->data;
  p[0] = kSocksVersion;
  p[1] = kCmdConnect;
  p[2] = 0;
  p[3] = kAddrIpv4;
  memcpy(p + 4, &destAddr.sin_addr.s_addr, 4);
  memcpy(p + 8, &destAddr.sin_port, 2);
  return packet;
}

PacketIO* ProxyFilter::BuildHttpConnect() const {
  PacketIO* packet = AllocPacketIO(kHttpRequestAlloc);
  if (!packet) return nullptr;
  // 255 + 1 + 255 characters of credentials, 684 of encoding: both fit.
  char credentials[1024];
  char encoded[1024];
  snprintf(credentials, sizeof(credentials), "%s:%s", user, password);
  Base64Encode(credentials, strlen(credentials), encoded, sizeof(encoded));
  char host[16];
  snprintf(host, sizeof(host), "%s", inet_ntoa(destAddr.sin_addr));
  const int port = ntohs(destAddr.sin_port);
  BufferBlock* block = packet->firstBlock;
  int len = snprintf(reinterpret_cast<char*>(block->data), block->len, kHttpConnectFormat, host,
                     port, host, port, encoded, encoded);
  WipeSecret(credentials, sizeof(credentials));
  WipeSecret(encoded, sizeof(encoded));
  if (len < 0) len = 0;
  if (static_cast<uint32_t>(len) >= block->len) len = static_cast<int>(block->len - 1);
  packet->SetLength(static_cast<uint32_t>(len));
  return packet;
}

}  // namespace Zelkor
