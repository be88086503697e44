// PageFaulter: faults in fresh memory on a second thread a little ahead of the code filling it,
// so that the kernel's zeroing of new pages (costly on some virtual machines, where it can cost
// as much as the work that fills them) overlaps that work instead of adding to it.
//
// It never reads or writes the memory itself (the kernel populates the page tables), and goes at
// most kAhead bytes past the last point the filler reported, so memory that is never filled is
// mostly never made resident. Where the kernel cannot populate pages, or the range is small, it
// does nothing. The filler must stop (destroy) it before the memory is freed or moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tapmill::common {

class PageFaulter {
 public:
  static constexpr uintptr_t kAhead = 4u << 20;
  // Ranges below this are left alone: a thread is not worth it.
  static constexpr uintptr_t kMinRange = 16u << 20;

  // Starts on [begin, end) (page-aligned inward).
  PageFaulter(const void* begin, const void* end);
  PageFaulter(const PageFaulter&) = delete;
  PageFaulter& operator=(const PageFaulter&) = delete;
  ~PageFaulter();  // stops and joins the thread

  // The filler has written everything before p. Cheap enough to call every few hundred KB.
  void Reached(const void* p);

 private:
  struct State;
  std::unique_ptr<State> state_;  // null when not faulting
};

// Asks for huge pages under a large buffer about to be filled front to back, so that it faults
// in 2 MB rather than 4 KiB at a time. Only a hint: failure changes nothing, and a buffer that
// covers no more than one whole huge page is left alone.
void AdviseHugePages(const void* p, size_t bytes);

}  // namespace tapmill::common
