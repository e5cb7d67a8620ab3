#pragma once

// BlockPool: the allocator of the layer's own small, short-lived objects (task frames, task
// states, sleeps, timers, continuations).
//
//   void* p = detail::allocateBlock(n);   // any thread
//   detail::freeBlock(p, n);              // any thread, the same n
//
// Why: these objects are made on one thread and freed on another (a plain thread spawns, a
// worker ends the task; a worker adds a timer, another fires it). With the C library's
// allocator such a pattern has every freeing thread take the lock of the allocating thread's
// arena, and a thread that finds that lock held sleeps in the kernel; on a virtual machine
// waking it costs hundreds of microseconds, which showed as sleeps ending milliseconds late
// while 100,000 tasks were being spawned.
//
// - Blocks are kept in size classes of 64 bytes up to 1 KiB; larger requests go to
//   ::operator new. Each thread keeps a cache per class; a thread with too many spare blocks
//   hands a batch of them to a shared list, a thread with none takes a batch from it (one
//   mutex hold per batch of 64 blocks, not per block).
// - Spare blocks are kept for reuse up to 32 MiB in the shared lists, all classes together (and
//   up to 128 blocks per class in each thread's cache); above that they are freed with
//   ::operator delete, and every 32 MiB so freed the C library's heap is trimmed (malloc_trim:
//   freed blocks lie among live ones, and their pages stay resident until then; the trim walks
//   that heap on the freeing thread). So a peak is not paid for after it: a million sleeping
//   tasks at once take some 300 MB, and a second after they end the process holds some 40 to
//   50 MB more than before. The reserve is that large because blocks freed beyond it go back to
//   the C library's allocator from many threads at once, the contention this pool is there to
//   avoid (with it, 100,000 tasks sleeping at once still wake within 1 ms at the 99th
//   percentile). A thread's cache goes to the shared list when the thread ends.
// - Thread-safe; never throws except std::bad_alloc from allocateBlock.
// - Built with AddressSanitizer, both calls go straight to ::operator new and ::operator delete,
//   so that a use after free of a frame is still reported.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace moxell::async::detail {

// Returns a block of at least `size` bytes, aligned for any fundamental type
// (alignof(std::max_align_t)). Throws std::bad_alloc.
void* allocateBlock(std::size_t size);

// Gives back a block from allocateBlock(size). `size` must be the value given then.
void freeBlock(void* block, std::size_t size) noexcept;

// An allocator over allocateBlock, for std::allocate_shared and node-based containers.
template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned types are not pooled");
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocateBlock(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { freeBlock(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

// std::make_shared with the object and its control block in one pooled block.
template <class T, class... Args>
std::shared_ptr<T> makePooledShared(Args&&... args) {
  return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace moxell::async::detail
