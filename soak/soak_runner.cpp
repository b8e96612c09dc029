// soak_runner.cpp - running the soak.
#include "soak_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "conn/conn.h"
#include "fd_exhaustion.h"
#include "packet/packet_io.h"
#include "soak_segment.h"
#include "zelkor.h"

namespace ZelkorSoak {

namespace {

constexpr int64_t kHoldMs = 15000;         // held connections close after this anyway
constexpr int64_t kStageWaitMs = 30000;    // bound of each wait of the descriptor round
constexpr int64_t kDrainWaitMs = 10000;    // bound of the wait for closed connections to go
constexpr int kDescriptorRound = 2;        // the shortage comes as this round (or the last)
constexpr int kFirstHostileRound = 3;      // the first hostile round, at the earliest
constexpr int kWatchEveryMs = 250;
constexpr int64_t kStuckCallMs = 5000;     // ConnClose never waits: a call this long hangs
// Bounds of the memory a connection may hold while a segment arrives: what
// it has received plus a few receive blocks (the one being filled, the one
// posted, a constant); an honest 8 MiB segment may be held twice while it
// is moved into a block of its own.
constexpr int64_t kReceiveBlock = 0x10000;
constexpr int64_t kHeldSlack = 4 * kReceiveBlock;
constexpr int64_t kHonestLen = 0x800000;

std::atomic<uint64_t> gSigpipes{0};

void OnSigpipe(int) { gSigpipes.fetch_add(1); }

// Counts SIGPIPE instead of dying of it: nothing in the soak writes to a
// closed pipe or socket without MSG_NOSIGNAL, so every one is the library's.
void CountSigpipes() {
  struct sigaction sa {};
  sa.sa_handler = OnSigpipe;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

// Ends the process when the run takes far longer than it may, or when a
// call that must return promptly has not: a hang in the library must not
// hang CI. `stuck` returns what hangs, or an empty string.
class Watchdog {
 public:
  Watchdog(int64_t boundMs, std::function<std::string()> stuck, std::function<void(const std::string&)> onExpiry)
      : thread_([this, boundMs, stuck, onExpiry] {
          const int64_t until = NowMs() + boundMs;
          std::unique_lock<std::mutex> lock(mutex_);
          while (!wake_.wait_for(lock, std::chrono::milliseconds(kWatchEveryMs), [this] { return done_; })) {
            std::string what = stuck();
            if (what.empty() && NowMs() < until) continue;
            onExpiry(what.empty() ? "the run did not end within its bound" : what);
            return;
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// A UDP port on loopback where nothing listens and nothing will: outside the
// system's ephemeral range, so no socket bound to port 0 (every connection
// of the library) can be given it while the soak runs. Free when checked.
uint16_t DeadUdpPort() {
  unsigned low = 32768;
  unsigned high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  std::vector<uint16_t> candidates;
  for (unsigned p = 20000; p < 20400 && p < low; ++p) candidates.push_back(static_cast<uint16_t>(p));
  for (unsigned p = high + 1; p <= 65535 && candidates.size() < 800; ++p) candidates.push_back(static_cast<uint16_t>(p));
  for (uint16_t port : candidates) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  return 9;  // discard: nothing listens there on a test machine
}

bool WaitUntil(int64_t boundMs, const std::function<bool()>& done) {
  const int64_t until = NowMs() + boundMs;
  while (!done()) {
    if (NowMs() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The system's count of datagrams dropped because a socket's receive buffer
// was full (RcvbufErrors of /proc/net/snmp), or -1.
long long UdpBufferDrops() {
  FILE* f = std::fopen("/proc/net/snmp", "r");
  if (!f) return -1;
  char names[1024];
  char values[1024];
  long long drops = -1;
  while (std::fgets(names, sizeof names, f) && std::fgets(values, sizeof values, f)) {
    if (std::strncmp(names, "Udp:", 4) != 0) continue;
    char* nameSave = nullptr;
    char* valueSave = nullptr;
    char* name = strtok_r(names, " \n", &nameSave);
    char* value = strtok_r(values, " \n", &valueSave);
    while (name && value) {
      if (std::strcmp(name, "RcvbufErrors") == 0) drops = std::atoll(value);
      name = strtok_r(nullptr, " \n", &nameSave);
      value = strtok_r(nullptr, " \n", &valueSave);
    }
    break;
  }
  std::fclose(f);
  return drops;
}

// Resident memory now (VmRSS), in KiB.
long ResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

long PeakRssKiB() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return use.ru_maxrss;
}

}  // namespace

SoakRunner::SoakRunner(const SoakOptions& opts) : opts_(opts), logger_(&stats_, opts.logPath) {}

PeerProcess* SoakRunner::StartPeer(const std::vector<std::string>& extra, std::string* error) {
  // Every peer ends on its own some time after the soak should have, so a
  // soak that dies leaves nothing running for long.
  const int life = static_cast<int>(opts_.durationSec) + opts_.roundTimeoutSec + 300;
  std::vector<std::string> args = {"--bind", "127.0.0.1", "--timeout", std::to_string(life)};
  args.insert(args.end(), extra.begin(), extra.end());
  auto peer = std::make_unique<PeerProcess>();
  if (!peer->Start(opts_.peerPath, args, error)) return nullptr;
  peers_.push_back(std::move(peer));
  return peers_.back().get();
}

bool SoakRunner::StartPeers(std::string* error) {
  const std::string crypt = std::to_string(kKeyReqUri) + ":" + std::to_string(kKeyResUri);
  PeerProcess* p;
  if (!(p = StartPeer({"--tcp", "0"}, error))) return false;
  ends_.echoTcp = p->TcpPort();
  // Datagrams get a peer of their own: its one socket drains at once, and a
  // burst of TCP work cannot fill its receive buffer.
  if (!(p = StartPeer({"--udp", "0"}, error))) return false;
  ends_.echoUdp = p->UdpPort();
  if (!(p = StartPeer({"--tcp", "0", "--crypt", crypt}, error))) return false;
  ends_.cryptTcp = p->TcpPort();
  if (!(p = StartPeer({"--tcp", "0", "--close-after", std::to_string(ends_.closeAfter)}, error))) return false;
  ends_.closeTcp = p->TcpPort();
  if (!(p = StartPeer({"--tcp", "0", "--reset-after", std::to_string(ends_.resetAfter)}, error))) return false;
  ends_.resetTcp = p->TcpPort();
  if (!(p = StartPeer({"--tcp", "0", "--crypt", crypt, "--crypt-fault", "short"}, error))) return false;
  ends_.keyShortTcp = p->TcpPort();
  if (!(p = StartPeer({"--tcp", "0", "--crypt", crypt, "--crypt-fault", "wrong-uri"}, error))) return false;
  ends_.keyWrongUriTcp = p->TcpPort();
  if (!(p = StartPeer({"--tcp", "0", "--crypt", crypt, "--crypt-fault", "bad-key"}, error))) return false;
  ends_.keyBadKeyTcp = p->TcpPort();
  if (!bad_.Open(error)) return false;
  bad_.Start();
  ends_.bad = &bad_;
  ends_.deadUdp = DeadUdpPort();
  return true;
}

void SoakRunner::StopPeers() {
  for (auto& p : peers_) p->Stop();
  bad_.Stop();
}

bool SoakRunner::PeersAlive() {
  for (auto& p : peers_) {
    if (!p->Alive()) {
      run_.notes.push_back(p->Name() + " ended during the soak");
      return false;
    }
  }
  return true;
}

void SoakRunner::DriveDescriptorStages(RoundParts* parts) {
  std::vector<Session*> survivors;
  std::vector<Session*> starved;
  for (auto& s : parts->sessions) {
    if (s->Plan().startStage == 1) survivors.push_back(s.get());
    if (s->Plan().startStage == 2) starved.push_back(s.get());
  }
  auto reached = [](const std::vector<Session*>& list, uint32_t SessionPlan::*limit) {
    for (Session* s : list)
      if (!s->Ended() && s->Verified() < s->Plan().*limit) return false;
    return true;
  };
  WaitUntil(kStageWaitMs, [&] { return reached(survivors, &SessionPlan::stage2); });
  FdExhaustion shortage;
  std::string error;
  if (shortage.Begin(&error)) {
    run_.descriptorPhase = shortage.Exhausted();
    run_.descriptorFillers = shortage.Fillers();
  } else {
    run_.notes.push_back("descriptor shortage not made: " + error);
  }
  parts->round->SetStage(2);
  WaitUntil(kStageWaitMs, [&] {
    for (Session* s : starved)
      if (!s->Ended()) return false;
    return reached(survivors, &SessionPlan::stage3);
  });
  shortage.End();
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  run_.descriptorLimit = static_cast<long>(lim.rlim_cur);
  parts->round->SetStage(3);
}

int64_t SoakRunner::RunMemoryStage(RoundParts* parts, int stage, uint64_t* sessions) {
  std::vector<Session*> list;
  for (auto& s : parts->sessions)
    if (s->Plan().startStage == stage) list.push_back(s.get());
  *sessions = list.size();
  memory_.BeginPhase();
  parts->round->SetStage(stage);
  WaitUntil(kStageWaitMs, [&] {
    for (Session* s : list)
      if (!s->Ended()) return false;
    return true;
  });
  if (!memory_.Counting() || list.empty()) return -1;
  return memory_.PhasePeak() / static_cast<int64_t>(list.size());
}

void SoakRunner::DriveHostileStages(RoundParts* parts) {
  HostileFigures& h = run_.hostile;
  ++h.rounds;
  uint64_t trickles = 0;
  const uint64_t trickledBefore = bad_.TrickledBytes();
  const int64_t t0 = NowMs();
  const int64_t tricklePeak = RunMemoryStage(parts, 1, &trickles);
  const uint64_t trickled = trickles ? (bad_.TrickledBytes() - trickledBefore) / trickles : 0;
  uint64_t honest = 0;
  const int64_t t1 = NowMs();
  const int64_t honestPeak = RunMemoryStage(parts, 2, &honest);
  const int64_t t2 = NowMs();
  parts->round->SetStage(3);
  std::printf("  hostile round: trickles alone %.1f s, honest 8 MiB segments alone %.1f s, then the rest\n",
              static_cast<double>(t1 - t0) / 1000.0, static_cast<double>(t2 - t1) / 1000.0);
  h.trickles += trickles;
  h.honest += honest;
  if (tricklePeak > h.tricklePeakPerConn) {
    h.tricklePeakPerConn = tricklePeak;
    h.trickledPerConn = trickled;
  }
  if (honestPeak > h.honestPeakPerConn) h.honestPeakPerConn = honestPeak;
  // What a connection may hold: what it has received, and a few blocks.
  if (tricklePeak > static_cast<int64_t>(trickled) + kHeldSlack) {
    ++h.overBound;
    run_.notes.push_back("8 MiB trickle: " + std::to_string(tricklePeak) + " block bytes held per connection after " +
                         std::to_string(trickled) + " bytes received");
  }
  if (honestPeak > 2 * kHonestLen + kHeldSlack) {
    ++h.overBound;
    run_.notes.push_back("honest 8 MiB segment in small pieces: " + std::to_string(honestPeak) +
                         " block bytes held per connection");
  }
}

bool SoakRunner::WaitConnectionsGone(int number) {
  // A closed TCP connection leaves the registry at its next completion.
  if (WaitUntil(kDrainWaitMs, [] { return Zelkor::CConn::LiveCount() == 0; })) return true;
  run_.notes.push_back("round " + std::to_string(number) + ": " + std::to_string(Zelkor::CConn::LiveCount()) +
                       " connection objects still alive 10 s after every connection was closed");
  return false;
}

bool SoakRunner::RunRound(const RoundPlan& plan, int number, bool descriptors) {
  const int64_t start = NowMs();
  RoundParts parts;
  parts.round = std::make_unique<SoakRound>(static_cast<uint32_t>(plan.sessions.size()));
  SoakRound* round = parts.round.get();
  for (const CastPlan& c : plan.casts) {
    sockaddr_in addr{};
    if (c.addr) {
      // The UDP member's peer, named in the packet: TCP sends ignore it.
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(ends_.echoUdp);
    }
    parts.casts.push_back(std::make_unique<CastGroup>(c.members, addr, &stats_));
  }
  std::mt19937 rng(static_cast<uint32_t>(run_.seed + number));
  for (int w = 0; w < opts_.threads; ++w) parts.workers.push_back(std::make_unique<Worker>(&stats_, w));
  for (int g = 0; g < plan.groups; ++g) {
    parts.groups.push_back(std::make_unique<GroupHandler>(&stats_, static_cast<int64_t>(rng() % 30)));
    parts.workers[g % opts_.threads]->AssignGroup(parts.groups.back().get());
  }
  for (size_t i = 0; i < plan.sessions.size(); ++i) {
    const SessionPlan& p = plan.sessions[i];
    const size_t w = p.group >= 0 ? static_cast<size_t>(p.group % opts_.threads) : i % opts_.threads;
    GroupHandler* group = p.group >= 0 ? parts.groups[p.group].get() : nullptr;
    CastGroup* cast = p.cast >= 0 ? parts.casts[p.cast].get() : nullptr;
    parts.sessions.push_back(std::make_unique<Session>(p, round, &stats_, parts.workers[w].get(), cast));
    if (group) group->AddMember(parts.sessions.back().get());
    parts.workers[w]->Assign(parts.sessions.back().get(), group);
  }
  round->SetHoldUntil(start + kHoldMs);
  if (descriptors || plan.hostile) round->SetStage(1);
  const int64_t deadline = start + int64_t{opts_.roundTimeoutSec} * 1000;
  for (auto& w : parts.workers) w->Run(round, deadline);
  if (descriptors) DriveDescriptorStages(&parts);
  if (plan.hostile) DriveHostileStages(&parts);
  for (auto& w : parts.workers) w->Join();
  const bool inTime = NowMs() < deadline;
  const bool gone = WaitConnectionsGone(number);
  const char* kind = descriptors ? " (descriptor shortage)" : plan.hostile ? " (hostile peers)" : "";
  std::printf("round %d%s: %zu connections, %llu made so far, %llu segments verified so far, %.1f s, rss %.1f MiB\n",
              number, kind, plan.sessions.size(),
              static_cast<unsigned long long>(stats_.connectionsMade.load()),
              static_cast<unsigned long long>(stats_.segmentsVerified.load()),
              static_cast<double>(NowMs() - start) / 1000.0, static_cast<double>(ResidentKiB()) / 1024.0);
  std::fflush(stdout);
  if (number == 1) run_.rssAfterFirstKiB = ResidentKiB();
  // With no connection object left no handler of the round can be running
  // (a handler runs under a counted reference), so the round's objects may
  // go; otherwise they stay until the library has stopped.
  if (!gone) rounds_.push_back(std::move(parts));
  stats_.ForgetUdpSessions();
  if (!inTime) run_.notes.push_back("round " + std::to_string(number) + " reached its deadline");
  return inTime;
}

int SoakRunner::Run() {
  const int64_t start = NowMs();
  run_.seed = opts_.seed ? opts_.seed : static_cast<uint64_t>(start);
  CountSigpipes();
  const long long dropsAtStart = UdpBufferDrops();
  // Rounds may start until the duration is over, the descriptor round may
  // follow, each is bounded; beyond all that something hangs.
  const int64_t bound = static_cast<int64_t>(opts_.durationSec * 1000) + 3LL * opts_.roundTimeoutSec * 1000 + 60000;
  Watchdog watchdog(bound, [this] { return stats_.StuckCall(NowMs(), kStuckCallMs); }, [this](const std::string& why) {
    std::printf("zelkor-soak: watchdog: %s; figures so far:\n", why.c_str());
    run_.aborted = true;
    PrintReport(stats_, run_);
    for (const std::string& line : logger_.Tail()) std::printf("  log: %s\n", line.c_str());
    std::fflush(stdout);
    for (auto& p : peers_) p->Stop();
    _exit(3);
  });
  run_.descriptorLimit = RaiseDescriptorLimit();
  std::string error;
  if (!StartPeers(&error)) {
    std::fprintf(stderr, "zelkor-soak: %s\n", error.c_str());
    StopPeers();
    return 2;
  }
  int init = Zelkor::ZelkorInit(&logger_);
  if (init != 0) {
    std::fprintf(stderr, "zelkor-soak: ZelkorInit returned %d\n", init);
    StopPeers();
    return 2;
  }
  run_.blockCounting = memory_.Start();
  RoundPlanner planner(opts_, ends_, Mix64(run_.seed));
  const int64_t durationMs = static_cast<int64_t>(opts_.durationSec * 1000);
  const int64_t end = start + durationMs;
  bool descriptorsDone = !opts_.fdPhase;
  int hostileDone = 0;
  int number = 0;
  while (number < opts_.maxRounds &&
         (number == 0 || NowMs() < end || !descriptorsDone || hostileDone < opts_.hostileRounds)) {
    ++number;
    const int64_t now = NowMs();
    const bool descriptors = !descriptorsDone && (number >= kDescriptorRound || now >= end);
    // Hostile rounds are spread over the duration, the first as early as it may.
    const bool hostile = !descriptors && hostileDone < opts_.hostileRounds &&
                         (number >= kFirstHostileRound || now >= end) &&
                         now >= start + hostileDone * durationMs / opts_.hostileRounds;
    RoundPlan plan = descriptors ? planner.Descriptors(number) : hostile ? planner.Hostile(number) : planner.Mixed(number);
    if (!RunRound(plan, number, descriptors)) run_.aborted = true;
    if (descriptors) descriptorsDone = true;
    if (hostile) ++hostileDone;
    if (!PeersAlive()) {
      run_.aborted = true;
      break;
    }
  }
  run_.rounds = number;
  run_.rssEndKiB = ResidentKiB();
  run_.uninitResult = Zelkor::ZelkorUninit();
  run_.livePackets = Zelkor::LivePacketCount();
  run_.liveConnections = Zelkor::CConn::LiveCount();
  run_.badPeerAccepted = bad_.Accepted();
  run_.oddUdp = bad_.OddUdp();
  run_.sinks = bad_.Sinks();
  run_.neverReadAccepted = bad_.NeverReadAccepted();
  run_.neverReadEnded = bad_.NeverReadEnded();
  memory_.Stop();
  run_.blockPeak = memory_.RunPeak();
  StopPeers();
  run_.seconds = static_cast<double>(NowMs() - start) / 1000.0;
  run_.peakRssKiB = PeakRssKiB();
  run_.sigpipes = gSigpipes.load();
  const long long dropsAtEnd = UdpBufferDrops();
  run_.udpKernelDrops = dropsAtStart < 0 || dropsAtEnd < 0 ? -1 : dropsAtEnd - dropsAtStart;
  rounds_.clear();
  const bool pass = PrintReport(stats_, run_);
  if (!pass) {
    std::printf("last library log lines:\n");
    for (const std::string& line : logger_.Tail()) std::printf("  %s\n", line.c_str());
  }
  return pass ? 0 : 1;
}

}  // namespace ZelkorSoak
