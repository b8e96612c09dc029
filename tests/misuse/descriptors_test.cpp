// A process that has run out of file descriptors. Starting the library and
// connecting must fail with their documented codes and leave nothing behind,
// and both must work again once descriptors are back.
// Descriptors and their limit are a POSIX matter (Windows sockets are
// handles without such a limit), so this file has nothing for Windows.
#if !defined(_WIN32)

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conn/conn.h"
#include "misuse_support.h"
#include "packet/packet_io.h"
#include "support/conn_loop_blocker.h"

namespace ZelkorTest {
namespace {

using namespace Zelkor;

// While alive, no descriptor can be opened: the soft limit sits just above
// the highest one in use and every hole below it is filled.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(HighestOpen() + 1);
    active_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
    while (active_) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
    exhausted_ = active_ && open("/dev/null", O_RDONLY | O_CLOEXEC) < 0 && errno == EMFILE;
  }
  ~DescriptorShortage() { End(); }
  DescriptorShortage(const DescriptorShortage&) = delete;
  DescriptorShortage& operator=(const DescriptorShortage&) = delete;

  bool Exhausted() const { return exhausted_; }
  void End() {
    if (!active_) return;
    for (int fd : fillers_) close(fd);
    fillers_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
    active_ = false;
  }

 private:
  static int HighestOpen() {
    int highest = 2;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 1024;
    while (dirent* e = readdir(dir)) {
      int fd = std::atoi(e->d_name);
      if (fd > highest && fd != dirfd(dir)) highest = fd;
    }
    closedir(dir);
    return highest;
  }

  rlimit saved_{};
  std::vector<int> fillers_;
  bool active_ = false;
  bool exhausted_ = false;
};

TEST(DescriptorsTest, InitWithoutDescriptorsFailsCleanlyAndALaterInitWorks) {
  const long packets = LivePacketCount();
  RecordingLogger log;
  // One ordinary start and end first. Besides showing that the shortage is
  // what fails the next start, it lets a sanitizer runtime check the types it
  // meets while it still has descriptors (its first check of a type opens a
  // pipe, and without descriptors it would report a false type error).
  ASSERT_EQ(ZelkorInit(&log), 0);
  ASSERT_EQ(ZelkorUninit(), 0);
  RecordingHandler unused;
  ConnAttr refused{};
  refused.type = CONN_TYPE_UDP;
  refused.evHandler = &unused;
  int init = 0;
  int create = 0;
  bool exhausted = false;
  {
    // Only library calls in here: a first sanitizer check of a test type
    // would need a descriptor (see above).
    DescriptorShortage shortage;
    exhausted = shortage.Exhausted();
    init = ZelkorInit(&log);
    create = ConnCreate(&refused);
  }
  ASSERT_TRUE(exhausted);
  EXPECT_EQ(init, ERR_NO_CONN);  // the completion port cannot be made
  EXPECT_EQ(log.CountPrefix("failed to create completion port, errorNum "), 1u);
  EXPECT_EQ(create, ERR_STATE) << "no connection without a running library";
  UdpEcho echo;
  ASSERT_EQ(ZelkorInit(&log), 0);
  RecordingHandler handler;
  ConnAttr attr{};
  attr.type = CONN_TYPE_UDP;
  attr.remoteIp = LoopbackIp();
  attr.remotePort = echo.Port();
  attr.evHandler = &handler;
  const uint32_t id = static_cast<uint32_t>(ConnCreate(&attr));
  ASSERT_GT(id, 0u);
  ASSERT_EQ(ConnConnect(id), 0);
  ASSERT_TRUE(handler.WaitFor(id, EV_CONNECTED));
  Packet* packet = PacketAlloc(4);
  std::memcpy(packet->data, "back", 4);
  EXPECT_EQ(ConnSend(id, packet), 0);
  PacketRelease(packet);
  EXPECT_TRUE(handler.WaitFor(id, EV_DATA));
  EXPECT_EQ(ConnClose(id), ERR_SOCKET);
  EXPECT_EQ(ZelkorUninit(), 0);
  EXPECT_EQ(LivePacketCount(), packets);
  EXPECT_EQ(CConn::LiveCount(), 0);
}

using DescriptorConnectTest = MisuseTest;

// A connect that failed for want of a socket leaves the connection as it
// was (registered, not connected, no event); once descriptors are back the
// same connection connects.
TEST_F(DescriptorConnectTest, RefusedConnectCanBeRetriedOnceDescriptorsAreBack) {
  UdpEcho udpEcho;
  TcpServer tcpEcho(EchoUntilEnd);
  RecordingHandler handler;
  ConnAttr tcpAttr = Attr(CONN_TYPE_TCP, tcpEcho.Port(), &handler);
  ConnAttr udpAttr = Attr(CONN_TYPE_UDP, udpEcho.Port(), &handler);
  const uint32_t tcp = static_cast<uint32_t>(ConnCreate(&tcpAttr));
  const uint32_t udp = static_cast<uint32_t>(ConnCreate(&udpAttr));
  ASSERT_GT(tcp, 0u);
  ASSERT_GT(udp, 0u);
  {
    // The loop thread has handled a completion, and is held while
    // descriptors are short: a loop thread that came to its first dequeue
    // only now, on a busy machine, would meet a type the sanitizer runtime
    // has not checked yet and get a false type error (see above).
    LoopBlocker blocker;
    ASSERT_TRUE(blocker.Block());
    DescriptorShortage shortage;
    ASSERT_TRUE(shortage.Exhausted());
    EXPECT_EQ(ConnConnect(tcp), ERR_SOCKET);
    EXPECT_EQ(ConnConnect(udp), ERR_SOCKET);
  }
  EXPECT_EQ(logger_.CountPrefix("failed to create wsasocket, connId "), 2u);
  const std::string segment = Segment(77, "after the shortage");
  for (uint32_t id : {tcp, udp}) {
    SCOPED_TRACE(id == tcp ? "tcp" : "udp");
    ASSERT_EQ(ConnConnect(id), 0);
    ASSERT_TRUE(handler.WaitFor(id, EV_CONNECTED));
    Packet* packet = PacketAlloc(static_cast<uint32_t>(segment.size()));
    std::memcpy(packet->data, segment.data(), segment.size());
    EXPECT_EQ(ConnSend(id, packet), 0);
    PacketRelease(packet);
    ASSERT_TRUE(handler.WaitFor(id, EV_DATA));
  }
  for (const RecordedEvent& s : handler.All()) {
    EXPECT_NE(s.event, EV_ERROR) << "connId " << s.connId << " value " << s.value;
    if (s.event == EV_DATA) {
      EXPECT_EQ(s.data, std::string(segment.begin(), segment.end()));
    }
  }
  EXPECT_EQ(ConnClose(udp), ERR_SOCKET);
  EXPECT_EQ(ConnClose(tcp), 0);
  EXPECT_TRUE(WaitConnectionsGone());
}

}  // namespace
}  // namespace ZelkorTest

#endif  // !defined(_WIN32)
