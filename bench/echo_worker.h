// echo_worker.h - one thread of the echo server: its own epoll instance, its
// own SO_REUSEPORT listeners (plain and encrypted TCP) and datagram sockets,
// one of each per address the server listens on, and the connections it
// accepted.
#ifndef ZELKOR_BENCH_ECHO_WORKER_H
#define ZELKOR_BENCH_ECHO_WORKER_H

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include <memory>
#include <thread>
#include <unordered_set>
#include <vector>

namespace bench {

class EchoConn;

class EchoWorker {
 public:
  EchoWorker();
  ~EchoWorker();
  EchoWorker(const EchoWorker&) = delete;
  EchoWorker& operator=(const EchoWorker&) = delete;

  // Before Start(): takes over a socket of the given kind.
  void AddTcpListener(int fd, bool crypt);
  void AddDatagramSocket(int fd);
  void Start();
  // Asks the thread to end and waits for it. Any thread.
  void Stop();
  // CPU time the thread has used, in nanoseconds. Any thread, while it runs.
  uint64_t CpuNs() const;

 private:
  enum class Kind { kTcp, kCrypt, kUdp, kWake };
  struct Source {
    int fd;
    Kind kind;
  };

  void Run();
  void AddSource(int fd, Kind kind);
  void OnSource(const Source& src);
  void Watch(int fd, uint64_t tag, uint32_t events);
  void AcceptAll(int listener, bool crypt);
  void OnConn(EchoConn* conn, uint32_t events);
  void SetInterest(EchoConn* conn);
  void Drop(EchoConn* conn);
  void EchoDatagrams(int fd);

  int epfd_;
  int wake_;  // eventfd: Stop() writes it
  std::vector<Source> sources_;  // listeners, datagram sockets, the eventfd; owned
  clockid_t cpuClock_{};
  std::thread thread_;
  std::unique_ptr<uint8_t[]> dgrams_;  // room for a batch of datagrams
  std::unordered_set<EchoConn*> conns_;  // owned; deleted when dropped or at the end
};

}  // namespace bench

#endif  // ZELKOR_BENCH_ECHO_WORKER_H
