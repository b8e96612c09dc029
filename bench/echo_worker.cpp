// echo_worker.cpp - the epoll loop of one echo-server thread.
#include "echo_worker.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "echo_conn.h"

namespace bench {
namespace {

// epoll tags: a connection is tagged with its EchoConn address (even), one of
// the worker's own sockets with its index in sources_ shifted left, plus one.
uint64_t SourceTag(size_t index) { return (uint64_t(index) << 1) | 1; }

constexpr int kBatch = 64;            // datagrams per recvmmsg / sendmmsg
constexpr size_t kDatagramRoom = 65536;

}  // namespace

EchoWorker::EchoWorker()
    : epfd_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      dgrams_(new uint8_t[kBatch * kDatagramRoom]) {
  AddSource(wake_, Kind::kWake);
}

EchoWorker::~EchoWorker() {
  for (EchoConn* conn : conns_) delete conn;
  for (const Source& src : sources_) close(src.fd);
  close(epfd_);
}

void EchoWorker::AddTcpListener(int fd, bool crypt) { AddSource(fd, crypt ? Kind::kCrypt : Kind::kTcp); }

void EchoWorker::AddDatagramSocket(int fd) { AddSource(fd, Kind::kUdp); }

void EchoWorker::AddSource(int fd, Kind kind) {
  sources_.push_back({fd, kind});
  Watch(fd, SourceTag(sources_.size() - 1), EPOLLIN);
}

void EchoWorker::Start() {
  thread_ = std::thread([this] { Run(); });
  pthread_getcpuclockid(thread_.native_handle(), &cpuClock_);
}

void EchoWorker::Stop() {
  uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) perror("eventfd");
  if (thread_.joinable()) thread_.join();
}

uint64_t EchoWorker::CpuNs() const {
  timespec ts{};
  clock_gettime(cpuClock_, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void EchoWorker::Watch(int fd, uint64_t tag, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = tag;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) perror("epoll_ctl add");
}

void EchoWorker::Run() {
  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(epfd_, events, 256, -1);
    if (n < 0 && errno != EINTR) perror("epoll_wait");
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (!(tag & 1)) {
        OnConn(reinterpret_cast<EchoConn*>(tag), events[i].events);
        continue;
      }
      const Source& src = sources_[tag >> 1];
      if (src.kind == Kind::kWake) return;
      OnSource(src);
    }
  }
}

void EchoWorker::OnSource(const Source& src) {
  if (src.kind == Kind::kUdp) EchoDatagrams(src.fd);
  else AcceptAll(src.fd, src.kind == Kind::kCrypt);
}

void EchoWorker::AcceptAll(int listener, bool crypt) {
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) perror("accept4");
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The server closes only after the client has: an abortive close answers
    // the client's FIN with a reset, so neither side keeps a TIME_WAIT socket.
    // Tens of thousands of those would otherwise fill the ephemeral port range
    // during the connection workloads.
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    EchoConn* conn = new EchoConn(fd, crypt);
    conns_.insert(conn);
    Watch(fd, reinterpret_cast<uint64_t>(conn), EPOLLIN);
  }
}

void EchoWorker::OnConn(EchoConn* conn, uint32_t events) {
  bool ok = true;
  if (conn->writing) {
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ok = conn->OnWritable();
  } else if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    ok = conn->OnReadable();
  }
  if (!ok) {
    Drop(conn);
    return;
  }
  if (conn->WantsWrite() != conn->writing) SetInterest(conn);
}

void EchoWorker::SetInterest(EchoConn* conn) {
  conn->writing = conn->WantsWrite();
  epoll_event ev{};
  ev.events = conn->writing ? EPOLLOUT : EPOLLIN;
  ev.data.u64 = reinterpret_cast<uint64_t>(conn);
  if (epoll_ctl(epfd_, EPOLL_CTL_MOD, conn->Fd(), &ev) != 0) perror("epoll_ctl mod");
}

void EchoWorker::Drop(EchoConn* conn) {
  epoll_ctl(epfd_, EPOLL_CTL_DEL, conn->Fd(), nullptr);
  conns_.erase(conn);
  delete conn;
}

void EchoWorker::EchoDatagrams(int fd) {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  memset(msgs, 0, sizeof msgs);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {dgrams_.get() + size_t(i) * kDatagramRoom, kDatagramRoom};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) return;
  for (int i = 0; i < n; ++i) iov[i].iov_len = msgs[i].msg_len;
  // A datagram the socket cannot take now is dropped, as the network would.
  if (sendmmsg(fd, msgs, unsigned(n), MSG_DONTWAIT) < 0 && errno != EAGAIN) perror("sendmmsg");
}

}  // namespace bench
