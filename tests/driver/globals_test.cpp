/*
 * Compares the state of a newly built Globals and its nested records with literal values, then
 * tries its small operations: the vector code answer, the stored command line and the switching of
 * the shared output mutex. The default tests collect their fields as rows of name, actual value
 * and expected value, and two helpers compare the rows while naming the field in any failure.
 * Numbers pass through double, so the literal type of an expected value matters. The tests share
 * no object: each builds its own Globals.
 */
#include "runtime/settings/globals.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A power of two is exact in a double, so the same constant can be compared with times in seconds
// and with 64-bit sample counts that were converted to double.
constexpr double kUnset = 4611686018427387904.0;  // 2^62

// One row type serves integers, floats and doubles, because a double holds each float value
// exactly. The name is a std::string since many are put together from an index prefix and a field
// name.
struct NumberRow {
    std::string field;
    double actual;
    double expected;
};

// The row borrows its pointers. They come from literals or from strings inside the Globals under
// test, which must live until expect_texts has returned.
struct TextRow {
    std::string field;
    const char* actual;
    const char* expected;  // null: no text
};

// The comparison is exact, without a tolerance. EXPECT lets the loop go on after a mismatch, so a
// single run lists all wrong fields, and the trace adds the field's name to each.
void expect_numbers(const std::vector<NumberRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        EXPECT_EQ(row.actual, row.expected);
    }
}

// Keeps a null pointer apart from an empty string: a null expectation asks for a null pointer, and
// an expected "" asks for a real, empty text.
void expect_texts(const std::vector<TextRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        if (!row.expected) {
            EXPECT_EQ(row.actual, nullptr);
        } else {
            // A failing ASSERT returns from this helper, so the remaining rows are skipped, but
            // the calling test goes on.
            ASSERT_NE(row.actual, nullptr);
            EXPECT_STREQ(row.actual, row.expected);
        }
    }
}

// Defaults are written here with the literal type of their field (1.4f for a float, 0.3 for a
// double), so that a field declared with the wrong type shows up as a mismatch.
TEST(GlobalsDefaults, TopLevelFields) {
    // The float 1.4f widened to double is about 1.39999998 and differs from the double 1.4. An
    // expected value must therefore change together with the type of its field, even if the number
    // looks the same.
    const Globals g;
    expect_numbers({
        {"mOversamp", g.mOversamp, 8.0},
        {"mOversampStart", g.mOversampStart, -1.0},
        {"mSynOversamp", g.mSynOversamp, -1.0},
        {"mSynOversampStart", g.mSynOversampStart, -1.0},
        {"mSynSkip", g.mSynSkip, -1.0},
        {"mPreFftDivisor", g.mPreFftDivisor, 2.0},
        {"mNumChannels", double(g.mNumChannels), 0},
        {"mWinn", double(g.mWinn), 10},
        {"mWinn2", double(g.mWinn2), 10},
        {"mHostHop", g.mHostHop, -1.0},
        {"mMemOutFlags[0]", double(g.mMemOutFlags[0]), 1},
        {"mMemOutFlags[1]", double(g.mMemOutFlags[1]), 1},
        {"mMaxFreqDevFac_In_filterFreqLim", g.mMaxFreqDevFac_In_filterFreqLim, 1.0f},
        {"mSinThresholds[0]", g.mSinThresholds[0], -1.0f},
        {"mSinThresholds[1]", g.mSinThresholds[1], -1.0f},
        {"mSinThresholds[2]", g.mSinThresholds[2], -1.0f},
        {"mHostNewPosition[0]", g.mHostNewPosition[0], kUnset},
        {"mHostNewPosition[1]", g.mHostNewPosition[1], kUnset},
        {"mSharedOutputLock", double(g.mSharedOutputLock), 0},
        {"mStopRequested", double(g.mStopRequested.load()), 0},
        {"mWindowsBuilt[0]", double(g.mWindowsBuilt[0].load()), 0},
        {"mWindowsBuilt[1]", double(g.mWindowsBuilt[1].load()), 0},
    });
    // The pointer must refer to the list inside this same object, so the addresses are compared
    // and not the contents.
    EXPECT_EQ(g.mThreadPartsRef, &g.mThreadParts);
    EXPECT_TRUE(g.mThreadParts.empty());
    EXPECT_EQ(g.mFirstInputBegin, nullptr);
    EXPECT_EQ(g.mSharedOutputMutex, nullptr);
    EXPECT_TRUE(g.mCommandLine.empty());
    EXPECT_TRUE(g.mStatusText.empty());
    EXPECT_TRUE(g.mHostUserData.empty());
    // Entries that are kept in pairs start out empty for both indexes, so nothing needs to be
    // cleared before first use.
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(g.mFilters[k].empty());
        EXPECT_TRUE(g.mWindows[k].empty());
        EXPECT_TRUE(g.mPeakSLInfo[k].empty());
        EXPECT_EQ(g.mWindowSizes[k].size(), 0u);
    }
}

TEST(GlobalsDefaults, InputRecords) {
    const Globals g;
    // The two records share most defaults. Those that depend on the index are written with k: the
    // input index itself, the window size (1024, then 0), the file name (stdin, then none) and the
    // step list.
    for (int k = 0; k < 2; ++k) {
        const InputParams& in = g.mInput[k];
        const std::string i = "mInput[" + std::to_string(k) + "].";
        expect_numbers({
            {i + "mBegin.seconds", in.mBegin.seconds, kUnset},
            {i + "mBegin.samples", double(in.mBegin.samples), kUnset},
            {i + "mEnd.seconds", in.mEnd.seconds, kUnset},
            {i + "mEnd.samples", double(in.mEnd.samples), kUnset},
            {i + "mStepSamples", in.mStepSamples, 32.0},
            {i + "mRateFactor", in.mRateFactor, -1.0},
            {i + "mAdaptFftSize", double(in.mAdaptFftSize), 1},
            {i + "mStepAuto", double(in.mStepAuto), 1},
            {i + "mCentred", double(in.mCentred), 1},
            {i + "mParover", double(in.mParover), 1},
            {i + "mInputIndex", double(in.mInputIndex), double(k)},
            {i + "mWindowSize", double(in.mWindowSize), k == 0 ? 1024.0 : 0.0},
            {i + "mWindowMode", double(in.mWindowMode), 1},
            {i + "mRunOn", double(in.mRunOn), 0},
        });
        // The row above went through double, where the values next to 2^62 are hundreds apart, so
        // 2^62 + 1 would have passed as well. This comparison of integers is exact.
        EXPECT_EQ(in.mBegin.samples, int64_t(1) << 62);
        // Each record points at the step list of its own index in the same Globals; a pointer to
        // the other list would mix up the two inputs.
        EXPECT_EQ(in.mStepList, &g.mStepLists[k]);
        expect_texts({
            {i + "mFileName", in.mFileName, k == 0 ? "stdin" : nullptr},
            {i + "mWindowKind", in.mWindowKind.c_str(), "num"},
            {i + "mStepKind", in.mStepKind.c_str(), "num"},
            {i + "mStepFile", in.mStepFile, nullptr},
        });
    }
}

TEST(GlobalsDefaults, AnalysisRecords) {
    const Globals g;
    // Both analysis records have the same defaults, so no expected value here depends on k. The
    // index appears only in the names, to tell which record failed.
    for (int k = 0; k < 2; ++k) {
        const AnalysisParams& a = g.mAnalysis[k];
        const std::string i = "mAnalysis[" + std::to_string(k) + "].";
        expect_texts({
            {i + "mAnalysisName", a.mAnalysisName.c_str(), "fft"},
            {i + "mWindowType", a.mWindowType.c_str(), "hanning"},
        });
        // The suffix f marks the float fields. Values such as 5.0 or 700.0 are exact in both
        // types, so for those rows the suffix makes no difference to the comparison.
        expect_numbers({
            {i + "mSpectrumRep", double(a.mSpectrumRep), 256},
            {i + "mEnvMethod", double(a.mEnvMethod), 260},
            {i + "mEnvOrder", double(a.mEnvOrder), 30},
            {i + "mEnvMo", double(a.mEnvMo), 513},
            {i + "mMaskType", double(a.mMaskType), 6},
            {i + "mPicWidth", double(a.mPicWidth), 2},
            {i + "mFreezeParam", double(a.mFreezeParam), 30},
            {i + "mTdThresh", a.mTdThresh, 1.4f},
            {i + "mTdInt", double(a.mTdInt), 5},
            {i + "mTdBeatpos[0]", a.mTdBeatpos[0], 1.0f},
            {i + "mTdBeatpos[1]", a.mTdBeatpos[1], 0.1f},
            {i + "mTdBeatpos[2]", a.mTdBeatpos[2], 0.015f},
            {i + "mTdG", a.mTdG, -1.0f},
            {i + "mTdHarmbdCover", a.mTdHarmbdCover, 0.9f},
            {i + "mTdHarmbdCrit", double(a.mTdHarmbdCrit), 1},
            {i + "mTdHarmbdThresh", a.mTdHarmbdThresh, -1.0f},
            {i + "mTdHarmbdBw", a.mTdHarmbdBw, 1.5f},
            {i + "mTdEvstre", double(a.mTdEvstre), 1},
            {i + "mTdEvexp", a.mTdEvexp, 2.0f},
            {i + "mTdNument", a.mTdNument, 10.0f},
            {i + "mTdDurfac", a.mTdDurfac, 1.0f},
            {i + "mTdAct", a.mTdAct, 2.0f},
            {i + "mTdHoff", a.mTdHoff, 0.5f},
            {i + "mTdHis", a.mTdHis, -1.0f},
            {i + "mTdMaxkeep", a.mTdMaxkeep, -1.0},
            {i + "mTdDeclick", a.mTdDeclick, -1.0f},
            {i + "mTrVure", a.mTrVure, 1.0f},
            {i + "mPsFac", a.mPsFac, 0.5f},
            {i + "mPdMinmax", a.mPdMinmax, 1.0f},
            {i + "mTdBandHi", a.mTdBandHi, -1.0f},
            {i + "mVuPeakstN", double(a.mVuPeakstN), 200},
            {i + "mVuPeakstF", a.mVuPeakstF, 5.0},
            {i + "mVuPeakstM", double(a.mVuPeakstM), 2},
            {i + "mVuFrLo", a.mVuFrLo, 4000.0f},
            {i + "mVuFrHi", a.mVuFrHi, 12000.0f},
            {i + "mVuRep", a.mVuRep, 10.0f},
            {i + "mVuNument", a.mVuNument, 6.0f},
            {i + "mVuRth", a.mVuRth, 0.3f},
            {i + "mVuFac", a.mVuFac, 1.0f},
            {i + "mPeakAmpFac", a.mPeakAmpFac, 1.0f},
            {i + "mFormantCount", a.mFormantCount, 5.0f},
            {i + "mEnvOrderHz", a.mEnvOrderHz, -1.0},
            {i + "mEnvFactor", a.mEnvFactor, 2.0f},
            {i + "mEnvF0sc", a.mEnvF0sc, 1.0f},
            {i + "mEnvScalDl", a.mEnvScalDl, 700.0},
        });
    }
}

TEST(GlobalsDefaults, ProcessingAndOutputRecords) {
    const Globals g;
    const ProcessingParams& p = g.mProc;
    // mOutName defaults to a text, while the file names for mixing, X and amplitude are null: a
    // null pointer there means that no file was given.
    expect_texts({
        {"mOutName", p.mOutName, "stdout"},
        {"mMixerName", p.mMixerName, "cross"},
        {"mAmpName", p.mAmpName, "gainfollow"},
        {"mMixFile", p.mMixFile, nullptr},
        {"mXFile", p.mXFile, nullptr},
        {"mAmpFile", p.mAmpFile, nullptr},
    });
    expect_numbers({
        {"mMixerType", double(p.mMixerType), 768},
        {"mAmpGain", p.mAmpGain, 1.0f},
        {"mX", p.mX, 1.0f},
        {"mY", p.mY, 1.0f},
        {"mThreads", double(p.mThreads), 1},
        {"mResS", p.mResS, 70.0},
        {"mRndStval", p.mRndStval, 0.3f},
        {"mRndFreq", p.mRndFreq, 22000.0f},
        {"mTremoloFreq", p.mTremoloFreq, 6.0f},
        {"mTremoloDepth", p.mTremoloDepth, 1.0f},
        {"mCrossPs", p.mCrossPs, 0.3f},
        {"mShIntth", p.mShIntth, 0.9f},
        {"mShAmpsumth", p.mShAmpsumth, 0.999f},
        {"mShOvmod", double(p.mShOvmod), 2},
        {"mCentredIn1", double(p.mCentredIn1), 1},
        {"mRndVufkeSet", double(p.mRndVufkeSet), 1},
        {"mRndVufke", double(p.mRndVufke), 1},
    });
    // Both model arrays hold four zeros and 0.2 in the last place. The 0.2 is a double, which a
    // float field could not equal.
    const double model[5] = {0, 0, 0, 0, 0.2};
    for (int j = 0; j < 5; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(p.mTrMdlP[j], model[j]);
        EXPECT_EQ(p.mTrMdlE[j], model[j]);
    }

    // The two output records are alike, down to the -1 in mOutputChannel and mOutInt2.
    for (int k = 0; k < 2; ++k) {
        const OutputParams& o = g.mOutput[k];
        const std::string i = "mOutput[" + std::to_string(k) + "].";
        expect_texts({{i + "mFileName", o.mFileName, "stdout"}, {i + "mTirel", o.mTirel, nullptr}});
        expect_numbers({
            {i + "mSampleBytes", double(o.mSampleBytes), 2},
            {i + "mSampleIsInt", double(o.mSampleIsInt), 1},
            {i + "mChannelCode", double(o.mChannelCode), 1},
            {i + "mInfo", double(o.mInfo), 1},
            {i + "mOutputChannel", double(o.mOutputChannel), -1},
            {i + "mOutInt2", double(o.mOutInt2), -1},
        });
        EXPECT_EQ(o.mInPlaceHandle, nullptr);
        EXPECT_TRUE(o.mBroadcastInfo.empty());
    }

    const DataOutputParams& d = g.mDataOut;
    // mPrecision holds the character code of 'f', hence the conversion of the letter. mK and mk
    // are two separate fields whose names differ in case only, with the defaults -1 and 0.
    expect_numbers({
        {"mDataKind", double(d.mDataKind), 0},
        {"mPrecision", double(d.mPrecision), double('f')},
        {"mK", double(d.mK), -1},
        {"mk", double(d.mk), 0},
        {"mSign", double(d.mSign), 1},
        {"mOfVariant", double(d.mOfVariant), 1},
        {"mDataFormat", double(d.mDataFormat), 8},
    });
    EXPECT_EQ(d.mDataFile, nullptr);
}

TEST(GlobalsDefaults, FilterSpec) {
    // The type and the parameter start as null pointers, whereas the av texts start as empty
    // strings, which can be read without a null check. A change from one form to the other would
    // affect code that tests for either.
    const FilterSpec f;
    expect_texts({
        {"type", f.type, nullptr},
        {"param", f.param, nullptr},
        {"avsfac", f.avsfac, ""},
        {"avalpha", f.avalpha, ""},
        {"avbeta", f.avbeta, ""},
        {"avrelax", f.avrelax, ""},
        {"avdet", f.avdet, ""},
    });
    EXPECT_EQ(f.avgamma, 1);
}

TEST(GlobalsDefaults, TimeVaryingParameters) {
    Globals g;  // lookups move the functions' cursors
    // Indexed by the BPTypeE value: type 3 starts at 1, types 4 and 5 at -1 and type 6 at 512.
    // Types beyond the listed ones are expected to be 0, because the rest of the array is filled
    // with zeros.
    const double initial[BPT_RESERVED + 1] = {0, 0, 0, 1, -1, -1, 512};
    for (int type = 0; type <= BPT_RESERVED; ++type) {
        SCOPED_TRACE(type);
        EXPECT_EQ(g.mBPF.valueAt(BPTypeE(type), 0.0, false), initial[type]);
    }
    // The range is open on both sides at first, from -2^62 to 2^62.
    EXPECT_EQ(g.mBPF.rangeStart, -kUnset);
    EXPECT_EQ(g.mBPF.rangeEnd, kUnset);
    // Both kinds of function start empty and differ in their two flags, which are set for mF0Bpf
    // and clear for mVufBpf.
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(g.mF0Bpf[k].isEmpty());
        EXPECT_TRUE(g.mF0Bpf[k].nanAsZero);
        EXPECT_TRUE(g.mF0Bpf[k].zeroMode);
        EXPECT_TRUE(g.mVufBpf[k].isEmpty());
        EXPECT_FALSE(g.mVufBpf[k].nanAsZero);
        EXPECT_FALSE(g.mVufBpf[k].zeroMode);
    }
}

TEST(GlobalsVectorCode, OnThisProcessorAllFlagsAreSetAndTheThirdAnswers) {
    Globals g;
#if defined(__x86_64__)
    // The initial flags are examined on x86-64 alone; the checks after this block set the flags
    // themselves and run on every processor.
    for (int j = 0; j < 4; ++j) EXPECT_TRUE(g.mVectorCode[j]) << j;
#endif
    // Two opposite patterns separate the possible rules. With all flags but index 2 set, an "or"
    // of the flags would answer true; with index 2 alone set, an "and" would answer false. Both
    // expectations hold only if index 2 decides.
    for (int j = 0; j < 4; ++j) g.mVectorCode[j] = j != 2;
    EXPECT_FALSE(g.useVectorCode());
    for (int j = 0; j < 4; ++j) g.mVectorCode[j] = j == 2;
    EXPECT_TRUE(g.useVectorCode());
}

TEST(GlobalsCommandLine, ArgumentsWithBlanksAreQuoted) {
    struct Case {
        std::vector<const char*> argv;
        const char* expected;
    };
    // Each argument is followed by a blank, the last one too. Quotes appear only around an
    // argument that contains a blank, so an empty argument shows up as nothing but its blank: "x"
    // and "" give "x" and two blanks.
    const Case cases[] = {
        {{"p", "a", "b c"}, "p a \"b c\" "},
        {{"korvane"}, "korvane "},
        {{"x", ""}, "x  "},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Globals g;
        // For the empty list data() may be a null pointer, so the count of 0 alone has to keep the
        // array from being read.
        g.setCommandLine(int(c.argv.size()), c.argv.data());
        EXPECT_EQ(g.mCommandLine, c.expected);
    }
}

TEST(GlobalsSharedOutputMutex, SwitchesOnceEachWay) {
    Globals g;
    g.setSharedOutputMutex(true);
    // The address is remembered to show that switching on twice keeps the same mutex. A
    // replacement would leave a thread that holds the first one locking a different object from
    // the others.
    std::mutex* first = g.mSharedOutputMutex.get();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(g.mSharedOutputLock);

    g.setSharedOutputMutex(true);
    EXPECT_EQ(g.mSharedOutputMutex.get(), first);
    EXPECT_TRUE(g.mSharedOutputLock);

    // Switching off drops the mutex and clears the flag together, so the two stay in step.
    g.setSharedOutputMutex(false);
    EXPECT_EQ(g.mSharedOutputMutex, nullptr);
    EXPECT_FALSE(g.mSharedOutputLock);

    // Switching off again must work without a mutex to release.
    g.setSharedOutputMutex(false);
    EXPECT_EQ(g.mSharedOutputMutex, nullptr);
    EXPECT_FALSE(g.mSharedOutputLock);
}

}  // namespace
