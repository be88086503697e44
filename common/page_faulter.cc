#include "common/page_faulter.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef __linux__
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TAPMILL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAPMILL_ASAN 1
#endif
#endif
#ifdef TAPMILL_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tapmill::common {

namespace {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
constexpr bool kCanPopulate = true;
#else
constexpr bool kCanPopulate = false;
#endif
constexpr uintptr_t kPage = 4096;
constexpr uintptr_t kStep = 2u << 20;  // one huge page per call where the kernel uses them

// The kernel, not this process, touches the memory, so AddressSanitizer cannot see a faulter
// that outlives its memory. Under it, memory freed while a faulter may still work on it is
// reported as the use after free it is, whether or not the faulter happened to touch it then.
void CheckNotFreed(uintptr_t p, const char* when) {
#ifdef TAPMILL_ASAN
  void* frame[1];
  int thread = 0;
  if (__asan_get_free_stack(reinterpret_cast<void*>(p), frame, 1, &thread) == 0) return;
  std::fprintf(stderr, "PageFaulter: memory freed %s\n", when);
  __asan_describe_address(reinterpret_cast<void*>(p));
  std::abort();
#else
  (void)p;
  (void)when;
#endif
}
}  // namespace

struct PageFaulter::State {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  std::mutex mu;
  std::condition_variable cv;
  uintptr_t reached = 0;  // guarded by mu
  bool stop = false;      // guarded by mu
  std::thread thread;

  void Run() {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    uintptr_t done = begin;
    std::unique_lock<std::mutex> lock(mu);
    while (!stop && done < end) {
      const uintptr_t want = std::min(end, (reached + kAhead) & ~(kPage - 1));
      if (done >= want) {
        cv.wait(lock);
        continue;
      }
      const uintptr_t n = std::min(want - done, kStep - (done & (kStep - 1)));
      lock.unlock();
      CheckNotFreed(done, "while being faulted in");
      const bool ok = madvise(reinterpret_cast<void*>(done), n, MADV_POPULATE_WRITE) == 0;
      lock.lock();
      if (!ok) return;  // an older kernel, or memory that cannot be had: the filler faults it in
      done += n;
    }
#endif
  }
};

PageFaulter::PageFaulter(const void* begin, const void* end) {
  const uintptr_t b = (reinterpret_cast<uintptr_t>(begin) + kPage - 1) & ~(kPage - 1);
  const uintptr_t e = reinterpret_cast<uintptr_t>(end) & ~(kPage - 1);
  if (!kCanPopulate || e <= b + kMinRange) return;
  state_ = std::make_unique<State>();
  state_->begin = b;
  state_->end = e;
  state_->reached = b;
  try {
    state_->thread = std::thread([s = state_.get()] { s->Run(); });
  } catch (const std::system_error&) {
    state_.reset();  // no thread to be had: the filler faults the pages in itself
  }
}

PageFaulter::~PageFaulter() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_one();
  state_->thread.join();
  CheckNotFreed(state_->begin, "before its page faulter was stopped");
}

void PageFaulter::Reached(const void* p) {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->reached = reinterpret_cast<uintptr_t>(p);
  }
  state_->cv.notify_one();
}

void AdviseHugePages(const void* p, size_t bytes) {
#ifdef __linux__
  constexpr uintptr_t kHuge = 2u << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin + kHuge) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace tapmill::common
