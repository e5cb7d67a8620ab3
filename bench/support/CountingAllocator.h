#pragma once

// The benchmark programs' counting allocator. A program that links moxell_bench_allocator has
// every replaceable operator new and delete of the process routed through malloc and free and
// counted: the number of allocations made so far, and the bytes held right now (by malloc's
// usable size of each block, so a figure includes the allocator's rounding).
//
// Counters are relaxed atomics: exact once the threads being measured have stopped or been
// joined, approximate while they run. Any thread.

#include <cstdint>

namespace moxell::bench {

// Allocations through operator new since the program started.
std::int64_t allocationCount();
// Bytes of the blocks operator new handed out that are not yet deleted.
std::int64_t liveBytes();

}  // namespace moxell::bench
