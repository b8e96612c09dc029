// soak_options.cpp - parsing zelkor-soak's command line.
#include "soak_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace ZelkorSoak {

namespace {

bool Number(const char* text, uint64_t max, uint64_t* out) {
  if (!text || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool Count(const char* text, uint32_t max, uint32_t* out) {
  uint64_t v = 0;
  if (!Number(text, max, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool HostPort(const std::string& text, uint32_t* ip, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr addr{};
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &addr) != 1) return false;
  uint64_t p = 0;
  if (!Number(text.c_str() + colon + 1, 65535, &p) || p == 0) return false;
  *ip = addr.s_addr;
  *port = static_cast<uint16_t>(p);
  return true;
}

bool Range(const char* text, uint32_t* lo, uint32_t* hi) {
  const char* colon = text ? std::strchr(text, ':') : nullptr;
  if (!colon) return false;
  std::string first(text, colon);
  return Count(first.c_str(), 100000, lo) && Count(colon + 1, 100000, hi) && *lo >= 1 && *lo <= *hi;
}

bool Apply(const std::string& name, const char* v, SoakOptions* o) {
  uint64_t n = 0;
  if (name == "--peer") {
    o->peerPath = v;
    return !o->peerPath.empty();
  }
  if (name == "--socks5") {
    o->socksHost = v;
    return HostPort(o->socksHost, &o->socksIp, &o->socksPort);
  }
  if (name == "--duration") {
    char* end = nullptr;
    o->durationSec = std::strtod(v, &end);
    return *end == '\0' && std::isfinite(o->durationSec) && o->durationSec > 0 && o->durationSec <= 86400;
  }
  if (name == "--rounds") {
    bool ok = Number(v, 1000000, &n) && n > 0;
    o->maxRounds = static_cast<int>(n);
    return ok;
  }
  if (name == "--round-timeout") {
    bool ok = Number(v, 3600, &n) && n >= 5;
    o->roundTimeoutSec = static_cast<int>(n);
    return ok;
  }
  if (name == "--tcp") return Count(v, 20000, &o->tcp);
  if (name == "--udp") return Count(v, 5000, &o->udp);
  if (name == "--crypt") return Count(v, 5000, &o->crypt);
  if (name == "--proxied") return Count(v, 5000, &o->proxied);
  if (name == "--faults") return Count(v, 100, &o->faults);
  if (name == "--casts") return Count(v, 1000, &o->casts);
  if (name == "--hostile-rounds") {
    bool ok = Number(v, 1000, &n);
    o->hostileRounds = static_cast<int>(n);
    return ok;
  }
  if (name == "--trickles") return Count(v, 256, &o->trickles);
  if (name == "--trickle-ms") return Count(v, 600000, &o->trickleMs) && o->trickleMs >= 100;
  if (name == "--honest") return Count(v, 64, &o->honest);
  if (name == "--pacers") return Count(v, 64, &o->pacers);
  if (name == "--pace-segments") return Count(v, 100000, &o->paceSegments) && o->paceSegments > 0;
  if (name == "--threads") {
    bool ok = Number(v, 64, &n) && n > 0;
    o->threads = static_cast<int>(n);
    return ok;
  }
  if (name == "--segments") return Range(v, &o->segMin, &o->segMax);
  if (name == "--seed") return Number(v, UINT64_MAX, &o->seed);
  if (name == "--log") {
    o->logPath = v;
    return true;
  }
  return false;
}

bool Valued(const std::string& name) {
  static const char* const kValued[] = {"--peer",  "--socks5",  "--duration", "--rounds",  "--round-timeout",
                                        "--tcp",   "--udp",     "--crypt",    "--proxied", "--faults",
                                        "--threads", "--segments", "--seed",  "--log",
                                        "--casts", "--hostile-rounds", "--trickles", "--trickle-ms",
                                        "--honest", "--pacers", "--pace-segments"};
  for (const char* k : kValued)
    if (name == k) return true;
  return false;
}

}  // namespace

bool ParseSoakOptions(int argc, char** argv, SoakOptions* opts, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      opts->help = true;
    } else if (arg == "--no-fd-phase") {
      opts->fdPhase = false;
    } else if (Valued(arg)) {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      const char* value = argv[++i];
      if (!Apply(arg, value, opts)) {
        *error = "bad value for " + arg + ": '" + value + "'";
        return false;
      }
    } else {
      *error = "unknown argument '" + arg + "'";
      return false;
    }
  }
  if (opts->peerPath.empty() && !opts->help) {
    *error = "no zelkor-peer: give --peer PATH";
    return false;
  }
  return true;
}

const char* SoakUsage() {
  return "usage: zelkor-soak [options]\n"
         "  --peer PATH           zelkor-peer to start (default: the one built with the soak)\n"
         "  --socks5 IP:PORT      route some connections through this SOCKS5 proxy\n"
         "  --duration S          start rounds while less than S seconds have passed (30)\n"
         "  --rounds N            at most N rounds (1000)\n"
         "  --round-timeout S     end a round's open connections after S seconds (90)\n"
         "  --tcp N               healthy plain TCP connections per round (1000)\n"
         "  --udp N               healthy UDP connections per round (64)\n"
         "  --crypt N             healthy encrypted TCP connections per round (64)\n"
         "  --proxied N           healthy connections through --socks5 per round (64)\n"
         "  --faults N            connections per fault variant per round (3)\n"
         "  --casts N             broadcasts per round: one packet to 5-6 connections (6)\n"
         "  --hostile-rounds N    rounds of trickling, never-reading and slow peers (1)\n"
         "  --trickles N          8 MiB segments trickled a byte a write per hostile round (4)\n"
         "  --trickle-ms MS       how long the host listens to a trickle (3000)\n"
         "  --honest N            honest 8 MiB segments in 1448-byte pieces per hostile round (2)\n"
         "  --pacers N            hosts pacing by the queue events per hostile round (2)\n"
         "  --pace-segments N     16-64 KiB segments each pacing host sends (200)\n"
         "  --threads N           host threads (8)\n"
         "  --segments MIN:MAX    segments per healthy connection (8:32)\n"
         "  --no-fd-phase         skip the file descriptor exhaustion phase\n"
         "  --seed N              random seed (default: from the clock)\n"
         "  --log FILE            write every library log line to FILE\n"
         "Prints the figures; exits 1 when a must-be-zero figure is not zero.\n";
}

}  // namespace ZelkorSoak
