// The per-bin kernels: the four-lane sine and cosine, the polar-to-complex kernels (scalar and
// 4-wide, with and without the centring ramp) and the phase propagation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "modules/synthesis/synthese_kernels.h"
#include "platform/cpu_features.h"
#include "synth_fixture.h"

namespace {

using synth_test::Synth;

constexpr float kPi = 3.1415927f;

TEST(SynthKernels, FourLaneSineAndCosineFollowTheLibrary) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> phase(-100.0f, 100.0f);
    std::uniform_real_distribution<float> amplitude(0.0f, 1.0f);
    alignas(16) float x[4], a[4], out[8];
    double worst = 0.0;
    for (int round = 0; round < 20000; ++round) {
        for (int k = 0; k < 4; ++k) {
            x[k] = round < 10 ? (round - 5) * 1.5707964f + k * 1e-3f : phase(random);
            a[k] = amplitude(random);
        }
        float* cursor = out;
        sinCosScaledVec4(x, a, cursor);
        ASSERT_EQ(cursor, out + 8);
        for (int k = 0; k < 4; ++k) {
            worst = std::max(worst, std::fabs(out[2 * k] - a[k] * std::cos(double(x[k]))));
            worst = std::max(worst, std::fabs(out[2 * k + 1] - a[k] * std::sin(double(x[k]))));
        }
    }
    EXPECT_LT(worst, 3e-7);

    const float special[4] = {INFINITY, -INFINITY, NAN, 0.25f};
    const float ones[4] = {1, 1, 1, 1};
    float* cursor = out;
    sinCosScaledVec4(special, ones, cursor);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isnan(out[2 * k]) && std::isnan(out[2 * k + 1])) << k;
    EXPECT_NEAR(out[6], std::cos(0.25), 3e-7);
}

// A frame of N = 1024 with the given amplitudes and a vector of phases.
struct Kernel {
    explicit Kernel(int N = 1024) : s(N), phases(N / 2 + 1, 0.0f) { frame.reset(new SynthFrame(&s.make(), N, N, N, 44100)); }
    void amplitudes(float a) {
        for (int k = 0; k <= s.fft / 2; ++k) frame->mData[2 * k] = a;
    }
    Synth s;
    norvix::Vector<float> phases;
    std::unique_ptr<SynthFrame> frame;
};

TEST(SynthKernels, EdgeValuesOfThePolarKernels) {
    enum Form { Plain, Ramp, Plain4, Ramp4 };
    for (Form form : {Plain, Ramp, Plain4, Ramp4}) {
        SCOPED_TRACE(form);
        auto apply = [&](Kernel& k) {
            const float* p = k.phases.data();
            switch (form) {
                case Plain: k.frame->polarToCart(p); break;
                case Ramp: k.frame->polarToCartCentered(p, 1); break;
                case Plain4: k.frame->polarToCartVec4(p); break;
                case Ramp4: k.frame->polarToCartCenteredVec4(p, 1); break;
            }
        };
        // Nyquist: the raw phase decides the sign.
        for (auto [phase, sign] : {std::pair{3.0f, -1.0f}, std::pair{6.0f, 1.0f}, std::pair{-3.0f, -1.0f}}) {
            Kernel k;
            k.amplitudes(0.5f);
            k.phases[512] = phase;
            apply(k);
            EXPECT_EQ(k.frame->mData[1], sign * 0.5f) << phase;
        }
        // Amplitudes not above 0 give a zero pair, NaN a NaN pair.
        Kernel k;
        k.amplitudes(1.0f);
        k.frame->mData[2 * 5] = -1.0f;
        k.frame->mData[2 * 6] = 0.0f;
        k.frame->mData[2 * 7] = NAN;
        k.phases[5] = k.phases[6] = k.phases[7] = 0.7f;
        apply(k);
        EXPECT_EQ(k.frame->mData[10], 0.0f);
        EXPECT_EQ(k.frame->mData[11], 0.0f);
        EXPECT_EQ(k.frame->mData[12], 0.0f);
        EXPECT_EQ(k.frame->mData[13], 0.0f);
        EXPECT_TRUE(std::isnan(k.frame->mData[14]) && std::isnan(k.frame->mData[15]));
    }
}

TEST(SynthKernels, FourWideFormsAgreeWithTheScalarForms) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> phase(-kPi, kPi);
    // Widths again in another order: the ramps kept from earlier frames must be the width's own.
    for (int w : {1, 1024, 1023, 512, 1024, 1, 512, 1023, 1023}) {
        SCOPED_TRACE(w);
        Kernel scalar, wide;
        scalar.amplitudes(1.0f);
        wide.amplitudes(1.0f);
        for (int k = 0; k <= 512; ++k) scalar.phases[k] = wide.phases[k] = phase(random);
        if (w == 1) {
            // Without the ramp the plain and the centred kernels are the same.
            Kernel plain;
            plain.amplitudes(1.0f);
            plain.phases = scalar.phases;
            scalar.frame->polarToCartCentered(scalar.phases.data(), 1);
            plain.frame->polarToCart(plain.phases.data());
            for (int j = 0; j < 1024; ++j) ASSERT_EQ(scalar.frame->mData[j], plain.frame->mData[j]) << j;
            wide.frame->polarToCartVec4(wide.phases.data());
            for (int j = 0; j < 1024; ++j) ASSERT_NEAR(wide.frame->mData[j], scalar.frame->mData[j], 2e-7) << j;
            continue;
        }
        scalar.frame->polarToCartCentered(scalar.phases.data(), w);
        wide.frame->polarToCartCenteredVec4(wide.phases.data(), w);
        for (int j = 0; j < 1024; ++j) ASSERT_NEAR(wide.frame->mData[j], scalar.frame->mData[j], 1e-4) << j;
    }
}

// Where the processor has AVX2 the wide kernels run eight lanes at a time: lane by lane the same
// operations as the four-lane forms, so the same bits (on other processors both runs take the
// four-lane forms).
TEST(SynthKernels, EightLaneFormsGiveTheFourLaneBits) {
    std::mt19937 random(13);
    std::uniform_real_distribution<float> phase(-40.0f, 40.0f);
    std::uniform_real_distribution<float> amplitude(-0.1f, 1.0f);
    for (int w : {1, 1024, 1001}) {
        SCOPED_TRACE(w);
        Kernel wide, narrow;
        for (int k = 0; k <= 512; ++k) {
            wide.frame->mData[2 * k] = narrow.frame->mData[2 * k] = amplitude(random);
            wide.phases[k] = narrow.phases[k] = phase(random);
        }
        wide.frame->mData[0] = narrow.frame->mData[0] = -0.5f;  // a negative DC value
        wide.phases[7] = narrow.phases[7] = NAN;
        wide.phases[300] = narrow.phases[300] = INFINITY;
        wide.frame->polarToCartCenteredVec4(wide.phases.data(), w);
        cpu_features::testing::allowAvx2(false);
        narrow.frame->polarToCartCenteredVec4(narrow.phases.data(), w);
        cpu_features::testing::allowAvx2(true);
        for (int j = 0; j < 1026; ++j) {
            const float a = wide.frame->mData[j], b = narrow.frame->mData[j];
            if (std::isnan(b)) {
                ASSERT_TRUE(std::isnan(a)) << j;
            } else {
                ASSERT_EQ(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b)) << j;
            }
        }
    }
    const int n = 513;
    norvix::Vector<float> freq(n, 0.0f), a(n, 0.0f), b(n, 0.0f);
    for (int k = 0; k < n; ++k) {
        freq[k] = static_cast<float>(k * 44100.0 / 1024 * 1.007);
        a[k] = b[k] = phase(random) / 13.0f;
    }
    for (double step : {64.0, 107.635, 1000.5}) {
        propagatePhasesVec4(a.data(), n, freq.data(), 0.5f, step, 44100.0, 256.0);
        cpu_features::testing::allowAvx2(false);
        propagatePhasesVec4(b.data(), n, freq.data(), 0.5f, step, 44100.0, 256.0);
        cpu_features::testing::allowAvx2(true);
        for (int k = 0; k < n; ++k) ASSERT_EQ(a[k], b[k]) << k;
    }
}

// The eight-lane forms work in chunks and groups of eight bins with a group of four left over
// for some sizes: every size, with or without such a tail or a part-filled chunk, gives the
// four-lane bits.
TEST(SynthKernels, EightLaneFormsGiveTheFourLaneBitsAtEverySize) {
    std::mt19937 random(17);
    std::uniform_real_distribution<float> phase(-40.0f, 40.0f);
    std::uniform_real_distribution<float> amplitude(-0.1f, 1.0f);
    for (int N : {8, 16, 24, 32, 40, 264, 272, 280, 296, 520, 528, 1032, 2048}) {
        SCOPED_TRACE(N);
        const int n = N / 2 + 1;
        for (bool centred : {false, true}) {
            Kernel wide(N), narrow(N);
            for (int k = 0; k < n; ++k) {
                wide.frame->mData[2 * k] = narrow.frame->mData[2 * k] = amplitude(random);
                wide.phases[k] = narrow.phases[k] = phase(random);
            }
            wide.phases[n / 2] = narrow.phases[n / 2] = NAN;
            wide.phases[n - 2] = narrow.phases[n - 2] = -INFINITY;
            auto run = [&](Kernel& k) {
                if (centred) {
                    k.frame->polarToCartCenteredVec4(k.phases.data(), N - 3);
                } else {
                    k.frame->polarToCartVec4(k.phases.data());
                }
            };
            run(wide);
            cpu_features::testing::allowAvx2(false);
            run(narrow);
            cpu_features::testing::allowAvx2(true);
            for (int j = 0; j < N + 2; ++j) {
                const float a = wide.frame->mData[j], b = narrow.frame->mData[j];
                if (std::isnan(b)) {
                    ASSERT_TRUE(std::isnan(a)) << centred << " " << j;
                } else {
                    ASSERT_EQ(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b)) << centred << " " << j;
                }
            }
        }
        norvix::Vector<float> freq(n, 0.0f), a(n, 0.0f), b(n, 0.0f);
        for (int k = 0; k < n; ++k) {
            freq[k] = static_cast<float>(k * 44100.0 / N * 1.003);
            a[k] = b[k] = phase(random);
        }
        for (double step : {64.0, 107.635}) {
            propagatePhasesVec4(a.data(), n, freq.data(), 0.5f, step, 44100.0, 128.0);
            cpu_features::testing::allowAvx2(false);
            propagatePhasesVec4(b.data(), n, freq.data(), 0.5f, step, 44100.0, 128.0);
            cpu_features::testing::allowAvx2(true);
            for (int k = 0; k < n; ++k) ASSERT_EQ(std::bit_cast<uint32_t>(a[k]), std::bit_cast<uint32_t>(b[k])) << k;
        }
    }
}

// The centred kernel reading its amplitudes from other pairs gives the bits of the same kernel on
// a frame holding those pairs, wide or narrow, at sizes the 4-wide form takes and at sizes it
// hands to the scalar form; the frame's own stale values play no part.
TEST(SynthKernels, AmplitudesReadFromOtherPairsGiveTheSameBits) {
    std::mt19937 random(23);
    std::uniform_real_distribution<float> phase(-40.0f, 40.0f);
    std::uniform_real_distribution<float> amplitude(-0.1f, 1.0f);
    for (int N : {2, 6, 8, 10, 16, 24, 40, 264, 270, 1032, 2048}) {
        const int n = N / 2 + 1;
        std::vector<float> pairs(2 * n);
        for (int k = 0; k < n; ++k) {
            pairs[2 * k] = amplitude(random);
            pairs[2 * k + 1] = phase(random);
        }
        pairs[0] = -0.5f;  // a negative DC value turns its phase
        if (n > 3) pairs[2 * (n / 3)] = NAN;
        for (bool wideOn : {true, false}) {
            SCOPED_TRACE(testing::Message() << N << (wideOn ? " wide" : " narrow"));
            cpu_features::testing::allowAvx2(wideOn);
            Kernel own(N), other(N);
            for (int k = 0; k < n; ++k) {
                own.frame->mData[2 * k] = pairs[2 * k];
                other.frame->mData[2 * k] = k % 2 ? 7.0f : NAN;  // stale
                own.phases[k] = other.phases[k] = phase(random);
            }
            own.phases[n - 1] = other.phases[n - 1] = NAN;
            own.frame->polarToCartCenteredVec4(own.phases.data(), N - 1);
            other.frame->polarToCartCenteredVec4(other.phases.data(), N - 1, pairs.data());
            for (int j = 0; j < N; ++j) {
                ASSERT_EQ(std::bit_cast<uint32_t>(other.frame->mData[j]), std::bit_cast<uint32_t>(own.frame->mData[j]))
                    << j;
            }
        }
        cpu_features::testing::allowAvx2(true);
    }
}

TEST(SynthKernels, SmallSizesFallBackToTheScalarForms) {
    for (int N : {2, 4, 6}) {
        SCOPED_TRACE(N);
        Kernel scalar(N), wide(N);
        scalar.amplitudes(0.75f);
        wide.amplitudes(0.75f);
        for (int k = 0; k <= N / 2; ++k) scalar.phases[k] = wide.phases[k] = 0.3f * k;
        scalar.frame->polarToCartCentered(scalar.phases.data(), N);
        wide.frame->polarToCartCenteredVec4(wide.phases.data(), N);
        for (int j = 0; j < N + 2; ++j) EXPECT_EQ(wide.frame->mData[j], scalar.frame->mData[j]) << j;
    }
}

TEST(SynthKernels, PhasePropagation) {
    const int n = 513;
    const double sr = 44100.0;
    std::vector<float> f(n);
    for (int k = 0; k < n; ++k) f[k] = static_cast<float>(k * sr / 1024);
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        auto propagate = wide ? propagatePhasesVec4 : propagatePhases;
        norvix::Vector<float> P(n, 0.0f);
        norvix::Vector<float> freq(n, 0.0f);
        for (int k = 0; k < n; ++k) freq[k] = f[k];

        // Step 0: bins 1 .. n - 2 are only wrapped; DC and Nyquist become 0 or pi.
        for (int k = 0; k < n; ++k) P[k] = 4.0f;
        propagate(P.data(), n, freq.data(), 3.0f, 0.0, sr, 0.0);
        EXPECT_EQ(P[0], kPi);
        for (int k = 1; k < n - 1; ++k) ASSERT_FLOAT_EQ(P[k], 4.0f - 6.2831855f) << k;
        propagate(P.data(), n, freq.data(), 1.0f, 0.0, sr, 0.0);
        EXPECT_EQ(P[0], 0.0f);

        // Nyquist: a step equal to the input advance at the Nyquist frequency keeps pi.
        P[n - 1] = kPi;
        propagate(P.data(), n, freq.data(), 0.0f, 256.0, sr, 256.0);
        EXPECT_EQ(P[n - 1], kPi);
        // Below the Nyquist frequency the bin turns by pi.
        freq[n - 1] = static_cast<float>(sr / 2 - 0.01);
        propagate(P.data(), n, freq.data(), 0.0f, 256.0, sr, 256.0);
        EXPECT_EQ(P[n - 1], 0.0f);
    }

    // The two forms give the same phases bit for bit, over frames in a row: a stretch sums them.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> phase(-kPi, kPi);
    norvix::Vector<float> freq(n, 0.0f), a(n, 0.0f), b(n, 0.0f);
    for (int k = 0; k < n; ++k) {
        freq[k] = f[k] * 1.013f;
        a[k] = b[k] = phase(random);
    }
    for (double step : {64.0, 256.0, 1000.5}) {
        propagatePhases(a.data(), n, freq.data(), 0.5f, step, sr, 256.0);
        propagatePhasesVec4(b.data(), n, freq.data(), 0.5f, step, sr, 256.0);
        for (int k = 0; k < n; ++k) ASSERT_EQ(a[k], b[k]) << k;
    }
}

// The overlap-add's sum at every length (tails of the wide clone included) and start alignment,
// with special values: each element is its own single rounding.
TEST(SynthKernels, SampleSumsAreElementwise) {
    const float special[] = {NAN, INFINITY, -INFINITY, -0.0f, 0.0f, 1e-45f, -3.4e38f, 3.4e38f};
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    for (int n : {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 146, 257}) {
        for (int shift : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << n << " from " << shift);
            std::vector<float> sum(n + 8), x(n + 8);
            for (int k = 0; k < n + 8; ++k) {
                sum[k] = k % 11 == 3 ? special[k % 8] : value(random);
                x[k] = k % 13 == 5 ? special[(k + 3) % 8] : value(random);
            }
            std::vector<float> expected = sum;
            for (int k = 0; k < n; ++k) expected[shift + k] = sum[shift + k] + x[k + 1];
            for (bool wide : {true, false}) {
                std::vector<float> got = sum;
                addSamples(got.data() + shift, x.data() + 1, n, wide);
                for (int k = 0; k < n + 8; ++k)
                    ASSERT_EQ(std::bit_cast<uint32_t>(got[k]), std::bit_cast<uint32_t>(expected[k])) << wide << " " << k;
            }
        }
    }
}

}  // namespace
