// bench_asio.cpp - the client on standalone Asio: one io_context run by one
// thread, asynchronous operations throughout. Per connection one read is
// always pending; the segments produced while a write is under way gather in
// a second buffer and go out as the next write.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <asio.hpp>
#include <memory>
#include <vector>

#include "bench_options.h"
#include "client_main.h"
#include "connect_run.h"
#include "echo_run.h"
#include "proc_stats.h"
#include "segment_pattern.h"

namespace bench {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// Drives one of three workloads against a server: echo over TCP, echo over UDP, or opening
// connections in bulk. Run() starts the chosen one and then stays in io_.run(); from there on the
// work happens in completion handlers on that one thread, so the shared counters and buffers need
// no locks. EchoRun or ConnectRun decides how much may be outstanding and when the run is over,
// while the code here moves the bytes and starts the next operations. A handler ends the run by
// stopping io_, after setting status_ to 1 on failure, and Run() then returns that status or
// prints the report.
constexpr char kClient[] = "asio";

struct Chunk {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t len = 0;
};

// Lives on the heap behind conns_, so the raw Conn* captured by the handlers stays valid while the
// vector grows. The bytes from inHead up to inTail are received but not yet consumed.
struct Conn {
  explicit Conn(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  EchoFlow flow;
  std::unique_ptr<uint8_t[]> in;
  uint32_t inHead = 0, inTail = 0;
  Chunk pending;  // produced, not yet handed to a write
  Chunk writing;  // under way
  bool writeBusy = false;
};

class AsioClient {
 public:
  explicit AsioClient(const BenchOptions& opt)
      : opt_(opt),
        echo_(opt),
        peer_(asio::ip::make_address_v4(opt.host), opt.Port()),
        udpPeer_(peer_.address(), peer_.port()) {}
  int Run();

 private:
  void Fail(const char* what, const asio::error_code& ec);
  // After an echo was taken (`ok`: it checked out): true while the run goes
  // on; otherwise the loop is stopped, failed when !ok.
  bool Going(bool ok);

  void StartEcho();
  void OnConnected(Conn* c, const asio::error_code& ec);
  void Read(Conn* c);
  void OnRead(Conn* c, const asio::error_code& ec, size_t n);
  bool TakeSegments(Conn* c);
  void Produce(Conn* c);
  void Write(Conn* c);

  void StartUdp();
  struct UdpSock {
    explicit UdpSock(asio::io_context& io) : sock(io) {}
    udp::socket sock;
    udp::endpoint from;  // unconnected: the sender of the datagram received
    EchoFlow flow;
    std::unique_ptr<uint8_t[]> in;
    std::vector<Chunk> slots;  // one datagram each, reused once its send completed
    // True from the moment a slot is filled until its send completes; the slot's bytes must not
    // change in between.
    std::vector<bool> busy;
  };
  void UdpOpen(UdpSock* u);
  void UdpRead(UdpSock* u);
  void OnUdpRead(UdpSock* u, const asio::error_code& ec, size_t n);
  void UdpFill(UdpSock* u);
  void UdpSend(UdpSock* u, size_t slot);
  void UdpWatch();

  void StartConnects();
  void ConnectMore();
  void OnAttempt(tcp::socket* s, const asio::error_code& ec);

  const BenchOptions& opt_;
  // Declared before the sockets and the timer so that it is destroyed after them, as their
  // destructors still use it. The hint 1 tells Asio that a single thread runs it.
  asio::io_context io_{1};
  EchoRun echo_;
  // Must stay ahead of udpPeer_, whose initializer reads it: members are initialized in the order
  // of their declaration.
  tcp::endpoint peer_;
  udp::endpoint udpPeer_;
  std::vector<std::unique_ptr<Conn>> conns_;
  int up_ = 0;
  int status_ = 0;
  // UDP
  std::vector<std::unique_ptr<UdpSock>> udp_;
  std::unique_ptr<asio::steady_timer> timer_;
  uint64_t udpSeen_ = 0;
  uint64_t udpLastEcho_ = 0;
  // connection workloads
  std::unique_ptr<ConnectRun> run_;
  std::vector<std::unique_ptr<tcp::socket>> held_;
};

int AsioClient::Run() {
  if (opt_.gracefulClose) return RefuseGracefulClose(kClient);
  if (opt_.kind == WorkloadKind::kEcho) StartEcho();
  else if (opt_.kind == WorkloadKind::kUdp) StartUdp();
  else StartConnects();
  io_.run();
  if (status_ != 0) return status_;
  if (run_) run_->Report(kClient);
  else echo_.Report(kClient);
  return 0;
}

void AsioClient::Fail(const char* what, const asio::error_code& ec) {
  fprintf(stderr, "ERROR %s: %s\n", what, ec.message().c_str());
  status_ = 1;
  // Handlers still waiting are not run any more, so run() returns once the current handler does.
  io_.stop();
}

bool AsioClient::Going(bool ok) {
  if (!ok) status_ = 1;
  if (ok && !echo_.Finished()) return true;
  io_.stop();
  return false;
}

// ---- echo over TCP ----

void AsioClient::StartEcho() {
  for (int i = 0; i < opt_.conns; ++i) {
    conns_.emplace_back(new Conn(io_));
    Conn* c = conns_.back().get();
    c->flow = echo_.MakeFlow(uint32_t(i));
    c->sock.async_connect(peer_, [this, c](const asio::error_code& ec) { OnConnected(c, ec); });
  }
}

void AsioClient::OnConnected(Conn* c, const asio::error_code& ec) {
  if (ec) return Fail("connect", ec);
  c->sock.set_option(tcp::no_delay(true));
  c->in.reset(new uint8_t[opt_.RecvBufferSize()]);
  // Room for a full window: at depth 8 with 64-byte segments, 512 bytes. Each of the two buffers
  // gets this size, since they trade places on every write.
  uint32_t outCap = uint32_t(echo_.Depth()) * echo_.Size();
  c->pending.bytes.reset(new uint8_t[outCap]);
  c->writing.bytes.reset(new uint8_t[outCap]);
  // Reading starts before the run does, so a connection that the server drops while others are
  // still connecting is reported.
  Read(c);
  // Only the last connection to come up gets past this line: of four, the first three return with
  // up_ at 1, 2 and 3, and the fourth begins the run and sends the first window on every
  // connection.
  if (++up_ < opt_.conns) return;
  echo_.Begin();
  for (auto& conn : conns_) {
    Produce(conn.get());
    Write(conn.get());
  }
}

void AsioClient::Read(Conn* c) {
  // Makes room for at least one more segment. With a 4096-byte buffer, 1000-byte segments, inHead
  // 3000 and inTail 3500, only 596 bytes are free, so the 500 unconsumed ones move to the front
  // and 3596 become free.
  if (opt_.RecvBufferSize() - c->inTail < echo_.Size()) {
    memmove(c->in.get(), c->in.get() + c->inHead, c->inTail - c->inHead);
    c->inTail -= c->inHead;
    c->inHead = 0;
  }
  // Asio writes into this region until OnRead is called, so the buffer must not be compacted or
  // reset meanwhile. Calling Read just once at the start and then at the end of OnRead keeps to
  // that.
  c->sock.async_read_some(asio::buffer(c->in.get() + c->inTail, opt_.RecvBufferSize() - c->inTail),
                          [this, c](const asio::error_code& ec, size_t n) { OnRead(c, ec, n); });
}

void AsioClient::OnRead(Conn* c, const asio::error_code& ec, size_t n) {
  if (ec) return Fail("read", ec);
  c->inTail += uint32_t(n);
  // TakeSegments may have added to pending, hence the Write that follows. When the run ends here,
  // neither a write nor a read is started.
  if (!Going(TakeSegments(c))) return;
  Write(c);
  Read(c);
}

bool AsioClient::TakeSegments(Conn* c) {
  uint32_t used = 0;
  if (!echo_.TakeSegments(c->flow, c->in.get() + c->inHead, c->inTail - c->inHead, &used,
                          [&] { Produce(c); }))
    return false;
  // Bytes that EchoRun did not take stay between inHead and inTail and are offered again together
  // with the next read.
  c->inHead += used;
  if (c->inHead == c->inTail) c->inHead = c->inTail = 0;
  return true;
}

// Appends to pending and leaves writing alone, so it may run during a write. The capacity is not
// checked here: the buffer holds Depth() segments, and Wants() has to turn false by then.
void AsioClient::Produce(Conn* c) {
  while (echo_.Wants(c->flow)) {
    echo_.Produce(c->flow, c->pending.bytes.get() + c->pending.len);
    c->pending.len += echo_.Size();
  }
}

void AsioClient::Write(Conn* c) {
  if (c->writeBusy || c->pending.len == 0) return;
  // pending receives the buffer of the last completed write, whose len was set back to 0, so it
  // starts out empty.
  std::swap(c->pending, c->writing);
  c->writeBusy = true;
  asio::async_write(c->sock, asio::buffer(c->writing.bytes.get(), c->writing.len),
                    [this, c](const asio::error_code& ec, size_t) {
                      if (ec) return Fail("write", ec);
                      c->writeBusy = false;
                      c->writing.len = 0;
                      // Sends what gathered meanwhile. If 256 bytes are being written and echoes
                      // add 128 to pending, the Write in OnRead returns at once because writeBusy
                      // is set, and this call sends the 128.
                      Write(c);
                    });
}

// ---- echo over UDP ----

void AsioClient::StartUdp() {
  timer_.reset(new asio::steady_timer(io_));
  for (int i = 0; i < opt_.conns; ++i) {
    udp_.emplace_back(new UdpSock(io_));
    UdpSock* u = udp_.back().get();
    UdpOpen(u);
    u->flow = echo_.MakeFlow(uint32_t(i));
    u->in.reset(new uint8_t[65536]);
    u->slots.resize(size_t(echo_.Depth()) * 2);
    for (Chunk& s : u->slots) s.bytes.reset(new uint8_t[echo_.Size()]);
    u->busy.assign(u->slots.size(), false);
  }
  echo_.Begin();
  // Starts the 200 ms allowance now; left at 0, the first tick could already look like a long
  // silence.
  udpLastEcho_ = NowNs();
  for (auto& u : udp_) {
    UdpRead(u.get());
    UdpFill(u.get());
  }
  UdpWatch();
}

// Connects the socket to the peer, or for an unconnected run binds it to any
// address and an ephemeral port.
void AsioClient::UdpOpen(UdpSock* u) {
  if (!opt_.unconnected) return u->sock.connect(udpPeer_);
  u->sock.open(udp::v4());
  u->sock.bind(udp::endpoint(udp::v4(), 0));
}

void AsioClient::UdpRead(UdpSock* u) {
  auto buf = asio::buffer(u->in.get(), 65536);
  auto done = [this, u](const asio::error_code& ec, size_t n) { OnUdpRead(u, ec, n); };
  if (opt_.unconnected) u->sock.async_receive_from(buf, u->from, done);
  else u->sock.async_receive(buf, done);
}

void AsioClient::OnUdpRead(UdpSock* u, const asio::error_code& ec, size_t n) {
  // The refusal belongs to an earlier datagram that met a closed port, not to this read, so the
  // read is simply started again.
  if (ec == asio::error::connection_refused) return UdpRead(u);
  if (ec) return Fail("receive", ec);
  if (opt_.unconnected && u->from != udpPeer_) return UdpRead(u);  // another sender's datagram
  if (!Going(echo_.ConsumeDatagram(u->flow, u->in.get(), n))) return;
  UdpFill(u);
  UdpRead(u);
}

void AsioClient::UdpFill(UdpSock* u) {
  while (echo_.Wants(u->flow)) {
    // The slots are used in turn. At depth 8 there are 16, so with sent at 20 the datagram goes
    // into slot 4, last used when sent was 4.
    size_t slot = u->flow.sent % u->slots.size();
    if (u->busy[slot]) return;  // its send has not completed yet: fill again later
    u->busy[slot] = true;
    echo_.Produce(u->flow, u->slots[slot].bytes.get());
    UdpSend(u, slot);
  }
}

// The result of the send is ignored: a datagram that failed counts as lost, and UdpWatch recovers
// from it. Completion only frees the slot; filling goes on with the next echo or when the window
// is given up.
void AsioClient::UdpSend(UdpSock* u, size_t slot) {
  auto buf = asio::buffer(u->slots[slot].bytes.get(), echo_.Size());
  auto done = [u, slot](const asio::error_code&, size_t) { u->busy[slot] = false; };
  if (opt_.unconnected) u->sock.async_send_to(buf, udpPeer_, done);
  else u->sock.async_send(buf, done);
}

// Every 50 ms: windows that brought no echo for 200 ms are given up as lost.
void AsioClient::UdpWatch() {
  timer_->expires_after(std::chrono::milliseconds(50));
  timer_->async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    uint64_t now = NowNs();
    // The time noted is that of the tick, not of the echo: an echo at 10 ms is noted by the tick
    // at 50 ms, so the windows are given up no earlier than 250 ms. An echo on one socket restarts
    // the wait for all of them.
    if (echo_.Echoes() != udpSeen_) {
      udpSeen_ = echo_.Echoes();
      udpLastEcho_ = now;
    } else if (now - udpLastEcho_ > 200000000ull) {
      udpLastEcho_ = now;
      for (auto& u : udp_) {
        echo_.GiveUp(u->flow);
        UdpFill(u.get());
      }
    }
    UdpWatch();
  });
}

// ---- connect storm and hold ----

void AsioClient::StartConnects() {
  run_.reset(new ConnectRun(opt_));
  if (run_->Holding()) held_.reserve(size_t(run_->Total()));
  run_->Begin();
  ConnectMore();
}

void AsioClient::ConnectMore() {
  while (run_->MayStart()) {
    run_->Started();
    // The handler owns the socket from here on. OnAttempt puts it under a unique_ptr first, so it
    // is freed on each path that does not move it into held_.
    tcp::socket* s = new tcp::socket(io_);
    s->async_connect(peer_, [this, s](const asio::error_code& ec) { OnAttempt(s, ec); });
  }
}

void AsioClient::OnAttempt(tcp::socket* s, const asio::error_code& ec) {
  std::unique_ptr<tcp::socket> sock(s);
  if (ec) return Fail("connect", ec);
  run_->Opened();
  if (run_->Holding()) {
    // Idle but watched for input, without a buffer of its own.
    sock->async_wait(tcp::socket::wait_read, [this](const asio::error_code& e) {
      // No data is expected on a held connection, so becoming readable without an error is
      // reported as end of file. operation_aborted only means that the wait was cancelled on this
      // side, for example by closing the socket.
      if (e != asio::error::operation_aborted) Fail("held connection", e ? e : asio::error::eof);
    });
    // Moving the pointer leaves the socket object where it is, so the wait started above stays
    // valid.
    held_.push_back(std::move(sock));
  } else {
    sock->close();
    run_->Closed();
  }
  if (run_->Done()) {
    io_.stop();  // Run() reports while the held sockets are still open
    return;
  }
  ConnectMore();
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::RunClient<bench::AsioClient>(argc, argv); }
