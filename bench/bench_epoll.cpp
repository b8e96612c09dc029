// bench_epoll.cpp - the reference client: one thread, one epoll instance,
// non-blocking sockets, one system call per read and per write, buffers made
// when a connection comes up and reused, no allocation per segment.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "bench_options.h"
#include "client_main.h"
#include "connect_run.h"
#include "echo_run.h"
#include "key_exchange.h"
#include "proc_stats.h"
#include "rc4_stream.h"
#include "segment_pattern.h"

namespace bench {
namespace {

constexpr char kClient[] = "epoll";
constexpr int kMaxEvents = 256;

// A graceful storm (W5g) closes each connection as zelkor's Linux layer does,
// to show what that sequence costs a hand-written loop: the socket is watched
// for everything, edge-triggered, from before its connect; once up it is shut
// down for sending, and it is closed when the server's answer (a reset) has
// been read. Its events carry this tag and the descriptor, since its slot is
// free again once the socket is shut down.
constexpr uint64_t kGracefulTag = uint64_t{1} << 32;
constexpr uint32_t kWatchAll = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

struct Cipher {
  Rc4Stream send;
  Rc4Stream recv;
  bool running = false;  // key agreed
};

// A byte buffer with a consumed front and a filled back.
struct ByteBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t cap = 0;
  uint32_t head = 0;
  uint32_t tail = 0;

  void Make(uint32_t n) {
    bytes.reset(new uint8_t[n]);
    cap = n;
  }
  uint32_t Used() const { return tail - head; }
  // Moves the unconsumed bytes to the front when fewer than `room` are free behind them.
  void Compact(uint32_t room) {
    if (head == tail) head = tail = 0;
    if (cap - tail >= room || head == 0) return;
    memmove(bytes.get(), bytes.get() + head, tail - head);
    tail -= head;
    head = 0;
  }
};

struct Conn {
  int fd = -1;
  bool up = false;       // TCP connected (and, when encrypted, key agreed)
  bool writing = false;  // EPOLLOUT registered for pending output
  EchoFlow flow;
  ByteBuffer in;
  ByteBuffer out;
  std::unique_ptr<Cipher> cipher;
};

class EpollClient {
 public:
  explicit EpollClient(const BenchOptions& opt);
  ~EpollClient();
  int Run();

 private:
  int OpenTcp(uint64_t tag);
  void Watch(int fd, uint64_t tag, uint32_t events, int op);
  int Wait(epoll_event* events, int timeoutMs);

  int RunEcho();
  bool OnEchoEvent(Conn& c, uint32_t events);
  bool OnTcpUp(Conn& c);
  bool Receive(Conn& c);
  bool TakeKeyReply(Conn& c);
  bool TakeSegments(Conn& c);
  void Produce(Conn& c);
  bool Flush(Conn& c);
  bool Failed(const Conn& c, const char* what) const;

  int RunUdp();
  int OpenUdp();
  bool ReceiveDatagrams(int fd, EchoFlow& flow, uint8_t* buf, uint8_t* out);
  ssize_t ReceiveDatagram(int fd, uint8_t* buf, bool* fromPeer);
  void SendDatagrams(int fd, EchoFlow& flow, uint8_t* out);

  int RunConnects();
  bool StartConnects(ConnectRun& run, std::vector<int>& fds, std::vector<uint32_t>& free);
  bool OnConnectDone(ConnectRun& run, std::vector<int>& fds, std::vector<uint32_t>& free, uint32_t slot);
  bool OnGracefulEvent(ConnectRun& run, std::vector<int>& fds, std::vector<uint32_t>& free, int fd,
                       uint32_t events);
  bool Graceful() const { return opt_.gracefulClose; }  // W5g, a storm

  const BenchOptions& opt_;
  const sockaddr_in peer_;
  int epfd_;
  EchoRun echo_;
  std::vector<Conn> conns_;
  int up_ = 0;  // connections ready for echo traffic
  std::unique_ptr<RsaClientKey> key_;
  std::vector<uint8_t> keyRequest_;
  std::vector<bool> held_;  // hold: slot's connection is up
  std::vector<uint32_t> slotOfFd_;  // graceful storm: the slot of each descriptor
  std::vector<bool> shut_;          // graceful storm: descriptor shut down, not yet closed
};

EpollClient::EpollClient(const BenchOptions& opt)
    : opt_(opt), peer_(opt.PeerAddr()), epfd_(epoll_create1(EPOLL_CLOEXEC)), echo_(opt) {}

EpollClient::~EpollClient() {
  for (Conn& c : conns_) {
    if (c.fd >= 0) close(c.fd);
  }
  close(epfd_);
}

int EpollClient::Run() {
  switch (opt_.kind) {
    case WorkloadKind::kEcho: return RunEcho();
    case WorkloadKind::kUdp: return RunUdp();
    default: return RunConnects();
  }
}

// A non-blocking TCP socket whose connect is under way (or done), watched for
// writability under `tag`; -1 on failure.
int EpollClient::OpenTcp(uint64_t tag) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (Graceful()) {
    if (size_t(fd) >= slotOfFd_.size()) {
      slotOfFd_.resize(size_t(fd) + 1);
      shut_.resize(size_t(fd) + 1);
    }
    slotOfFd_[size_t(fd)] = uint32_t(tag);
    Watch(fd, kGracefulTag | uint64_t(fd), kWatchAll, EPOLL_CTL_ADD);
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  if (!Graceful()) Watch(fd, tag, EPOLLOUT, EPOLL_CTL_ADD);
  return fd;
}

void EpollClient::Watch(int fd, uint64_t tag, uint32_t events, int op) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (epoll_ctl(epfd_, op, fd, &ev) != 0) perror("epoll_ctl");
}

int EpollClient::Wait(epoll_event* events, int timeoutMs) {
  int n = epoll_wait(epfd_, events, kMaxEvents, timeoutMs);
  return n < 0 ? 0 : n;
}

// ---- echo over TCP (W1, W2, W3, W7) ----

int EpollClient::RunEcho() {
  if (opt_.crypt) {
    key_.reset(new RsaClientKey);
    keyRequest_ = key_->Request(kCryptReqUri);
  }
  conns_.resize(size_t(opt_.conns));
  for (size_t i = 0; i < conns_.size(); ++i) {
    conns_[i].flow = echo_.MakeFlow(uint32_t(i));
    conns_[i].fd = OpenTcp(i);
    if (conns_[i].fd < 0) return Failed(conns_[i], "connect") ? 0 : 1;
  }
  epoll_event events[kMaxEvents];
  bool begun = false;
  while (!echo_.Finished()) {
    int n = Wait(events, 1000);
    for (int i = 0; i < n; ++i) {
      if (!OnEchoEvent(conns_[events[i].data.u64], events[i].events)) return 1;
    }
    if (!begun && up_ == opt_.conns) {
      begun = true;
      echo_.Begin();
      for (Conn& c : conns_) {
        Produce(c);
        if (!Flush(c)) return 1;
      }
    }
  }
  echo_.Report(kClient);
  return 0;
}

bool EpollClient::OnEchoEvent(Conn& c, uint32_t events) {
  if (c.fd < 0) return true;
  if (!c.up && !c.cipher) return OnTcpUp(c);
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) && !Receive(c)) return false;
  if (c.writing && (events & EPOLLOUT)) return Flush(c);
  return true;
}

bool EpollClient::OnTcpUp(Conn& c) {
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    errno = err;
    return Failed(c, "connect");
  }
  int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.in.Make(opt_.RecvBufferSize());
  c.out.Make(uint32_t(echo_.Depth()) * echo_.Size());
  Watch(c.fd, uint64_t(&c - conns_.data()), EPOLLIN, EPOLL_CTL_MOD);
  if (!opt_.crypt) {
    c.up = true;
    ++up_;
    return true;
  }
  c.cipher.reset(new Cipher);
  ssize_t n = send(c.fd, keyRequest_.data(), keyRequest_.size(), MSG_NOSIGNAL);
  return n == ssize_t(keyRequest_.size()) || Failed(c, "send key request");
}

bool EpollClient::Receive(Conn& c) {
  c.in.Compact(echo_.Size());
  ssize_t n = read(c.fd, c.in.bytes.get() + c.in.tail, c.in.cap - c.in.tail);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (n <= 0) return Failed(c, n == 0 ? "read (closed by the server)" : "read");
  if (c.cipher && c.cipher->running) c.cipher->recv.Apply(c.in.bytes.get() + c.in.tail, size_t(n));
  c.in.tail += uint32_t(n);
  if (c.cipher && !c.cipher->running) return TakeKeyReply(c);
  return TakeSegments(c) && Flush(c);
}

bool EpollClient::TakeKeyReply(Conn& c) {
  uint8_t key[kRc4KeySize];
  int used = key_->OpenReply(c.in.bytes.get() + c.in.head, c.in.Used(), kCryptResUri, key);
  if (used < 0) return Failed(c, "key exchange");
  if (used == 0) return true;
  c.cipher->send.SetKey(key, kRc4KeySize);
  c.cipher->recv.SetKey(key, kRc4KeySize);
  c.cipher->running = true;
  c.in.head += uint32_t(used);
  c.cipher->recv.Apply(c.in.bytes.get() + c.in.head, c.in.Used());
  c.up = true;
  ++up_;
  return true;
}

bool EpollClient::TakeSegments(Conn& c) {
  uint32_t used = 0;
  bool ok = echo_.TakeSegments(c.flow, c.in.bytes.get() + c.in.head, c.in.Used(), &used,
                               [&] { Produce(c); });
  c.in.head += used;
  return ok;
}

// Appends as many segments as the flow may have in flight.
void EpollClient::Produce(Conn& c) {
  while (echo_.Wants(c.flow)) {
    c.out.Compact(echo_.Size());
    uint8_t* dst = c.out.bytes.get() + c.out.tail;
    echo_.Produce(c.flow, dst);
    if (c.cipher) c.cipher->send.Apply(dst, echo_.Size());
    c.out.tail += echo_.Size();
  }
}

bool EpollClient::Flush(Conn& c) {
  if (c.out.Used() > 0) {
    ssize_t n = send(c.fd, c.out.bytes.get() + c.out.head, c.out.Used(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Failed(c, "write");
    if (n > 0) c.out.head += uint32_t(n);
  }
  bool pending = c.out.Used() > 0;
  if (pending != c.writing) {
    c.writing = pending;
    Watch(c.fd, uint64_t(&c - conns_.data()), pending ? EPOLLIN | EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
  }
  return true;
}

bool EpollClient::Failed(const Conn& c, const char* what) const {
  fprintf(stderr, "ERROR connection %zu: %s: %s\n", size_t(&c - conns_.data()), what, strerror(errno));
  return false;
}

// ---- echo over UDP (W4; W4u unconnected) ----

int EpollClient::RunUdp() {
  std::vector<int> fds(size_t(opt_.conns), -1);
  std::vector<EchoFlow> flows(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    fds[i] = OpenUdp();
    if (fds[i] < 0) {
      perror("ERROR udp socket");
      return 1;
    }
    Watch(fds[i], i, EPOLLIN, EPOLL_CTL_ADD);
    flows[i] = echo_.MakeFlow(uint32_t(i));
  }
  std::unique_ptr<uint8_t[]> buf(new uint8_t[65536]);
  std::unique_ptr<uint8_t[]> out(new uint8_t[echo_.Size()]);
  echo_.Begin();
  for (size_t i = 0; i < fds.size(); ++i) SendDatagrams(fds[i], flows[i], out.get());
  uint64_t lastEcho = NowNs();
  epoll_event events[kMaxEvents];
  int status = 0;
  while (!echo_.Finished() && status == 0) {
    uint64_t before = echo_.Echoes();
    int n = Wait(events, 50);
    for (int i = 0; i < n && status == 0; ++i) {
      size_t k = events[i].data.u64;
      if (!ReceiveDatagrams(fds[k], flows[k], buf.get(), out.get())) status = 1;
    }
    uint64_t now = NowNs();
    if (echo_.Echoes() != before) {
      lastEcho = now;
    } else if (now - lastEcho > 200000000ull) {  // the windows were lost: start them anew
      lastEcho = now;
      for (size_t i = 0; i < fds.size(); ++i) {
        echo_.GiveUp(flows[i]);
        SendDatagrams(fds[i], flows[i], out.get());
      }
    }
  }
  for (int fd : fds) close(fd);
  if (status == 0) echo_.Report(kClient);
  return status;
}

// A non-blocking datagram socket, connected to the peer, or for an
// unconnected run bound to any address and an ephemeral port; -1 on failure.
int EpollClient::OpenUdp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in any{};
  any.sin_family = AF_INET;  // INADDR_ANY, port 0: the kernel picks the port
  int rc = opt_.unconnected ? bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any)
                            : connect(fd, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool EpollClient::ReceiveDatagrams(int fd, EchoFlow& flow, uint8_t* buf, uint8_t* out) {
  for (int i = 0; i < 64; ++i) {
    bool fromPeer = true;
    ssize_t n = ReceiveDatagram(fd, buf, &fromPeer);
    if (n < 0) return errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED;
    if (!fromPeer) continue;  // another sender's datagram: not an echo
    if (!echo_.ConsumeDatagram(flow, buf, size_t(n))) return false;
    SendDatagrams(fd, flow, out);
  }
  return true;
}

// One datagram into `buf`: its length, or -1 with errno. Unconnected, the
// sender is taken too and `*fromPeer` says whether it is the peer.
ssize_t EpollClient::ReceiveDatagram(int fd, uint8_t* buf, bool* fromPeer) {
  if (!opt_.unconnected) return recv(fd, buf, 65536, MSG_DONTWAIT);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd, buf, 65536, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  *fromPeer = SamePeer(reinterpret_cast<const sockaddr*>(&from), peer_);
  return n;
}

void EpollClient::SendDatagrams(int fd, EchoFlow& flow, uint8_t* out) {
  const sockaddr* to = opt_.unconnected ? reinterpret_cast<const sockaddr*>(&peer_) : nullptr;
  socklen_t toLen = to ? sizeof peer_ : 0;
  while (echo_.Wants(flow)) {
    echo_.Produce(flow, out);
    sendto(fd, out, echo_.Size(), MSG_DONTWAIT, to, toLen);  // a refused datagram counts as lost
  }
}

// ---- connect storm (W5) and hold (W6) ----

int EpollClient::RunConnects() {
  ConnectRun run(opt_);
  size_t slots = size_t(run.Holding() ? run.Total() : opt_.window);
  std::vector<int> fds(slots, -1);
  held_.assign(slots, false);
  std::vector<uint32_t> free;
  for (size_t i = slots; i-- > 0;) free.push_back(uint32_t(i));
  run.Begin();
  epoll_event events[kMaxEvents];
  int status = StartConnects(run, fds, free) ? 0 : 1;
  while (status == 0 && !run.Done()) {
    int n = Wait(events, 1000);
    for (int i = 0; i < n && status == 0; ++i) {
      const uint64_t tag = events[i].data.u64;
      bool ok = (tag & kGracefulTag) ? OnGracefulEvent(run, fds, free, int(uint32_t(tag)), events[i].events)
                                     : OnConnectDone(run, fds, free, uint32_t(tag));
      if (!ok) status = 1;
    }
    if (status == 0 && !StartConnects(run, fds, free)) status = 1;
  }
  if (status == 0) run.Report(kClient);
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  for (size_t fd = 0; fd < shut_.size(); ++fd) {
    if (shut_[fd]) close(int(fd));
  }
  return status;
}

bool EpollClient::StartConnects(ConnectRun& run, std::vector<int>& fds, std::vector<uint32_t>& free) {
  while (run.MayStart()) {
    uint32_t slot = free.back();
    free.pop_back();
    fds[slot] = OpenTcp(slot);
    if (fds[slot] < 0) {
      perror("ERROR connect");
      return false;
    }
    run.Started();
  }
  return true;
}

bool EpollClient::OnConnectDone(ConnectRun& run, std::vector<int>& fds, std::vector<uint32_t>& free, uint32_t slot) {
  int fd = fds[slot];
  if (held_[slot]) {
    fprintf(stderr, "ERROR held connection %u closed by the server\n", slot);
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    fprintf(stderr, "ERROR connect: %s\n", strerror(err));
    return false;
  }
  run.Opened();
  if (run.Holding()) {
    held_[slot] = true;
    Watch(fd, slot, EPOLLIN, EPOLL_CTL_MOD);  // idle, but ready to read like any client
    return true;
  }
  if (Graceful()) {
    shutdown(fd, SHUT_WR);
    shut_[size_t(fd)] = true;
  } else {
    close(fd);
  }
  fds[slot] = -1;
  free.push_back(slot);
  run.Closed();
  return true;
}

// Graceful storm: the connect's end, or, on a socket shut down, the server's
// answer, read before the close.
bool EpollClient::OnGracefulEvent(ConnectRun& run, std::vector<int>& fds, std::vector<uint32_t>& free,
                                  int fd, uint32_t events) {
  if (!shut_[size_t(fd)]) return OnConnectDone(run, fds, free, slotOfFd_[size_t(fd)]);
  if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return true;
  char byte;
  ssize_t ignored = recv(fd, &byte, 1, 0);  // the reset: fails with ECONNRESET
  (void)ignored;
  shut_[size_t(fd)] = false;
  close(fd);
  return true;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::RunClient<bench::EpollClient>(argc, argv); }
