// bad_peer.cpp - sockets of the misbehaving peer.
#include "bad_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "soak_round.h"
#include "soak_segment.h"

namespace ZelkorSoak {

namespace {

constexpr Misbehaviour kAll[] = {
    Misbehaviour::kTrickle,      Misbehaviour::kCloseMidSegment, Misbehaviour::kStall,
    Misbehaviour::kBadLength,    Misbehaviour::kKeyGarbage,      Misbehaviour::kSocksGarbage,
    Misbehaviour::kHttpGarbage,  Misbehaviour::kNeverRead,       Misbehaviour::kSlowRead,
    Misbehaviour::kTrickleLarge, Misbehaviour::kSmallPieces,    Misbehaviour::kSink,
};

constexpr int64_t kIdlePollMs = 20;
// Datagrams above the library's 32 KiB receive, up to the largest there is.
constexpr size_t kOversizedMin = 0x8001;
constexpr size_t kOversizedMax = 65507;

sockaddr_in LoopbackAddr() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool Bound(int fd, uint16_t* port) {
  sockaddr_in addr = LoopbackAddr();
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return false;
  *port = ntohs(addr.sin_port);
  return true;
}

// `receiveBuffer` > 0: set before listen(), so accepted sockets inherit it
// and the window they announce stays small.
int OpenListener(int receiveBuffer, uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (!Bound(fd, port) || listen(fd, 1024) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int OpenUdp(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int buf = 0x400000;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (!Bound(fd, port)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct BadPeer::Peer {
  Peer(int f, Misbehaviour w, int variant, uint64_t seed)
      : fd(f), what(w), pace(PaceOf(w)), script(w, variant, seed) {}
  int fd;
  Misbehaviour what;
  PeerPace pace;
  MisbehaviourScript script;
  std::vector<uint8_t> out;  // bytes still to write
  size_t outPos = 0;
  bool hangUp = false;       // close once out is written
  int64_t nextReadMs = 0;
  int64_t nextWriteMs = 0;
  int endError = -1;         // how reading ended: 0 the end of the stream, else errno
};

BadPeer::BadPeer() = default;
BadPeer::~BadPeer() { Stop(); }

bool BadPeer::Open(std::string* error) {
  for (Misbehaviour what : kAll) {
    for (int v = 0; v < VariantCount(what); ++v) {
      uint16_t port = 0;
      int fd = OpenListener(PaceOf(what).receiveBuffer, &port);
      if (fd < 0) {
        *error = std::string("misbehaving peer: cannot listen: ") + std::strerror(errno);
        CloseAll();
        return false;
      }
      listeners_.push_back({fd, what, v});
      ports_[{static_cast<int>(what), v}] = port;
    }
  }
  oddUdpFd_ = OpenUdp(&oddUdpPort_);
  strangerFd_ = OpenUdp(&strangerPort_);
  if (oddUdpFd_ < 0 || strangerFd_ < 0) {
    *error = std::string("misbehaving peer: cannot open a UDP socket: ") + std::strerror(errno);
    CloseAll();
    return false;
  }
  return true;
}

uint16_t BadPeer::Port(Misbehaviour what, int variant) const {
  auto it = ports_.find({static_cast<int>(what), variant});
  return it == ports_.end() ? 0 : it->second;
}

SinkCounts BadPeer::Sinks() const {
  SinkCounts c;
  c.whole = sinkWhole_.load();
  c.cutShort = sinkCutShort_.load();
  c.reset = sinkReset_.load();
  c.bytes = sinkBytes_.load();
  return c;
}

void BadPeer::Ended(const Peer& p) {
  if (p.what != Misbehaviour::kSink) return;
  const MisbehaviourScript::SinkState& s = p.script.Sink();
  sinkBytes_.fetch_add(s.bytes);
  if (p.endError != 0) {
    sinkReset_.fetch_add(1);
  } else if (s.last && s.whole && p.script.SinkIdle()) {
    sinkWhole_.fetch_add(1);
  } else {
    sinkCutShort_.fetch_add(1);
  }
}

OddUdpCounts BadPeer::OddUdp() const {
  OddUdpCounts c;
  c.echoes = udpEchoes_.load();
  c.empty = udpEmpty_.load();
  c.oversized = udpOversized_.load();
  c.stranger = udpStranger_.load();
  return c;
}

void BadPeer::Start() {
  stop_.store(false);
  thread_ = std::thread([this] { Run(); });
}

void BadPeer::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  CloseAll();
}

void BadPeer::CloseAll() {
  for (const Listener& l : listeners_) close(l.fd);
  listeners_.clear();
  for (auto& p : peers_) close(p->fd);
  peers_.clear();
  for (int* fd : {&oddUdpFd_, &strangerFd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void BadPeer::AcceptAll(const Listener& l) {
  for (;;) {
    int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or out of descriptors: the client's connect then stalls
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    peers_.push_back(std::make_unique<Peer>(fd, l.what, l.variant, Mix64(++nextSeed_)));
    accepted_.fetch_add(1);
    if (l.what == Misbehaviour::kNeverRead) neverReadAccepted_.fetch_add(1);
  }
}

bool BadPeer::ReadFrom(Peer* p, int64_t now) {
  uint8_t buf[16384];
  if (p->pace.neverRead) {
    // Only an error or a hang-up wakes it: the host's side has let go.
    neverReadEnded_.fetch_add(1);
    return false;
  }
  size_t budget = p->pace.readBytes ? p->pace.readBytes : SIZE_MAX;
  const bool wasIdle = p->outPos >= p->out.size();
  while (budget > 0) {
    ssize_t n = recv(p->fd, buf, std::min(sizeof buf, budget), 0);
    if (n == 0) {
      p->endError = 0;
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      p->endError = errno;
      return false;
    }
    budget -= std::min(budget, static_cast<size_t>(n));
    if (p->script.OnBytes(buf, static_cast<size_t>(n), &p->out) == MisbehaviourScript::Verdict::kCloseAfterWrite)
      p->hangUp = true;
  }
  if (p->pace.readEveryMs) p->nextReadMs = now + p->pace.readEveryMs;
  if (wasIdle && p->outPos < p->out.size() && p->pace.firstWriteDelayMs)
    p->nextWriteMs = now + p->pace.firstWriteDelayMs;
  return true;
}

bool BadPeer::WantsWrite(Peer* p, int64_t now, int64_t* wakeMs) {
  if (p->outPos >= p->out.size()) {
    p->out.clear();
    p->outPos = 0;
    if (!p->script.MoreToWrite(&p->out)) return false;
  }
  if (now >= p->nextWriteMs) {
    // A piece a pass and no time between: come back at once.
    if (p->pace.piecesPerPass && !p->pace.writeEveryMs) *wakeMs = std::min(*wakeMs, now + 1);
    return true;
  }
  *wakeMs = std::min(*wakeMs, p->nextWriteMs);
  return false;
}

bool BadPeer::WriteTo(Peer* p, int64_t now) {
  size_t pieces = 0;
  while (p->outPos < p->out.size()) {
    size_t n = std::min(p->out.size() - p->outPos, p->script.NextChunk());
    ssize_t w = send(p->fd, p->out.data() + p->outPos, n, MSG_NOSIGNAL);
    if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    p->outPos += static_cast<size_t>(w);
    if (p->what == Misbehaviour::kTrickleLarge) trickled_.fetch_add(static_cast<uint64_t>(w));
    if (p->pace.piecesPerPass && ++pieces >= p->pace.piecesPerPass) break;
  }
  if (p->pace.writeEveryMs) p->nextWriteMs = now + p->pace.writeEveryMs;
  if (p->outPos == p->out.size()) {
    p->out.clear();
    p->outPos = 0;
    if (p->hangUp) return false;
  }
  return true;
}

// The odd echo answers every datagram, and mixes into its answers empty
// datagrams and ones too large for the host's receive, some from its own
// port and some from the stranger's, with an intact stranger's segment now
// and then. At most one oversized datagram goes with each echo, so the
// host's receive buffer always has room for the echo.
void BadPeer::OddReply(const uint8_t* data, size_t len, const void* from, unsigned fromLen) {
  static std::vector<uint8_t> big(kOversizedMax, 0xA5);
  const sockaddr* to = static_cast<const sockaddr*>(from);
  auto sendFrom = [&](int fd, const void* bytes, size_t n) {
    if (sendto(fd, bytes, n, MSG_NOSIGNAL, to, fromLen) == static_cast<ssize_t>(n)) return true;
    return false;
  };
  oddRng_ = Mix64(oddRng_);
  const uint64_t r = oddRng_;
  if (r % 5 < 2 && sendFrom(oddUdpFd_, nullptr, 0)) udpEmpty_.fetch_add(1);
  if ((r >> 8) % 7 < 2 && sendFrom(strangerFd_, nullptr, 0)) udpEmpty_.fetch_add(1);
  if ((r >> 16) % 3 == 0) {
    const size_t n = kOversizedMin + (r >> 24) % (kOversizedMax - kOversizedMin + 1);
    if (sendFrom((r >> 40) % 3 == 0 ? strangerFd_ : oddUdpFd_, big.data(), n)) udpOversized_.fetch_add(1);
  }
  if ((r >> 44) % 4 == 0) {
    uint8_t seg[256];
    const uint32_t n = kSegmentPrefix + static_cast<uint32_t>((r >> 48) % 200);
    FillSegment(seg, n, kStrangerTag, r, strangerSeq_++);
    if (sendFrom(strangerFd_, seg, n)) udpStranger_.fetch_add(1);
  }
  if (sendFrom(oddUdpFd_, data, len)) udpEchoes_.fetch_add(1);
}

void BadPeer::ServeOddUdp() {
  static uint8_t buf[65536];
  for (int i = 0; i < 64; ++i) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(oddUdpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;  // an error a datagram left behind (port unreachable): go on
    }
    OddReply(buf, static_cast<size_t>(n), &from, fromLen);
  }
}

void BadPeer::Run() {
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    fds.clear();
    const int64_t now = NowMs();
    int64_t wakeMs = now + kIdlePollMs;
    for (const Listener& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
    fds.push_back({oddUdpFd_, POLLIN, 0});
    for (auto& p : peers_) {
      short events = 0;  // errors and hang-ups are reported whatever is asked
      if (!p->pace.neverRead) {
        if (now >= p->nextReadMs) {
          events |= POLLIN;
        } else {
          wakeMs = std::min(wakeMs, p->nextReadMs);
        }
      }
      if (WantsWrite(p.get(), now, &wakeMs)) events |= POLLOUT;
      fds.push_back({p->fd, events, 0});
    }
    int ready = poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wakeMs - now)));
    if (ready < 0) continue;
    const int64_t after = NowMs();
    const size_t nl = listeners_.size();
    for (size_t i = 0; i < nl; ++i)
      if (fds[i].revents & POLLIN) AcceptAll(listeners_[i]);
    if (fds[nl].revents & POLLIN) ServeOddUdp();
    // Peers accepted just now are served from the next pass on.
    const size_t first = nl + 1;
    const size_t served = fds.size() - first;
    std::vector<size_t> gone;
    for (size_t i = 0; i < served; ++i) {
      Peer* p = peers_[i].get();
      const short re = fds[first + i].revents;
      bool alive = true;
      if (re & (POLLIN | POLLHUP | POLLERR)) alive = ReadFrom(p, after);
      // What a read has just produced goes out at once, as far as its pace allows.
      const bool due = p->outPos < p->out.size() && after >= p->nextWriteMs;
      if (alive && ((re & POLLOUT) || due)) alive = WriteTo(p, after);
      if (alive && p->hangUp && p->out.empty()) alive = false;
      if (!alive) gone.push_back(i);
    }
    for (size_t k = gone.size(); k-- > 0;) {
      Ended(*peers_[gone[k]]);
      close(peers_[gone[k]]->fd);
      peers_.erase(peers_.begin() + static_cast<long>(gone[k]));
    }
  }
}

}  // namespace ZelkorSoak
