// The one gate through which the SDIF core allocates memory. The core never lets std::bad_alloc out:
// every request answers null on failure and the caller reports it as an allocation error.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace sdif {

// Null on failure; a request of 0 bytes still gives a unique block.
void* SdifMalloc(std::size_t bytes);
// count * size zero-filled bytes; null on failure, also when the product does not fit.
void* SdifCalloc(std::size_t count, std::size_t size);
// As realloc: on failure the old block stays valid and null is returned.
void* SdifRealloc(void* block, std::size_t bytes);
void SdifFree(void* block);

// A zero-filled record of a plain type, or null.
template <class T>
T* SdifNew() {
    static_assert(std::is_trivially_destructible_v<T>, "core records are plain");
    void* block = SdifCalloc(1, sizeof(T));
    return block ? new (block) T{} : nullptr;
}

// Holds a core block until it is handed over, so that a report that throws leaks nothing.
struct SdifFreeDeleter {
    void operator()(void* block) const { SdifFree(block); }
};

namespace testing {

// Makes the n-th core allocation from now on, on the calling thread, fail (1: the next one);
// 0 disarms. Allocations on other threads are not counted.
void SdifFailNthAllocation(unsigned long n);
// Core allocation requests made so far on the calling thread.
unsigned long SdifAllocationCount();

}  // namespace testing

}  // namespace sdif
