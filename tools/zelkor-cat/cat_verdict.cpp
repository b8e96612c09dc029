// cat_verdict.cpp - zelkor-cat's failure lines.
#include "cat_verdict.h"

#include <cstdlib>

#include "cat_format.h"
#include "zelkor.h"

namespace ZelkorCat {
namespace {

std::string Target(const CatOptions& opts) {
  return DottedAddress(opts.hostIp) + ":" + std::to_string(opts.port);
}

// "the SOCKS5 proxy 127.0.0.1:1080", or the target when there is no proxy.
std::string FirstHop(const CatOptions& opts) {
  switch (opts.proxy) {
    case ProxyKind::kSocks5: return "the SOCKS5 proxy " + opts.proxyText;
    case ProxyKind::kHttp: return "the HTTP proxy " + opts.proxyText;
    case ProxyKind::kNone: break;
  }
  return Target(opts);
}

const char* const kCredentialHint =
    "set ZELKOR_PROXY_USER and ZELKOR_PROXY_PASSWORD or --proxy-auth-file";

// A system error, by how far the connection had come.
std::string SystemFailure(const CatOptions& opts, Progress progress, int code) {
  std::string what = SystemErrorText(code);
  if (opts.udp) return "the UDP connection to " + Target(opts) + " failed: " + what;
  if (progress.connected) return "the connection to " + Target(opts) + " broke: " + what;
  if (progress.established)
    return "the connection to " + Target(opts) + " broke in the key exchange: " + what;
  return "could not connect to " + FirstHop(opts) + ": " + what;
}

std::string Words(const CatOptions& opts, bool hasCredentials, Progress progress, int value) {
  const std::string target = Target(opts);
  if (value > 0) return SystemFailure(opts, progress, value);
  switch (value) {
    case 0:
      return target + " sent bytes that are not segments (a length field outside 10..8388608)";
    case Zelkor::ERR_STATE:
      if (opts.crypt)
        return "the key exchange with " + target +
               " failed: its key reply was missing, malformed or did not decrypt (does the " +
               "peer speak the encryption, with key uris " + std::to_string(opts.reqUri) + ":" +
               std::to_string(opts.resUri) + "?)";
      break;
    case Zelkor::ERR_SOCKET:
      if (progress.connected || opts.udp) return target + " closed the connection";
      if (progress.established)
        return target + " closed the connection in the key exchange (does it speak encryption?)";
      if (opts.proxy != ProxyKind::kNone)
        return FirstHop(opts) + " closed the connection during its handshake";
      return target + " closed the connection before it was ready";
    case Zelkor::ERR_SOCKS_PROTOCOL:
      return FirstHop(opts) + " did not open a tunnel to " + target +
             ": its reply was malformed, or it could not connect there (refused or unreachable)";
    case Zelkor::ERR_SOCKS_REJECTED:
      if (hasCredentials)
        return FirstHop(opts) + " refused the user name and password, or offered no method we know";
      return FirstHop(opts) + " wants a user name and password (" + kCredentialHint + ")";
    case Zelkor::ERR_HTTP_PROXY:
      if (hasCredentials)
        return FirstHop(opts) + " refused the CONNECT to " + target +
               ": its answer was not 200 (407: it refused the credentials; 403: it does not " +
               "allow the target; 5xx: it could not reach it)";
      return FirstHop(opts) + " refused the CONNECT to " + target +
             ": its answer was not 200 (407: it wants credentials, " + kCredentialHint +
             "; 5xx: it could not reach the target)";
    case Zelkor::ERR_TIMEOUT:
      if (progress.connected)
        return "nothing came from " + target + " for " + std::to_string(opts.idleMs) +
               " ms (--idle-ms)";
      if (progress.established)
        return "the key exchange with " + target + " did not finish within " +
               std::to_string(opts.connectMs) + " ms (does the peer speak the encryption?)";
      return "no connection to " + FirstHop(opts) + " within " + std::to_string(opts.connectMs) +
             " ms" + (opts.proxy != ProxyKind::kNone ? " (the proxy's handshake included)" : "");
    case Zelkor::ERR_NO_MEMORY:
      return "no memory for a receive buffer";
    default:
      break;
  }
  return "the connection to " + target + " failed";
}

}  // namespace

std::string EventFailure(const CatOptions& opts, bool hasCredentials, Progress progress,
                         int value) {
  return Words(opts, hasCredentials, progress, value) + " [EV_ERROR " + ErrorCodeText(value) + "]";
}

std::string CallFailure(const CatOptions& opts, const char* call, int rc,
                        const std::string& logLine) {
  std::string line;
  if (std::string(call) == "ConnConnect")
    line = "could not start connecting to " + FirstHop(opts);
  else if (std::string(call) == "ConnSend")
    line = "could not send to " + Target(opts);
  else
    line = std::string(call) + " failed";
  // The library's failure lines end in "error N": name the number.
  size_t at = logLine.rfind("error ");
  if (at != std::string::npos) {
    int code = std::atoi(logLine.c_str() + at + 6);
    line += ": " + logLine;
    std::string name = SystemErrorName(code);
    if (!name.empty()) line += " (" + name + ": " + SystemErrorText(code) + ")";
  }
  return line + " [" + call + " " + ErrorCodeText(rc) + "]";
}

}  // namespace ZelkorCat
