// Envelope warping: the resampling along a frequency map, the compensation map of a transposed
// frame (with its corner from the settings, the F0 or the first envelope peak), warping entries
// and the refusals.
#include "modules/analysis/envelope/envwarp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "modules/analysis/envelope/envprocessor.h"
#include "modules/connexion.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

using krv::EnvelopeProcessor;

// Break points are written as plain lists in the cases; an empty list gives a vector of size 0,
// and the values keep their order.
norvix::Vector<float> vec(const std::vector<float>& v) {
    norvix::Vector<float> out(int(v.size()));
    for (int k = 0; k < out.size(); ++k) out[k] = v[size_t(k)];
    return out;
}

// A ramp in[k] = k + 0.25 k^2 / M, distinct and smooth, so positions can be read back.
norvix::Vector<float> ramp(int M) {
    // The slope is at least 1 everywhere, so a higher position gives a higher value. For M = 17,
    // bin 8 holds 8 + 16 / 17, about 8.94.
    norvix::Vector<float> v(M);
    for (int k = 0; k < M; ++k) v[k] = float(k) + 0.25f * float(k) * float(k) / float(M);
    return v;
}

// The value of the ramp at a fractional position, as the linear interpolation gives it.
double rampAt(const norvix::Vector<float>& in, double x) {
    const int M = in.size();
    // Positions outside the bins take the nearest end value. The upper test also keeps in[i + 1]
    // inside the vector, as x = M - 1 returns before it is read.
    if (x <= 0.0) return in[0];
    if (x >= M - 1) return in[M - 1];
    const int i = int(x);
    // With M = 17 and x = 8.5 this is halfway between 8.941 and 10.191, about 9.566.
    return in[i] + (x - i) * (in[i + 1] - in[i]);
}

// A processor with a complete log amplitude and a phase of N / 2 + 1 bins each, and empty outputs
// for warpEnvelope to fill. Tests change p or the inputs first and then call run. The processor
// points to g in the same object, so a Warp must not be copied.
struct Warp {
    explicit Warp(int N = 4096, double rate = 44100.0) {
        krvtest::load_built_catalogue();
        p.mFftSize = N;
        p.mSampleRate = rate;
        p.mInvSampleRate = 1.0 / rate;
        p.mGlobals = &g;
        inAmp.mvPart = ramp(N / 2 + 1);
        inAmp.mCont = 15;
        inAmp.mIsLog = 1;
        inAmp.mEnergyNormFact = 0.5f;
        inPha.mvPart = ramp(N / 2 + 1);
        // The phase is the negated ramp, so an output that mixed up amplitude and phase would have
        // the wrong sign.
        inPha.mvPart *= -1.0f;
        inPha.mCont = 15;
    }
    // Puts the transposition into the header and warps once. The sign of f0 selects the corner
    // when mEnvTransp is a factor: above 0 it is multiplied by the factor, 0 puts the corner at
    // bin 0, and -1 makes the first envelope peak take its place.
    void run(double G, float f0) {
        header.transp_ke_factor = G;
        p.warpEnvelope(header, f0, inAmp, inPha, outAmp, outPha);
    }
    FrameHeader header{true};
    Globals g;
    EnvelopeProcessor p;
    EnvComponent<false> inAmp, outAmp;
    EnvComponent<true> inPha, outPha;
};

TEST(FreqDistort, MapsBinsAlongTheAxes) {
    const int M = 17;
    const norvix::Vector<float> in = ramp(M);
    struct Case {
        const char* name;
        // A is the target axis and B the original one. A bin between two entries of A reads the
        // input at the same fraction between the matching entries of B: with A 0 to 16 and B 0 to
        // 32, bin 5 reads position 10.
        std::vector<float> A, B;
        std::vector<double> expected;  // positions read per bin
    };
    std::vector<Case> cases;
    {
        Case c{"identity copies", {0, 16}, {0, 16}, {}};
        for (int k = 0; k < M; ++k) c.expected.push_back(k);
        cases.push_back(c);
    }
    {
        Case c{"factor 2 reads twice as high, the end value above", {0, 16}, {0, 32}, {}};
        // Bin 8 reads position 16, the last one; from bin 9 on the positions lie outside and
        // rampAt holds the end value.
        for (int k = 0; k < M; ++k) c.expected.push_back(2.0 * k);
        cases.push_back(c);
    }
    {
        // A jump at bin 8: segment 0..8 from 0..8, segment 8..16 from 12..16; bin 8 takes the later one.
        Case c{"a jump skips its segment, the bin on it takes the later", {0, 8, 8, 16}, {0, 8, 12, 16}, {}};
        // Bin 7 still reads 7, bin 8 reads 12 and bin 10 reads 13, so positions between 8 and 12
        // are never read.
        for (int k = 0; k < M; ++k) c.expected.push_back(k < 8 ? k : 12.0 + (k - 8) * 0.5);
        cases.push_back(c);
    }
    {
        Case c{"a falling original axis mirrors", {0, 16}, {16, 0}, {}};
        // Bin 3 reads position 13. The original axis may fall, unlike the target axis, which is
        // refused for it in the next test.
        for (int k = 0; k < M; ++k) c.expected.push_back(16.0 - k);
        cases.push_back(c);
    }
    {
        Case c{"positions below 0 take the first value", {0, 16}, {-8, 8}, {}};
        // Bins 0 to 8 read positions up to 0 and get in[0]; bin 12 reads position 4.
        for (int k = 0; k < M; ++k) c.expected.push_back(-8.0 + k);
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        norvix::Vector<float> out;
        freqDistort(vec(c.A), vec(c.B), in, out);
        // The output starts empty and is sized by the call; the loop below must not run on a wrong
        // size.
        ASSERT_EQ(out.size(), M);
        for (int k = 0; k < M; ++k) EXPECT_NEAR(out[k], rampAt(in, c.expected[size_t(k)]), 1e-5) << "bin " << k;
    }
}

TEST(FreqDistort, EmptyAxesCopyAndBadAxesAreRefused) {
    krvtest::load_built_catalogue();
    const norvix::Vector<float> in = ramp(9);
    norvix::Vector<float> out;
    // Two empty axes mean no warping, and the copy is exact, without interpolation.
    freqDistort(norvix::Vector<float>(), norvix::Vector<float>(), in, out);
    ASSERT_EQ(out.size(), 9);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(out[k], in[k]);

    struct Case {
        const char* name;
        std::vector<float> A, B;
        std::string text;
        // True when the refusal is a ParameterFileError, false when it is an InternalError; the
        // catch blocks below check which of the two arrived.
        bool fileError;
    };
    // The input has 9 bins, so the target axis must run from 0 to 8. The decreasing axis 0, 9, 4,
    // 8 has correct ends and passes that check, so it is the step from 9 down to 4 that is
    // refused.
    const Case cases[] = {
        {"different sizes", {0, 8}, {0}, "freqDistort::Target and Original frequency warping vectors have different size\n",
         false},
        {"stops below Nyquist", {0, 4}, {0, 4},
         "freqDistort::Target frequency warping vector has to cover the complete frequency axis\n", false},
        {"starts above 0", {1, 8}, {1, 8},
         "freqDistort::Target frequency warping vector has to cover the complete frequency axis\n", false},
        {"decreasing", {0, 9, 4, 8}, {0, 9, 4, 8}, lang_getmessage("envelope-warp:targfreq_decreasing"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            freqDistort(vec(c.A), vec(c.B), in, out);
            ADD_FAILURE() << "no error";
        } catch (const krv::ParameterFileError& e) {
            EXPECT_TRUE(c.fileError);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            EXPECT_EQ(e.exitValue(), -1);
        } catch (const krv::InternalError& e) {
            EXPECT_FALSE(c.fileError);
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
    }
}

TEST(FirstPeak, LocalMaximumAndParabola) {
    const float rising[] = {0, 1, 2, 3, 4, 5, 4, 3};
    // The search takes the number of inner samples, two fewer than the array holds, and returns
    // the index less one, hence the + 1: the maximum is at 5 and the call returns 4.
    EXPECT_EQ(firstLocalMax(rising, 6) + 1, 5);
    const float plateau[] = {0, 1, 3, 3, 2};
    EXPECT_EQ(firstLocalMax(plateau, 3) + 1, 2);  // a plateau's first sample is its peak
    const float none[] = {5, 4, 3, 2, 1};
    // Without a maximum the count itself comes back; with the + 1 that is index 4, the last
    // sample.
    EXPECT_EQ(firstLocalMax(none, 3), 3);

    EXPECT_EQ(parabolicPeakOffset(4.0, 5.0, 4.0), 0.0);  // equal neighbours
    // Numerator and denominator of the parabola formula are both 0 here, so the result has to be
    // chosen and not divided out.
    EXPECT_EQ(parabolicPeakOffset(2.0, 2.0, 2.0), 0.0);  // flat
    // Positive values: the parabola through the logarithms.
    const double a = 1.0, b = 3.0, c = 2.0;
    const double y0 = std::log(a), y1 = std::log(b), y2 = std::log(c);
    // About 0.23, a shift towards c, the larger of the two neighbours.
    EXPECT_NEAR(parabolicPeakOffset(a, b, c), (y0 - y2) / (2.0 * (y0 - 2.0 * y1 + y2)), 1e-12);
    // A negative value: the values themselves.
    EXPECT_NEAR(parabolicPeakOffset(-1.0, 1.0, 0.0), (-1.0 - 0.0) / (2.0 * (-1.0 - 2.0 + 0.0)), 1e-12);
}

TEST(WarpEnvelope, CompensationMapOfATransposedFrame) {
    // G 2, no corner: out[k] = in[2k] up to N/4, in[N/2] above.
    {
        Warp w;
        w.p.mKeepPhase = true;
        w.run(2.0, 130.0f);
        const int M = w.inAmp.mvPart.size();
        for (int k = 0; k < M; ++k) {
            // In range, 2k is a whole bin, so no interpolation error enters. Bin 1024 reads 2048,
            // the last bin, and higher ones keep its value.
            const float expected = 2 * k <= M - 1 ? w.inAmp.mvPart[2 * k] : w.inAmp.mvPart[M - 1];
            ASSERT_FLOAT_EQ(w.outAmp.mvPart[k], expected) << k;
            ASSERT_FLOAT_EQ(w.outPha.mvPart[k], -expected) << k;
        }
        EXPECT_EQ(w.outAmp.mCont, 15);
        EXPECT_EQ(w.outAmp.mIsLog, 1);
        EXPECT_EQ(w.outAmp.mEnergyNormFact, 0.5f);
    }
    // G 0.5, F0 200, corner 1.5 F0, N 4096.
    {
        Warp w;
        w.p.mEnvTransp = 1.5f;
        w.run(0.5, 200.0f);
        // The corner of 300 Hz lies at about bin 27.86, between two bins, so bins 0 to 27 are
        // copied exactly and bin 28 is the first one warped.
        const double F = float(4096.0 * 300.0 / 44100.0);
        ASSERT_GT(F, 27.0);
        ASSERT_LT(F, 28.0);
        for (int k = 0; k <= 27; ++k) EXPECT_EQ(w.outAmp.mvPart[k], w.inAmp.mvPart[k]) << k;
        for (int k = 28; k <= 2048; k += 7) {
            // The map stays continuous at F and ends at 0.5 * 2048 = 1024. Between them the slope
            // is about 0.493, so bin 1048 reads about 530.9.
            const double x = F + (k - F) * (1024.0 - F) / (2048.0 - F);
            // The tolerance grows with the value, as the ramp reaches above 1000 and float
            // rounding grows with it.
            EXPECT_NEAR(w.outAmp.mvPart[k], rampAt(w.inAmp.mvPart, x), 2e-3 * (1 + std::fabs(w.outAmp.mvPart[k])))
                << k;
        }
    }
    // The corner in Hz.
    {
        Warp w;
        w.p.mEnvTransp = 1000.0f;
        w.p.mEnvTranspInHz = true;
        // A corner in Hz needs no F0, so -1 does not start the peak search here.
        w.run(2.0, -1.0f);
        // 92.88 is cut to 92, the last bin below the corner. Bin 112 then reads about position
        // 132, a higher value of the rising ramp.
        const int corner = int(4096.0 * 1000.0 / 44100.0);
        for (int k = 0; k <= corner; ++k) EXPECT_EQ(w.outAmp.mvPart[k], w.inAmp.mvPart[k]) << k;
        EXPECT_GT(w.outAmp.mvPart[corner + 20], w.inAmp.mvPart[corner + 20]);
    }
}

TEST(WarpEnvelope, CornerFromTheFirstEnvelopePeak) {
    // No F0: the first local maximum (bin 5, equal neighbours, delta 0) times the factor.
    Warp w(64);
    const int M = 33;
    norvix::Vector<float> e(M);
    // The peak value is 0 with -1 on both sides, so the parabola works on the values themselves
    // and the offset is 0.
    for (int k = 0; k < M; ++k) e[k] = -std::fabs(float(k) - 5.0f);
    w.inAmp.mvPart = e;
    w.p.mEnvTransp = 2.0f;
    w.run(2.0, -1.0f);
    for (int k = 0; k <= 10; ++k) EXPECT_EQ(w.outAmp.mvPart[k], e[k]) << k;  // F = 10
    // Above the corner: x = 10 + (k - 10)(64 - 10)/(32 - 10).
    const double x = 10.0 + (12 - 10) * (64.0 - 10.0) / (32.0 - 10.0);
    // x is about 14.91, so the expected value is about -9.91; a plain copy would give -7.
    EXPECT_NEAR(w.outAmp.mvPart[12], rampAt(e, x), 1e-5);

    // No local maximum: p = M - 1, the corner at factor * N/2 (above Nyquist: a plain copy below it).
    Warp none(64);
    for (int k = 0; k < M; ++k) none.inAmp.mvPart[k] = -float(k);
    none.p.mEnvTransp = 0.5f;
    none.run(2.0, -1.0f);
    for (int k = 0; k <= 16; ++k) EXPECT_EQ(none.outAmp.mvPart[k], -float(k)) << k;
    // Bin 20 reads 16 + 4 * 48 / 16 = 28, which gives -28.
    EXPECT_LT(none.outAmp.mvPart[20], -20.0f);  // above the corner 16 the map reads higher bins
}

TEST(WarpEnvelope, CopiesWhenNothingIsWarped) {
    struct Case {
        const char* name;
        double G;
        int owner;
        int mode;
    };
    // The first two cases have no effective transposition. The last two have a factor of 2, but
    // their owner and mode settings leave the envelope to be copied.
    const Case cases[] = {
        {"not transposed", 1.0, 0, 0},
        {"within 2^-23", 1.0 + 1e-7, 0, 0},
        {"spectral-domain transposition of a branch", 2.0, 1, 1},
        {"spectral-domain transposition mode 2", 2.0, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Warp w;
        w.p.mOwnerContext = c.owner;
        w.p.mTranspMode = c.mode;
        w.p.mKeepPhase = false;  // the phase is copied all the same
        w.run(c.G, 100.0f);
        ASSERT_EQ(w.outAmp.mvPart.size(), w.inAmp.mvPart.size());
        for (int k = 0; k < w.inAmp.mvPart.size(); ++k) {
            ASSERT_EQ(w.outAmp.mvPart[k], w.inAmp.mvPart[k]);
            ASSERT_EQ(w.outPha.mvPart[k], w.inPha.mvPart[k]);
        }
    }
}

TEST(WarpEnvelope, UnvoicedFrameWarpsTheWholeAxis) {
    Warp w;
    w.p.mEnvTransp = 1.5f;
    // Zero is an F0 of an unvoiced frame, not a missing one: the corner is 1.5 * 0 and no peak is
    // searched. With it every bin reads twice its index, and k stops at 1024 so that 2k stays
    // within the 2049 bins.
    w.run(2.0, 0.0f);  // F = 0: the first segment is empty
    for (int k = 0; k <= 1024; k += 17) EXPECT_FLOAT_EQ(w.outAmp.mvPart[k], w.inAmp.mvPart[2 * k]) << k;
}

TEST(WarpEnvelope, WarpingEntries) {
    krvtest::TempDir dir;
    struct Case {
        const char* name;
        // The number of break points, one leading value, then pairs of original and target
        // frequency in Hz.
        std::string file;
        double G;
        std::vector<std::pair<int, double>> expected;  // bin, position read
    };
    // 44100 Hz, N 4096: 22050 Hz is bin 2048.
    const double binOf1000 = 4096.0 * 1000.0 / 44100.0, binOf1200 = 4096.0 * 1200.0 / 44100.0;
    // In the second case 1200 Hz is bin 111.46 and 1000 Hz is bin 92.88, so output bin 111 reads
    // about 92.5 and bin 50 reads about 41.67. In the third, the factor 0.5 halves the positions
    // that an identity map would read.
    const Case cases[] = {
        {"identity", "2\n0 0 0 22050 22050\n", 1.0, {{0, 0}, {100, 100}, {2048, 2048}}},
        {"1000 Hz to 1200 Hz", "3\n0 0 0 1000 1200 22050 22050\n", 1.0,
         {{int(binOf1200), binOf1000 * int(binOf1200) / binOf1200}, {50, 50 * binOf1000 / binOf1200}}},
        {"break points scaled by G", "2\n0 0 0 22050 22050\n", 0.5, {{100, 50}, {2048, 1024}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Warp w;
        const std::string path = dir.write(std::string(c.name) + ".txt", c.file).string();
        w.p.mWarpParams.emplace(&w.g, 0);
        w.p.mWarpParams->fct_init(path.c_str(), 1);
        // Checked before the run, as without active warping the identity case would pass by a
        // plain copy.
        ASSERT_TRUE(w.p.warpingActive());
        w.run(c.G, 100.0f);
        for (const auto& [bin, x] : c.expected)
            EXPECT_NEAR(w.outAmp.mvPart[bin], rampAt(w.inAmp.mvPart, x), 2e-3) << bin;
    }
}

TEST(WarpEnvelope, EntryWithoutBreakPoints) {
    // Real-time control: set 0 of the frame is empty (last index below the first).
    for (double G : {2.0, 1.0}) {
        SCOPED_TRACE(G);
        Warp w;
        w.p.mWarpParams.emplace(&w.g, 0);
        w.p.mWarpParams->fct_init("@0@", 1);
        ASSERT_TRUE(w.p.warpingActive());
        // The real-time entry takes its break points from the frame header and not from a file, so
        // the header needs its values before run.
        w.header.mVecF = norvix::Vector<double>{0.0};
        FrameTriple bounds{};
        const int32_t first = 0, last = -1;
        // The indices are stored as raw 32-bit integers inside the triple, so they are copied by
        // bytes; an assignment would convert the number instead.
        std::memcpy(&bounds.v[0], &first, 4);
        std::memcpy(&bounds.v[1], &last, 4);
        w.header.mExt.mvTripleExt = norvix::Vector<FrameTriple>(1, bounds);
        w.run(G, 100.0f);
        const int M = w.inAmp.mvPart.size();
        for (int k = 0; k < M; k += 13) {
            // With no break points the transposition alone decides. For G 2, bin 13 reads 26 and
            // bin 1027 is held at 2048; for G 1 the envelope is copied.
            const int src = std::min(int(G * k), M - 1);
            EXPECT_FLOAT_EQ(w.outAmp.mvPart[k], w.inAmp.mvPart[src]) << k;
        }
    }
}

TEST(WarpEnvelope, RefusesAnEmptyEnvelope) {
    Warp w;
    // The phase stays filled: the missing amplitude alone is enough for the refusal.
    w.inAmp.mvPart.clear();
    try {
        w.run(2.0, 100.0f);
        ADD_FAILURE() << "no error";
    } catch (const krv::LogicError& e) {
        EXPECT_STREQ(e.what(),
                     " krv::EnvelopeProcessor::warpEnvelope:: envelope transformation requested but no envelope "
                     "available!!");
        EXPECT_EQ(e.category(), 32);
        EXPECT_EQ(e.exitValue(), -1);
    }
}

}  // namespace
