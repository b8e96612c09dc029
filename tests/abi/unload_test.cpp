// A host that loads the shared library at run time, drives traffic through
// it, uninitialises it and unloads it, several times in one process. Once
// ZelkorUninit has returned, no thread of the library runs and none of its
// descriptors is open, so unloading it cannot leave a thread in unmapped
// code, and the next load works as the first did (the system may keep the
// library mapped after dlclose while threads that used it still hold its
// per-thread clean-ups; the next load then finds it). While it runs, a
// program the host starts inherits none of its descriptors. This program
// does not link the library: it reaches the exports through dlsym only, as
// such a host does.
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelkor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the process as the host sees it ----

std::vector<std::string> Entries(const char* dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir);
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  }
  closedir(d);
  return out;
}

// The names of the process's threads (their comm), one per thread.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const std::string& tid : Entries("/proc/self/task")) {
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Open descriptors; the directory's own is not counted.
size_t OpenDescriptors() { return Entries("/proc/self/fd").size() - 1; }

// The open descriptors a program started now (fork and exec) would inherit.
std::vector<std::string> InheritedDescriptors() {
  std::vector<std::string> out;
  for (const std::string& fd : Entries("/proc/self/fd")) {
    int flags = fcntl(std::stoi(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) out.push_back(fd);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Waits (bounded) until `done` holds; whether it did.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- an echoing loopback peer: one thread, every accepted socket ----

class EchoPeer {
 public:
  EchoPeer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_, 128) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "echo peer: " << strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoPeer() {
    stop_ = true;
    thread_.join();
    for (const pollfd& p : polled_) close(p.fd);
  }
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    polled_.push_back({listen_, POLLIN, 0});
    char buf[65536];
    while (!stop_) {
      if (poll(polled_.data(), polled_.size(), 10) <= 0) continue;
      for (size_t i = polled_.size(); i-- > 0;) {
        if (!polled_[i].revents) continue;
        if (polled_[i].fd == listen_) {
          int fd;
          while ((fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            polled_.push_back({fd, POLLIN, 0});
          }
          continue;
        }
        ssize_t n = recv(polled_[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          if (!SendAll(polled_[i].fd, buf, size_t(n))) n = 0;
        } else if (n < 0 && errno == EAGAIN) {
          continue;
        }
        if (n <= 0) {
          close(polled_[i].fd);
          polled_.erase(polled_.begin() + long(i));
        }
      }
    }
  }
  static bool SendAll(int fd, const char* data, size_t len) {
    while (len > 0) {
      ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 100);
        continue;
      }
      if (n <= 0) return false;
      data += n;
      len -= size_t(n);
    }
    return true;
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<pollfd> polled_;  // the peer thread's only (the destructor's after the join)
  std::thread thread_;
};

// ---- the library, loaded by hand ----

struct Library {
  void* handle = nullptr;
  int (*init)(Zelkor::Logger*) = nullptr;
  int (*uninit)() = nullptr;
  int (*create)(const Zelkor::ConnAttr*) = nullptr;
  int (*connect)(uint32_t) = nullptr;
  int (*send)(uint32_t, Zelkor::Packet*) = nullptr;
  int (*close)(uint32_t) = nullptr;
  Zelkor::Packet* (*alloc)(uint32_t) = nullptr;
  void (*release)(Zelkor::Packet*) = nullptr;

  // Loads the library and finds the exports used here; false on failure.
  bool Load() {
    handle = dlopen(ZELKOR_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    return Find(&init, "ZelkorInit") && Find(&uninit, "ZelkorUninit") && Find(&create, "ConnCreate") &&
           Find(&connect, "ConnConnect") && Find(&send, "ConnSend") && Find(&close, "ConnClose") &&
           Find(&alloc, "PacketAlloc") && Find(&release, "PacketRelease");
  }
  template <typename Fn>
  bool Find(Fn* fn, const char* name) {
    *fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return *fn != nullptr;
  }
};

class QuietLogger : public Zelkor::Logger {
 public:
  void Log(const char* fmt, ...) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(fmt);
  }
  std::string Dump() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A segment of `total` bytes: its length (little-endian), uri 7, result 0,
// then letters.
std::string Segment(uint32_t total) {
  std::string out(total, '\0');
  for (int i = 0; i < 4; ++i) out[size_t(i)] = char((total >> (8 * i)) & 0xff);
  out[4] = 7;
  for (size_t i = 10; i < total; ++i) out[i] = char('a' + i % 26);
  return out;
}

// The host: every echo it receives it sends straight back from OnEvent, on
// the same connection, as the same packet, until each connection has had
// `rounds` echoes; with many connections, the replies of one pass of the
// loop go out as one batch of held sends.
class EchoHost : public Zelkor::EvHandler {
 public:
  EchoHost(const Library& lib, int rounds) : lib_(lib), rounds_(rounds), segment_(Segment(100)) {}

  void Expect(uint32_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    echoes_[id] = 0;
  }
  const std::string& SegmentBytes() const { return segment_; }

  void OnEvent(Zelkor::ConnEvent ev, Zelkor::Packet* packet) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (ev.event == Zelkor::EV_CONNECTED) {
      ++connected_;
    } else if (ev.event == Zelkor::EV_DATA) {
      if (std::string(reinterpret_cast<char*>(packet->data), packet->len) != segment_) ++bad_;
      if (++echoes_[ev.connId] < rounds_ && lib_.send(ev.connId, packet) != 0) ++bad_;
      lib_.release(packet);
    } else if (ev.event == Zelkor::EV_ERROR) {
      ++bad_;
    }
    cv_.notify_all();
  }

  bool WaitConnected(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return connected_ == count; });
  }
  bool WaitEchoed() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      for (const auto& [id, n] : echoes_) {
        if (n < rounds_) return false;
      }
      return true;
    });
  }
  int Bad() {
    std::lock_guard<std::mutex> lock(mu_);
    return bad_;
  }

 private:
  const Library& lib_;
  const int rounds_;
  const std::string segment_;
  std::mutex mu_;
  std::condition_variable cv_;
  int connected_ = 0;
  int bad_ = 0;
  std::map<uint32_t, int> echoes_;
};

// Uninitialises the library on the way out of a cycle that failed before
// its own ZelkorUninit, so that the loop never calls a handler or a logger
// that has gone out of scope.
class UninitOnExit {
 public:
  explicit UninitOnExit(const Library& lib) : lib_(lib) {}
  ~UninitOnExit() {
    if (!done_) lib_.uninit();
  }
  int Uninit() {
    done_ = true;
    return lib_.uninit();
  }

 private:
  const Library& lib_;
  bool done_ = false;
};

constexpr int kConns = 16;
constexpr int kRounds = 200;

enum class Ending {
  kCloseThenUninit,  // every connection idle and closed first
  kUninitMidTraffic  // the replies still flowing, the connections open
};

struct Cycle {
  const char* name;
  Ending ending;
};

void PrintTo(const Cycle& c, std::ostream* os) { *os << c.name; }

class UnloadTest : public ::testing::TestWithParam<Cycle> {
 protected:
  // One load, run and unload; the process must look as it did before.
  void RunCycle(int cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::vector<std::string> threadsBefore = ThreadNames();
    const size_t fdsBefore = OpenDescriptors();
    const std::vector<std::string> inheritedBefore = InheritedDescriptors();

    Library lib;
    ASSERT_TRUE(lib.Load()) << dlerror();
    QuietLogger logger;
    ASSERT_EQ(lib.init(&logger), 0) << logger.Dump();
    EchoHost host(lib, kRounds);
    UninitOnExit library(lib);
    std::vector<uint32_t> ids;
    for (int i = 0; i < kConns; ++i) {
      Zelkor::ConnAttr attr{};
      attr.type = Zelkor::CONN_TYPE_TCP;
      attr.remoteIp = htonl(INADDR_LOOPBACK);
      attr.remotePort = peer_.Port();
      attr.evHandler = &host;
      int id = lib.create(&attr);
      ASSERT_GT(id, 0) << logger.Dump();
      ids.push_back(uint32_t(id));
      host.Expect(uint32_t(id));
      ASSERT_EQ(lib.connect(uint32_t(id)), 0) << logger.Dump();
    }
    ASSERT_TRUE(host.WaitConnected(kConns)) << logger.Dump();
    for (uint32_t id : ids) {
      Zelkor::Packet* p = lib.alloc(uint32_t(host.SegmentBytes().size()));
      ASSERT_NE(p, nullptr);
      memcpy(p->data, host.SegmentBytes().data(), p->len);
      EXPECT_EQ(lib.send(id, p), 0);
      lib.release(p);
    }
    const std::string during = Joined(ThreadNames());
    // A host that starts programs while the library runs hands them none of
    // the library's descriptors (sockets, port, rings).
    EXPECT_EQ(Joined(InheritedDescriptors()), Joined(inheritedBefore));
    if (GetParam().ending == Ending::kCloseThenUninit) {
      ASSERT_TRUE(host.WaitEchoed()) << logger.Dump();
      EXPECT_EQ(host.Bad(), 0) << logger.Dump();
      for (uint32_t id : ids) EXPECT_EQ(lib.close(id), 0);
      EXPECT_EQ(library.Uninit(), 0) << logger.Dump();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + cycle * 3));
      EXPECT_GE(library.Uninit(), 0) << logger.Dump();
    }

    // ZelkorUninit has returned: the library's threads have ended and its
    // descriptors are closed. A thread's entry leaves /proc only just after
    // the thread has been joined, so allow a moment.
    EXPECT_TRUE(Within(2s, [&] { return ThreadNames().size() == threadsBefore.size(); }))
        << "threads before the load: " << Joined(threadsBefore) << "\nduring the traffic: " << during
        << "\nafter ZelkorUninit: " << Joined(ThreadNames());
    // The peer closes its side of each connection once it sees the end.
    EXPECT_TRUE(Within(2s, [&] { return OpenDescriptors() == fdsBefore; }))
        << "descriptors before the load: " << fdsBefore << ", now: " << OpenDescriptors();
    EXPECT_EQ(dlclose(lib.handle), 0) << dlerror();
  }

  EchoPeer peer_;
};

TEST_P(UnloadTest, TheLibraryLeavesNoThreadNorDescriptorAndLoadsAgain) {
  for (int cycle = 0; cycle < 4; ++cycle) {
    RunCycle(cycle);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, UnloadTest,
                         ::testing::Values(Cycle{"CloseThenUninit", Ending::kCloseThenUninit},
                                           Cycle{"UninitMidTraffic", Ending::kUninitMidTraffic}),
                         [](const ::testing::TestParamInfo<Cycle>& c) { return std::string(c.param.name); });

}  // namespace
