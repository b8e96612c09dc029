// peer_process.cpp - starting and stopping zelkor-peer.
#include "peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace ZelkorSoak {

namespace {

constexpr int kReadyWaitMs = 10000;
constexpr int kStopWaitMs = 5000;

// Reads one line from `fd` within `ms`; false on timeout or end of file.
bool ReadLine(int fd, int ms, std::string* line) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    *line += c;
  }
}

}  // namespace

PeerProcess::~PeerProcess() { Stop(); }

bool PeerProcess::Start(const std::string& path, const std::vector<std::string>& args, std::string* error) {
  name_ = "zelkor-peer";
  for (const std::string& a : args) name_ += " " + a;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    pid_ = -1;
    *error = "cannot start " + path + ": " + std::strerror(rc);
    return false;
  }
  std::string line;
  bool got = ReadLine(out[0], kReadyWaitMs, &line);
  close(out[0]);  // the peer prints nothing more on stdout
  unsigned tcp = 0;
  unsigned udp = 0;
  if (!got || std::sscanf(line.c_str(), "zelkor-peer listening tcp=%u udp=%u", &tcp, &udp) != 2) {
    *error = name_ + ": no listening line (got '" + line + "')";
    Stop();
    return false;
  }
  tcpPort_ = static_cast<uint16_t>(tcp);
  udpPort_ = static_cast<uint16_t>(udp);
  return true;
}

bool PeerProcess::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopWaitMs);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace ZelkorSoak
