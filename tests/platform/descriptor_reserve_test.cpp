// The layer grows the process's descriptor table ahead of the sockets it
// opens, on a helper thread, so that a socket() call on the loop thread does
// not wait for the growth (in a process of several threads, each doubling
// waits for an RCU grace period).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace ZelkorTest {
namespace {

// The process's descriptor table size, as the kernel reports it.
int DescriptorTableSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("FDSize:", 0) == 0) return std::stoi(line.substr(7));
  }
  return -1;
}

// Opening half a table's worth of sockets (which fit in it) grows the table
// to at least twice its size soon after, without another socket opened.
TEST(DescriptorReserveTest, TableGrowsAheadOfTheSocketsOpened) {
  const int start = DescriptorTableSize();
  ASSERT_GT(start, 0);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < rlim_t(2 * start))
    GTEST_SKIP() << "the descriptor limit " << limit.rlim_cur << " leaves no room to grow";
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  std::vector<SOCKET> sockets;
  for (int i = 0; i < start / 2; ++i) {
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    ASSERT_NE(s, INVALID_SOCKET) << i;
    sockets.push_back(s);
  }
  EXPECT_LT(static_cast<int>(sockets.size()), start);  // none of them needed a growth
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (DescriptorTableSize() < 2 * start && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(DescriptorTableSize(), 2 * start);
  for (SOCKET s : sockets) EXPECT_EQ(closesocket(s), 0);
  EXPECT_EQ(WSACleanup(), 0);
}

}  // namespace
}  // namespace ZelkorTest
