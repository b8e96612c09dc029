// peer_server.h - zelkor-peer's event loop: the TCP listener, the UDP echo
// socket and every accepted connection, served by one thread over the
// readiness loop.
#ifndef ZELKOR_PEER_PEER_SERVER_H
#define ZELKOR_PEER_PEER_SERVER_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "peer_net.h"
#include "peer_options.h"
#include "peer_session.h"
#include "readiness_loop.h"

namespace ZelkorPeer {

class PeerServer {
 public:
  // The options must outlive the server.
  explicit PeerServer(const PeerOptions& opts);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Opens the sockets the options ask for; false with a reason in *error.
  bool Open(std::string* error);

  // Bound ports; 0 for a socket that is not open.
  uint16_t tcpPort() const { return tcpPort_; }
  uint16_t udpPort() const { return udpPort_; }

  // Serves until SIGTERM/SIGINT, the count or the timeout; returns the exit
  // status of the program.
  int Run();

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection;

  bool OpenTcp(std::string* error);
  bool OpenUdp(std::string* error);
  bool OpenSignals(std::string* error);
  // Milliseconds the loop may sleep: up to the next pause or the timeout.
  int WaitBudgetMs(Clock::time_point now) const;
  void Dispatch(void* tag, uint32_t events);
  void AcceptAll();
  void AcceptOne(PeerSocket s);
  // Takes one queued connection off the listener when out of descriptors.
  void ShedOne();
  void EchoDatagrams();
  void OnReadable(Connection* c);
  // Writes what may be written now; ends the connection when it is done.
  void Flush(Connection* c);
  void Apply(Connection* c, PeerSession::Verdict v);
  // Ends the connection as its verdict says, once nothing is left to write.
  void Finish(Connection* c);
  void CloseNow(Connection* c, const char* how);
  void UpdateInterest(Connection* c);
  void RunDuePauses();
  void Bury();
  bool CountReached() const;

  const PeerOptions& opts_;
  ReadinessLoop loop_;
  PeerSocket tcp_ = kNoSocket;     // listening socket
  PeerSocket udp_ = kNoSocket;     // datagram echo socket
  int signals_ = -1;               // signalfd for SIGTERM and SIGINT (Linux)
  int reserveFd_ = -1;             // spare descriptor given up to shed a connection at EMFILE (Linux)
  uint16_t tcpPort_ = 0;
  uint16_t udpPort_ = 0;
  uint64_t nextId_ = 1;            // connection numbers for log lines
  uint64_t finished_ = 0;          // TCP connections closed + datagrams echoed
  bool stop_ = false;
  std::unordered_map<Connection*, std::unique_ptr<Connection>> conns_;
  std::unordered_set<Connection*> pausing_;   // first chunk waits for its pause
  std::vector<std::unique_ptr<Connection>> graveyard_;  // closed during this batch
};

}  // namespace ZelkorPeer

#endif  // ZELKOR_PEER_PEER_SERVER_H
