// Large answer buffers are passed from one answer to the next instead of going back to the heap.
#include <string>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "platform/memory/large_buffers.h"

using namespace platform::memory;

namespace {
constexpr std::size_t kKiB = 1024;
}

TEST(LargeBuffersTest, AGivenBufferServesTheNextLargeAnswerThatFits) {
  DropLargeBuffers();
  std::string small = TakeLargeBuffer(300 * kKiB);
  std::string large = TakeLargeBuffer(900 * kKiB);
  small.append("first answer");
  const char* smallRoom = small.data();
  const char* largeRoom = large.data();
  GiveLargeBuffer(std::move(large));
  GiveLargeBuffer(std::move(small));
  EXPECT_GE(KeptLargeBufferBytes(), 1200 * kKiB);

  // The smallest kept buffer that fits, emptied; the larger one stays for a larger answer.
  std::string next = TakeLargeBuffer(200 * kKiB);
  EXPECT_EQ(next.data(), smallRoom);
  EXPECT_TRUE(next.empty());
  std::string bigger = TakeLargeBuffer(500 * kKiB);
  EXPECT_EQ(bigger.data(), largeRoom);
  EXPECT_EQ(KeptLargeBufferBytes(), 0u);

  // Nothing kept fits: new room, which is at least what was asked.
  std::string fresh = TakeLargeBuffer(kLargestBufferKept);
  EXPECT_GE(fresh.capacity(), kLargestBufferKept);
  EXPECT_NE(fresh.data(), smallRoom);
  EXPECT_NE(fresh.data(), largeRoom);
}

TEST(LargeBuffersTest, WhatIsKeptIsBounded) {
  DropLargeBuffers();
  std::string small = TakeLargeBuffer(kLargeBuffer / 2);
  EXPECT_GE(small.capacity(), kLargeBuffer / 2);
  GiveLargeBuffer(std::move(small));
  std::string huge;
  huge.reserve(kLargestBufferKept * 2);
  GiveLargeBuffer(std::move(huge));
  EXPECT_EQ(KeptLargeBufferBytes(), 0u) << "small and huge buffers go back to the heap";

  std::vector<std::string> answers;
  for (int i = 0; i < 20; ++i) answers.push_back(TakeLargeBuffer(kLargestBufferKept));
  for (auto& a : answers) GiveLargeBuffer(std::move(a));
  EXPECT_GT(KeptLargeBufferBytes(), 0u);
  EXPECT_LE(KeptLargeBufferBytes(), kLargeBuffersKept);
  DropLargeBuffers();
  EXPECT_EQ(KeptLargeBufferBytes(), 0u);
}

TEST(LargeBuffersTest, AGivenMappingServesTheNextPartThatFits) {
  DropLargeBuffers();
  EXPECT_FALSE(TakeMapping(4096)) << "nothing kept yet";
  const std::size_t length = 1024 * kKiB;
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  GiveMapping({static_cast<char*>(p), length});
  EXPECT_EQ(KeptLargeBufferBytes(), length);

  EXPECT_FALSE(TakeMapping(length + 4096)) << "too small for that";
  auto again = TakeMapping(300 * kKiB);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, p);
  EXPECT_EQ(again->length, length) << "the whole mapping, not what was asked";
  again->data[length - 1] = 'x';  // still mapped and writable
  EXPECT_EQ(KeptLargeBufferBytes(), 0u);

  // Past the bound per mapping, a given mapping is unmapped at once.
  const std::size_t huge = kLargestBufferKept * 2;
  void* big = ::mmap(nullptr, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  GiveMapping({static_cast<char*>(big), huge});
  EXPECT_EQ(KeptLargeBufferBytes(), 0u);

  GiveMapping(*again);
  DropLargeBuffers();
  EXPECT_EQ(KeptLargeBufferBytes(), 0u);
}

TEST(LargeBuffersTest, AReusedBlockComesBackForTheNextBodyAndASmallOneStaysOnTheHeap) {
  DropLargeBuffers();
  const std::size_t piece = 1024 * kKiB;
  const char* first = nullptr;
  {
    ReusedBlock block(piece);
    ASSERT_TRUE(block);
    block.get()[0] = 'a';
    block.get()[piece - 1] = 'z';  // the whole size is writable
    first = block.get();
  }
  EXPECT_EQ(KeptLargeBufferBytes(), piece) << "kept when it goes";

  // The next body's piece is the same memory; moving it keeps one owner.
  ReusedBlock next(piece);
  EXPECT_EQ(next.get(), first);
  EXPECT_EQ(KeptLargeBufferBytes(), 0u);
  ReusedBlock moved = std::move(next);
  EXPECT_FALSE(next);
  EXPECT_EQ(moved.get(), first);
  moved = ReusedBlock(300);  // a small one: from the heap, so nothing more is kept for it
  EXPECT_EQ(KeptLargeBufferBytes(), piece);
  moved.reset();
  EXPECT_FALSE(moved);
  EXPECT_EQ(KeptLargeBufferBytes(), piece);
  DropLargeBuffers();
}
