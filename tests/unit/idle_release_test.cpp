// What the idle trimmer lets go of besides free pages: each registered release runs with every
// release of free memory, and none runs once its registration is gone.
#include "platform/memory/allocator.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(IdleReleaseTest, RunsWithEachReleaseWhileRegisteredOnly) {
  int first = 0;
  int second = 0;
  auto kept = std::make_unique<platform::memory::IdleRelease>([&first] { ++first; });
  {
    const platform::memory::IdleRelease scoped([&second] { ++second; });
    platform::memory::ReleaseFreeMemory();
    platform::memory::ReleaseFreeMemory();
  }
  platform::memory::ReleaseFreeMemory();
  EXPECT_EQ(first, 3);
  EXPECT_EQ(second, 2);
  kept.reset();
  platform::memory::ReleaseFreeMemory();
  EXPECT_EQ(first, 3);
}

}  // namespace
