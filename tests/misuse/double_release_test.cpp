// A host that releases a packet it no longer holds. The second PacketRelease
// of a packet whose last reference is gone stops the process with a message
// naming the fault, instead of freeing the memory a second time.
#include <gtest/gtest.h>

#include "zelkor.h"

namespace misuse {
namespace {

using namespace Zelkor;

// Address and thread sanitizer builds report the second release as a use
// after free before the library can look at the count.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MISUSE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MISUSE_SANITIZED 1
#endif
#endif

// One plain expression each: Windows builds of GoogleTest have no '|'.
#if defined(MISUSE_SANITIZED)
constexpr char kDiagnosis[] = "heap-use-after-free";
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
}  // namespace misuse
