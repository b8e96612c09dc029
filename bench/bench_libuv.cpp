// bench_libuv.cpp - the client on libuv: one loop run by one thread. Reading
// stays started on every connection, with the connection's buffer handed out
// by the allocation callback; the segments produced while a write is under
// way gather in a second buffer and go out as the next write.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <uv.h>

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

// Runs echo over TCP, echo over UDP or a series of connects against a server, all inside libuv
// callbacks on one thread. Those callbacks are plain functions, so handles and requests carry a
// pointer in their data field through which a callback finds its Conn, UdpSock or client. EchoRun
// and ConnectRun set how much may be outstanding and say when the run is over; the callbacks move
// the bytes, ask them, and call Stop(). Run() then prints the report or returns the failure kept
// in status_, and the destructor closes the handles that are still open.
constexpr char kClient[] = "libuv";

struct Chunk {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t len = 0;
};

class UvClient;

// Holds its handle and requests by value, and libuv keeps pointers to them. The object must
// therefore not move, nor be freed before the close of its handle is complete.
struct Conn {
  uv_tcp_t tcp;
  uv_connect_t connect;
  // One request is enough for all writes, as writeBusy lets only one be under way at a time.
  uv_write_t write;
  UvClient* client = nullptr;
  EchoFlow flow;
  std::unique_ptr<uint8_t[]> in;  // made by the first allocation callback
  uint32_t inHead = 0, inTail = 0;
  Chunk pending;  // produced, not yet handed to a write
  Chunk writing;  // under way
  bool writeBusy = false;
};

class UvClient {
 public:
  explicit UvClient(const BenchOptions& opt);
  ~UvClient();
  int Run();

 private:
  void Fail(const char* what, int err);
  // uv_stop only sets a flag, so callbacks due in the current loop iteration may still run after
  // it.
  void Stop() { uv_stop(&loop_); }
  // Valid only for handles whose data is a Conn: a UDP socket's data is its UdpSock, and the
  // timer's is the client itself.
  static UvClient* Of(void* data) { return static_cast<Conn*>(data)->client; }

  void StartEcho();
  static void OnConnected(uv_connect_t* req, int status);
  static void OnAlloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  static void OnRead(uv_stream_t* s, ssize_t n, const uv_buf_t* buf);
  bool TakeSegments(Conn* c);
  void Produce(Conn* c);
  void Write(Conn* c);
  static void OnWritten(uv_write_t* req, int status);

  void StartUdp();
  static void OnUdpAlloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  static void OnUdpRecv(uv_udp_t* h, ssize_t n, const uv_buf_t* buf, const sockaddr* addr, unsigned flags);
  struct UdpSock {
    uv_udp_t udp;
    UvClient* client = nullptr;
    EchoFlow flow;
  };
  int OpenUdp(UdpSock* u);
  void UdpFill(UdpSock* u);
  static void OnUdpWatch(uv_timer_t* t);

  void StartConnects();
  void ConnectMore();
  static void OnAttempt(uv_connect_t* req, int status);
  static void OnIdleAlloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  static void OnIdleRead(uv_stream_t* s, ssize_t n, const uv_buf_t* buf);
  static void OnAttemptClosed(uv_handle_t* h);

  const BenchOptions& opt_;
  uv_loop_t loop_;
  EchoRun echo_;
  sockaddr_in peer_{};
  std::vector<std::unique_ptr<Conn>> conns_;
  int up_ = 0;
  int status_ = 0;
  // UDP
  std::vector<std::unique_ptr<UdpSock>> udp_;
  uv_timer_t timer_;
  std::unique_ptr<uint8_t[]> udpIn_;
  std::unique_ptr<uint8_t[]> udpOut_;
  uint64_t udpSeen_ = 0;
  uint64_t udpLastEcho_ = 0;
  // connection workloads
  std::unique_ptr<ConnectRun> run_;
  std::vector<Conn*> live_;  // storm attempts and held connections, owned
};

UvClient::UvClient(const BenchOptions& opt) : opt_(opt), echo_(opt) {
  uv_loop_init(&loop_);
  uv_ip4_addr(opt.host.c_str(), opt.Port(), &peer_);
}

// uv_close only requests the close, and libuv uses the handle's memory until the loop has carried
// it out. That is why the loop runs once more before live_ is deleted and before the members
// conns_ and udp_ are destroyed. Handles already closing are skipped, since closing one twice is
// an error.
UvClient::~UvClient() {
  // Close every handle, let the loop run the close callbacks, then end it.
  uv_walk(&loop_, [](uv_handle_t* h, void*) { if (!uv_is_closing(h)) uv_close(h, nullptr); }, nullptr);
  uv_run(&loop_, UV_RUN_DEFAULT);
  uv_loop_close(&loop_);
  for (Conn* c : live_) delete c;
}

int UvClient::Run() {
  if (opt_.gracefulClose) return RefuseGracefulClose(kClient);
  if (opt_.kind == WorkloadKind::kEcho) StartEcho();
  else if (opt_.kind == WorkloadKind::kUdp) StartUdp();
  else StartConnects();
  uv_run(&loop_, UV_RUN_DEFAULT);
  if (status_ != 0) return status_;
  if (run_) run_->Report(kClient);
  else echo_.Report(kClient);
  return 0;
}

void UvClient::Fail(const char* what, int err) {
  // err is a libuv code, or 0 where the bytes received were wrong and there is no code to
  // translate.
  fprintf(stderr, "ERROR %s: %s\n", what, err ? uv_strerror(err) : "bad data");
  status_ = 1;
  Stop();
}

// ---- echo over TCP ----

void UvClient::StartEcho() {
  for (int i = 0; i < opt_.conns; ++i) {
    conns_.emplace_back(new Conn);
    Conn* c = conns_.back().get();
    c->client = this;
    c->flow = echo_.MakeFlow(uint32_t(i));
    uv_tcp_init(&loop_, &c->tcp);
    c->tcp.data = c;
    c->connect.data = c;
    c->write.data = c;
    int err = uv_tcp_connect(&c->connect, &c->tcp, reinterpret_cast<const sockaddr*>(&peer_), OnConnected);
    if (err) return Fail("connect", err);
  }
}

void UvClient::OnConnected(uv_connect_t* req, int status) {
  Conn* c = static_cast<Conn*>(req->data);
  UvClient* self = c->client;
  if (status < 0) return self->Fail("connect", status);
  uv_tcp_nodelay(&c->tcp, 1);
  uint32_t outCap = uint32_t(self->echo_.Depth()) * self->echo_.Size();
  c->pending.bytes.reset(new uint8_t[outCap]);
  c->writing.bytes.reset(new uint8_t[outCap]);
  // Reading begins at once, so a close by the server is noticed even while other connections are
  // still coming up.
  uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), OnAlloc, OnRead);
  // Holds the traffic back until the last connection is up; that one begins the run and sends the
  // first window for all of them.
  if (++self->up_ < self->opt_.conns) return;
  self->echo_.Begin();
  for (auto& conn : self->conns_) {
    self->Produce(conn.get());
    self->Write(conn.get());
  }
}

// libuv calls this just before it reads, which makes it the place to find room. The region handed
// out starts at inTail, so OnRead only has to advance inTail by the count; the suggested size is
// not used.
void UvClient::OnAlloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  Conn* c = static_cast<Conn*>(h->data);
  uint32_t cap = c->client->opt_.RecvBufferSize();
  if (!c->in) c->in.reset(new uint8_t[cap]);
  // With a 1000-byte buffer, 300-byte segments, inHead 600 and inTail 800, the 200 free bytes are
  // fewer than a segment. The 200 unconsumed bytes move to the front, and 800 become free.
  if (cap - c->inTail < c->client->echo_.Size()) {
    memmove(c->in.get(), c->in.get() + c->inHead, c->inTail - c->inHead);
    c->inTail -= c->inHead;
    c->inHead = 0;
  }
  *buf = uv_buf_init(reinterpret_cast<char*>(c->in.get() + c->inTail), cap - c->inTail);
}

void UvClient::OnRead(uv_stream_t* s, ssize_t n, const uv_buf_t*) {
  Conn* c = static_cast<Conn*>(s->data);
  UvClient* self = c->client;
  // A count of 0 means that nothing was there to read, not that the stream ended.
  if (n == 0) return;
  // The end of the stream arrives as the negative UV_EOF, so a close by the server fails the run
  // too.
  if (n < 0) return self->Fail("read", int(n));
  c->inTail += uint32_t(n);
  if (!self->TakeSegments(c)) return self->Fail("echo", 0);
  if (self->echo_.Finished()) return self->Stop();
  self->Write(c);
}

// EchoRun reports in `used` how many bytes it took, and calls Produce through the lambda so that
// new segments gather in pending. On false the offsets stay as they were, and OnRead ends the run.
bool UvClient::TakeSegments(Conn* c) {
  uint32_t used = 0;
  if (!echo_.TakeSegments(c->flow, c->in.get() + c->inHead, c->inTail - c->inHead, &used,
                          [&] { Produce(c); }))
    return false;
  c->inHead += used;
  // With nothing left over, both offsets return to 0, which spares OnAlloc a memmove.
  if (c->inHead == c->inTail) c->inHead = c->inTail = 0;
  return true;
}

// Relies on Wants() to stop it: pending has room for Depth() segments, and no other check is made
// here.
void UvClient::Produce(Conn* c) {
  while (echo_.Wants(c->flow)) {
    echo_.Produce(c->flow, c->pending.bytes.get() + c->pending.len);
    c->pending.len += echo_.Size();
  }
}

void UvClient::Write(Conn* c) {
  if (c->writeBusy || c->pending.len == 0) return;
  // Produce goes on filling pending while libuv reads from writing. The buffer that comes back is
  // empty, because OnWritten set its len to 0.
  std::swap(c->pending, c->writing);
  c->writeBusy = true;
  // The descriptor may be a local, as uv_write copies it; the bytes it points to must stay
  // unchanged until OnWritten.
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(c->writing.bytes.get()), c->writing.len);
  int err = uv_write(&c->write, reinterpret_cast<uv_stream_t*>(&c->tcp), &buf, 1, OnWritten);
  if (err) Fail("write", err);
}

void UvClient::OnWritten(uv_write_t* req, int status) {
  Conn* c = static_cast<Conn*>(req->data);
  if (status < 0) return c->client->Fail("write", status);
  c->writeBusy = false;
  c->writing.len = 0;
  // Sends what gathered during the write; a Write call made in that time returned without doing
  // anything.
  c->client->Write(c);
}

// ---- echo over UDP ----

void UvClient::StartUdp() {
  uv_timer_init(&loop_, &timer_);
  timer_.data = this;
  for (int i = 0; i < opt_.conns; ++i) {
    udp_.emplace_back(new UdpSock);
    UdpSock* u = udp_.back().get();
    u->client = this;
    uv_udp_init(&loop_, &u->udp);
    u->udp.data = u;
    int err = OpenUdp(u);
    if (err) return Fail(opt_.unconnected ? "udp bind" : "udp connect", err);
    u->flow = echo_.MakeFlow(uint32_t(i));
  }
  // Larger than the biggest UDP payload, so no datagram is cut short.
  udpIn_.reset(new uint8_t[65536]);
  udpOut_.reset(new uint8_t[echo_.Size()]);
  echo_.Begin();
  udpLastEcho_ = NowNs();
  for (auto& u : udp_) uv_udp_recv_start(&u->udp, OnUdpAlloc, OnUdpRecv);
  // The timer repeats by itself every 50 ms, so OnUdpWatch does not start it again.
  uv_timer_start(&timer_, OnUdpWatch, 50, 50);
  for (auto& u : udp_) UdpFill(u.get());
}

// Connects the socket to the peer, or for an unconnected run binds it to any
// address and an ephemeral port: 0 or a libuv error.
int UvClient::OpenUdp(UdpSock* u) {
  if (!opt_.unconnected) return uv_udp_connect(&u->udp, reinterpret_cast<const sockaddr*>(&peer_));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  return uv_udp_bind(&u->udp, reinterpret_cast<const sockaddr*>(&any), 0);
}

// Datagrams are handled as they arrive: one receive buffer serves all sockets.
void UvClient::OnUdpAlloc(uv_handle_t* h, size_t, uv_buf_t* buf) {
  UvClient* self = static_cast<UdpSock*>(h->data)->client;
  *buf = uv_buf_init(reinterpret_cast<char*>(self->udpIn_.get()), 65536);
}

void UvClient::OnUdpRecv(uv_udp_t* h, ssize_t n, const uv_buf_t*, const sockaddr* addr, unsigned) {
  UdpSock* u = static_cast<UdpSock*>(h->data);
  UvClient* self = u->client;
  // A refusal tells of an earlier datagram that met a closed port, and 0 without an address means
  // there is nothing more to read. A count of 0 with an address is a real but empty datagram and
  // goes on to ConsumeDatagram.
  if (n == UV_ECONNREFUSED || (n == 0 && !addr)) return;
  if (n < 0) return self->Fail("udp receive", int(n));
  if (self->opt_.unconnected && !SamePeer(addr, self->peer_)) return;  // another sender's datagram
  if (!self->echo_.ConsumeDatagram(u->flow, self->udpIn_.get(), size_t(n))) return self->Fail("echo", 0);
  if (self->echo_.Finished()) return self->Stop();
  self->UdpFill(u);
}

void UvClient::UdpFill(UdpSock* u) {
  // libuv takes a null address on a connected UDP socket and needs a destination on an unconnected
  // one.
  const sockaddr* to = opt_.unconnected ? reinterpret_cast<const sockaddr*>(&peer_) : nullptr;
  while (echo_.Wants(u->flow)) {
    // uv_udp_try_send either sends at once or fails, and does not keep the buffer, so one buffer
    // serves every datagram on every socket.
    echo_.Produce(u->flow, udpOut_.get());
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(udpOut_.get()), echo_.Size());
    uv_udp_try_send(&u->udp, &buf, 1, to);  // a refused datagram counts as lost
  }
}

// Windows that brought no echo for 200 ms are given up as lost.
void UvClient::OnUdpWatch(uv_timer_t* t) {
  UvClient* self = static_cast<UvClient*>(t->data);
  uint64_t now = NowNs();
  // If the echo count is 500 at one tick and still 500 at those that follow, udpLastEcho_ keeps
  // the time of the first, and the first tick more than 200 ms later gives up the windows of all
  // sockets.
  if (self->echo_.Echoes() != self->udpSeen_) {
    self->udpSeen_ = self->echo_.Echoes();
    self->udpLastEcho_ = now;
  } else if (now - self->udpLastEcho_ > 200000000ull) {
    // Gives the new windows a full 200 ms of their own before they can be given up in turn.
    self->udpLastEcho_ = now;
    for (auto& u : self->udp_) {
      self->echo_.GiveUp(u->flow);
      self->UdpFill(u.get());
    }
  }
}

// ---- connect storm and hold ----

void UvClient::StartConnects() {
  run_.reset(new ConnectRun(opt_));
  live_.reserve(size_t(run_->Total()));
  run_->Begin();
  ConnectMore();
}

void UvClient::ConnectMore() {
  while (run_->MayStart()) {
    // Counted before MayStart() is asked again, so that the loop sees this attempt as under way.
    run_->Started();
    Conn* c = new Conn;
    c->client = this;
    c->tcp.data = c;
    c->connect.data = c;
    uv_tcp_init(&loop_, &c->tcp);
    int err = uv_tcp_connect(&c->connect, &c->tcp, reinterpret_cast<const sockaddr*>(&peer_), OnAttempt);
    if (err) return Fail("connect", err);
    // A held connection stays listed until the destructor deletes it. One of a storm is not
    // listed, as OnAttemptClosed deletes it.
    if (run_->Holding()) live_.push_back(c);
  }
}

void UvClient::OnAttempt(uv_connect_t* req, int status) {
  Conn* c = static_cast<Conn*>(req->data);
  UvClient* self = c->client;
  if (status < 0) return self->Fail("connect", status);
  self->run_->Opened();
  if (self->run_->Holding()) {
    // Without a read started, libuv would not report that the server closed a held connection.
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->tcp), OnIdleAlloc, OnIdleRead);
    // Only the loop is stopped; the connections stay open, so Run() reports while they are still
    // held.
    if (self->run_->Done()) return self->Stop();
    return self->ConnectMore();
  }
  // The close completes later and libuv needs the handle until then, so deleting c and counting it
  // as closed are left to the callback.
  uv_close(reinterpret_cast<uv_handle_t*>(&c->tcp), OnAttemptClosed);
}

// Held connections expect no data: one small buffer serves all of them.
void UvClient::OnIdleAlloc(uv_handle_t*, size_t, uv_buf_t* buf) {
  // Sharing is fine because the contents are never looked at: data of any kind fails the run.
  static char scratch[64];
  *buf = uv_buf_init(scratch, sizeof scratch);
}

void UvClient::OnIdleRead(uv_stream_t* s, ssize_t n, const uv_buf_t*) {
  // Data passes code 0, which Fail prints as "bad data"; a close or an error passes its own code.
  // A count of 0 means nothing was read and is ignored.
  if (n != 0) Of(s->data)->Fail("held connection", n < 0 ? int(n) : 0);
}

void UvClient::OnAttemptClosed(uv_handle_t* h) {
  Conn* c = static_cast<Conn*>(h->data);
  // Fetched before the delete, since c cannot be used after it.
  UvClient* self = c->client;
  delete c;
  self->run_->Closed();
  if (self->run_->Done()) return self->Stop();
  self->ConnectMore();
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::RunClient<bench::UvClient>(argc, argv); }
