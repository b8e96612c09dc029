// echo_worker.h - one thread of the echo server: its own epoll instance, its
// own SO_REUSEPORT listeners (plain and encrypted TCP) and datagram socket,
// and the connections it accepted.
#ifndef ZELKOR_BENCH_ECHO_WORKER_H
#define ZELKOR_BENCH_ECHO_WORKER_H

#include <pthread.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include <memory>
#include <thread>
#include <unordered_set>

namespace bench {

class EchoConn;

class EchoWorker {
 public:
  // Takes over the three sockets.
  EchoWorker(int tcpListener, int cryptListener, int udpSocket);
  ~EchoWorker();
  EchoWorker(const EchoWorker&) = delete;
  EchoWorker& operator=(const EchoWorker&) = delete;

  void Start();
  // Asks the thread to end and waits for it. Any thread.
  void Stop();
  // CPU time the thread has used, in nanoseconds. Any thread, while it runs.
  uint64_t CpuNs() const;

 private:
  void Run();
  void Watch(int fd, uint64_t tag, uint32_t events);
  void AcceptAll(int listener, bool crypt);
  void OnConn(EchoConn* conn, uint32_t events);
  void SetInterest(EchoConn* conn);
  void Drop(EchoConn* conn);
  void EchoDatagrams();

  int tcp_;
  int crypt_;
  int udp_;
  int epfd_;
  int wake_;  // eventfd: Stop() writes it
  clockid_t cpuClock_{};
  std::thread thread_;
  std::unique_ptr<uint8_t[]> dgrams_;  // room for a batch of datagrams
  std::unordered_set<EchoConn*> conns_;  // owned; deleted when dropped or at the end
};

}  // namespace bench

#endif  // ZELKOR_BENCH_ECHO_WORKER_H
