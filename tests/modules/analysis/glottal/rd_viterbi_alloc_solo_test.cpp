// A voiced segment allocates nothing in the grid search and the decoder once a first segment of
// the same length has grown the pools and work vectors. Every operator new of this program is
// counted, so it is a program of its own; sanitizer builds keep their allocator and skip it.
#include <gtest/gtest.h>

#include <atomic>

#include "modules/analysis/glottal/glottal_fixtures.h"
#include "modules/analysis/glottal/rd_estimator.h"

#include "sanitized_allocator.h"

#define RD_TEST_COUNTS_ALLOCATIONS (!KRV_SANITIZED_ALLOCATOR)

namespace {
std::atomic<long> gAllocations{0};
}  // namespace

#if RD_TEST_COUNTS_ALLOCATIONS
#include "replaced_new.h"

void* allocation_hook(std::size_t bytes, std::size_t alignment) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return plain_allocation(bytes, alignment);
}
#endif

namespace {

TEST(RdViterbiAllocation, NoneInASecondSegment) {
    if (!RD_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "sanitizer allocator";
    for (const char* params : {"vit,rmin 0.5,rmax 2.5,rstep 0.05", "vit,resmet 2,rmin 0.5,rmax 2.5,rstep 0.05"}) {
        SCOPED_TRACE(params);
        krv::EstimRdData e(64);
        e.initParams(params);
        const krv::ComplexVector frames[] = {krvtest::syntheticHarmonics(1.0f, 17, 250.0, 0.3),
                                             krvtest::syntheticHarmonics(1.2f, 17, 250.0, -0.2),
                                             krvtest::syntheticHarmonics(1.1f, 17, 250.0, 0.1)};
        e.mHarmonics = krv::ComplexVector(17);
        long during = 0;
        for (int segment = 0; segment < 2; ++segment) {
            const long before = gAllocations.load();
            for (int t = 0; t < 3; ++t) {
                for (int h = 0; h < 17; ++h) e.mHarmonics[h] = frames[t][h];
                e.optimizeRd(0.5 + 0.005 * t, 0.005, 250.0f, 7);
            }
            const auto& decoded = e.decodeRdSequence();
            during = gAllocations.load() - before;
            EXPECT_EQ(decoded.size(), 3u);
            if (segment == 0) {
                EXPECT_GT(during, 0);  // the records, queue nodes and back pointers
            }
        }
        EXPECT_EQ(during, 0);
    }
}

}  // namespace
