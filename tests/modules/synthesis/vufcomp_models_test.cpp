#include "modules/synthesis/vufcomp_models.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dsp/krv_window.h"
#include "modules/synthesis/polyval.h"

namespace {

// Full randomisation of M overlapping windows keeps sum w^2 / sqrt(sum w^4) of the level.
double fullRandomRatio(int type, int M) {
    std::vector<float> w(M + 2);
    generateWindow(type, M + 2, w.data(), 0.0f, nullptr, nullptr, nullptr, nullptr);
    double s2 = 0.0, s4 = 0.0;
    for (int k = 1; k <= M; ++k) {
        s2 += double(w[k]) * w[k];
        s4 += double(w[k]) * w[k] * w[k] * w[k];
    }
    return s2 / std::sqrt(s4);
}

float evalModel(const double* coefficients, double alpha) {
    norvix::Vector<double> p(kVufCompDegree + 1);
    for (int k = 0; k <= kVufCompDegree; ++k) p[k] = coefficients[k];
    norvix::Vector<float> z(1, static_cast<float>((alpha - kVufCompCentre) / kVufCompScale));
    norvix::Vector<float> y(1);
    polyval(p, z, y);
    return y[0];
}

// Each model keeps the level at alpha 0 and reaches the ratio of its window at alpha 1; a
// mistyped coefficient breaks one of the two ends.
TEST(VufCompModels, EveryModelRunsFromOneToTheFullRandomRatio) {
    const int types[] = {kWindowRectangular, kWindowTriangular, kWindowHanning,
                         kWindowHamming, kWindowBlackman, kWindowExactBlackman};
    for (int type : types) {
        ASSERT_TRUE(vufCompHasModels(type));
        for (int j = 0; j < kVufCompColumns; ++j) {
            const int M = 2 << j;
            const double* p = vufCompModel(type, j);
            ASSERT_NE(p, nullptr);
            EXPECT_NEAR(evalModel(p, 0.0), 1.0, 0.003) << "type " << type << " M " << M;
            EXPECT_NEAR(evalModel(p, 1.0), fullRandomRatio(type, M), 0.001) << "type " << type << " M " << M;
        }
    }
}

TEST(VufCompModels, WindowsWithoutModelsAndColumnsOutsideTheTableGiveNone) {
    EXPECT_FALSE(vufCompHasModels(kWindowKaiser));
    EXPECT_FALSE(vufCompHasModels(kWindowGauss));
    EXPECT_EQ(vufCompModel(kWindowKaiser, 0), nullptr);
    EXPECT_EQ(vufCompModel(kWindowHanning, 5), nullptr);
    EXPECT_EQ(vufCompModel(kWindowHanning, 0), vufCompModel(kWindowBlackman, 0));  // M = 2 is shared
}

}  // namespace
