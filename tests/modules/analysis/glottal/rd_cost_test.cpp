/*
 * Checks the Rd search against signals whose answer is known: harmonics or a whole spectrum are
 * synthesised from a chosen Rd, and the estimator has to give that Rd back. Other tests look at
 * the parts of a cost evaluation: the model table and its interpolation, the direct model for
 * frames longer than the table, and the minimum-phase form of a spectrum. In the estimator tests
 * initParams comes first, because it builds the grid and the table; rdCost then leaves its model
 * in mModelSpectrum, where it is compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <string>

#include "modules/analysis/glottal/glottal_fixtures.h"
#include "modules/analysis/glottal/rd_estimator.h"
#include "runtime/krverror.h"

namespace {

using cf = std::complex<float>;
using krv::ComplexVector;
using krv::EstimRdData;
using krvtest::syntheticHarmonics;

TEST(RdCost, RecoversTheRdOfASyntheticFrame) {
    const struct {
        const char* params;
        // The default grid steps by 0.01 and holds 1.2, so 0.005 accepts only that grid value: the
        // neighbours 1.19 and 1.21 are already too far off. The searches with optmet 2 are not
        // tied to grid values and get twice the room.
        double tolerance;
    } cases[] = {
        {"", 0.005},
        {"resmet 2", 0.005},
        {"optmet 2", 0.01},
        // Brent's search is local: the MSP2DI cost has a narrow basin at the right Rd and a second
        // one near 2.1, where a search over the whole default range ends.
        {"resmet 2,optmet 2,rmin 0.8,rmax 1.8", 0.01},
    };
    const float rd0 = 0.3f + 90 * 0.01f;  // 1.2, as the grid holds it
    const ComplexVector S = syntheticHarmonics(rd0, 33, 250.0, 0.3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EstimRdData e(64);
        e.initParams(c.params);
        // optimizeRd may shorten mHarmonics, so each case works on its own deep copy and S stays
        // whole for the next one. The 33 values are not cut here, as 2 * 33 - 2 = 64 is a power of
        // two.
        e.mHarmonics = ComplexVector(S, norvix::deepCopy);
        const double rd = e.optimizeRd(0.5, 0.005, 250.0f, 7);
        EXPECT_NEAR(rd, 1.2, c.tolerance);
        EXPECT_EQ(e.mNumOptimHarmonics, 7);
        EXPECT_LT(e.mCost, 1e-3f);
        EXPECT_GT(1.0 - std::sqrt(e.mCost) / M_PI, 0.98);
        EXPECT_EQ(e.mDirectModelEvaluations, 0);
        // A wrong Rd leaves a residual phase that is far from a line.
        EXPECT_GT(e.rdCost(2.5f), 100.0f * std::max(e.mCost, 1e-6f));
    }
}

TEST(RdCost, TableInterpolation) {
    EstimRdData e(64);
    e.initParams("rmin 0.5,rmax 2.5,rstep 0.1");
    const int L = 16;
    e.mHarmonics = ComplexVector(L, cf(1.0f, 0.0f));
    e.mNumOptimHarmonics = 5;
    auto column = [&](int i) {
        ComplexVector c(L);
        for (int h = 0; h < L; ++h) c[h] = e.mModelTable(h, i);
        return c;
    };
    const float* grid = e.mGrid.mGrid.data();
    const struct {
        const char* name;
        float rd;
        // Column expected for rd. Halfway between columns 5 and 6 the two are averaged, but 0.55,
        // halfway between columns 0 and 1, takes column 0 unmixed, and values outside 0.5 to 2.5
        // take the end column.
        int lower;
        float weight;  // of the next column
    } cases[] = {
        {"first grid value", grid[0], 0, 0.0f},
        {"second grid value", grid[1], 1, 0.0f},
        {"inner grid value", grid[13], 13, 0.0f},
        {"last grid value", grid[20], 20, 0.0f},
        {"between the first two", 0.55f, 0, 0.0f},
        {"below the range", 0.3f, 0, 0.0f},
        {"above the range", 3.0f, 20, 0.0f},
        {"between two inner values", 0.5f * (grid[5] + grid[6]), 5, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e.rdCost(c.rd);
        const ComplexVector lower = column(c.lower);
        ASSERT_EQ(e.mModelSpectrum.size(), L);
        for (int h = 0; h < L; ++h) {
            // A weight of 0 stands for an unmixed column, hence the exact comparison. It also
            // keeps c.lower + 1 from being read for column 20, the last one.
            if (c.weight == 0.0f) {
                ASSERT_EQ(e.mModelSpectrum[h], lower[h]) << h;
            } else {
                const cf expected = (1.0f - c.weight) * lower[h] + c.weight * e.mModelTable(h, c.lower + 1);
                ASSERT_NEAR(std::abs(e.mModelSpectrum[h] - expected), 0.0, 1e-4 * std::abs(expected)) << h;
            }
        }
    }
    EXPECT_EQ(e.mDirectModelEvaluations, 0);
    // The table's last harmonic is real, with the sign of the model's real part there.
    for (int i = 0; i < e.mGrid.mCount; ++i) EXPECT_EQ(e.mModelTable(64, i).imag(), 0.0f);
}

TEST(RdCost, FramesBeyondTheTableComputeTheModel) {
    const struct {
        const char* name;
        const char* params;
        long long maxEntries;
        int tableRows;
    } cases[] = {
        // resmet sets the table to 11 harmonics, the number of grid values.
        {"coarse grid with resmet", "rstep 0.5,resmet 4", int64_t(1) << 25, 12},
        // A table bounded in memory holds fewer harmonics.
        {"bounded table", "resmet 4", 5000, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EstimRdData e(64);
        // The limit has to be in place before initParams, which builds the table. In the second
        // case 5000 entries over 521 grid values leave 9 rows, since 9 * 521 = 4689 fits and 10 *
        // 521 = 5210 does not.
        e.mMaxTableEntries = c.maxEntries;
        e.initParams(c.params);
        ASSERT_EQ(e.mModelTable.rows(), c.tableRows);
        e.mHarmonics = syntheticHarmonics(1.2f, 17, 250.0, 0.3);
        e.optimizeRd(0.5, 0.005, 250.0f, 7);
        // The frame has 17 values, more than the 12 or 9 rows tabled, so the grid search computes
        // the model once for each grid value.
        EXPECT_EQ(e.mDirectModelEvaluations, e.mGrid.mCount);

        // The directly computed model is the model of the candidate.
        e.rdCost(1.7f);
        krv::LFGlottModel model;
        float am, te, ta, epar;
        const float alpha = model.getGlottParsFromRd(1.7f, am, te, ta, epar);
        model.setHarmonicFrequencies(16);
        ComplexVector G;
        model.getGlottSpectrum(te, am, ta, 1.0f, alpha, epar, G);
        for (int h = 0; h < 17; ++h) EXPECT_EQ(e.mModelSpectrum[h], G[h]) << h;
    }
}

TEST(MinimumPhaseSpectrum, RebuildsMinimumPhaseFilters) {
    // On the unit circle |1 - 2 z^-1| = 2 |1 - 0.5 z^-1|: both have the minimum-phase form 2 (1 - 0.5 z^-1).
    const struct {
        const char* name;
        std::function<cf(double)> filter;  // at angular frequency w
        // The expected result, equal to filter in magnitude but not always in sign: at w = 0 the
        // second filter is -1 and its minimum-phase form is 1.
        std::function<cf(double)> minimum;
    } cases[] = {
        {"one pole", [](double w) { return cf(1.0f) / (cf(1.0f) - 0.5f * std::polar(1.0f, float(-w))); },
         [](double w) { return cf(1.0f) / (cf(1.0f) - 0.5f * std::polar(1.0f, float(-w))); }},
        {"zero outside the circle", [](double w) { return cf(1.0f) - 2.0f * std::polar(1.0f, float(-w)); },
         [](double w) { return 2.0f * (cf(1.0f) - 0.5f * std::polar(1.0f, float(-w))); }},
    };
    // M counts the bins from 0 to pi, so the full transform has N = 2M - 2 points: 32 and 64 are
    // powers of two, 78 is not.
    for (int M : {17, 33, 40}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " M " + std::to_string(M));
            const int N = 2 * M - 2;
            ComplexVector r(M), rmin;
            for (int k = 0; k < M; ++k) r[k] = c.filter(2.0 * M_PI * k / N);
            krv::MinimumPhaseWork work;
            krv::minimumPhaseSpectrum(r, rmin, work);
            ASSERT_EQ(rmin.size(), M);
            for (int k = 0; k < M; ++k) {
                const cf expected = c.minimum(2.0 * M_PI * k / N);
                EXPECT_NEAR(std::abs(rmin[k] - expected), 0.0, 1e-4 * std::abs(expected)) << k;
            }
            EXPECT_EQ(rmin[0].imag(), 0.0f);
            EXPECT_EQ(rmin[M - 1].imag(), 0.0f);
        }
    }
}

TEST(MinimumPhaseSpectrum, ResidualMustHaveARealFirstValue) {
    ComplexVector r{cf(2.0f, 0.0f), cf(1.0f, 1.0f), cf(0.5f, 0.0f)};
    ComplexVector rmin, q;
    krv::MinimumPhaseWork work;
    krv::minimumPhaseSpectrum(r, rmin, work);
    krv::convolutiveResidual(r, rmin, q);
    EXPECT_NEAR(q[0].real(), 1.0f, 1e-6f);

    // Now the first value has an imaginary part, which must make the call throw; the real one
    // above was accepted and gave 1.
    r[0] = cf(1.0f, 0.5f);
    krv::minimumPhaseSpectrum(r, rmin, work);
    try {
        krv::convolutiveResidual(r, rmin, q);
        ADD_FAILURE() << "accepted";
    } catch (const krv::InternalError& e) {
        EXPECT_STREQ(e.what(), "Korvane::InternalError::convolutive phase residual does not have a real dc \n");
        EXPECT_EQ(e.exitValue(), -1);
    }
}

TEST(RdEstimation, FromTheSpectrumOfAVoicedFrame) {
    // Harmonics below 8 kHz at 250 Hz: 32 of them, each a Hann lobe (the interpolated amplitudes
    // err by well under 1 %).
    const struct {
        const char* params;
        float rd;
    } cases[] = {{"", 0.3f + 50 * 0.01f}, {"", 0.3f + 150 * 0.01f}, {"resmet 2", 0.3f + 90 * 0.01f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.params) + " Rd " + std::to_string(c.rd));
        const krvtest::LobeFrame frame(syntheticHarmonics(c.rd, 33, 250.0, 0.3), 250.0, 4096, 44100.0);
        EstimRdData e(64);
        e.initParams(c.params);
        const float rd = e.getRdFromSpectrum(frame.ampView(), frame.phaseView(), frame.flags, 0.5, 0.005, 44100.0f,
                                             250.0f, 0.0f);
        // 8000 / 250 = 32 harmonics plus the value at dc.
        EXPECT_EQ(e.mHarmonics.size(), 33);
        EXPECT_EQ(e.mNumOptimHarmonics, 7);
        EXPECT_NEAR(rd, c.rd, 0.02);
        EXPECT_EQ(e.mLastRd, rd);
        EXPECT_EQ(e.mLastRdTime, 0.5);
    }
}

}  // namespace
