// bench_options.h - the command line shared by the four benchmark clients.
//
// A client runs one workload per process, so that every run starts from a
// fresh heap (resident-memory figures stay comparable) and a crash or hang of
// one client cannot spoil the runs of the others.
#ifndef ZELKOR_BENCH_OPTIONS_H
#define ZELKOR_BENCH_OPTIONS_H

#include <netinet/in.h>
#include <stdint.h>

#include <string>

namespace bench {

// What a workload does with its connections.
enum class WorkloadKind {
  kEcho,   // TCP segments echoed, `depth` in flight per connection
  kUdp,    // datagrams echoed, `depth` in flight
  kStorm,  // connections opened and closed, `window` attempts in flight
  kHold,   // connections opened and held, `window` attempts in flight
};

struct BenchOptions {
  std::string workload;       // W1..W6, W4u (unconnected W4), W5g (W5, graceful close),
                              // W7a (encrypted W2), W7b (encrypted W3)
  WorkloadKind kind = WorkloadKind::kEcho;
  std::string host = "127.0.0.1";
  uint16_t tcpPort = 0;       // plain echo port of the server
  uint16_t udpPort = 0;       // datagram echo port
  uint16_t cryptPort = 0;     // encrypted echo port
  bool crypt = false;         // connections speak the key exchange, then RC4
  bool unconnected = false;   // UDP: sockets stay unconnected; every send names the
                              // peer, every receive takes and checks the sender
  int conns = 1;              // echo connections (kEcho); sockets (kUdp)
  int depth = 1;              // segments or datagrams in flight per connection
  uint32_t size = 100;        // segment or datagram size in bytes, header included
  double seconds = 2.0;       // time bound of the measured phase
  uint64_t count = 0;         // count bound: echoes, or connections for kStorm/kHold
  int window = 64;            // connection attempts in flight (kStorm, kHold)
  int timeout = 60;           // the process is killed after this many seconds
  bool gracefulClose = false; // W5g: the epoll client closes as zelkor's Linux layer
                              // does (shut down, read the server's answer, close); a
                              // zelkor close is that already; asio and libuv refuse it

  // Parses argv; prints the usage and exits with status 2 on a bad line.
  static BenchOptions Parse(int argc, char** argv);

  // Bytes of the receive buffer each TCP connection of a client uses.
  uint32_t RecvBufferSize() const;
  // Network-order IPv4 address of `host`.
  uint32_t HostAddr() const;
  // The port the workload talks to.
  uint16_t Port() const;
  // The IPv4 address and port the workload talks to.
  sockaddr_in PeerAddr() const;
};

// For the clients that do not run W5g: prints why and returns the exit status.
int RefuseGracefulClose(const char* client);

// True when `sa` (null allowed) is the IPv4 address and port of `peer`.
bool SamePeer(const sockaddr* sa, const sockaddr_in& peer);

}  // namespace bench

#endif  // ZELKOR_BENCH_OPTIONS_H
