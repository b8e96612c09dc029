// peer_server.cpp - the event loop of zelkor-peer.
#include "peer_server.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>
#endif
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "peer_log.h"

namespace ZelkorPeer {
namespace {

// Loop tags of the sockets that are not connections.
char kTcpTag;
char kUdpTag;
char kSignalTag;

// Reading stops while a connection has this much unwritten echo queued.
constexpr size_t kMaxQueued = 16 * 1024 * 1024;
constexpr size_t kReadSize = 64 * 1024;
// Datagrams echoed per readiness event before other sockets get a turn.
constexpr int kDatagramBurst = 64;

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

std::string LastNetErrorText() { return NetErrorText(NetError()); }

#ifdef _WIN32
// Windows has no signalfd: the handler raises this flag and the loop wakes
// at least this often to look at it.
volatile std::sig_atomic_t gStopSignal = 0;
constexpr int kSignalPollMs = 100;
extern "C" void OnStopSignal(int sig) { gStopSignal = sig; }
#endif

}  // namespace

struct PeerServer::Connection {
  Connection(const PeerOptions& opts, uint64_t id, PeerSocket sock) : fd(sock), session(opts, id) {}

  PeerSocket fd;                   // the accepted socket
  PeerSession session;             // protocol state
  std::deque<OutChunk> out;        // bytes waiting to be written
  size_t headOffset = 0;           // bytes of out.front() already written
  bool headArmed = false;          // the pause of out.front() is running
  Clock::time_point headDue;       // when out.front() may be written
  PeerSession::Verdict end = PeerSession::Verdict::kContinue;  // what follows the last write
  bool peerClosed = false;         // the client half-closed the stream
  bool draining = false;           // FIN sent; reading until the client closes too
  bool wantWrite = false;          // the socket refused bytes; waiting for writability
  uint32_t interest = ReadinessLoop::kRead;  // events registered with the loop

  size_t Queued() const {
    size_t n = 0;
    for (const OutChunk& chunk : out) n += chunk.bytes.size();
    return n - headOffset;
  }
};

PeerServer::PeerServer(const PeerOptions& opts) : opts_(opts) {}

PeerServer::~PeerServer() {
  for (auto& entry : conns_) CloseSocket(entry.first->fd);
  for (PeerSocket s : {tcp_, udp_})
    if (s != kNoSocket) CloseSocket(s);
#ifndef _WIN32
  for (int fd : {signals_, reserveFd_})
    if (fd >= 0) close(fd);
#endif
}

bool PeerServer::Open(std::string* error) {
  if (!NetStartup(error) || !loop_.Open(error)) return false;
#ifndef _WIN32
  reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
  if (!OpenSignals(error)) return false;
  if (opts_.tcp && !OpenTcp(error)) return false;
  if (opts_.udp && !OpenUdp(error)) return false;
  return true;
}

namespace {

// Binds sock to the configured address and port; returns the bound port or
// 0 with *error set.
uint16_t BindSocket(PeerSocket sock, const PeerOptions& opts, uint16_t port, const char* what,
                    std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr = opts.bindAddr;
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = std::string("cannot bind ") + what + " " + opts.bindText + ":" +
             std::to_string(port) + ": " + LastNetErrorText();
    return 0;
  }
  PeerSockLen len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

bool PeerServer::OpenTcp(std::string* error) {
  tcp_ = OpenSocket(SOCK_STREAM);
  if (tcp_ == kNoSocket) {
    *error = "socket: " + LastNetErrorText();
    return false;
  }
#ifndef _WIN32
  // On Windows the same option lets a second listener share the port.
  int one = 1;
  setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  tcpPort_ = BindSocket(tcp_, opts_, opts_.tcpPort, "tcp", error);
  if (tcpPort_ == 0) return false;
  // The kernel caps the backlog at net.core.somaxconn.
  if (listen(tcp_, 65535) != 0) {
    *error = "listen: " + LastNetErrorText();
    return false;
  }
  return loop_.Add(tcp_, ReadinessLoop::kRead, &kTcpTag, error);
}

bool PeerServer::OpenUdp(std::string* error) {
  udp_ = OpenSocket(SOCK_DGRAM);
  if (udp_ == kNoSocket) {
    *error = "socket: " + LastNetErrorText();
    return false;
  }
  udpPort_ = BindSocket(udp_, opts_, opts_.udpPort, "udp", error);
  if (udpPort_ == 0) return false;
  return loop_.Add(udp_, ReadinessLoop::kRead, &kUdpTag, error);
}

bool PeerServer::OpenSignals(std::string* error) {
#ifdef _WIN32
  (void)error;
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  return true;
#else
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signals_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals_ < 0) {
    *error = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  return loop_.Add(signals_, ReadinessLoop::kRead, &kSignalTag, error);
#endif
}

int PeerServer::Run() {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opts_.timeoutSec));
  std::vector<ReadinessLoop::Event> events;
  std::string error;
  while (!stop_ && !CountReached()) {
    Clock::time_point now = Clock::now();
    if (opts_.timeoutSec > 0 && now >= deadline) {
      PeerLog("timeout after %g s, exiting", opts_.timeoutSec);
      break;
    }
    int budget = WaitBudgetMs(now);
    if (opts_.timeoutSec > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      budget = budget < 0 ? static_cast<int>(left) : std::min<int>(budget, static_cast<int>(left));
    }
#ifdef _WIN32
    budget = budget < 0 ? kSignalPollMs : std::min(budget, kSignalPollMs);
#endif
    if (!loop_.Wait(budget, &events, &error)) {
      PeerLog("%s", error.c_str());
      return 1;
    }
    for (const ReadinessLoop::Event& ev : events) Dispatch(ev.tag, ev.events);
#ifdef _WIN32
    if (gStopSignal != 0) {
      PEER_DETAIL("signal %d, exiting", static_cast<int>(gStopSignal));
      stop_ = true;
    }
#endif
    RunDuePauses();
    Bury();
  }
  PEER_DETAIL("exiting: %llu connections/datagrams served", U(finished_));
  return 0;
}

int PeerServer::WaitBudgetMs(Clock::time_point now) const {
  if (pausing_.empty()) return -1;
  Clock::time_point next = Clock::time_point::max();
  for (Connection* c : pausing_) next = std::min(next, c->headDue);
  if (next <= now) return 0;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1);
}

bool PeerServer::CountReached() const {
  return opts_.count != kUnlimited && finished_ >= static_cast<uint64_t>(opts_.count);
}

void PeerServer::Dispatch(void* tag, uint32_t events) {
  if (tag == &kTcpTag) return AcceptAll();
  if (tag == &kUdpTag) return EchoDatagrams();
  if (tag == &kSignalTag) {
#ifndef _WIN32
    signalfd_siginfo info{};
    if (read(signals_, &info, sizeof info) == sizeof info)
      PEER_DETAIL("signal %u, exiting", info.ssi_signo);
#endif
    stop_ = true;
    return;
  }
  Connection* c = static_cast<Connection*>(tag);
  if (c->fd == kNoSocket) return;  // closed earlier in this batch
  if (events & ReadinessLoop::kRead) OnReadable(c);
  if (c->fd != kNoSocket && (events & ReadinessLoop::kWrite)) Flush(c);
  if (c->fd != kNoSocket && (events & ReadinessLoop::kHangup) && !(c->interest & ReadinessLoop::kRead))
    CloseNow(c, "hung up");
}

void PeerServer::AcceptAll() {
  for (;;) {
    PeerSocket s = AcceptSocket(tcp_);
    if (s != kNoSocket) {
      AcceptOne(s);
      continue;
    }
    int err = NetError();
    if (NetInterrupted(err) || NetAbortedAccept(err)) continue;
    if (NetOutOfDescriptors(err) && reserveFd_ >= 0) {
      ShedOne();
      continue;
    }
    if (!NetWouldBlock(err)) PeerLog("accept: %s", NetErrorText(err).c_str());
    return;
  }
}

void PeerServer::ShedOne() {
  // Give up the spare descriptor to take the connection off the queue and
  // close it; otherwise the listener would stay ready for ever.
  PeerLog("out of file descriptors (%zu connections), refusing one", conns_.size());
#ifndef _WIN32
  close(reserveFd_);
  PeerSocket shed = AcceptSocket(tcp_);
  if (shed != kNoSocket) CloseSocket(shed);
  reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
}

void PeerServer::AcceptOne(PeerSocket s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  auto owned = std::make_unique<Connection>(opts_, nextId_++, s);
  Connection* c = owned.get();
  std::string error;
  if (!loop_.Add(s, ReadinessLoop::kRead, c, &error)) {
    PeerLog("%s", error.c_str());
    CloseSocket(s);
    return;
  }
  conns_.emplace(c, std::move(owned));
  PEER_DETAIL("conn %llu: accepted", U(c->session.id()));
  Apply(c, c->session.Start());
}

void PeerServer::EchoDatagrams() {
  uint8_t buf[65536];
  for (int i = 0; i < kDatagramBurst; ++i) {
    sockaddr_in from{};
    PeerSockLen fromLen = sizeof from;
    long n = recvfrom(udp_, reinterpret_cast<char*>(buf), sizeof buf, 0,
                      reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      // A refused earlier echo shows up here; it is no reason to stop.
      int err = NetError();
      if (NetInterrupted(err) || NetRefused(err)) continue;
      if (!NetWouldBlock(err)) PeerLog("recvfrom: %s", NetErrorText(err).c_str());
      return;
    }
    PEER_DETAIL("udp: datagram of %ld bytes from %s:%u", n, inet_ntoa(from.sin_addr),
                ntohs(from.sin_port));
    if (sendto(udp_, reinterpret_cast<const char*>(buf), static_cast<int>(n), 0,
               reinterpret_cast<sockaddr*>(&from), fromLen) < 0)
      PeerLog("udp: echo to %s:%u failed: %s", inet_ntoa(from.sin_addr), ntohs(from.sin_port),
              LastNetErrorText().c_str());
    ++finished_;
  }
}

void PeerServer::OnReadable(Connection* c) {
  uint8_t buf[kReadSize];
  long n = RecvBytes(c->fd, buf, sizeof buf);
  if (n < 0) {
    int err = NetError();
    if (NetWouldBlock(err) || NetInterrupted(err)) return;
    PEER_DETAIL("conn %llu: read: %s", U(c->session.id()), NetErrorText(err).c_str());
    return CloseNow(c, "after a read error");
  }
  if (n == 0) {
    PEER_DETAIL("conn %llu: client closed the stream", U(c->session.id()));
    if (c->draining) return CloseNow(c, "after the client's close");
    c->peerClosed = true;
    return Flush(c);
  }
  if (c->draining || c->end != PeerSession::Verdict::kContinue) return;  // past the last echo
  Apply(c, c->session.OnBytes(buf, static_cast<size_t>(n), &c->out));
}

void PeerServer::Apply(Connection* c, PeerSession::Verdict v) {
  if (v == PeerSession::Verdict::kFail) {
    PeerLog("conn %llu: %s, closing", U(c->session.id()), c->session.failure().c_str());
    return CloseNow(c, "after a protocol error");
  }
  c->end = v;
  Flush(c);
}

void PeerServer::Flush(Connection* c) {
  while (!c->out.empty()) {
    OutChunk& head = c->out.front();
    if (head.pauseMs > 0 && c->headOffset == 0) {
      Clock::time_point now = Clock::now();
      if (!c->headArmed) {
        c->headArmed = true;
        c->headDue = now + std::chrono::milliseconds(head.pauseMs);
      }
      if (now < c->headDue) {
        pausing_.insert(c);
        break;
      }
      pausing_.erase(c);
    }
    long n = SendBytes(c->fd, head.bytes.data() + c->headOffset, head.bytes.size() - c->headOffset);
    if (n < 0) {
      int err = NetError();
      if (NetInterrupted(err)) continue;
      if (NetWouldBlock(err)) {
        c->wantWrite = true;
        break;
      }
      PEER_DETAIL("conn %llu: send: %s", U(c->session.id()), NetErrorText(err).c_str());
      return CloseNow(c, "after a send error");
    }
    c->headOffset += static_cast<size_t>(n);
    if (c->headOffset == head.bytes.size()) {
      c->out.pop_front();
      c->headOffset = 0;
      c->headArmed = false;
    }
  }
  if (c->out.empty()) {
    c->wantWrite = false;
    if (c->end != PeerSession::Verdict::kContinue || c->peerClosed) return Finish(c);
  }
  UpdateInterest(c);
}

void PeerServer::Finish(Connection* c) {
  if (c->end == PeerSession::Verdict::kReset) {
    ResetOnClose(c->fd);
    return CloseNow(c, "with a reset");
  }
  if (c->peerClosed) return CloseNow(c, "after the client's close");
  if (c->draining) return;
  // Close our direction and wait for the client's: closing with unread
  // bytes in the socket would turn the close into a reset.
  ShutdownSend(c->fd);
  c->draining = true;
  PEER_DETAIL("conn %llu: closing after %llu segments", U(c->session.id()), U(c->session.echoed()));
  UpdateInterest(c);
}

void PeerServer::CloseNow(Connection* c, const char* how) {
  PEER_DETAIL("conn %llu: closed %s", U(c->session.id()), how);
  loop_.Remove(c->fd);
  CloseSocket(c->fd);
  c->fd = kNoSocket;
  pausing_.erase(c);
  auto it = conns_.find(c);
  graveyard_.push_back(std::move(it->second));
  conns_.erase(it);
  ++finished_;
}

void PeerServer::UpdateInterest(Connection* c) {
  bool reading = !c->peerClosed &&
                 (c->draining || (c->end == PeerSession::Verdict::kContinue && c->Queued() < kMaxQueued));
  uint32_t want = (reading ? ReadinessLoop::kRead : 0u) | (c->wantWrite ? ReadinessLoop::kWrite : 0u);
  if (want == c->interest) return;
  loop_.Modify(c->fd, want, c);
  c->interest = want;
}

void PeerServer::RunDuePauses() {
  if (pausing_.empty()) return;
  Clock::time_point now = Clock::now();
  std::vector<Connection*> due;
  for (Connection* c : pausing_)
    if (c->headDue <= now) due.push_back(c);
  for (Connection* c : due)
    if (c->fd != kNoSocket) Flush(c);
}

void PeerServer::Bury() { graveyard_.clear(); }

}  // namespace ZelkorPeer
