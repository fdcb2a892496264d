// The peak processor's state after construction from a command line, connect and reset.
#include "modules/analysis/peaks/peakprocessor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/leccmd.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

// The settings of a command line, parsed in this process (none: the defaults; the parser would
// print the usage).
void parse(Globals& g, const std::vector<std::string>& args) {
    if (args.empty()) return;
    // The first slot is the program name, as in a real argv, so the options start at index 1. The
    // pointers borrow from args, which has to stay alive and unchanged during the parse.
    std::vector<const char*> argv{"korvane"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    leccmd_parse(static_cast<int>(argv.size()), argv.data(), g, false);
}

// Also true for an empty vector, so a check that needs real content has to test the size as well.
// The comparison is exact: a tiny residue or a NaN counts as nonzero.
template <class T>
bool allZero(const norvix::Vector<T>& v) {
    for (int k = 0; k < v.size(); ++k)
        if (v[k] != T(0)) return false;
    return true;
}

// The state is read after construction and one connect at FFT size 1024, so a per-bin vector holds
// 1024 / 2 + 1 = 513 entries. The checks also receive the Globals because getValue needs its
// mHostUserData.
TEST(PeakProcessorSetup, StateAfterConnect) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void(PeakProcessor&, Globals&)> check;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"negative constant relax time: no relax, no relax target",
              {"-P1", "-td_relax", "-1", "-td_relaxto", "0.5"},
              [](PeakProcessor& p, Globals&) {
                  EXPECT_TRUE(p.mPreserveTransients);
                  // The time of -1 leaves the relax curve undefined, and the given target of 0.5
                  // is dropped with it. The two weight vectors stay empty, while the reference
                  // amplitudes depend on preservation alone and are still sized.
                  EXPECT_FALSE(p.mTrRelax.isDefined());
                  EXPECT_FALSE(p.mTrRelaxTo.isDefined());
                  EXPECT_TRUE(p.mRemixWeight.empty());
                  EXPECT_TRUE(p.mRelaxWeight.empty());
                  EXPECT_EQ(p.mRemixRefAmp.size(), 513);
                  EXPECT_TRUE(allZero(p.mRemixRefAmp));
              }},
             {"preservation off", {"-P0", "-td_relax", "20"},
              [](PeakProcessor& p, Globals&) {
                  EXPECT_FALSE(p.mPreserveTransients);
                  // A relax time by itself allocates nothing; without preservation all three
                  // transient vectors stay empty.
                  EXPECT_TRUE(p.mRemixRefAmp.empty());
                  EXPECT_TRUE(p.mRemixWeight.empty());
                  EXPECT_TRUE(p.mRelaxWeight.empty());
              }},
             {"no -P", {"-td_relax", "20"},
              [](PeakProcessor& p, Globals&) {
                  EXPECT_FALSE(p.mPreserveTransients);
                  EXPECT_TRUE(p.mRemixRefAmp.empty());
                  EXPECT_TRUE(p.mRelaxWeight.empty());
              }},
             {"relax time given: all three sized", {"-P1", "-td_relax", "20"},
              [](PeakProcessor& p, Globals& g) {
                  EXPECT_EQ(p.mTrRelax.getValue(0.0, g.mHostUserData), 20.0);
                  // No target was given on this command line, so 1.0 is the default that comes
                  // with a defined relax time.
                  EXPECT_EQ(p.mTrRelaxTo.getValue(0.0, g.mHostUserData), 1.0);
                  for (const norvix::Vector<float>* v : {&p.mRemixRefAmp, &p.mRemixWeight, &p.mRelaxWeight}) {
                      EXPECT_EQ(v->size(), 513);
                      EXPECT_TRUE(allZero(*v));
                  }
              }},
             {"defaults", {},
              [](PeakProcessor& p, Globals& g) {
                  EXPECT_EQ(p.mRepLevel, 10.0f);
                  EXPECT_TRUE(p.mRepSet.empty());
                  EXPECT_FALSE(p.mForceRelax);
                  EXPECT_EQ(p.mTrAmpFac.getValue(0.0, g.mHostUserData), 1.0);
                  EXPECT_EQ(p.mTrAmpFacValue, 1.0f);
                  // The same negative value that switches relaxing off in the first case.
                  EXPECT_EQ(p.mTrRelaxValue, -1.0f);
                  EXPECT_EQ(p.mTrRelaxToValue, 1.0f);
                  EXPECT_TRUE(p.mFirstFrame);
                  EXPECT_TRUE(p.mHarmRegions.empty());
                  EXPECT_TRUE(p.mReplacedRegions.empty());
              }},
             {"replacement level of 0 dB", {"-vu_rep", "0"},
              [](PeakProcessor& p, Globals&) { EXPECT_EQ(p.mRepLevel, 1.0f); }},
             {"partial set with a range", {"-vu_repset", "1,3:5"},
              [](PeakProcessor& p, Globals&) {
                  // The range includes both ends: "1,3:5" gives 1, then 3, 4 and 5, four entries.
                  // The assertion is fatal so that a shorter set is not indexed below.
                  ASSERT_EQ(p.mRepSet.size(), 4);
                  const float want[] = {1, 3, 4, 5};
                  for (int k = 0; k < 4; ++k) EXPECT_EQ(p.mRepSet[k], want[k]) << k;
              }},
             {"forced relax, amplitude factor", {"-td_forcerelax", "-td_ampfac", "2.5"},
              [](PeakProcessor& p, Globals& g) {
                  EXPECT_TRUE(p.mForceRelax);
                  EXPECT_EQ(p.mTrAmpFac.getValue(0.0, g.mHostUserData), 2.5);
              }},
             {"work vectors and per-harmonic state", {"-P1", "-td_relax", "20"},
              [](PeakProcessor& p, Globals&) {
                  EXPECT_EQ(p.mFftSize, 1024);
                  EXPECT_EQ(p.mSampleRate, 44100.0);
                  EXPECT_EQ(p.mInvSampleRate, 1.0 / 44100.0);
                  // The quotient is formed in double and narrowed once, about 43.07 Hz; the
                  // expectation does the same, which makes exact equality valid.
                  EXPECT_EQ(p.mBinWidth, float(44100.0 / 1024));
                  // Empty but reserved: later growth up to 513 bins then needs no new allocation.
                  for (const auto* v : {&p.mShiftedSpectrum, &p.mSinSpectrum, &p.mRegionSpectrum, &p.mShiftWork,
                                        &p.mShiftWork2}) {
                      EXPECT_TRUE(v->empty());
                      EXPECT_GE(v->capacity(), 513);
                  }
                  // Twice the 513 bins, room for two values per bin.
                  EXPECT_GE(p.mWorkPairs.capacity(), 1026);
                  // These are reserved for the full FFT size of 1024, not for the 513 bins.
                  for (const auto* v : {&p.mHarmWeights, &p.mHarmFreqs, &p.mRegionPhase, &p.mRefPhase, &p.mPulsCost})
                      EXPECT_GE(v->capacity(), 1024);
                  EXPECT_EQ(p.mHarmState.size(), 1024);
                  EXPECT_TRUE(allZero(p.mHarmState));
                  EXPECT_EQ(p.mHarmPhase.size(), 1024);
                  EXPECT_TRUE(allZero(p.mHarmPhase));
              }},
         }) {
        SCOPED_TRACE(c.what);
        // A fresh Globals per case keeps the options of one case out of the next. It is declared
        // before the processor, which holds a pointer to it, and so is destroyed after it.
        Globals g;
        parse(g, c.args);
        PeakProcessor p(&g, g.mAnalysis[0], 0, 0);
        p.connect(1024, 44100.0);
        c.check(p, g);
    }
}

// The parse stands outside the try block, so the error has to come from the constructor, before
// any connect; an exception from the parser would fail the test.
TEST(PeakProcessorSetup, UnreadableBreakPointFileIsFatal) {
    krvtest::load_built_catalogue();
    for (const char* option : {"-td_ampfac", "-td_relax"}) {
        SCOPED_TRACE(option);
        Globals g;
        parse(g, {"-P1", option, "/nonexistent/relax.bpf"});
        try {
            PeakProcessor p(&g, g.mAnalysis[0], 0, 0);
            // Reached only when nothing was thrown. The failure is not fatal, so the other option
            // is still tried.
            ADD_FAILURE() << "constructed";
        } catch (const krv_2_99_94::KernelExit& e) {
            EXPECT_EQ(e.exitValue(), -42);
            EXPECT_NE(std::string(e.what()).find("/nonexistent/relax.bpf"), std::string::npos) << e.what();
        }
    }
}

TEST(PeakProcessorSetup, ReconnectKeepsOrResizesTheTransientState) {
    Globals g;
    parse(g, {"-P1", "-td_relax", "20"});
    PeakProcessor p(&g, g.mAnalysis[0], 0, 0);
    p.connect(1024, 44100.0);
    // Each vector gets its own index and value, so a mix-up between them or a cleared one shows up
    // below.
    p.mRelaxWeight[3] = 0.5f;
    p.mRemixWeight[4] = 0.25f;
    p.mRemixRefAmp[5] = 2.0f;
    p.mHarmPhase[6] = 1.5f;
    p.mHarmState[7] = 1;

    p.connect(1024, 44100.0);
    EXPECT_EQ(p.mRelaxWeight[3], 0.5f);
    EXPECT_EQ(p.mRemixWeight[4], 0.25f);
    EXPECT_EQ(p.mRemixRefAmp[5], 2.0f);
    EXPECT_EQ(p.mHarmPhase[6], 1.5f);
    EXPECT_EQ(p.mHarmState[7], 0);  // cleared at every connect

    // The per-bin vectors grow from 513 to 2048 / 2 + 1 = 1025 entries: the old ones are kept and
    // 513 to 1024 start at zero.
    p.connect(2048, 48000.0);
    EXPECT_EQ(p.mBinWidth, float(48000.0 / 2048));
    for (const norvix::Vector<float>* v : {&p.mRemixRefAmp, &p.mRemixWeight, &p.mRelaxWeight}) {
        ASSERT_EQ(v->size(), 1025);
        for (int k = 513; k < 1025; ++k) ASSERT_EQ((*v)[k], 0.0f) << k;
    }
    // Values are kept by index, not by frequency: bin 3 was at about 129 Hz and is now at about 70
    // Hz.
    EXPECT_EQ(p.mRelaxWeight[3], 0.5f);
    EXPECT_EQ(p.mHarmPhase.size(), 2048);
    for (int k = 1024; k < 2048; ++k) ASSERT_EQ(p.mHarmPhase[k], 0.0f) << k;
}

TEST(PeakProcessorSetup, ResetClearsTheTransientState) {
    Globals g;
    parse(g, {"-P1", "-td_relax", "20"});
    PeakProcessor p(&g, g.mAnalysis[0], 0, 0);
    p.connect(1024, 44100.0);
    p.mRelaxWeight = 0.5f;
    p.mRemixWeight = 0.25f;
    p.mRemixRefAmp = 2.0f;
    // Stays within the capacity reserved by connect. Pointer and capacity are taken after this
    // step, so the checks below prove that reset empties the vector without giving up its storage.
    p.mShiftedSpectrum.resize(513);
    const std::complex<float>* storage = p.mShiftedSpectrum.data();
    const int capacity = p.mShiftedSpectrum.capacity();
    // The flag is already true after connect, so it must be lowered first for the check after
    // reset to mean anything.
    p.mFirstFrame = false;

    p.reset();
    EXPECT_TRUE(p.mFirstFrame);
    EXPECT_TRUE(p.mShiftedSpectrum.empty());
    EXPECT_EQ(p.mShiftedSpectrum.capacity(), capacity);
    EXPECT_EQ(p.mShiftedSpectrum.data(), storage);
    // Unlike the work vector, these keep their 513 entries and are zeroed in place, so no further
    // connect is needed to size them.
    for (const norvix::Vector<float>* v : {&p.mRemixRefAmp, &p.mRemixWeight, &p.mRelaxWeight}) {
        EXPECT_EQ(v->size(), 513);
        EXPECT_TRUE(allZero(*v));
    }
}

}  // namespace
