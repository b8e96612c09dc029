// misuse_support.cpp - the misuse tests' recorder, servers and fixture.
#include "misuse_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "conn/conn.h"
#include "packet/packet_io.h"

namespace misuse {

using namespace Zelkor;

// ---- LineLog ----

void LineLog::Log(const char* fmt, ...) {
  if (onLine) onLine(fmt);
  char line[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(line, sizeof line, fmt, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.emplace_back(line);
}

size_t LineLog::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

size_t LineLog::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const std::string& l : lines_)
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

// ---- Recorder ----

void Recorder::OnEvent(ConnEvent ev, Packet* packet) {
  bool taken = false;
  Seen seen{ev, {}};
  if (packet && packet->data) seen.data.assign(packet->data, packet->data + packet->len);
  if (react) react(ev, packet, &taken);
  if (!taken) PacketRelease(packet);
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(seen));
  changed_.notify_all();
}

bool Recorder::WaitFor(const std::function<bool(const std::vector<Seen>&)>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kWait, [&] { return done(events_); });
}

bool Recorder::WaitForEvent(uint32_t connId, int event) {
  return WaitFor([&](const std::vector<Seen>& events) {
    for (const Seen& s : events)
      if (s.ev.connId == connId && s.ev.event == event) return true;
    return false;
  });
}

std::vector<Seen> Recorder::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t Recorder::CountOf(uint32_t connId, int event) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Seen& s : events_)
    if (s.ev.connId == connId && s.ev.event == event) ++n;
  return n;
}

// ---- sockets ----

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

namespace {

int BindLoopback(int type, uint16_t* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = Loopback();
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

void SetTimeouts(int fd) {
  timeval tv{static_cast<time_t>(kWait.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

TcpServer::TcpServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listener_ = BindLoopback(SOCK_STREAM, &port_);
  if (listener_ < 0 || listen(listener_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    return;
  }
  acceptor_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      SetTimeouts(fd);
      accepted_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mutex_);
      fds_.push_back(fd);
      served_.emplace_back([this, fd] { serve_(fd); });
    }
  });
}

TcpServer::~TcpServer() {
  stop_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) close(listener_);
  std::lock_guard<std::mutex> lock(mutex_);
  // Wakes serve functions still blocked in a read; the descriptors are
  // closed only after their threads have ended.
  for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  for (std::thread& t : served_) t.join();
  for (int fd : fds_) close(fd);
}

UdpEcho::UdpEcho() {
  fd_ = BindLoopback(SOCK_DGRAM, &port_);
  if (fd_ < 0) {
    ADD_FAILURE() << "cannot bind a UDP socket on loopback";
    return;
  }
  thread_ = std::thread([this] {
    uint8_t buf[65536];
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

bool ReadExactly(int fd, void* buf, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* buf, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string ReadUntil(int fd, const std::string& terminator, size_t max) {
  std::string text;
  char c;
  while (text.size() < max && recv(fd, &c, 1, 0) == 1) {
    text += c;
    if (text.size() >= terminator.size() &&
        text.compare(text.size() - terminator.size(), terminator.size(), terminator) == 0)
      break;
  }
  return text;
}

std::vector<uint8_t> Segment(uint32_t uri, const std::string& body) {
  const uint32_t len = 10 + static_cast<uint32_t>(body.size());
  std::vector<uint8_t> s(len);
  for (int i = 0; i < 4; ++i) {
    s[i] = static_cast<uint8_t>(len >> (8 * i));
    s[4 + i] = static_cast<uint8_t>(uri >> (8 * i));
  }
  s[8] = 200;
  s[9] = 0;
  std::memcpy(s.data() + 10, body.data(), body.size());
  return s;
}

// ---- fixture ----

void MisuseTest::SetUp() {
  packetsAtStart_ = LivePacketCount();
  ASSERT_EQ(ZelkorInit(&log_), 0);
}

void MisuseTest::TearDown() {
  ZelkorUninit();
  EXPECT_EQ(LivePacketCount(), packetsAtStart_) << "packets left alive";
  EXPECT_EQ(CConn::LiveCount(), 0) << "connection objects left alive";
}

ConnAttr MisuseTest::Attr(int type, uint16_t port, EvHandler* handler) {
  ConnAttr attr{};
  attr.type = type;
  attr.remoteIp = Loopback();
  attr.remotePort = port;
  attr.evHandler = handler;
  return attr;
}

bool MisuseTest::WaitConnectionsGone() {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (CConn::LiveCount() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace misuse
