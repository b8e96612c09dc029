// A host that releases a packet it no longer holds. The second PacketRelease
// of a packet whose last reference is gone stops the process with a message
// naming the fault, instead of freeing the memory a second time.
#include <gtest/gtest.h>

#include "zelkor.h"

namespace ZelkorTest {
namespace {

using namespace Zelkor;

// A freed packet's memory is kept for reuse, so the second release finds its
// count at zero and says so. AddressSanitizer builds poison kept memory and
// report the second release as a use of it before the library can look.
#if defined(__SANITIZE_ADDRESS__)
#define MISUSE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MISUSE_ASAN 1
#endif
#endif

// One plain expression each: Windows builds of GoogleTest have no '|'.
#if defined(MISUSE_ASAN)
constexpr char kDiagnosis[] = "use-after-poison";
#else
constexpr char kDiagnosis[] = "PacketRelease of a packet that was already released";
#endif

TEST(DoubleReleaseDeathTest, SecondReleaseOfAFreedPacketStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With data, and without (then the record is all there is).
  for (uint32_t size : {64u, 0u}) {
    EXPECT_DEATH(
        {
          Packet* packet = PacketAlloc(size);
          PacketRelease(packet);
          PacketRelease(packet);
        },
        kDiagnosis)
        << "size " << size;
  }
}

}  // namespace
}  // namespace ZelkorTest
