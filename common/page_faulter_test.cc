#include "common/page_faulter.h"

#include <sys/mman.h>

#include <cstring>

#include <gtest/gtest.h>

namespace tapmill::common {
namespace {

TEST(PageFaulter, LeavesTheMemoryAsItIsWhereverItIsStopped) {
  // Faulting pages in must never change them: what the filler wrote keeps its bytes and fresh
  // memory stays zero, whether the faulter is stopped at once, midway or after the end.
  constexpr size_t kBytes = 48u << 20;
  constexpr size_t kMb = 1u << 20;
  for (const size_t stop_at : {size_t{0}, kBytes / 3, kBytes}) {
    SCOPED_TRACE(stop_at);
    void* p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto* mem = static_cast<unsigned char*>(p);
    {
      PageFaulter faulter(mem + 1, mem + kBytes - 1);  // unaligned ends are rounded inward
      for (size_t at = 0; at < stop_at; at += kMb) {
        std::memset(mem + at, static_cast<int>(at / kMb) + 1, 100);
        faulter.Reached(mem + at + 100);
      }
    }
    for (size_t at = 0; at < kBytes; at += 512) {
      const bool written = at < stop_at && at % kMb < 100;
      ASSERT_EQ(mem[at], written ? static_cast<unsigned char>(at / kMb + 1) : 0) << at;
    }
    munmap(p, kBytes);
  }
  // Ranges too small to be worth a thread, or empty, are left alone.
  char small[4096];
  PageFaulter none(small, small + sizeof small);
  none.Reached(small + 100);
  PageFaulter empty(nullptr, nullptr);
}

}  // namespace
}  // namespace tapmill::common
