#include "platform/async/BlockPool.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace moxell::async::detail {

#if defined(__SANITIZE_ADDRESS__)
#define MOXELL_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MOXELL_POOL_BYPASS 1
#endif
#endif

#if defined(MOXELL_POOL_BYPASS)

void* allocateBlock(std::size_t size) { return ::operator new(size); }
void freeBlock(void* block, std::size_t) noexcept { ::operator delete(block); }

#else

namespace {

constexpr std::size_t kClassBytes = 64;
constexpr std::size_t kClasses = 16;  // blocks of 64, 128, ..., 1024 bytes
constexpr std::uint32_t kBatch = 64;
// A thread keeps up to this many spare blocks per class before handing a batch on.
constexpr std::uint32_t kCacheLimit = 2 * kBatch;
// Spare memory the shared lists hold at most, all classes together.
constexpr std::size_t kSharedBytes = std::size_t{32} << 20;
// How much the pool hands back to the C library's allocator between two trims of its heap.
constexpr std::size_t kTrimBytes = std::size_t{32} << 20;

struct Node {
  Node* next;
};

std::size_t classOf(std::size_t size) noexcept { return size == 0 ? 0 : (size - 1) / kClassBytes; }
std::size_t classBytes(std::size_t cls) noexcept { return (cls + 1) * kClassBytes; }

void freeChain(Node* head) noexcept {
  while (head != nullptr) {
    Node* next = head->next;
    ::operator delete(head);
    head = next;
  }
}

// The batches every thread may take from: each a chain of exactly kBatch blocks of one class.
struct SharedClass {
  std::mutex mutex;
  std::vector<Node*> batches;
};

SharedClass* sharedClasses() {
  // Never destroyed: threads hand their caches back at exit, after static destructors may
  // have run for the main thread.
  static SharedClass* classes = new SharedClass[kClasses];
  return classes;
}

// Bytes held in the shared lists, and handed back to the C library since its heap was last
// trimmed.
std::atomic<std::size_t> gSharedBytes{0};
std::atomic<std::size_t> gFreedSinceTrim{0};

// Hands a chain of kBatch blocks of class `cls` to the shared list, or frees it when the lists
// hold kSharedBytes already. Freed blocks leave the C library's heap resident until it is
// trimmed (they lie among live ones, below its top), so every kTrimBytes freed it is trimmed:
// after a peak the process's memory comes back down to the spare blocks kept.
void giveBatch(std::size_t cls, Node* chain) noexcept {
  SharedClass& shared = sharedClasses()[cls];
  const std::size_t bytes = classBytes(cls) * kBatch;
  if (gSharedBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes <= kSharedBytes) {
    std::lock_guard lock(shared.mutex);
    try {
      shared.batches.push_back(chain);
      return;
    } catch (...) {
      // No room to record it: the blocks are freed below.
    }
  }
  gSharedBytes.fetch_sub(bytes, std::memory_order_relaxed);
  freeChain(chain);
  if (gFreedSinceTrim.fetch_add(bytes, std::memory_order_relaxed) + bytes >= kTrimBytes &&
      gFreedSinceTrim.exchange(0, std::memory_order_relaxed) >= kTrimBytes) {
    malloc_trim(0);
  }
}

Node* takeBatch(std::size_t cls) noexcept {
  SharedClass& shared = sharedClasses()[cls];
  Node* chain = nullptr;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.batches.empty()) return nullptr;
    chain = shared.batches.back();
    shared.batches.pop_back();
  }
  gSharedBytes.fetch_sub(classBytes(cls) * kBatch, std::memory_order_relaxed);
  return chain;
}

// Cut from the front of `head`: the first kBatch blocks, as a chain of their own.
Node* cutBatch(Node*& head) noexcept {
  Node* first = head;
  Node* last = head;
  for (std::uint32_t i = 1; i < kBatch; ++i) last = last->next;
  head = last->next;
  last->next = nullptr;
  return first;
}

// Set when this thread's cache has been destroyed (the thread is ending): blocks freed from
// then on go straight to ::operator delete. Trivially destructible, so it stays readable.
thread_local bool tlsCacheGone = false;

struct ThreadCache {
  Node* head[kClasses] = {};
  std::uint32_t count[kClasses] = {};

  ~ThreadCache() {
    tlsCacheGone = true;
    for (std::size_t cls = 0; cls < kClasses; ++cls) {
      while (count[cls] >= kBatch) {
        giveBatch(cls, cutBatch(head[cls]));
        count[cls] -= kBatch;
      }
      freeChain(head[cls]);
      head[cls] = nullptr;
      count[cls] = 0;
    }
  }
};

thread_local ThreadCache tlsCache;

}  // namespace

void* allocateBlock(std::size_t size) {
  const std::size_t cls = classOf(size);
  if (cls >= kClasses) return ::operator new(size);
  // A whole class block even now: another thread may keep it in its cache when it is freed.
  if (tlsCacheGone) return ::operator new(classBytes(cls));
  ThreadCache& cache = tlsCache;
  if (cache.head[cls] == nullptr) {
    cache.head[cls] = takeBatch(cls);
    if (cache.head[cls] == nullptr) return ::operator new(classBytes(cls));
    cache.count[cls] = kBatch;
  }
  Node* node = cache.head[cls];
  cache.head[cls] = node->next;
  --cache.count[cls];
  return node;
}

void freeBlock(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  const std::size_t cls = classOf(size);
  if (cls >= kClasses || tlsCacheGone) {
    ::operator delete(block);
    return;
  }
  ThreadCache& cache = tlsCache;
  Node* node = static_cast<Node*>(block);
  node->next = cache.head[cls];
  cache.head[cls] = node;
  if (++cache.count[cls] > kCacheLimit) {
    giveBatch(cls, cutBatch(cache.head[cls]));
    cache.count[cls] -= kBatch;
  }
}

#endif

}  // namespace moxell::async::detail
