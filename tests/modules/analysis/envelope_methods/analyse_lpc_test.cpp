// The LPC analysis method on generated blocks: white noise through a known all-pole filter,
// silence, hand-set coefficient sets. The envelope and its inverse against a direct double
// computation, the coefficient output, the order control, the printout and the refused frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/settings/globals.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "dsp/krv_window.h"
#include "dsp/lpc.h"
#include "dsp/spekra_fft.h"
#include "modules/analysis/envelope_methods/analyse-lpc.h"
#include "norvix/norvix_error.h"
#include "lpc_signals.h"
#include "test_support.h"

namespace {

constexpr double kRate = 44100.0;

std::vector<float> ar4_block(int M, unsigned seed = 7) {
    const std::vector<double> y = lpcsig::all_pole_noise(lpcsig::ar4_filter(), M, seed);
    return std::vector<float>(y.begin(), y.end());
}

struct Variant {
    const char* name;
    const char* method;
    int trueLpc;
};

class LpcSetup {
public:
    explicit LpcSetup(const char* method = "lpc", const std::string& order = "20", int N = 1024, int M = 1024,
                      double rate = kRate)
        : input(M, 0, true) {
        krvtest::load_built_catalogue();
        g.mWindows[0].push_back(g.mWindowBuilder("hanning", M));
        g.mWindowSizes[0].push_back(M);
        g.mPeakSLInfo[0].resize(1);
        g.mWindowsBuilt[0] = true;
        g.mNumChannels = 1;
        an().mFftSize = N;
        an().mAnalysisName = method;
        an().mEnvSpec = order;
        input.mHeader.mSampleRate = rate;
        input.mHeader.mExt.mWinLength = M;
    }

    AnalysisParams& an() { return g.mAnalysis[0]; }
    void make() {
        module.reset(an().mAnalysisName == "formant_lpc" ? new_formant(an(), &g, 0, 0) : new_lpc(an(), &g, 0, 0));
        module->connect(&input);
    }
    Lpc& lpc() { return *static_cast<Lpc*>(module->mMethod.get()); }
    DataFrame& out() { return *module->mOutFrame; }
    void fill(const std::vector<float>& block) {
        for (int i = 0; i < input.mData.size(); ++i) input.mData[i] = block[i];
    }
    // One step as the module runs it; the method's own status.
    int step() {
        out().mHeader = input.mHeader;
        return lpc().run_analysis(&input, &out());
    }
    float amp(int k) { return out().mData[2 * k]; }
    float phase(int k) { return out().mData[2 * k + 1]; }
    // The block as the method windows it.
    norvix::Vector<double> windowed() {
        const SWindow& w = *g.mWindows[0][0];
        norvix::Vector<double> x(input.mData.size());
        for (int i = 0; i < x.size(); ++i) x[i] = static_cast<double>(input.mData[i] * w.window()[i]);
        return x;
    }

    Globals g;
    DataFrame input;
    std::unique_ptr<Module_Analyseur> module;
};

// |A| at bin k of an N-point transform, in double.
double response(const norvix::Vector<double>& a, int k, int N) {
    std::complex<double> sum = 0.0;
    for (int i = 0; i < a.size(); ++i) sum += a[i] * std::polar(1.0, -2.0 * M_PI * k * i / N);
    return std::abs(sum);
}

double wrapped_difference(double x, double y) { return std::remainder(x - y, 2.0 * M_PI); }

// The coefficients are lpc_vec's on the windowed block, bit for bit, on both routes, and the
// coefficient output holds (sqrt(N err), a1 .. ap) with mInfo 2 after connect and every frame.
TEST(Lpc, CoefficientsAreLpcVecOfTheWindowedBlock) {
    for (const char* order : {"4", "20", "200"}) {
        SCOPED_TRACE(order);
        LpcSetup s("lpc", order);
        s.an().mOGiven = true;
        s.make();
        EXPECT_EQ(s.out().mHeader.mExt.mInfo, 2);
        s.fill(ar4_block(1024));
        ASSERT_EQ(s.step(), 1);
        norvix::Vector<double> a, r;
        const double err = lpc_vec(s.windowed(), std::atoi(order), a, r, nullptr);
        ASSERT_EQ(s.lpc().mARCoefs.size(), a.size());
        const FrameExtHeader& ext = s.out().mHeader.mExt;
        EXPECT_EQ(ext.mInfo, 2);
        ASSERT_EQ(ext.mSpecInfo.size(), a.size());
        EXPECT_EQ(ext.mSpecInfo[0], static_cast<float>(std::sqrt(1024 * err)));
        for (int i = 0; i < a.size(); ++i) {
            EXPECT_EQ(s.lpc().mARCoefs[i], a[i]) << i;
            if (i > 0) {
                EXPECT_EQ(ext.mSpecInfo[i], static_cast<float>(a[i])) << i;
            }
        }
    }
}

// "lpc" delivers sqrt(N err) / |A| (times the window's 2 / sum with spectrum normalisation on).
TEST(Lpc, EnvelopeMatchesADirectComputation) {
    for (bool normalised : {false, true}) {
        SCOPED_TRACE(normalised);
        LpcSetup s("lpc", "20");
        s.an().mNs = normalised;
        s.an().mDataOutSelected = normalised;
        s.make();
        s.fill(ar4_block(1024));
        ASSERT_EQ(s.step(), 1);
        norvix::Vector<double> a, r;
        const double err = lpc_vec(s.windowed(), 20, a, r, nullptr);
        const double factor = normalised ? s.g.mWindows[0][0]->normfact() : 1.0;
        EXPECT_EQ(s.out().mHeader.mExt.mNormFact, s.g.mWindows[0][0]->normfact());
        for (int k = 0; k <= 512; ++k) {
            const double expected = std::sqrt(1024 * err) * factor / response(a, k, 1024);
            ASSERT_NEAR(s.amp(k), expected, 1e-4 * expected) << k;
        }
    }
}

// The variants on one block (N 1024, p 20) against "lpc": the inverse is the reciprocal with the
// negated phase; "-truelpc" gives 1 / |A| and |A|; every phase lies in [-pi, pi].
TEST(Lpc, VariantsOnOneBlock) {
    const std::vector<float> block = ar4_block(1024);
    LpcSetup base("lpc", "20");
    base.make();
    base.fill(block);
    ASSERT_EQ(base.step(), 1);
    norvix::Vector<double> a, r;
    lpc_vec(base.windowed(), 20, a, r, nullptr);

    const Variant variants[] = {{"inverse", "lpc_inv", 0}, {"pure", "lpc", 1}, {"pureInverse", "lpc_inv", 1}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        LpcSetup s(v.method, "20");
        s.an().mTrueLpc = v.trueLpc;
        s.make();
        s.fill(block);
        ASSERT_EQ(s.step(), 1);
        const bool inverse = std::string(v.method) == "lpc_inv";
        for (int k = 0; k <= 512; ++k) {
            double expected;
            if (!v.trueLpc) {
                expected = 1.0 / base.amp(k);
                ASSERT_NEAR(s.amp(k), expected, 1e-5 * expected) << k;
            } else {
                const double A = response(a, k, 1024);
                expected = inverse ? A : 1.0 / A;
                ASSERT_NEAR(s.amp(k), expected, 1e-4 * expected) << k;
            }
            const double phase = inverse ? -base.phase(k) : base.phase(k);
            ASSERT_NEAR(wrapped_difference(s.phase(k), phase), 0.0, 1e-5) << k;
            ASSERT_GE(s.phase(k), -M_PI) << k;
            ASSERT_LE(s.phase(k), M_PI) << k;
        }
    }
    for (int k = 0; k <= 512; ++k) {
        ASSERT_GE(base.phase(k), -M_PI) << k;
        ASSERT_LE(base.phase(k), M_PI) << k;
    }
}

// p 0: A = 1, a flat envelope sqrt(N r0) (times the normalisation factor), the inverse its
// reciprocal.
TEST(Lpc, OrderZeroIsFlat) {
    for (const char* method : {"lpc", "lpc_inv"}) {
        for (bool normalised : {false, true}) {
            SCOPED_TRACE(std::string(method) + (normalised ? " normalised" : ""));
            LpcSetup s(method, "0");
            s.an().mNs = normalised;
            s.an().mDataOutSelected = normalised;
            s.make();
            s.fill(ar4_block(1024));
            ASSERT_EQ(s.step(), 1);
            const norvix::Vector<double> x = s.windowed();
            double r0 = 0.0;
            for (int i = 0; i < x.size(); ++i) r0 += x[i] * x[i];
            r0 /= x.size();
            double level = std::sqrt(1024 * r0) * (normalised ? s.g.mWindows[0][0]->normfact() : 1.0);
            if (std::string(method) == "lpc_inv") level = 1.0 / level;
            for (int k = 0; k <= 512; ++k) {
                ASSERT_NEAR(s.amp(k), level, 1e-5 * level) << k;
                ASSERT_EQ(s.phase(k), 0.0f) << k;
            }
        }
    }
}

struct SilentCase {
    const char* name;
    const char* method;
    int trueLpc;
    bool flagged;  // the input frame is marked silent (its samples are not zero)
    float amplitude;
    int status;
    bool marked;
};

// Silent blocks: "lpc" delivers zeros and marks the frame, the inverse and "-truelpc" deliver 1
// and 0 unmarked; the coefficient output is p + 1 zeros in every variant.
TEST(Lpc, SilentBlocks) {
    const SilentCase cases[] = {
        {"lpcZeros", "lpc", 0, false, 0.0f, 0, true},       {"lpcFlagged", "lpc", 0, true, 0.0f, 0, true},
        {"inverseZeros", "lpc_inv", 0, false, 1.0f, 1, false}, {"pureFlagged", "lpc", 1, true, 1.0f, 1, false},
    };
    for (const SilentCase& c : cases) {
        SCOPED_TRACE(c.name);
        LpcSetup s(c.method, "12");
        s.an().mOGiven = true;
        s.an().mTrueLpc = c.trueLpc;
        s.make();
        s.fill(c.flagged ? ar4_block(1024) : std::vector<float>(1024, 0.0f));
        s.input.mZeroFrame = c.flagged;
        // Left-overs of an earlier frame must not show.
        s.out().mData = 5.0f;
        EXPECT_EQ(s.step(), c.status);
        EXPECT_EQ(s.out().mZeroFrame, c.marked ? 1 : 0);
        for (int k = 0; k <= 512; ++k) {
            ASSERT_EQ(s.amp(k), c.amplitude) << k;
            ASSERT_EQ(s.phase(k), 0.0f) << k;
        }
        const FrameExtHeader& ext = s.out().mHeader.mExt;
        EXPECT_EQ(ext.mInfo, 2);
        ASSERT_EQ(ext.mSpecInfo.size(), 13);
        for (int i = 0; i < 13; ++i) EXPECT_EQ(ext.mSpecInfo[i], 0.0f) << i;
    }
}

struct OrderCase {
    const char* name;
    const char* method;
    std::string text;  // "file:" followed by the break-point file's content
    double time;
    int p;
};

// The order control: truncated, clamped to 0 .. N - 1, time-varying from a break-point file, and
// the defaults of the two methods.
TEST(Lpc, OrderControl) {
    krvtest::TempDir dir;
    const std::string file = dir.write("order.txt", "0 10\n1 30\n").string();
    const OrderCase cases[] = {
        {"tooLarge", "lpc", "2000", 0.0, 1023},  {"fraction", "lpc", "12.9", 0.0, 12},
        {"negative", "lpc", "-3", 0.0, 0},       {"fileStart", "lpc", file, 0.0, 10},
        {"fileMiddle", "lpc", file, 0.5, 20},    {"lpcDefault", "lpc", "", 0.0, 30},
        {"formantDefault", "formant_lpc", "", 0.0, 15}, {"formantGiven", "formant_lpc", "18", 0.0, 18},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        LpcSetup s(c.method, c.text);
        s.make();
        EXPECT_EQ(s.lpc().orderAt(c.time, s.g.mHostUserData), c.p);
        if (std::string(c.method) == "lpc") {
            LpcSetup t(c.method, c.text);
            t.an().mOGiven = true;
            t.make();
            t.fill(ar4_block(1024));
            t.input.mHeader.mTime = c.time;
            ASSERT_EQ(t.step(), 1);
            EXPECT_EQ(t.out().mHeader.mExt.mSpecInfo.size(), c.p + 1);
        }
    }
}

// A host slot holding NaN or a value beyond the int range never reaches the conversion undefined.
TEST(Lpc, OrderFromASlotIsClampedInDouble) {
    LpcSetup s("lpc", "@3@");
    s.make();
    ASSERT_GE(s.g.mHostUserData.size(), 4);
    s.g.mHostUserData[3] = std::nan("");
    EXPECT_EQ(s.lpc().orderAt(0.0, s.g.mHostUserData), 0);
    s.g.mHostUserData[3] = 1e300;
    EXPECT_EQ(s.lpc().orderAt(0.0, s.g.mHostUserData), 1023);
    s.g.mHostUserData[3] = -1e300;
    EXPECT_EQ(s.lpc().orderAt(0.0, s.g.mHostUserData), 0);
}

std::string formatted(const char* key, const char* value) {
    char text[512];
    std::snprintf(text, sizeof text, lang_getmessage(key), value);
    return text;
}

bool printed(const std::string& text, const std::string& line) {
    const std::vector<std::string> lines = krvtest::printout_lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Lpc, PrintoutShowsTheOrder) {
    LpcSetup s("lpc", "");
    s.make();
    {
        krvtest::CapturedErrors errors;
        s.module->printParams();
        const std::string text = errors.text();
        EXPECT_TRUE(printed(text, lang_getmessage("analyse-lpc:moduletype"))) << text;
        EXPECT_TRUE(printed(text, formatted("analyse-lpc:ncoeff", "30"))) << text;
    }
    s.lpc().mOrder.clear();
    krvtest::CapturedErrors errors;
    s.module->printParams();
    EXPECT_TRUE(printed(errors.text(), formatted("analyse-lpc:ncoeff", "off"))) << errors.text();
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A = 1 - z^-1 is 0 at DC: one warning per run for the inverse methods and one for the direct
// ones, and the floor keeps the direct envelope finite.
TEST(Lpc, ZeroResponseWarnsOncePerVariant) {
    lpcInverseZeroWarned = false;
    lpcDirectZeroWarned = false;
    krvtest::CapturedErrors errors;
    for (int round = 0; round < 2; ++round) {
        for (const char* method : {"lpc_inv", "lpc"}) {
            SCOPED_TRACE(method);
            LpcSetup s(method, "1");
            s.make();
            s.lpc().mARCoefs.resize(2);
            s.lpc().mARCoefs[0] = 1.0;
            s.lpc().mARCoefs[1] = -1.0;
            s.lpc().writeResponse(s.out(), 2.0);
            EXPECT_EQ(s.amp(0), std::string(method) == "lpc" ? static_cast<float>(2.0 / (2.0 * 10 * FLT_MIN)) : 0.0f);
            for (int k = 0; k <= 512; ++k) ASSERT_TRUE(std::isfinite(s.amp(k))) << k;
            // Without gain the direct envelope is 0, not 0 / 0.
            s.lpc().writeResponse(s.out(), 0.0);
            for (int k = 0; k <= 512; ++k) ASSERT_EQ(s.amp(k), 0.0f) << k;
        }
    }
    const std::string warning = lang_getmessage("analyse-lpc:invertingzero");
    EXPECT_EQ(occurrences(errors.text(), warning), 2u) << errors.text();
}

// A prediction-error power that is not positive gives the gain 0, never NaN.
TEST(Lpc, GainOfANonPositiveErrorIsZero) {
    EXPECT_EQ(Lpc::modelGain(1024, -1e-9), 0.0);
    EXPECT_EQ(Lpc::modelGain(1024, 0.0), 0.0);
    EXPECT_EQ(Lpc::modelGain(1024, 4.0), 64.0);
}

// "-envscal 1" keeps the shape and moves the level by sqrt of the energy factor; "-envscal 0"
// flattens the envelope to 1.
TEST(Lpc, EnvelopeScalingFastCases) {
    LpcSetup base("lpc", "12");
    base.make();
    base.fill(ar4_block(1024));
    ASSERT_EQ(base.step(), 1);
    const double energy = base.g.mWindows[0][0]->normfactEnergy();
    for (const char* scale : {"1", "0"}) {
        SCOPED_TRACE(scale);
        LpcSetup s("lpc", "12");
        s.an().mEnvScal = scale;
        s.an().mEnvScal2 = scale;
        s.make();
        s.fill(ar4_block(1024));
        ASSERT_EQ(s.step(), 1);
        for (int k = 0; k <= 512; ++k) {
            const double expected = scale[0] == '1' ? base.amp(k) * std::sqrt(energy) : 1.0;
            ASSERT_NEAR(s.amp(k), expected, 1e-5 * expected) << k;
        }
    }
}

std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const krv_2_99_94::KRVError& e) {
        return e.what();
    } catch (const norvix::error& e) {
        return std::string("norvix: ") + e.what();
    }
    return "";
}

// Frames without the extended header the method needs, an empty block, a failing transform.
TEST(Lpc, RefusedFrames) {
    LpcSetup s("lpc", "12");
    s.make();
    s.fill(ar4_block(1024));
    DataFrame plain(1026, 0x200, false);
    std::string text = error_text([&] { s.lpc().run_analysis(&s.input, &plain); });
    EXPECT_NE(text.find("Lpc::run_analysis::out"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot retrieve extended header info"), std::string::npos) << text;

    text = error_text([&] { s.lpc().scaleEnvelope(plain, 1.0f); });
    EXPECT_NE(text.find("Lpc::scaleEnvelope"), std::string::npos) << text;

    DataFrame bare(1024, 0, false);
    s.lpc().mOwnWindowing = false;
    text = error_text([&] { s.lpc().run_analysis(&bare, &s.out()); });
    EXPECT_NE(text.find("Lpc::run_analysis::in"), std::string::npos) << text;

    s.lpc().mOwnWindowing = true;
    DataFrame empty(0, 0, true);
    text = error_text([&] { s.lpc().run_analysis(&empty, &s.out()); });
    EXPECT_EQ(text.rfind("norvix: ", 0), 0u) << text;
    EXPECT_NE(text.find("min/max_elem called for empty expression \n"), std::string::npos) << text;

    // A transform that fails never leaves garbage in the frame.
    spekra::testing::failTransforms(false, 1024);
    text = error_text([&] { s.lpc().run_analysis(&s.input, &s.out()); });
    spekra::testing::failTransforms(false, 0);
    EXPECT_EQ(text.rfind("norvix: ", 0), 0u) << text;
    EXPECT_NE(text.find("realfft_vec:: Error in realfft"), std::string::npos) << text;

    LpcSetup f("formant_lpc", "12");
    f.make();
    f.fill(ar4_block(1024));
    DataFrame plainOut(0, 0, false);
    text = error_text([&] { f.lpc().run_analysis(&f.input, &plainOut); });
    EXPECT_NE(text.find("Formant::run_analysis"), std::string::npos) << text;
}

// The LPC factories window their own blocks: the module's pre-FFT flag is cleared.
TEST(Lpc, FactoriesClearThePreFftFlag) {
    for (const char* method : {"lpc", "lpc_inv", "formant_lpc"}) {
        LpcSetup s(method, "");
        s.make();
        EXPECT_EQ(s.module->mPreFft, 0) << method;
        EXPECT_EQ(s.lpc().mInverse, std::string(method) == "lpc_inv") << method;
        EXPECT_EQ(s.lpc().representationCode(), 0x200u) << method;
    }
}

// Formants of the vowel (16 kHz, N 2048, M 1024, p 18) over blocks at every 160 samples: at most
// K rows in rising frequency; each of F1 - F3 within 5 % or 60 Hz of a row, whose bandwidth lies
// within a factor 2 of the generating one. Every local maximum of the envelope is a formant, and
// with some pulse positions the fit leaves a shallow maximum between F1 and F2 (about one block in
// ten): the first three rows are F1 - F3 on the others.
TEST(LpcFormants, VowelFormantsAndBandwidths) {
    const std::vector<double> vowel = lpcsig::vowel(1.0);
    LpcSetup s("formant_lpc", "18", 2048, 1024, lpcsig::kVowelRate);
    s.make();
    ASSERT_EQ(s.out().mHeader.mExt.mInfo, 5);
    ASSERT_EQ(s.out().mData.size(), 0);
    int blocks = 0, inOrder = 0;
    for (int start = 1600; start + 1024 <= static_cast<int>(vowel.size()); start += 160, ++blocks) {
        SCOPED_TRACE(start);
        s.fill(std::vector<float>(vowel.begin() + start, vowel.begin() + start + 1024));
        ASSERT_EQ(s.step(), 1);
        const norvix::Vector<float>& V = s.out().mHeader.mExt.mSpecInfo;
        ASSERT_EQ(V.size() % 3, 0);
        const int n = V.size() / 3;
        ASSERT_GE(n, 3);
        ASSERT_LE(n, 5);
        for (int i = 1; i < n; ++i) EXPECT_LT(V[3 * (i - 1)], V[3 * i]) << i;
        bool first = true;
        for (int i = 0; i < 3; ++i) {
            const double f = lpcsig::kVowelFormants[i], b = lpcsig::kVowelBandwidths[i];
            const double tolerance = std::max(0.05 * f, 60.0);
            int row = -1;
            for (int j = 0; j < n && row < 0; ++j)
                if (std::fabs(V[3 * j] - f) <= tolerance) row = j;
            ASSERT_GE(row, 0) << "F" << i + 1;
            first = first && row == i;
            EXPECT_GT(V[3 * row + 1], 0.0f) << i;
            EXPECT_GT(V[3 * row + 2], b / 2) << i;
            EXPECT_LT(V[3 * row + 2], b * 2) << i;
        }
        if (first) ++inOrder;
    }
    EXPECT_GE(inOrder, blocks * 8 / 10) << blocks;
}

// K 0 and silence give no row; K 2 gives the two lowest of the K 5 rows.
TEST(LpcFormants, CountsAndSilence) {
    const std::vector<double> vowel = lpcsig::vowel(0.5);
    const std::vector<float> block(vowel.begin() + 3000, vowel.begin() + 4024);
    auto rows = [&](float count, bool silent) {
        LpcSetup s("formant_lpc", "18", 2048, 1024, lpcsig::kVowelRate);
        s.an().mFormantCount = count;
        s.make();
        s.fill(silent ? std::vector<float>(1024, 0.0f) : block);
        EXPECT_EQ(s.step(), 1);
        const norvix::Vector<float>& V = s.out().mHeader.mExt.mSpecInfo;
        return std::vector<float>(V.begin(), V.end());
    };
    EXPECT_TRUE(rows(0.0f, false).empty());
    EXPECT_TRUE(rows(5.0f, true).empty());
    const std::vector<float> five = rows(5.0f, false), two = rows(2.0f, false);
    ASSERT_EQ(two.size(), 6u);
    ASSERT_GE(five.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(two[i], five[i]) << i;
    // The count is the nearest integer, halves to even.
    LpcSetup s("formant_lpc", "18");
    s.an().mFormantCount = 2.5f;
    s.make();
    EXPECT_EQ(static_cast<Formant&>(s.lpc()).mNbFormants, 2);
}

}  // namespace
