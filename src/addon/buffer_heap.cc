#include "addon/buffer_heap.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pairlink {

namespace {

// V8 frees the Buffers of large replies a collection at a time, tens of MiB
// at once with 1 MiB replies. Under glibc's dynamic thresholds that batch
// ends on top of the heap, is trimmed back to the kernel, and the next
// Buffers fault every page in again while the reply is copied into them (256
// faults per MiB, about 1.6 us each on the development VM). Up to 64 MiB of
// freed memory, more than one collection's worth, stays for reuse instead.
constexpr int kTrimThresholdBytes = 64 << 20;
// Setting the trim threshold freezes glibc's dynamic mmap threshold at 128
// KiB, which would map and fault every large Buffer afresh: pin it at 32 MiB,
// the highest value the dynamic rule itself reaches.
constexpr int kMmapThresholdBytes = 32 << 20;

}  // namespace

void keepHeapForLargeBuffers(std::size_t size) {
#if defined(__GLIBC__)
  if (size < kLargeBufferBytes) return;
  // The heap is the process's, so this is process state and not per
  // environment: every addon instance and worker shares the one setting.
  static std::once_flag applied;
  std::call_once(applied, [] {
    mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
    mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  });
#else
  (void)size;
#endif
}

}  // namespace pairlink
