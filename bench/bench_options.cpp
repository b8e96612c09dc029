// bench_options.cpp - defaults per workload and the command-line parser.
#include "bench_options.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace bench {
namespace {

struct WorkloadDefaults {
  const char* name;
  WorkloadKind kind;
  bool crypt;
  bool unconnected;
  int conns;
  int depth;
  uint32_t size;
  uint64_t count;
  int window;
  bool gracefulClose = false;
};

// The workloads: encryption, unconnected UDP sockets, connections, in-flight
// depth, segment size, count bound, connect window, graceful close.
constexpr WorkloadDefaults kWorkloads[] = {
    {"W1", WorkloadKind::kEcho, false, false, 1, 1, 100, 2000000, 0},
    {"W2", WorkloadKind::kEcho, false, false, 64, 1, 100, 20000000, 0},
    {"W3", WorkloadKind::kEcho, false, false, 8, 16, 65536, 2000000, 0},
    {"W4", WorkloadKind::kUdp, false, false, 4, 16, 512, 20000000, 0},
    {"W4u", WorkloadKind::kUdp, false, true, 4, 16, 512, 20000000, 0},
    {"W5", WorkloadKind::kStorm, false, false, 1, 1, 100, 2000, 64},
    {"W5g", WorkloadKind::kStorm, false, false, 1, 1, 100, 2000, 64, true},
    {"W6", WorkloadKind::kHold, false, false, 1, 1, 100, 10000, 256},
    {"W7a", WorkloadKind::kEcho, true, false, 64, 1, 100, 20000000, 0},
    {"W7b", WorkloadKind::kEcho, true, false, 8, 16, 65536, 2000000, 0},
};

constexpr uint32_t kMinSize = 22;        // header, sequence number, check word
constexpr uint32_t kMaxSize = 0x800000;  // largest segment the framing allows

[[noreturn]] void Usage(const char* prog, const char* why) {
  fprintf(stderr,
          "%s: %s\n"
          "usage: %s --workload W1|W2|W3|W4|W4u|W5|W5g|W6|W7a|W7b --port P [--udp-port P]\n"
          "          [--crypt-port P] [--host A] [--conns N] [--depth N] [--size B]\n"
          "          [--seconds S] [--count N] [--window N] [--timeout S]\n",
          prog, why, prog);
  exit(2);
}

const WorkloadDefaults* FindWorkload(const char* name) {
  for (const WorkloadDefaults& w : kWorkloads) {
    if (strcmp(w.name, name) == 0) return &w;
  }
  return nullptr;
}

void ApplyDefaults(BenchOptions& opt, const WorkloadDefaults& w) {
  opt.kind = w.kind;
  opt.crypt = w.crypt;
  opt.unconnected = w.unconnected;
  opt.conns = w.conns;
  opt.depth = w.depth;
  opt.size = w.size;
  opt.count = w.count;
  opt.window = w.window;
  opt.gracefulClose = w.gracefulClose;
}

long ParseNumber(const char* prog, const char* flag, const char* text, long lo, long hi) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi) {
    char why[128];
    snprintf(why, sizeof why, "bad value for %s: %s", flag, text);
    Usage(prog, why);
  }
  return v;
}

}  // namespace

BenchOptions BenchOptions::Parse(int argc, char** argv) {
  BenchOptions opt;
  const char* prog = argv[0];
  // The workload sets the defaults, so find it before the other flags.
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--workload") == 0) {
      const WorkloadDefaults* w = FindWorkload(argv[i + 1]);
      if (!w) Usage(prog, "unknown workload");
      opt.workload = w->name;
      ApplyDefaults(opt, *w);
    }
  }
  if (opt.workload.empty()) Usage(prog, "--workload is required");
  for (int i = 1; i < argc; ++i) {
    const char* flag = argv[i];
    if (i + 1 >= argc) Usage(prog, "every flag takes a value");
    const char* val = argv[++i];
    if (strcmp(flag, "--workload") == 0) continue;
    auto number = [&](long lo, long hi) { return ParseNumber(prog, flag, val, lo, hi); };
    if (strcmp(flag, "--host") == 0) opt.host = val;
    else if (strcmp(flag, "--port") == 0) opt.tcpPort = static_cast<uint16_t>(number(1, 65535));
    else if (strcmp(flag, "--udp-port") == 0) opt.udpPort = static_cast<uint16_t>(number(1, 65535));
    else if (strcmp(flag, "--crypt-port") == 0) opt.cryptPort = static_cast<uint16_t>(number(1, 65535));
    else if (strcmp(flag, "--conns") == 0) opt.conns = static_cast<int>(number(1, 100000));
    else if (strcmp(flag, "--depth") == 0) opt.depth = static_cast<int>(number(1, 4096));
    else if (strcmp(flag, "--size") == 0) opt.size = static_cast<uint32_t>(number(kMinSize, kMaxSize));
    else if (strcmp(flag, "--count") == 0) opt.count = static_cast<uint64_t>(number(1, 1L << 40));
    else if (strcmp(flag, "--window") == 0) opt.window = static_cast<int>(number(1, 100000));
    else if (strcmp(flag, "--timeout") == 0) opt.timeout = static_cast<int>(number(1, 3600));
    else if (strcmp(flag, "--seconds") == 0) {
      opt.seconds = atof(val);
      if (!(opt.seconds > 0 && opt.seconds <= 600)) Usage(prog, "bad value for --seconds");
    } else {
      Usage(prog, "unknown flag");
    }
  }
  if (opt.Port() == 0) Usage(prog, "the workload's port is required");
  if (opt.kind == WorkloadKind::kUdp && opt.size > 65507) Usage(prog, "datagrams hold at most 65507 bytes");
  if (opt.HostAddr() == INADDR_NONE) Usage(prog, "--host must be an IPv4 address");
  return opt;
}

uint32_t BenchOptions::RecvBufferSize() const {
  uint64_t want = static_cast<uint64_t>(depth) * size;
  if (want < 16384) want = 16384;
  if (want > 262144) want = 262144;
  if (want < 2ull * size) want = 2ull * size;  // room for a whole segment and a partial one
  return static_cast<uint32_t>(want);
}

uint32_t BenchOptions::HostAddr() const { return inet_addr(host.c_str()); }

uint16_t BenchOptions::Port() const {
  if (kind == WorkloadKind::kUdp) return udpPort;
  return crypt ? cryptPort : tcpPort;
}

sockaddr_in BenchOptions::PeerAddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(Port());
  sa.sin_addr.s_addr = HostAddr();
  return sa;
}

bool SamePeer(const sockaddr* sa, const sockaddr_in& peer) {
  if (!sa || sa->sa_family != AF_INET) return false;
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
  return in->sin_addr.s_addr == peer.sin_addr.s_addr && in->sin_port == peer.sin_port;
}

int RefuseGracefulClose(const char* client) {
  fprintf(stderr, "ERROR %s: W5g is run by the zelkor and epoll clients only\n", client);
  return 2;
}

}  // namespace bench
