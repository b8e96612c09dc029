// main.cpp - zelkor-cat: a command-line host of the zelkor library. It sends
// each line of standard input over one connection, prints what happens, and
// checks that what it sent comes back. It uses only the public header.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cat_format.h"
#include "cat_host.h"
#include "cat_logger.h"
#include "cat_options.h"
#include "cat_verdict.h"
#include "zelkor.h"

namespace ZelkorCat {
namespace {

constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kMaxSegment = 0x800000;

// The bytes that go out for one input line: a segment or the bare line.
std::vector<uint8_t> Message(const CatOptions& opts, const std::string& line) {
  if (opts.udp) return std::vector<uint8_t>(line.begin(), line.end());
  std::vector<uint8_t> seg(kHeaderSize + line.size());
  uint32_t len = static_cast<uint32_t>(seg.size());
  for (int i = 0; i < 4; ++i) {
    seg[i] = static_cast<uint8_t>(len >> (8 * i));
    seg[4 + i] = static_cast<uint8_t>(opts.uri >> (8 * i));
  }
  seg[8] = 200;
  seg[9] = 0;
  std::memcpy(seg.data() + kHeaderSize, line.data(), line.size());
  return seg;
}

std::string Describe(const CatOptions& opts, const std::vector<uint8_t>& msg) {
  if (opts.udp)
    return "datagram len=" + std::to_string(msg.size()) + " body=" + QuotedBytes(msg.data(), msg.size());
  return "segment len=" + std::to_string(msg.size()) + " uri=" + std::to_string(opts.uri) +
         " res=200 body=" + QuotedBytes(msg.data() + kHeaderSize, msg.size() - kHeaderSize);
}

// The extension records of a connection, value-initialised.
struct Extensions {
  Zelkor::OptionsExtension options{};
  Zelkor::CryptExtension crypt{};
  Zelkor::ProxyExtension proxy{};
};

// Fills the extension records and the attribute record, all of them
// value-initialised by the caller; the extension list is the options, the
// encryption filter, and the proxy last.
void FillAttr(const CatOptions& opts, const ProxyCredentials& creds, CatHost* host,
              Extensions* ext, Zelkor::ConnAttr* attr) {
  attr->type = opts.udp ? Zelkor::CONN_TYPE_UDP : Zelkor::CONN_TYPE_TCP;
  attr->remoteIp = opts.hostIp;
  attr->remotePort = opts.port;
  attr->evHandler = host;
  Zelkor::OptionsExtension* options = &ext->options;
  Zelkor::CryptExtension* crypt = &ext->crypt;
  Zelkor::ProxyExtension* proxy = &ext->proxy;
  options->kind = Zelkor::EXT_OPTIONS;
  options->connectTimeoutMs = static_cast<uint32_t>(opts.connectMs);
  options->idleTimeoutMs = static_cast<uint32_t>(opts.idleMs);
  options->noDelay = opts.noDelay ? 1 : 0;
  int next = 0;
  attr->extensions[next++] = options;
  if (opts.crypt) {
    crypt->kind = Zelkor::EXT_CRYPT;
    crypt->reqUri = opts.reqUri;
    crypt->resUri = opts.resUri;
    attr->extensions[next++] = crypt;
  }
  if (opts.proxy != ProxyKind::kNone) {
    proxy->kind = Zelkor::EXT_PROXY;
    proxy->proxyType = opts.proxy == ProxyKind::kSocks5 ? Zelkor::PROXY_SOCKS5 : Zelkor::PROXY_HTTP;
    proxy->proxyIp = opts.proxyIp;
    proxy->proxyPort = opts.proxyPort;
    std::memcpy(proxy->user, creds.user.data(), creds.user.size());
    std::memcpy(proxy->password, creds.password.data(), creds.password.size());
    attr->extensions[next++] = proxy;
  }
}

std::string Route(const CatOptions& opts, const ProxyCredentials& creds) {
  std::string route = opts.udp ? "udp" : "tcp";
  if (opts.crypt) route += ", encrypted";
  if (opts.proxy != ProxyKind::kNone) {
    route += std::string(", via ") + (opts.proxy == ProxyKind::kSocks5 ? "socks5 " : "http proxy ") +
             opts.proxyText;
    if (!creds.user.empty() || !creds.password.empty()) route += " with credentials";
  }
  return route;
}

Progress ProgressOf(CatHost* host) {
  Progress p;
  p.established = host->established();
  p.connected = host->connected();
  return p;
}

// Sends every input line; false when a send failed.
bool SendInput(const CatOptions& opts, uint32_t id, CatHost* host, CatLogger* logger) {
  std::string line;
  while (!host->failed() && std::getline(std::cin, line)) {
    if (opts.udp && line.empty()) {
      PrintError("skipping an empty line: a UDP datagram needs at least one byte");
      continue;
    }
    if (!opts.udp && line.size() > kMaxSegment - kHeaderSize) {
      PrintError("line of " + std::to_string(line.size()) + " bytes does not fit a segment");
      return false;
    }
    std::vector<uint8_t> msg = Message(opts, line);
    Zelkor::Packet* packet = Zelkor::PacketAlloc(static_cast<uint32_t>(msg.size()));
    if (packet == nullptr) {
      PrintError("PacketAlloc(" + std::to_string(msg.size()) + ") failed");
      return false;
    }
    std::memcpy(packet->data, msg.data(), msg.size());
    PrintLine("send " + Describe(opts, msg));
    if (opts.waitMs > 0) host->Expect(msg);
    int rc = Zelkor::ConnSend(id, packet);
    Zelkor::PacketRelease(packet);
    if (rc != 0) {
      if (opts.waitMs > 0) host->Unexpect();
      // A connection that failed meanwhile refuses with ERR_STATE: its
      // failure is reported instead.
      if (!host->failed()) PrintError(CallFailure(opts, "ConnSend", rc, logger->LastFailure()));
      return false;
    }
  }
  return true;
}

// One connection from create to close; returns the exit status.
int Session(const CatOptions& opts, const ProxyCredentials& creds, CatHost* host,
            CatLogger* logger) {
  Extensions ext;
  Zelkor::ConnAttr attr{};
  FillAttr(opts, creds, host, &ext, &attr);
  int id = Zelkor::ConnCreate(&attr);
  std::memset(&ext.proxy, 0, sizeof ext.proxy);  // the library has copied the credentials
  if (id <= 0) {
    PrintError(CallFailure(opts, "ConnCreate", id, logger->LastFailure()));
    return 1;
  }
  uint32_t conn = static_cast<uint32_t>(id);
  PrintLine("connect conn " + std::to_string(id) + " to " + DottedAddress(opts.hostIp) + ":" +
            std::to_string(opts.port) + " (" + Route(opts, creds) + ")");
  int rc = Zelkor::ConnConnect(conn);
  int status = 0;
  if (rc != 0) {
    PrintError(CallFailure(opts, "ConnConnect", rc, logger->LastFailure()));
    status = 1;
  } else {
    if (host->WaitConnected() != CatHost::Outcome::kConnected) status = 1;
  }
  if (status == 0 && !SendInput(opts, conn, host, logger)) status = 1;
  if (status == 0 && opts.waitMs > 0 && !host->WaitEchoes(opts.waitMs) && !host->failed()) {
    if (host->missing() > 0)
      PrintError(std::to_string(host->missing()) + " echo(es) missing after " +
                 std::to_string(opts.waitMs) + " ms");
    status = 1;
  }
  if (host->failed()) {
    bool hasCredentials = !creds.user.empty() || !creds.password.empty();
    PrintError(EventFailure(opts, hasCredentials, ProgressOf(host), host->errorValue()));
    status = 1;
  }
  host->FlushRepeats();
  rc = Zelkor::ConnClose(conn);
  // Closing a UDP connection always answers ERR_SOCKET: news only to the curious.
  if (!opts.udp || rc != Zelkor::ERR_SOCKET)
    PrintLine("close conn " + std::to_string(id) + ": " + (rc == 0 ? "0" : ResultText(rc)));
  else if (opts.verbose)
    PrintLine("close conn " + std::to_string(id) + ": " + ResultText(rc) + ", as always for UDP");
  return status;
}

int Main(int argc, char** argv) {
  CatOptions opts;
  std::string error;
  if (!ParseCatOptions(argc, argv, &opts, &error)) {
    PrintError(error + " (try --help)");
    return 2;
  }
  if (opts.help) {
    std::cout << CatUsage();
    return 0;
  }
  ProxyCredentials creds;
  if (opts.proxy != ProxyKind::kNone && !LoadCredentials(opts, &creds, &error)) {
    PrintError(error);
    return 2;
  }
  CatLogger logger(opts.log);
  logger.AddSecret(creds.user);
  logger.AddSecret(creds.password);
  if (opts.proxy != ProxyKind::kNone) logger.AddSecret(Base64(creds.user + ":" + creds.password));
  CatHost host(opts.udp);
  int rc = Zelkor::ZelkorInit(&logger);
  if (rc != 0) {
    PrintError("init failed: " + ResultText(rc));
    return 1;
  }
  int status = Session(opts, creds, &host, &logger);
  rc = Zelkor::ZelkorUninit();
  if (rc < 0) {
    PrintError("uninit failed: " + ResultText(rc));
    status = 1;
  }
  return status;
}

}  // namespace
}  // namespace ZelkorCat

int main(int argc, char** argv) { return ZelkorCat::Main(argc, argv); }
