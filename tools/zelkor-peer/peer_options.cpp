// peer_options.cpp - parsing zelkor-peer's command line.
#include "peer_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ZelkorPeer {
namespace {

// A decimal number in 0..max, the whole text.
bool ParseNumber(const char* text, uint64_t max, uint64_t* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// "REQURI:RESURI", both u32.
bool ParseUriPair(const char* text, uint32_t* req, uint32_t* res) {
  const char* colon = std::strchr(text, ':');
  if (colon == nullptr) return false;
  std::string first(text, colon);
  uint64_t a = 0;
  uint64_t b = 0;
  if (!ParseNumber(first.c_str(), UINT32_MAX, &a) || !ParseNumber(colon + 1, UINT32_MAX, &b))
    return false;
  *req = static_cast<uint32_t>(a);
  *res = static_cast<uint32_t>(b);
  return true;
}

bool ParseFault(const char* text, PeerOptions* opts) {
  struct Named {
    const char* name;
    CryptFault fault;
  };
  static const Named kFaults[] = {
      {"short", CryptFault::kShort},
      {"wrong-uri", CryptFault::kWrongUri},
      {"bad-key", CryptFault::kBadKey},
      {"split", CryptFault::kSplit},
      {"with-segment", CryptFault::kWithSegment},
      {"with-partial", CryptFault::kWithPartial},
  };
  for (const Named& n : kFaults) {
    if (std::strcmp(text, n.name) == 0) {
      opts->fault = n.fault;
      return true;
    }
  }
  static const char kResCode[] = "rescode=";
  if (std::strncmp(text, kResCode, sizeof kResCode - 1) == 0) {
    uint64_t code = 0;
    if (!ParseNumber(text + sizeof kResCode - 1, UINT16_MAX, &code)) return false;
    opts->fault = CryptFault::kResCode;
    opts->faultResCode = static_cast<uint16_t>(code);
    return true;
  }
  return false;
}

bool ParseSeconds(const char* text, double* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > 1e6) return false;
  *out = v;
  return true;
}

// Applies one option that takes a value; false with *error set.
bool ApplyValued(const std::string& name, const char* value, PeerOptions* opts, std::string* error) {
  uint64_t n = 0;
  bool ok = true;
  if (name == "--tcp" || name == "--udp") {
    ok = ParseNumber(value, 65535, &n);
    (name == "--tcp" ? opts->tcp : opts->udp) = true;
    (name == "--tcp" ? opts->tcpPort : opts->udpPort) = static_cast<uint16_t>(n);
  } else if (name == "--bind") {
    opts->bindText = value;
    ok = inet_pton(AF_INET, value, &opts->bindAddr) == 1;
  } else if (name == "--count") {
    ok = ParseNumber(value, INT64_MAX, &n) && n > 0;
    opts->count = static_cast<int64_t>(n);
  } else if (name == "--timeout") {
    ok = ParseSeconds(value, &opts->timeoutSec);
  } else if (name == "--crypt") {
    opts->crypt = ParseUriPair(value, &opts->reqUri, &opts->resUri);
    ok = opts->crypt;
  } else if (name == "--crypt-fault") {
    ok = ParseFault(value, opts);
  } else if (name == "--close-after" || name == "--reset-after") {
    ok = ParseNumber(value, INT64_MAX, &n);
    (name == "--close-after" ? opts->closeAfter : opts->resetAfter) = static_cast<int64_t>(n);
  } else {
    *error = "unknown option " + name;
    return false;
  }
  if (!ok) *error = "bad value for " + name + ": '" + value + "'";
  return ok;
}

bool IsValued(const std::string& name) {
  static const char* const kValued[] = {"--tcp",   "--udp",         "--bind",
                                        "--count", "--timeout",     "--crypt",
                                        "--crypt-fault", "--close-after", "--reset-after"};
  for (const char* v : kValued)
    if (name == v) return true;
  return false;
}

}  // namespace

bool ParsePeerOptions(int argc, char** argv, PeerOptions* opts, std::string* error) {
  inet_pton(AF_INET, opts->bindText.c_str(), &opts->bindAddr);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      opts->help = true;
    } else if (arg == "-v" || arg == "--verbose") {
      opts->verbose = true;
    } else if (arg == "--self-test") {
      opts->selfTest = true;
    } else if (IsValued(arg)) {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      if (!ApplyValued(arg, argv[++i], opts, error)) return false;
    } else {
      *error = (arg.size() > 0 && arg[0] == '-') ? "unknown option " + arg
                                                 : "unexpected argument '" + arg + "'";
      return false;
    }
  }
  if (opts->fault != CryptFault::kNone && !opts->crypt) {
    *error = "--crypt-fault needs --crypt";
    return false;
  }
  if (opts->closeAfter != kUnlimited && opts->resetAfter != kUnlimited) {
    *error = "--close-after and --reset-after exclude each other";
    return false;
  }
  if (!opts->tcp && !opts->udp) opts->tcp = opts->udp = true;
  return true;
}

const char* PeerUsage() {
  return "usage: zelkor-peer [options]\n"
         "  --tcp PORT            echo segments on TCP PORT (0 = ephemeral)\n"
         "  --udp PORT            echo datagrams on UDP PORT (0 = ephemeral)\n"
         "                        (neither given: both, on ephemeral ports)\n"
         "  --bind ADDR           IPv4 address to listen on (default 127.0.0.1)\n"
         "  --count N             exit after N TCP connections closed + UDP datagrams echoed\n"
         "  --timeout S           exit after S seconds\n"
         "  --crypt REQ:RES       TCP connections start with the key exchange\n"
         "  --crypt-fault F       short | wrong-uri | bad-key | rescode=N | split |\n"
         "                        with-segment | with-partial\n"
         "  --close-after N       close each TCP connection after echoing N segments\n"
         "  --reset-after N       reset each TCP connection after echoing N segments\n"
         "  -v, --verbose         log connections and segments on stderr\n"
         "  --self-test           run the built-in checks and exit\n"
         "Prints 'zelkor-peer listening tcp=PORT udp=PORT' (0 = not listening).\n";
}

}  // namespace ZelkorPeer
