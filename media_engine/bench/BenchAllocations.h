#pragma once

// Heap allocations of the benchmark program, for figures such as
// allocations per packet. One counting operator new serves every benchmark
// file of the program (bench_allocations.cpp), so files never replace it
// twice, in a unity build or file by file.

#include <cstdint>

namespace KZME {
namespace bench {

// Calls of the global operator new (every form: single and array,
// throwing and nothrow, aligned or not) so far, from every thread. Any
// thread.
uint64_t allocationCount();

// Whether the count moves: false when a sanitizer runtime or another
// replacement serves operator new instead, so figures built on it are left
// out rather than reported as zero.
bool allocationCountingWorks();

}  // namespace bench
}  // namespace KZME
