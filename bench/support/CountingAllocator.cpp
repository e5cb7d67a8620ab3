/*
 * Replaces the global operator new and delete so that each block is obtained in allocate() and
 * given back in release(), which keep the two process-wide counters that allocationCount() and
 * liveBytes() read. Both measure a block with malloc_usable_size, so release() subtracts what
 * allocate() added, whichever delete overload runs.
 */
#include "bench/support/CountingAllocator.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> allocations{0};
std::atomic<std::int64_t> bytesHeld{0};

void* allocate(std::size_t n, std::size_t alignment = 0) {
  // Only alignments beyond malloc's own guarantee take aligned_alloc, with the size rounded up to
  // a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128. The malloc path asks
  // for 1 byte when n is 0, since malloc(0) may return null.
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (n + alignment - 1) / alignment * alignment)
                : std::malloc(n == 0 ? 1 : n);
  // Thrown before the counters change, so a failed allocation is not counted.
  if (p == nullptr) throw std::bad_alloc();
  allocations.fetch_add(1, std::memory_order_relaxed);
  bytesHeld.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, after which p may not be inspected.
  bytesHeld.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

namespace moxell::bench {

std::int64_t allocationCount() { return allocations.load(std::memory_order_relaxed); }
std::int64_t liveBytes() { return bytesHeld.load(std::memory_order_relaxed); }

}  // namespace moxell::bench

// The replaced operators pair malloc with free; once inlined, g++ cannot see that pairing.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
