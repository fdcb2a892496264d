// The resampler's inner products: every form against a double-precision sum, the fused blend
// against two separate products, and whole transposed runs of the portable and the fastest form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "modules/synthesis/resample_kernels.h"
#include "platform/cpu_features.h"
#include "resample_fixture.h"

using namespace resample_test;

namespace {

// Checks the inner products behind the resampler in rising scope: single products and blends on
// random operands, then task lists, then the choice of form, then whole transposed runs. The
// portable form is held to exact equality where its arithmetic is defined step by step, while the
// AVX2 form is allowed rounding differences. AVX2 checks run only where that form is available,
// since the list of forms is asked for at run time. The switch that forbids AVX2 is shared by the
// whole program, so the test that turns it off must turn it on again.
struct Operands {
    std::vector<float> before, after, history;
};

// n values of each operand, followed by eight NaNs that no form may read.
Operands operands(size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    Operands o;
    for (std::vector<float>* v : {&o.before, &o.after, &o.history}) {
        for (size_t i = 0; i < n; ++i) v->push_back(uniform(generator));
        // A NaN that enters a sum makes the result NaN, and the comparisons then fail. Eight of
        // them cover one full vector of floats read past the end.
        v->insert(v->end(), 8, std::numeric_limits<float>::quiet_NaN());
    }
    return o;
}

double exact_dot(const std::vector<float>& k, const std::vector<float>& h, size_t n) {
    double sum = 0.0;
    // The product of two floats fits a double exactly, so only the additions round, far below the
    // tolerances used here.
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(k[i]) * h[i];
    return sum;
}

// The portable form comes first and is always there; the AVX2 getter returns null when that form
// cannot be used.
std::vector<const ResampleKernels*> forms() {
    std::vector<const ResampleKernels*> list = {&resample_kernels_portable()};
    if (const ResampleKernels* avx2 = resample_kernels_avx2()) list.push_back(avx2);
    return list;
}

// Lengths around every block size of the loops, and the kernel lengths of +-300 and +1200 cents.
const size_t kLengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 40, 47, 48, 49, 63, 64, 65, 106, 176, 250};
// Weight 0 must give the first kernel alone, and 0.999 nearly the second.
const double kWeights[] = {0.0, 0.25, 0.5, 0.999};

TEST(ResampleKernels, EveryFormMatchesTheExactSumsAndReadsOnlyItsLength) {
    for (const ResampleKernels* form : forms()) {
        for (size_t n : kLengths) {
            const Operands o = operands(n, static_cast<unsigned>(n));
            const double A = exact_dot(o.before, o.history, n);
            const double B = exact_dot(o.after, o.history, n);
            // Rounding of n float products and sums: a few units of 2^-24 of the sum of magnitudes.
            const double tolerance = 4e-7 * static_cast<double>(n);
            // The bound is absolute and grows with the length: 4e-7 * 250 = 1e-4 for the longest.
            EXPECT_NEAR(form->dot(o.before.data(), o.history.data(), n), A, tolerance) << n;
            for (double w : kWeights) {
                const float blended = form->blend(o.before.data(), o.after.data(), o.history.data(), n, w);
                EXPECT_NEAR(blended, (1.0 - w) * A + w * B, tolerance) << n << " " << w;
            }
        }
    }
}

// Equality to the bit holds only if the portable blend keeps two separate float sums, mixes them
// in double and rounds once at the end. Blending the taps first would round differently.
TEST(ResampleKernels, PortableBlendIsTheBlendOfTwoPortableProducts) {
    const ResampleKernels& form = resample_kernels_portable();
    for (size_t n : kLengths) {
        const Operands o = operands(n, 100u + static_cast<unsigned>(n));
        const float A = form.dot(o.before.data(), o.history.data(), n);
        const float B = form.dot(o.after.data(), o.history.data(), n);
        for (double w : kWeights) {
            const float expected = static_cast<float>((1.0 - w) * A + w * B);
            EXPECT_EQ(form.blend(o.before.data(), o.after.data(), o.history.data(), n, w), expected) << n << " " << w;
        }
    }
}

// Task lists of lengths up to 11 with plain products at chosen places: none, some or all of a
// group of four, alternating, leftovers of both kinds.
struct TaskCase {
    // The count must equal the number of letters, because the test reads one letter per task.
    size_t count;
    const char* plain;  // 'p' marks a plain product, one letter per task
};

const TaskCase kTaskCases[] = {
    {1, "b"}, {1, "p"}, {3, "bpb"}, {4, "bbbb"}, {4, "pppp"}, {4, "bpbb"}, {5, "bbbbp"},
    {7, "ppppbbb"}, {8, "bbbbpppp"}, {8, "pbpbpbpb"}, {9, "pbbbbbbbb"}, {11, "bbpbbbbpppp"}, {11, "bpbpbpbpbpp"},
};

TEST(ResampleKernels, TaskListsGiveTheResultOfEachTaskAlone) {
    const size_t n = 106;
    // The last of 11 tasks starts at 3 * 10 = 30 and reads up to 136, inside the 146 values made
    // here.
    const size_t span = n + 40;
    for (const ResampleKernels* form : forms()) {
        const Operands o = operands(span, 7u);
        for (const TaskCase& c : kTaskCases) {
            // The filler -99 lies far from the expected results, so a task that run leaves out
            // shows up.
            std::vector<float> out(c.count, -99.0f);
            std::vector<float> expected(c.count, -99.0f);
            std::vector<ResampleTask> tasks;
            for (size_t t = 0; t < c.count; ++t) {
                const size_t shift = 3 * t;  // each task reads its own stretch of the operands
                const bool plain = c.plain[t] == 'p';
                const double w = 0.1 * static_cast<double>(t % 7) + 0.05;
                float* target = &out[t];
                // A null second kernel is what marks a plain product; the weight then has no part
                // in the expected value. The targets point into out, which must not be resized
                // before run has written them.
                tasks.push_back({o.before.data() + shift, plain ? nullptr : o.after.data() + shift,
                                 o.history.data() + shift, w, target});
                const float alone = plain ? form->dot(o.before.data() + shift, o.history.data() + shift, n)
                                          : form->blend(o.before.data() + shift, o.after.data() + shift,
                                                        o.history.data() + shift, n, w);
                expected[t] = alone;
            }
            form->run(tasks.data(), tasks.size(), n);
            for (size_t t = 0; t < c.count; ++t) {
                // The portable form must give the same bits in a list as alone. The other form may
                // round differently when it handles tasks in groups, within 4e-7 * 106, about
                // 4.2e-5.
                if (form == &resample_kernels_portable())
                    EXPECT_EQ(out[t], expected[t]) << c.plain << " task " << t;
                else
                    EXPECT_NEAR(out[t], expected[t], 4e-7 * n) << c.plain << " task " << t;
            }
        }
    }
}

TEST(ResampleKernels, BestFormIsOneOfTheForms) {
    const ResampleKernels& best = resample_kernels_best();
    const ResampleKernels* avx2 = resample_kernels_avx2();
    // The comparison is by address, so the getters must return the same object on each call.
    EXPECT_EQ(&best, avx2 ? avx2 : &resample_kernels_portable());
}

TEST(ResampleKernels, ForbiddenEightLaneKernelsLeaveThePortableForm) {
    // The checks up to the restoring call are EXPECT, not ASSERT: a failed ASSERT would return
    // early and leave AVX2 forbidden for later tests.
    cpu_features::testing::allowAvx2(false);
    EXPECT_EQ(resample_kernels_avx2(), nullptr);
    EXPECT_EQ(&resample_kernels_best(), &resample_kernels_portable());
    cpu_features::testing::allowAvx2(true);
}

// A chirp from 200 Hz to 15 kHz, cut into frames whose map rises from -300 to +1200 cents.
std::vector<Frame> chirp_frames() {
    const int total = 20000;
    const int hop = 500;
    const double sweep = 14800.0 / (total / kRate);  // Hz per second
    std::vector<Frame> frames;
    for (int start = 0; start < total; start += hop) {
        Frame f;
        // The hop divides the total, 40 * 500 = 20000, so the last frame is full and needs no
        // clamp.
        for (int k = start; k < start + hop; ++k) {
            const double t = k / kRate;
            f.samples.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * (200.0 * t + 0.5 * sweep * t * t))));
        }
        // Each frame ends at the cents where the next begins, so the map has no jumps: the first
        // runs from -300 to -262.5, the last from 1162.5 to 1200, which is a factor of 2.
        const double c0 = -300.0 + 1500.0 * start / total;
        const double c1 = -300.0 + 1500.0 * (start + hop) / total;
        f.points = {{start / kRate, std::exp2(c0 / 1200.0)}, {(start + hop) / kRate, std::exp2(c1 / 1200.0)}};
        f.time = (start + hop) / kRate;
        frames.push_back(f);
    }
    return frames;
}

Output transposed_chirp(const std::vector<Frame>& frames, const ResampleKernels& form) {
    Rig rig;
    // The settings' table is left alone, so the reference of 1200 cents is what widens the range
    // for the rise to an octave up.
    Module_Resampler& r = rig.make(0.0, true, 70.0f, 1200.0f);
    // This has to follow make, which builds a new module each time. The module keeps only a
    // pointer to the form.
    r.mProducts = &form;
    Output out;
    for (const Frame& f : frames) rig.feed(f, &out);
    rig.finish(&out);
    return out;
}

TEST(ResampleKernels, TransposedRunsOfEveryFormAgreeFarBelowTheSignal) {
    const std::vector<Frame> frames = chirp_frames();
    const Output reference = transposed_chirp(frames, resample_kernels_portable());
    ASSERT_GT(reference.samples.size(), 10000u);
    for (const ResampleKernels* form : forms()) {
        const Output out = transposed_chirp(frames, *form);
        // The loop below reads both outputs with one index, so differing lengths must stop the
        // test here.
        ASSERT_EQ(out.samples.size(), reference.samples.size());
        double signal = 0.0, error = 0.0;
        for (size_t k = 0; k < out.samples.size(); ++k) {
            signal += static_cast<double>(reference.samples[k]) * reference.samples[k];
            const double d = static_cast<double>(out.samples[k]) - reference.samples[k];
            error += d * d;
        }
        // The signal's energy is the divisor below, so a silent reference must not get through.
        ASSERT_GT(signal, 0.0);
        // The portable form is compared with itself too, and the 1e-300 keeps its zero error out
        // of the logarithm. -120 dB is an error energy of 1e-12 of the signal's, or 1e-6 in
        // amplitude.
        EXPECT_LT(10.0 * std::log10((error + 1e-300) / signal), -120.0);
    }
}

}  // namespace
