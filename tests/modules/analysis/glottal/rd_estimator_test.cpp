/*
 * Checks the estimator's set-up and the decisions around the search rather than its accuracy.
 * Parameter strings go through initParams, and the tests read back the settings, the grid and the
 * tables, or compare the text of the error it throws. Later tests call getRdFromSpectrum and
 * optimizeRd to see when a frame is refused, when the previous Rd is reused and how far the
 * harmonics are cut. The printed settings are captured and compared line by line. A fresh
 * estimator is built for each case, so no setting or last Rd carries over.
 */
#include "modules/analysis/glottal/rd_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/krverror.h"
#include "test_support.h"

namespace {

using krv::EstimRdData;

// The estimators here table few harmonics, so that their set-up stays quick.
std::unique_ptr<EstimRdData> estimator(const std::string& params, int tableHarmonics = 16) {
    auto e = std::make_unique<EstimRdData>(tableHarmonics);
    e->initParams(params);
    return e;
}

// Runs body and returns the text of the KRVError it throws, or an empty string when it throws
// nothing. Other exception types pass through. exitValue is written only on a caught error, so
// callers start it at a value they do not expect.
template <class F>
std::string messageOf(F body, int* exitValue = nullptr) {
    try {
        body();
    } catch (const krv::KRVError& e) {
        if (exitValue) *exitValue = e.exitValue();
        return e.what();
    }
    return "";
}

TEST(EstimRdData, DefaultsBeforeSetUp) {
    EstimRdData e;
    EXPECT_EQ(e.mNumTableHarmonics, 1024);
    EXPECT_EQ(e.mGrid.mCount, 0);
    EXPECT_EQ(e.mLastRd, -1.0);
    EXPECT_EQ(e.mInitialized, 0);
    EXPECT_EQ(e.mResidualMethod, EstimRdData::kRegression);
}

// Each string is parsed by a fresh estimator, and the check reads the fields of interest. Entries
// may be split by commas, semicolons or slashes, and a value may follow its name after a blank,
// '=' or ':'. A number ends at the first character that does not fit, so 12x5 reads as 12 and
// 0.02e as 0.02. A missing ohmin value reads as 0, and vit is switched on by its presence,
// whatever follows it.
TEST(EstimRdData, ParameterStrings) {
    const struct {
        const char* params;
        std::function<void(const EstimRdData&)> check;
    } cases[] = {
        {"",
         [](const EstimRdData& e) {
             EXPECT_EQ(e.mGrid.mCount, 521);
             EXPECT_EQ(e.mGrid.mGrid[0], 0.3f);
             EXPECT_EQ(e.mGrid.mGrid[520], 5.5f);
             EXPECT_FLOAT_EQ(e.mWD2I0, 1.0f / 3.0f);
             EXPECT_FLOAT_EQ(e.mWD2I1, 1.0f / 3.0f);
             EXPECT_FLOAT_EQ(e.mWD2I2, 1.0f / 3.0f);
             EXPECT_EQ(e.mResidualMethod, EstimRdData::kRegression);
             EXPECT_EQ(e.mOptimizationMethod, EstimRdData::kGridSearch);
             EXPECT_EQ(e.mViterbi, 0);
             EXPECT_EQ(e.mReplaceTimeDiff, 0.01);
             EXPECT_EQ(e.mModelMaxFreq, 8000.0f);
             EXPECT_EQ(e.mModelMaxPart, -1);
             EXPECT_EQ(e.mOptimMinPart, 3);
             EXPECT_EQ(e.mOptimMaxPart, 7);
             EXPECT_EQ(e.mRdErrorStd, 0.3f);
             EXPECT_EQ(e.mGrid.mRdTransStd, 0.03);
             EXPECT_EQ(e.mNumTableHarmonics, 16);
             EXPECT_EQ(e.mModelTable.rows(), 17);
             EXPECT_EQ(e.mModelTable.cols(), 521);
             EXPECT_EQ(e.mInitialized, 1);
             // Transition table: -(j step)^2 around its centre.
             ASSERT_EQ(e.mGrid.mTransTable.size(), 1041);
             // Two of the 521 grid values lie between -520 and 520 steps apart, which makes 1041
             // entries with the centre at 520. Entry 523 is three steps of 0.01 away, giving
             // -(0.03 * 0.03) = -9e-4, and entry 0 is 520 steps, or 5.2, away.
             EXPECT_EQ(e.mGrid.mTransTable[520], 0.0f);
             EXPECT_FLOAT_EQ(e.mGrid.mTransTable[523], -9e-4f);
             EXPECT_FLOAT_EQ(e.mGrid.mTransTable[0], -(5.2f * 5.2f));
         }},
        {"rmin 0.5,rmax 2.5;rstep 0.1/vit",
         [](const EstimRdData& e) {
             EXPECT_EQ(e.mGrid.mCount, 21);
             EXPECT_FLOAT_EQ(e.mGrid.mGrid[20], 2.5f);
             EXPECT_EQ(e.mViterbi, 1);
         }},
        {"resmet 2",
         [](const EstimRdData& e) {
             EXPECT_EQ(e.mResidualMethod, EstimRdData::kMsp2di);
             EXPECT_EQ(e.mNumTableHarmonics, 521);
             EXPECT_EQ(e.mModelTable.rows(), 522);
         }},
        // resmet replaces the table size even when it names the default method; 0 is not applied.
        {"resmet 4", [](const EstimRdData& e) { EXPECT_EQ(e.mNumTableHarmonics, 521); }},
        {"resmet 0", [](const EstimRdData& e) { EXPECT_EQ(e.mNumTableHarmonics, 16); }},
        {"ohmin=2", [](const EstimRdData& e) { EXPECT_EQ(e.mOptimMinPart, 2); }},
        {"ohmin 2", [](const EstimRdData& e) { EXPECT_EQ(e.mOptimMinPart, 2); }},
        {"ohmin:2", [](const EstimRdData& e) { EXPECT_EQ(e.mOptimMinPart, 2); }},
        {"ohmin", [](const EstimRdData& e) { EXPECT_EQ(e.mOptimMinPart, 0); }},
        {"rmin -1", [](const EstimRdData& e) { EXPECT_EQ(e.mGrid.mRdMin, 1.0); }},
        {"vit 0", [](const EstimRdData& e) { EXPECT_EQ(e.mViterbi, 1); }},
        {"vitx", [](const EstimRdData& e) { EXPECT_EQ(e.mViterbi, 1); }},
        {" , rmax 5.5 ;", [](const EstimRdData& e) { EXPECT_EQ(e.mGrid.mRdMax, 5.5); }},
        {"mhpart -3", [](const EstimRdData& e) { EXPECT_EQ(e.mModelMaxPart, -3); }},
        {"mhpart 12", [](const EstimRdData& e) { EXPECT_EQ(e.mModelMaxPart, 12); }},
        {"mhfreq 4.5e3", [](const EstimRdData& e) { EXPECT_EQ(e.mModelMaxFreq, 4500.0f); }},
        {"rmax .75e+1", [](const EstimRdData& e) { EXPECT_EQ(e.mGrid.mRdMax, 7.5); }},
        {"rstep 0.02e", [](const EstimRdData& e) { EXPECT_EQ(e.mGrid.mRdTol, 0.02); }},
        {"ohmax 12x5", [](const EstimRdData& e) { EXPECT_EQ(e.mOptimMaxPart, 12); }},
        {"ldt 0", [](const EstimRdData& e) { EXPECT_EQ(e.mReplaceTimeDiff, 0.0); }},
        {"optmet 2", [](const EstimRdData& e) { EXPECT_EQ(e.mOptimizationMethod, EstimRdData::kBrent); }},
        {"v_estd 0.5/v_rstd 0.1",
         [](const EstimRdData& e) {
             EXPECT_EQ(e.mRdErrorStd, 0.5f);
             EXPECT_EQ(e.mGrid.mRdTransStd, 0.1);
         }},
        {"wd2i0 2,wd2i1 1,wd2i2 1",
         [](const EstimRdData& e) {
             // The weights are divided by their sum, here 4, so 2, 1 and 1 become 0.5, 0.25 and
             // 0.25.
             EXPECT_EQ(e.mWD2I0, 0.5f);
             EXPECT_EQ(e.mWD2I1, 0.25f);
             EXPECT_EQ(e.mWD2I2, 0.25f);
         }},
        // Too large for a double: the grid that results is refused elsewhere, the number reads as infinity.
        {"ldt 1e999", [](const EstimRdData& e) { EXPECT_TRUE(std::isinf(e.mReplaceTimeDiff)); }},
        {"ldt 1e-999", [](const EstimRdData& e) { EXPECT_EQ(e.mReplaceTimeDiff, 0.0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        std::unique_ptr<EstimRdData> e;
        ASSERT_NO_THROW(e = estimator(c.params));
        c.check(*e);
    }
}

// The whole message is compared, so a change to the spelling, spacing or line breaks of an error
// text has to be made here too.
TEST(EstimRdData, RefusedParameterStrings) {
    const std::string bad = "Korvane::Parameter Error::EstimRdData::initParams\nbad parameter for envelope estimation: <";
    const std::string setup = "Korvane::Parameter Error::Error in EnvelopeProcessor::initParams::";
    // Some grids fail because of their size: rmin 2,rmax 2.004 spans less than one step of 0.01
    // and would hold a single value, while rstep 0.0001 would need 52001 of them. With rstep
    // 0.000000001 the steps are lost, because the grid is held in floats, which just above 1 lie
    // about 1.2e-7 apart.
    const struct {
        const char* params;
        std::string message;
    } cases[] = {
        {",;/", bad + ",;/>"},
        {" ", bad + " >"},
        {"resmet 3",
         "Korvane::Parameter Error::EnvelopeProcessor:residual methods 1 and 3 are currently disabled due to systematic "
         "errors <resmet 3>\n"},
        {"foo 1", "Korvane::Parameter Error::EnvelopeProcessor:unknown parameter <foo 1> in parameter string <foo 1>\n"},
        {"vit,Rmax 2",
         "Korvane::Parameter Error::EnvelopeProcessor:unknown parameter <Rmax 2> in parameter string <vit,Rmax 2>\n"},
        {"optmet 3",
         "Korvane::Parameter Error::EstimRdData::setOptimizationMethod::error\nGlottal RD parameter optimization "
         "method <3> is invalid valid range is [1,2] \n"},
        {"optmet 0",
         "Korvane::Parameter Error::EstimRdData::setOptimizationMethod::error\nGlottal RD parameter optimization "
         "method <0> is invalid valid range is [1,2] \n"},
        {"mhpart 5",
         setup + "number of harmonic partials to be extracted from the signal (5) is required to be larger than number "
                 "of partials to be used for rd analysis (7) "},
        {"wd2i0 0,wd2i1 0,wd2i2 0", setup + "part algo sum of weigts mWD2I0 + mWD2I1 + mWD2I2  (0 + 0 + 0) = 0 < 0"},
        // Grids that cannot be built or interpolated.
        {"rstep 0", bad + "rstep 0>"},
        {"rmin 3,rmax 1", bad + "rmin 3,rmax 1>"},
        {"rmin 2,rmax 2", bad + "rmin 2,rmax 2>"},
        {"rmin 2,rmax 2.004", bad + "rmin 2,rmax 2.004>"},
        {"rstep 0.0001", bad + "rstep 0.0001>"},
        {"rmin 1,rmax 1.000000004,rstep 0.000000001", bad + "rmin 1,rmax 1.000000004,rstep 0.000000001>"},
        {"rmax 1e999", bad + "rmax 1e999>"},
        // Costs that would not be numbers.
        {"resmet 2,ohmin 1", bad + "resmet 2,ohmin 1>"},
        {"resmet 2,ohmax 1,ohmin 2", bad + "resmet 2,ohmax 1,ohmin 2>"},
        {"ohmax 0", bad + "ohmax 0>"},
        {"resmet 6", bad + "resmet 6>"},
        {"vit,v_estd 0", bad + "vit,v_estd 0>"},
        // A grid value outside the model's range.
        {"rmin 0,rmax 1",
         "Korvane::Parameter Error::LFGlottModel::getGlottPars out of bounds\nte 0 < 0.000000 < 1, ta 0.000000 < "
         "1.000000 asym requirement 1 > -nan > 0.5 not fullfilled \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EstimRdData e(16);
        int exitValue = 0;
        EXPECT_EQ(messageOf([&] { e.initParams(c.params); }, &exitValue), c.message);
        EXPECT_EQ(exitValue, -1);
        EXPECT_EQ(e.mInitialized, 0);
    }
    // The refused method is stored before it is refused.
    EstimRdData e(16);
    EXPECT_THROW(e.initParams("optmet 3"), krv::ParameterError);
    // After the throw the object holds a method outside [1,2], so a failed initParams cannot be
    // relied on to keep the earlier settings.
    EXPECT_EQ(e.mOptimizationMethod, 3);
}

TEST(EstimRdData, LongParameterStringsAreCut) {
    const std::string longEntry = "foo" + std::string(5000, 'x');
    const struct {
        std::string params;
        const char* start;
    } cases[] = {
        {longEntry, "Korvane::Parameter Error::EnvelopeProcessor:unknown parameter <fooxxx"},
        {"resmet 3" + std::string(5000, ' '), "Korvane::Parameter Error::EnvelopeProcessor:residual methods"},
        {std::string(5000, ','), "Korvane::Parameter Error::EstimRdData::initParams\nbad parameter"},
        {"rstep 0" + std::string(5000, '0'), "Korvane::Parameter Error::EstimRdData::initParams\nbad parameter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        EstimRdData e(16);
        const std::string message = messageOf([&] { e.initParams(c.params); });
        EXPECT_EQ(message.rfind(c.start, 0), 0u);
        // The limit is 2047 characters of text with 64 to spare, well below the 5000 or more in
        // each input, so a message that echoed its input in full would fail.
        EXPECT_LE(message.size(), 2047u + 64u);
    }
}

// The number of harmonics available follows from the frequency limit and f0: 8000 / 2000 = 4 is
// below the 7 that the default ohmax asks for. In the last case set-up succeeds, as mhpart 8
// exceeds ohmax 5, but at 1000 Hz the limit of 4000 leaves only 4, so the check has to be made
// again for the frame.
TEST(EstimRdData, FramesWithTooFewHarmonicsAreRefused) {
    const std::string prefix =
        "Korvane::Parameter Error::Error in EstimRdData::getRdFromSpectrum::number of harmonic partials to be "
        "extracted from the signal (";
    const struct {
        const char* params;
        float f0;
        const char* counts;
    } cases[] = {
        {"", 2000.0f, "4) is required to be larger than number of partials to be used for rd analysis (7) "},
        {"", 0.0f, "0) is required to be larger than number of partials to be used for rd analysis (7) "},
        {"mhfreq 0", 200.0f, "-1) is required to be larger than number of partials to be used for rd analysis (7) "},
        {"mhfreq 4000,mhpart 8,ohmax 5", 1000.0f,
         "4) is required to be larger than number of partials to be used for rd analysis (5) "},
    };
    std::vector<float> amp(1025, 1.0f), phase(1025, 0.0f);
    norvix::Vector<uint8_t> flags(1025, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto e = estimator(c.params);
        EXPECT_EQ(messageOf([&] {
                      e->getRdFromSpectrum(krv::SpectrumView(amp.data(), 1025), krv::SpectrumView(phase.data(), 1025),
                                           flags, 0.1, 0.005, 44100.0f, c.f0, 0.0f);
                  }),
                  prefix + c.counts);
    }
}

// Each case starts with 1.7 as the last Rd, set at time 1.0. With the default ldt of 0.01 an
// unreliable frame 5 ms later returns that value, while one 20 ms later is estimated anew. When a
// frame is estimated, J is the reliable count held between ohmin and ohmax: by default 2 becomes 3
// and 8 becomes 7. On reuse J stays at the raw count of 2.
TEST(EstimRdData, UnreliableFramesAndHarmonicCut) {
    const struct {
        const char* name;
        const char* params;
        int harmonics;  // L
        int reliable;
        double time;
        bool reused;
        // Here L is the length left after the cut. If 2L - 2 is not a power of two, p is the
        // largest one below it, and the frame is cut to p / 2 values when p exceeds max(8, 2J). So
        // 21 values give 40, p = 32 and 16 values kept; with J = 16 the 32 does not exceed 2J and
        // all 21 stay.
        int J, L;
    } cases[] = {
        {"reused 5 ms later", "", 9, 2, 1.005, true, 2, 9},
        {"estimated 20 ms later", "", 9, 2, 1.020, false, 3, 9},
        {"reliable frame", "", 9, 6, 1.005, false, 6, 9},
        {"replacement off", "ldt 0", 9, 2, 1.005, false, 3, 9},
        {"smoothing never reuses", "vit", 9, 2, 1.005, false, 3, 9},
        {"J limited by ohmax", "", 9, 8, 1.005, false, 7, 9},
        // 2L - 2 = 22: p = 16 exceeds max(8, 2J) for J = 3.
        {"cut with few harmonics used", "", 12, 3, 1.020, false, 3, 8},
        {"no cut when J needs the room", "ohmax 8", 12, 8, 1.020, false, 8, 12},
        // 2L - 2 = 40: p = 32 exceeds max(8, 14).
        {"cut to 16 harmonics", "", 21, 9, 1.020, false, 7, 16},
        // 2L - 2 = 40: p = 32 exceeds max(8, 2J), so 16 harmonics are kept.
        {"cut to a power of two", "", 21, 9, 1.020, false, 7, 16},
        {"no cut at a power of two", "", 17, 9, 1.020, false, 7, 17},
        {"no cut when J needs the room", "ohmax 16", 21, 16, 1.020, false, 16, 21},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = estimator(c.params, 32);
        e->mLastRd = 1.7;
        e->mLastRdTime = 1.0;
        e->mHarmonics = krv::ComplexVector(c.harmonics, std::complex<float>(1.0f, 0.5f));
        const double rd = e->optimizeRd(c.time, 0.005, 200.0f, c.reliable);
        EXPECT_EQ(e->mNumOptimHarmonics, c.J);
        if (c.reused) {
            EXPECT_EQ(rd, 1.7);
            // The time is not moved forward on reuse, so a run of unreliable frames cannot carry
            // one value past the replacement interval.
            EXPECT_EQ(e->mLastRdTime, 1.0);
            continue;
        }
        EXPECT_EQ(e->mLastRd, rd);
        EXPECT_EQ(e->mLastRdTime, c.time);
        EXPECT_EQ(e->mHarmonics.size(), c.L);
        // The frequencies have to follow the cut, one for each harmonic that is left.
        EXPECT_EQ(e->angularFrequencies().size(), c.L);
    }
}

// Which lines appear depends on the settings: the weights come with MSP2DI, the two deviations
// with smoothing on, and the replacement lines with smoothing off, where the time is left out if
// ldt is 0.
TEST(EstimRdData, Printout) {
    const struct {
        const char* params;
        std::vector<std::string> lines;
    } cases[] = {
        {"",
         {"Glottic Puls Estimator :", "  Residual Method :  (Sl/Gl) / (Sl/Gl)- scheme with regression",
          "  Optimization :  Grid", "  RdMin :  0.3", "  RdMax :  5.5", "  RdTol :  0.01", "  model max freq :  8000",
          "  model max part :  -1", "  optim min part :  3", "  optim max part :  7", "  PreRemLips :  0",
          "  Viterbi Smoothing :  Off", "  Replace unreliable: On ", "    replacement time diff :  0.010000"}},
        {"resmet 2,optmet 2,vit,rmax 2.5,mhpart 9,ohmin 2",
         {"Glottic Puls Estimator :", "  Residual Method :  (Sl/Gl) / (Sl/Gl)- scheme with MSP2DI",
          "  Weights D2I0/D2I1/D2I2 :  0.333333/0.333333/0.333333", "  Optimization :  Brent", "  RdMin :  0.3",
          "  RdMax :  2.5", "  RdTol :  0.01", "  model max freq :  8000", "  model max part :  9",
          "  optim min part :  2", "  optim max part :  7", "  PreRemLips :  0", "  Viterbi Smoothing :  On",
          "    rd error std :  0.300000", "    rd trans std :  0.030000"}},
        {"ldt 0",
         {"Glottic Puls Estimator :", "  Residual Method :  (Sl/Gl) / (Sl/Gl)- scheme with regression",
          "  Optimization :  Grid", "  RdMin :  0.3", "  RdMax :  5.5", "  RdTol :  0.01", "  model max freq :  8000",
          "  model max part :  -1", "  optim min part :  3", "  optim max part :  7", "  PreRemLips :  0",
          "  Viterbi Smoothing :  Off", "  Replace unreliable: Off "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto e = estimator(c.params);
        krvtest::CapturedErrors errors;
        e->printParams();
        const std::string text = errors.text();
        // Each line through the parameter printer: a blank, the label, ':' moved to column 32.
        std::vector<std::string> expected;
        for (const std::string& line : c.lines) {
            const size_t colon = line.find(':');
            // For "  RdMin :  0.3" the colon is at index 8, so the blank and the label make 9
            // characters, padded to 32 before ":  0.3" is appended. A label of more than 32
            // characters would be cut by resize; the longest here has 27.
            std::string label(1, ' ');
            label.append(line, 0, colon);
            label.resize(32, ' ');
            expected.push_back(label + line.substr(colon));
        }
        std::vector<std::string> printed;
        for (size_t start = 0; start < text.size();) {
            // Without a final newline end is npos, and substr then takes the rest of the text. A
            // newline at the very end adds no empty line, because start then equals the size and
            // the loop stops.
            const size_t end = text.find('\n', start);
            printed.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        EXPECT_EQ(printed, expected);
    }
}

}  // namespace
