/*
 * Passes each allocation request through a per-thread counter, which can also make one chosen
 * request fail, before calling the C allocator. Freeing is not counted.
 */
#include "PELMAR_SDIF/pelmar/SdifMemory.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace sdif {

namespace {

thread_local unsigned long tFailCountdown = 0;
thread_local unsigned long tRequests = 0;

// True when this request is the one a test asked to fail.
bool injected_failure() {
    ++tRequests;
    if (tFailCountdown == 0) return false;
    // Armed with 2, the first request lowers the countdown to 1 and proceeds; the second reaches 0
    // and fails, which also disarms it.
    if (--tFailCountdown != 0) return false;
    errno = ENOMEM;
    return true;
}

}  // namespace

void* SdifMalloc(std::size_t bytes) {
    if (injected_failure()) return nullptr;
    return std::malloc(bytes ? bytes : 1);
}

void* SdifCalloc(std::size_t count, std::size_t size) {
    if (injected_failure()) return nullptr;
    // Dividing the maximum tests the product without computing it, so the test itself cannot
    // overflow.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::calloc(count ? count : 1, size ? size : 1);
}

void* SdifRealloc(void* block, std::size_t bytes) {
    if (injected_failure()) return nullptr;
    return std::realloc(block, bytes ? bytes : 1);
}

void SdifFree(void* block) { std::free(block); }

namespace testing {

void SdifFailNthAllocation(unsigned long n) { tFailCountdown = n; }

unsigned long SdifAllocationCount() { return tRequests; }

}  // namespace testing

}  // namespace sdif
