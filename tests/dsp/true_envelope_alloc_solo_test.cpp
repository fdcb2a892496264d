// The true-envelope estimator allocates nothing per frame once its sizes are stable. Every operator
// new of this program is counted, so it is a program of its own; sanitizer builds keep their
// allocator and skip it.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>

#include "dsp/spekra_fft.h"
#include "dsp/true_envelope.h"
#include "harmonic_spectrum.h"

#include "sanitized_allocator.h"

// In sanitizer builds this is 0: the counting hook below is compiled out and the test skips itself
// at run time.
#define TRUE_ENVELOPE_TEST_COUNTS_ALLOCATIONS (!KRV_SANITIZED_ALLOCATOR)

namespace {
std::atomic<long> gAllocations{0};
}  // namespace

#if TRUE_ENVELOPE_TEST_COUNTS_ALLOCATIONS
#include "replaced_new.h"

void* allocation_hook(std::size_t bytes, std::size_t alignment) {
    // Relaxed order is enough because the counter is a plain tally and orders no other data.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return plain_allocation(bytes, alignment);
}
#endif

namespace {

TEST(TrueEnvelopeAllocation, NoneOnceTheSizesAreStable) {
    if (!TRUE_ENVELOPE_TEST_COUNTS_ALLOCATIONS) GTEST_SKIP() << "sanitizer allocator";
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum();
    norvix::Vector<float> in(1025);
    for (int i = 0; i < 1025; ++i) in[i] = h.logAmplitude[i];
    norvix::Vector<float> linear(1025);
    // Every ninth bin is zero, starting with bin 0, so the linear case also runs the filling of
    // gaps and of a leading zero.
    for (int i = 0; i < 1025; ++i) linear[i] = i % 9 == 0 ? 0.0f : std::exp(h.logAmplitude[i]);
    const struct {
        const char* name;
        int flags, order;
        bool linearInput;
    } cases[] = {
        {"decimated", 0xA01, 40, false},
        {"decimated zoomed, phase", 0xE01, 20, false},
        {"decimated, lin-log axis", 0xA03, 40, false},
        {"full, phase, lin-log axis", 0xE06, 1600, false},
        {"nofast, phase", 0xE11, 40, false},
        {"nofast, lin-log axis", 0xA13, 40, false},
        {"linear input with zeros", 0x201, 40, true},
    };
    for (const auto& c : cases) {
        for (bool withHandle : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withHandle ? " with a handle" : ""));
            TrueEnvelope te;
            te.setCepWindow(c.flags);
            te.mFlags |= c.flags & ~(TrueEnvelope::kHamming | TrueEnvelope::kNuttall);
            te.mMaxSize = 1024;
            spekra::PlanHandle* handle = withHandle ? spekra::newPlanHandle() : nullptr;
            norvix::Vector<float> out;
            const norvix::Vector<float>& input = c.linearInput ? linear : in;
            // Read after the estimator, its handle and the input choice exist, so the difference
            // to the next reading belongs to the first frame and the release of its plans.
            const long fresh = gAllocations.load();
            te.getTrueEnv(input, out, 2.0, c.order, handle);
            spekra::releasePlanHandle(handle);
            // Whatever runs between this reading and the last one is counted, so nothing that
            // allocates may be added in between, not even a trace message.
            const long before = gAllocations.load();
            EXPECT_GT(before, fresh);  // the first frame sizes the vectors
            for (int frame = 0; frame < 3; ++frame) {
                // The threshold moves from 2 to 3 and 4 dB while flags, order and length stay,
                // since a new threshold must not cost memory either.
                te.getTrueEnv(input, out, 2.0 + frame, c.order, handle);
                spekra::releasePlanHandle(handle);
            }
            EXPECT_EQ(gAllocations.load(), before);
            spekra::deletePlanHandle(handle);
        }
    }
}

}  // namespace
