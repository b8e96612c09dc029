// echo_server.cpp - the loopback echo server the benchmark clients talk to.
//
// Several threads, each with its own epoll loop and its own SO_REUSEPORT
// sockets on three shared ports, on every loopback address it is given:
// plain TCP (segments echoed), encrypted TCP (key exchange, then RC4 both
// ways) and UDP (datagrams echoed). A control
// port speaks lines: "stats" answers with the wall clock and every worker
// thread's CPU time, so the harness can tell how busy the server was during a
// run; "quit" ends the server. It prints its ports on one line at start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "echo_worker.h"
#include "proc_stats.h"

namespace bench {
namespace {

struct ServerOptions {
  int threads = 0;
  std::vector<std::string> hosts{"127.0.0.1"};  // the first also carries the control port
  int maxSeconds = 3600;  // the server ends by itself after this long
};

[[noreturn]] void Usage(const char* prog) {
  fprintf(stderr, "usage: %s [--threads N] [--hosts A[,A...]] [--max-seconds S]\n", prog);
  exit(2);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from <= text.size()) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) comma = text.size();
    if (comma > from) out.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

ServerOptions ParseServerOptions(int argc, char** argv) {
  ServerOptions opt;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) Usage(argv[0]);
    if (strcmp(argv[i], "--threads") == 0) opt.threads = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--hosts") == 0) opt.hosts = SplitList(argv[i + 1]);
    else if (strcmp(argv[i], "--max-seconds") == 0) opt.maxSeconds = atoi(argv[i + 1]);
    else Usage(argv[0]);
  }
  if (opt.threads <= 0) {
    int n = int(std::thread::hardware_concurrency()) / 2;
    opt.threads = n < 2 ? 2 : n > 8 ? 8 : n;
  }
  if (opt.maxSeconds <= 0 || opt.hosts.empty()) Usage(argv[0]);
  return opt;
}

[[noreturn]] void Die(const char* what) {
  perror(what);
  exit(1);
}

// A bound socket of `type`; with `port` 0 the system picks one. `reuse`
// shares the port among the workers.
int BoundSocket(int type, const std::string& host, uint16_t port, bool reuse) {
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    fprintf(stderr, "not an IPv4 address: %s\n", host.c_str());
    exit(2);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die(("bind " + host).c_str());
  if (type == SOCK_STREAM && listen(fd, 4096) != 0) Die("listen");
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

uint64_t ProcessCpuNs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval& tv) { return uint64_t(tv.tv_sec) * 1000000000ull + uint64_t(tv.tv_usec) * 1000ull; };
  return ns(ru.ru_utime) + ns(ru.ru_stime);
}

std::string StatsLine(const std::vector<std::unique_ptr<EchoWorker>>& workers) {
  std::string line = "STATS wall_ns=" + std::to_string(NowNs()) + " proc_cpu_ns=" + std::to_string(ProcessCpuNs()) +
                     " threads=" + std::to_string(workers.size()) + " cpu_ns=";
  for (size_t i = 0; i < workers.size(); ++i) {
    if (i) line += ',';
    line += std::to_string(workers[i]->CpuNs());
  }
  return line + "\n";
}

// Serves one control connection; false once "quit" was asked.
bool ServeControl(int fd, const std::vector<std::unique_ptr<EchoWorker>>& workers) {
  std::string pending;
  char buf[256];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    pending.append(buf, size_t(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string cmd = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (cmd == "quit") return false;
      std::string reply = cmd == "stats" ? StatsLine(workers) : "ERROR unknown command\n";
      if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return true;
    }
  }
}

int Main(int argc, char** argv) {
  ServerOptions opt = ParseServerOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  alarm(unsigned(opt.maxSeconds));
  RaiseFileLimit();
  // Every worker has its own sockets on the same three ports, on every address.
  uint16_t tcpPort = 0, cryptPort = 0, udpPort = 0;
  std::vector<std::unique_ptr<EchoWorker>> workers;
  for (int i = 0; i < opt.threads; ++i) {
    workers.emplace_back(new EchoWorker);
    for (const std::string& host : opt.hosts) {
      int tcp = BoundSocket(SOCK_STREAM, host, tcpPort, true);
      int crypt = BoundSocket(SOCK_STREAM, host, cryptPort, true);
      int udp = BoundSocket(SOCK_DGRAM, host, udpPort, true);
      tcpPort = PortOf(tcp);
      cryptPort = PortOf(crypt);
      udpPort = PortOf(udp);
      workers.back()->AddTcpListener(tcp, false);
      workers.back()->AddTcpListener(crypt, true);
      workers.back()->AddDatagramSocket(udp);
    }
  }
  int control = BoundSocket(SOCK_STREAM, opt.hosts[0], 0, false);
  fcntl(control, F_SETFL, fcntl(control, F_GETFL) & ~O_NONBLOCK);  // served blocking, one client at a time
  for (auto& w : workers) w->Start();
  printf("LISTEN tcp=%u crypt=%u udp=%u control=%u threads=%d pid=%d\n", tcpPort, cryptPort, udpPort,
         PortOf(control), opt.threads, int(getpid()));
  fflush(stdout);
  bool running = true;
  while (running) {
    int fd = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    running = ServeControl(fd, workers);
    close(fd);
  }
  for (auto& w : workers) w->Stop();
  workers.clear();
  close(control);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
