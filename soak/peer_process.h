// peer_process.h - one zelkor-peer process started by the soak: its ports,
// read from the line it prints, and its end.
#ifndef ZELKOR_SOAK_PEER_PROCESS_H
#define ZELKOR_SOAK_PEER_PROCESS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ZelkorSoak {

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts `path` with `args` and waits (at most 10 s) for its
  // "zelkor-peer listening tcp=PORT udp=PORT" line.
  bool Start(const std::string& path, const std::vector<std::string>& args, std::string* error);
  // SIGTERM, then SIGKILL if it has not ended within 5 s.
  void Stop();
  // False once the process has ended (its status is then collected).
  bool Alive();

  uint16_t TcpPort() const { return tcpPort_; }
  uint16_t UdpPort() const { return udpPort_; }
  const std::string& Name() const { return name_; }

 private:
  pid_t pid_ = -1;
  uint16_t tcpPort_ = 0;
  uint16_t udpPort_ = 0;
  std::string name_;  // the arguments, for messages
};

}  // namespace ZelkorSoak

#endif  // ZELKOR_SOAK_PEER_PROCESS_H
