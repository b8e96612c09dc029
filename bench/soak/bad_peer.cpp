// bad_peer.cpp - sockets of the misbehaving peer.
#include "bad_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "soak_segment.h"

namespace ZelkorSoak {

namespace {

constexpr Misbehaviour kAll[] = {
    Misbehaviour::kTrickle,    Misbehaviour::kCloseMidSegment, Misbehaviour::kStall,
    Misbehaviour::kBadLength,  Misbehaviour::kKeyGarbage,      Misbehaviour::kSocksGarbage,
    Misbehaviour::kHttpGarbage,
};

int OpenListener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

struct BadPeer::Peer {
  Peer(int f, Misbehaviour what, int variant, uint64_t seed) : fd(f), script(what, variant, seed) {}
  int fd;
  MisbehaviourScript script;
  std::vector<uint8_t> out;  // bytes still to write
  size_t outPos = 0;
  bool hangUp = false;       // close once out is written
  bool trickle = false;
};

BadPeer::BadPeer() = default;
BadPeer::~BadPeer() { Stop(); }

bool BadPeer::Open(std::string* error) {
  for (Misbehaviour what : kAll) {
    for (int v = 0; v < VariantCount(what); ++v) {
      uint16_t port = 0;
      int fd = OpenListener(&port);
      if (fd < 0) {
        *error = std::string("misbehaving peer: cannot listen: ") + std::strerror(errno);
        CloseAll();
        return false;
      }
      listeners_.push_back({fd, what, v});
      ports_[{static_cast<int>(what), v}] = port;
    }
  }
  return true;
}

uint16_t BadPeer::Port(Misbehaviour what, int variant) const {
  auto it = ports_.find({static_cast<int>(what), variant});
  return it == ports_.end() ? 0 : it->second;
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
}

void BadPeer::AcceptAll(const Listener& l) {
  for (;;) {
    int fd = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or out of descriptors: the client's connect then stalls
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto peer = std::make_unique<Peer>(fd, l.what, l.variant, Mix64(++nextSeed_));
    peer->trickle = l.what == Misbehaviour::kTrickle;
    peers_.push_back(std::move(peer));
    accepted_.fetch_add(1);
  }
}

bool BadPeer::ReadFrom(Peer* p) {
  uint8_t buf[16384];
  for (;;) {
    ssize_t n = recv(p->fd, buf, sizeof buf, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (p->script.OnBytes(buf, static_cast<size_t>(n), &p->out) ==
        MisbehaviourScript::Verdict::kCloseAfterWrite)
      p->hangUp = true;
  }
}

bool BadPeer::WriteTo(Peer* p) {
  while (p->outPos < p->out.size()) {
    size_t n = p->out.size() - p->outPos;
    size_t chunk = p->script.NextChunk();
    if (n > chunk) n = chunk;
    ssize_t w = send(p->fd, p->out.data() + p->outPos, n, MSG_NOSIGNAL);
    if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    p->outPos += static_cast<size_t>(w);
    if (p->trickle) break;  // one small piece per pass
  }
  if (p->outPos == p->out.size()) {
    p->out.clear();
    p->outPos = 0;
    if (p->hangUp) return false;
  }
  return true;
}

void BadPeer::Run() {
  std::vector<pollfd> fds;
  while (!stop_.load()) {
    fds.clear();
    bool trickling = false;
    for (const Listener& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
    for (auto& p : peers_) {
      short events = POLLIN;
      if (p->outPos < p->out.size()) {
        events |= POLLOUT;
        if (p->trickle) trickling = true;
      }
      fds.push_back({p->fd, events, 0});
    }
    int ready = poll(fds.data(), fds.size(), trickling ? 1 : 20);
    if (ready < 0) continue;
    const size_t nl = listeners_.size();
    for (size_t i = 0; i < nl; ++i)
      if (fds[i].revents & POLLIN) AcceptAll(listeners_[i]);
    // Peers accepted just now are served from the next pass on.
    const size_t served = fds.size() - nl;
    std::vector<size_t> gone;
    for (size_t i = 0; i < served; ++i) {
      Peer* p = peers_[i].get();
      const short re = fds[nl + i].revents;
      bool alive = true;
      if (re & (POLLIN | POLLHUP | POLLERR)) alive = ReadFrom(p);
      if (alive && p->outPos < p->out.size()) alive = WriteTo(p);
      if (alive && p->hangUp && p->out.empty()) alive = false;
      if (!alive) gone.push_back(i);
    }
    for (size_t k = gone.size(); k-- > 0;) {
      close(peers_[gone[k]]->fd);
      peers_.erase(peers_.begin() + static_cast<long>(gone[k]));
    }
  }
}

}  // namespace ZelkorSoak
