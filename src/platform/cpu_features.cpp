/*
 * Answers whether AVX2 code may run by joining a processor check, made once on first use, with a
 * process-wide switch that starts on and that tests can change.
 */
#include "platform/cpu_features.h"

#include <atomic>

namespace cpu_features {

namespace {

bool processorHasAvx2() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

std::atomic<bool> gAllowed{true};

}  // namespace

bool avx2() { return gAllowed.load(std::memory_order_relaxed) && processorHasAvx2(); }

void testing::allowAvx2(bool allowed) { gAllowed.store(allowed, std::memory_order_relaxed); }

}  // namespace cpu_features
