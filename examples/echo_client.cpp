// echo_client.cpp - a complete zelkor host: connects to an echo peer, sends
// one segment, waits (at most 5 s) for its echo or an error, closes the
// connection and stops the library.
//
//   build/tools/zelkor-peer --tcp 7000          # the echo peer, in one terminal
//   build/examples/echo_client 127.0.0.1 7000   # in another
//
// Prints the echo and exits 0, or says what went wrong and exits 1.
// ZELKOR_LOG=1 in the environment shows the library's own log lines.
#include <zelkor.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

using namespace Zelkor;

// Library diagnostics, on stderr when asked for. Any thread may call Log.
struct StderrLogger : Logger {
  bool enabled = std::getenv("ZELKOR_LOG") != nullptr;
  void Log(const char* fmt, ...) override {
    if (!enabled) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
  }
};

// A segment: u32 length of the whole segment, u32 uri, u16 result code (all
// little-endian), then the body. The host owns the packet it returns.
Packet* MakeSegment(uint32_t uri, uint16_t res, const char* body) {
  uint32_t len = 10 + static_cast<uint32_t>(std::strlen(body));
  Packet* p = PacketAlloc(len);
  if (p == nullptr) return nullptr;
  for (int i = 0; i < 4; ++i) {
    p->data[i] = static_cast<uint8_t>(len >> (8 * i));
    p->data[4 + i] = static_cast<uint8_t>(uri >> (8 * i));
  }
  p->data[8] = static_cast<uint8_t>(res);
  p->data[9] = static_cast<uint8_t>(res >> 8);
  std::memcpy(p->data + 10, body, len - 10);
  return p;
}

// Events arrive on the library's loop thread; main() waits for the outcome.
class EchoHandler : public EvHandler {
 public:
  void OnEvent(ConnEvent ev, Packet* packet) override {
    if (ev.event == EV_CONNECTED) {  // ready: send the segment
      Packet* p = MakeSegment(1, 200, "hello, zelkor");
      int rc = p ? ConnSend(ev.connId, p) : ERR_NO_MEMORY;
      PacketRelease(p);  // the library holds its own reference while it sends
      if (rc != 0) Finish("send failed: " + std::to_string(rc));
    } else if (ev.event == EV_DATA) {  // the echo; the host owns the packet
      std::string body;
      if (packet->len >= 10)
        body.assign(reinterpret_cast<const char*>(packet->data) + 10, packet->len - 10);
      PacketRelease(packet);
      Finish("", body);
    } else if (ev.event == EV_ERROR) {
      // A negative ERR_* code, a positive system error number (Windows
      // numbering everywhere: 1225 connection refused, 64 reset by the peer),
      // or 0: the peer's bytes are not segments.
      Finish("connection failed: EV_ERROR " + std::to_string(ev.value));
    }
  }

  // The echoed body, or the reason there is none. Any thread but the loop's.
  bool Wait(std::chrono::seconds timeout, std::string* echo, std::string* error) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return done_; })) {
      *error = "no echo within " + std::to_string(timeout.count()) + " s";
      return false;
    }
    *echo = echo_;
    *error = error_;
    return error_.empty();
  }

 private:
  void Finish(std::string error, std::string echo = "") {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    done_ = true;
    error_ = std::move(error);
    echo_ = std::move(echo);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_, as are the two below
  std::string echo_;
  std::string error_;
};

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "127.0.0.1";
  int port = argc > 2 ? std::atoi(argv[2]) : 7000;
  in_addr addr{};
  if (inet_pton(AF_INET, host, &addr) != 1 || port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: echo_client [IPV4_ADDRESS [PORT]]\n");
    return 2;
  }

  StderrLogger logger;
  EchoHandler handler;  // outlives the connection: declared before, closed before it goes
  if (ZelkorInit(&logger) != 0) {
    std::fprintf(stderr, "echo_client: ZelkorInit failed\n");
    return 1;
  }
  ConnAttr attr{};
  attr.type = CONN_TYPE_TCP;
  attr.remoteIp = addr.s_addr;                     // network byte order
  attr.remotePort = static_cast<uint16_t>(port);  // host byte order
  attr.evHandler = &handler;
  int id = ConnCreate(&attr);
  std::string echo, error;
  bool ok = false;
  if (id < 0) {
    error = "ConnCreate failed: " + std::to_string(id);
  } else if (int rc = ConnConnect(static_cast<uint32_t>(id)); rc != 0) {
    error = "ConnConnect failed: " + std::to_string(rc);
  } else {
    ok = handler.Wait(std::chrono::seconds(5), &echo, &error);
  }
  if (id > 0) ConnClose(static_cast<uint32_t>(id));  // also after an error; no event after it
  ZelkorUninit();

  if (!ok) {
    std::fprintf(stderr, "echo_client: %s:%d: %s\n", host, port, error.c_str());
    return 1;
  }
  std::printf("echo from %s:%d: \"%s\"\n", host, port, echo.c_str());
  return 0;
}
