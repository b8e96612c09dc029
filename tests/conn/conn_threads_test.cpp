// Host threads sending on their own connections while the loop thread
// delivers the echoes: every byte comes back in order, and (under
// ThreadSanitizer) nothing races.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/host_fixture.h"
#include "support/loopback.h"

namespace ZelkorTest {
namespace {

using Zelkor::EV_DATA;

// Runs four sender threads, each on its own TCP connection to one shared echo peer, then checks on
// the test's thread what every connection got back.
class ConnThreadsTest : public HostFixture {};

TEST_F(ConnThreadsTest, SendersOnSeveralThreadsGetTheirEchoesInOrder) {
  constexpr int kThreads = 4;
  constexpr int kSegments = 150;
  ThreadedTcpPeer echo(ThreadedTcpPeer::Mode::kEcho);
  // Sized before any thread starts: each thread touches only index t, so no lock is needed and no
  // outer vector reallocates under a writer.
  std::vector<uint32_t> ids(kThreads, 0);
  std::vector<std::vector<std::string>> sent(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint32_t id = ConnectTcp(echo.Port());
      ids[t] = id;
      if (!id) {
        ++failures[t];
        return;
      }
      for (int i = 0; i < kSegments; ++i) {
        // The first argument is unique per segment, as i stays below 1000; sizes lie within 10 to
        // 3009, e.g. t = 1, i = 23 gives 10 + 3030 % 3000 = 40.
        std::string segment = SegmentOfSize(static_cast<uint32_t>(t * 1000 + i),
                                            static_cast<uint32_t>(10 + (i * 131 + t * 17) % 3000));
        sent[t].push_back(segment);
        if (SendBytes(id, segment) != 0) ++failures[t];
      }
      if (!handler_.WaitFor(id, EV_DATA, kSegments)) ++failures[t];
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(failures[t], 0) << "thread " << t << "\n" << handler_.Dump();
    std::vector<std::string> back;
    for (const RecordedEvent& e : handler_.For(ids[t]))
      if (e.event == EV_DATA) back.push_back(e.data);
    // Compared event by event, so a split or merged segment fails just like a reordered one.
    EXPECT_TRUE(back == sent[t]) << "thread " << t;
  }
  for (uint32_t id : ids) EXPECT_EQ(Zelkor::ConnClose(id), 0);
  for (uint32_t id : ids) EXPECT_TRUE(WaitGone(id));
}

}  // namespace
}  // namespace ZelkorTest
