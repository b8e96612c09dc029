// block_cache_test.cpp - a thread's own stock of freed allocations in front
// of the shared caches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "packet/block_cache.h"

namespace Zelkor {
namespace {

// Kept and taken by exact size; nothing else in this process uses it.
constexpr size_t kMidBytes = 12345;

void* TakeOnAnotherThread(size_t bytes) {
  void* taken = nullptr;
  std::thread([&] { taken = BlockCache::Take(bytes); }).join();
  return taken;
}

// What a thread keeps in its stock is its own: another thread taking it
// without the lock would race with the owner. Closing the stock must hand it
// to the shared caches rather than drop it.
TEST(BlockCacheStockTest, AStockServesOnlyItsThreadAndIsHandedOnWhenClosed) {
  void* kept = malloc(BlockCache::AllocationSize(kMidBytes));
  ASSERT_NE(kept, nullptr);
  BlockCache::OpenThreadStock();
  ASSERT_TRUE(BlockCache::Keep(kept, kMidBytes));
  EXPECT_EQ(TakeOnAnotherThread(kMidBytes), nullptr);
  EXPECT_EQ(BlockCache::Take(kMidBytes), kept);
  EXPECT_EQ(BlockCache::Take(kMidBytes), nullptr);  // taken once

  ASSERT_TRUE(BlockCache::Keep(kept, kMidBytes));
  BlockCache::CloseThreadStock();
  void* elsewhere = TakeOnAnotherThread(kMidBytes);
  EXPECT_EQ(elsewhere, kept);
  free(elsewhere);
}

}  // namespace
}  // namespace Zelkor
