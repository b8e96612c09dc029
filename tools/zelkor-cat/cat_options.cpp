// cat_options.cpp - parsing zelkor-cat's command line.
#include "cat_options.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "cat_format.h"

namespace ZelkorCat {
namespace {

// Longest user name and password the proxy extension holds.
constexpr size_t kMaxCredential = 255;

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  uint64_t v = 0;
  if (!ParseNumber(text, 65535, &v) || v == 0) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

bool ParseHostPort(const std::string& text, uint32_t* ip, uint16_t* port) {
  size_t colon = text.rfind(':');
  return colon != std::string::npos && ParseIpv4(text.substr(0, colon), ip) &&
         ParsePort(text.substr(colon + 1), port);
}

bool ParseUriPair(const std::string& text, uint32_t* req, uint32_t* res) {
  size_t colon = text.find(':');
  uint64_t a = 0;
  uint64_t b = 0;
  if (colon == std::string::npos || !ParseNumber(text.substr(0, colon), UINT32_MAX, &a) ||
      !ParseNumber(text.substr(colon + 1), UINT32_MAX, &b))
    return false;
  *req = static_cast<uint32_t>(a);
  *res = static_cast<uint32_t>(b);
  return true;
}

bool ApplyValued(const std::string& name, const std::string& value, CatOptions* opts) {
  uint64_t n = 0;
  if (name == "--uri") {
    if (!ParseNumber(value, UINT32_MAX, &n)) return false;
    opts->uri = static_cast<uint32_t>(n);
  } else if (name == "--wait-ms" || name == "--connect-ms") {
    if (!ParseNumber(value, 600000, &n)) return false;
    (name == "--wait-ms" ? opts->waitMs : opts->connectMs) = static_cast<int>(n);
  } else if (name == "--idle-ms") {
    if (!ParseNumber(value, 0x7FFFFFFF, &n)) return false;
    opts->idleMs = static_cast<int>(n);
  } else if (name == "--crypt") {
    opts->crypt = ParseUriPair(value, &opts->reqUri, &opts->resUri);
    return opts->crypt;
  } else if (name == "--socks5" || name == "--http-proxy") {
    opts->proxy = name == "--socks5" ? ProxyKind::kSocks5 : ProxyKind::kHttp;
    opts->proxyText = value;
    return ParseHostPort(value, &opts->proxyIp, &opts->proxyPort);
  } else if (name == "--proxy-auth-file") {
    opts->authFile = value;
  }
  return true;
}

bool IsValued(const std::string& name) {
  for (const char* v : {"--uri", "--wait-ms", "--connect-ms", "--idle-ms", "--crypt", "--socks5",
                        "--http-proxy", "--proxy-auth-file"})
    if (name == v) return true;
  return false;
}

bool CheckLength(const std::string& value, const char* what, std::string* error) {
  if (value.size() <= kMaxCredential) return true;
  *error = std::string("proxy ") + what + " longer than 255 characters";
  return false;
}

}  // namespace

bool ParseCatOptions(int argc, char** argv, CatOptions* opts, std::string* error) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      opts->help = true;
      return true;
    } else if (arg == "--udp") {
      opts->udp = true;
    } else if (arg == "--log") {
      opts->log = true;
    } else if (arg == "-v" || arg == "--verbose") {
      opts->verbose = true;
    } else if (arg == "--nodelay") {
      opts->noDelay = true;
    } else if (IsValued(arg)) {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      if ((arg == "--socks5" || arg == "--http-proxy") && opts->proxy != ProxyKind::kNone) {
        *error = "only one of --socks5 and --http-proxy";
        return false;
      }
      std::string value = argv[++i];
      if (!ApplyValued(arg, value, opts)) {
        *error = "bad value for " + arg + ": '" + value + "'";
        return false;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option " + arg;
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) {
    *error = "expected HOST PORT";
    return false;
  }
  opts->hostText = positional[0];
  if (!ParseIpv4(positional[0], &opts->hostIp)) {
    *error = "HOST must be an IPv4 address or localhost: '" + positional[0] + "'";
    return false;
  }
  if (!ParsePort(positional[1], &opts->port)) {
    *error = "bad PORT '" + positional[1] + "'";
    return false;
  }
  if (opts->udp && opts->proxy != ProxyKind::kNone) {
    *error = "a proxy works for TCP only";
    return false;
  }
  if (opts->udp && opts->noDelay) {
    *error = "--nodelay works for TCP only";
    return false;
  }
  if (!opts->authFile.empty() && opts->proxy == ProxyKind::kNone) {
    *error = "--proxy-auth-file needs --socks5 or --http-proxy";
    return false;
  }
  return true;
}

bool LoadCredentials(const CatOptions& opts, ProxyCredentials* creds, std::string* error) {
  if (!opts.authFile.empty()) {
    std::ifstream in(opts.authFile);
    std::string line;
    if (!in || !std::getline(in, line)) {
      *error = "cannot read proxy auth file " + opts.authFile;
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      *error = "proxy auth file " + opts.authFile + " holds no 'user:password' line";
      return false;
    }
    creds->user = line.substr(0, colon);
    creds->password = line.substr(colon + 1);
  } else {
    const char* user = std::getenv("ZELKOR_PROXY_USER");
    const char* password = std::getenv("ZELKOR_PROXY_PASSWORD");
    creds->user = user ? user : "";
    creds->password = password ? password : "";
  }
  return CheckLength(creds->user, "user name", error) &&
         CheckLength(creds->password, "password", error);
}

const char* CatUsage() {
  return "usage: zelkor-cat [options] HOST PORT\n"
         "Sends each line of standard input as one segment (TCP) or datagram (UDP),\n"
         "prints every event and every packet received, waits for the echoes and closes.\n"
         "  --udp                  datagrams instead of segments\n"
         "  --uri N                uri of the segments sent (default 1)\n"
         "  --wait-ms N            wait up to N ms for the echoes (default 3000; 0 = none)\n"
         "  --connect-ms N         the connection must be up within N ms (default 5000;\n"
         "                         0 = the system's limit); proxy and key exchange included\n"
         "  --idle-ms N            fail when nothing arrives for N ms (default 0 = never)\n"
         "  --nodelay              TCP_NODELAY: small segments leave at once\n"
         "  --crypt REQ:RES        encrypted connection with these key exchange uris. Not a\n"
         "                         secure channel: RSA with a 512-bit modulus and exponent 3\n"
         "                         (a fresh key pair per process), then RC4 both ways; the\n"
         "                         peer is not authenticated and nothing checks integrity.\n"
         "                         It keeps bytes from casual passive observation only:\n"
         "                         anyone on the path can read or change them. Use TLS\n"
         "                         where security matters.\n"
         "  --socks5 HOST:PORT     through a SOCKS5 proxy\n"
         "  --http-proxy HOST:PORT through an HTTP CONNECT proxy\n"
         "  --proxy-auth-file F    proxy credentials, 'user:password' on the first line\n"
         "                         (else ZELKOR_PROXY_USER / ZELKOR_PROXY_PASSWORD)\n"
         "  --log                  print the library's log lines on stderr\n"
         "  -v, --verbose          also print a UDP close's result (ERR_SOCKET, by design)\n"
         "HOST is an IPv4 address or localhost. Exit status: 0 when every line came back\n"
         "unchanged, 1 when the connection failed (the reason on stderr, its code in\n"
         "brackets) or echoes were missing, 2 for bad arguments.\n";
}

}  // namespace ZelkorCat
