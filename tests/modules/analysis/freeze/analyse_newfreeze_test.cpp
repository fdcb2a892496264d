// Freeze points: the reader of the inline and file forms, the frozen stretches on generated
// sines and glides, and the recording and phase locking of hand-made phase-region frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "modules/analysis/freeze_chain.h"
#include "modules/analysis/freeze/analyse-newfreeze.h"

namespace {

using namespace freeze_test;

constexpr double kHop = 256;
constexpr double kHopSeconds = kHop / kRate;

// ---- Reader ----

struct ReadCase {
    const char* text;
    std::vector<float> values;  // triples
    bool simpleEnd;
};

TEST(FreezePointReader, InlineForms) {
    const ReadCase cases[] = {
        {"0.5,2,0.25", {0.5f, 2, 0.25f}, false},
        {"0.5,2,0.25,e", {0.5f, 2, 0.25f}, true},
        {"0.5,2,0.25,3,1,0.5", {0.5f, 2, 0.25f, 3, 1, 0.5f}, false},
        {"0,1e-1,.5", {0, 0.1f, 0.5f}, false},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        const FreezePoints p = readFreezePoints(c.text);
        ASSERT_EQ(p.starts.size() * 3, c.values.size());
        for (size_t j = 0; j < p.starts.size(); ++j) {
            EXPECT_EQ(p.starts[j], c.values[3 * j]);
            EXPECT_EQ(p.durations[j], c.values[3 * j + 1]);
            EXPECT_EQ(p.statLengths[j], c.values[3 * j + 2]);
        }
        EXPECT_EQ(p.simpleEnd, c.simpleEnd);
    }
}

TEST(FreezePointReader, FileForm) {
    krvtest::load_built_catalogue();
    krvtest::TempDir dir;
    const auto path = dir.write("points.txt", "0.5 2 0.25 , 3 1 0.5 e\n");
    const FreezePoints p = readFreezePoints(path.string());
    ASSERT_EQ(p.starts.size(), 2u);
    EXPECT_EQ(p.starts[1], 3.0f);
    EXPECT_EQ(p.durations[1], 1.0f);
    EXPECT_EQ(p.statLengths[1], 0.5f);
    EXPECT_TRUE(p.simpleEnd);
    const auto lines = dir.write("lines.txt", "0.5 2 0.25\n1 2 3\n");
    const FreezePoints q = readFreezePoints(lines.string());
    EXPECT_EQ(q.starts.size(), 2u);
    EXPECT_FALSE(q.simpleEnd);
}

struct BadCase {
    std::string text;
    const char* key;
    std::string argument;  // the first argument of the message
    std::string second;    // for the negative value: the whole text
};

TEST(FreezePointReader, Refusals) {
    krvtest::load_built_catalogue();
    krvtest::TempDir dir;
    const std::string negative = dir.write("neg.txt", "-1 2 0.25\n").string();
    const std::string commas = dir.write("commas.txt", "0.5,2,0.25\n").string();
    const std::string laterNegative = dir.write("later.txt", "0.5 2 0.25\n1 -2 0.25\n").string();
    const std::string missing = (dir.path() / "0.5,2,x").string();
    const BadCase cases[] = {
        {"0.5,2", "analyse-newfreeze:paramsstrerr", "0.5,2", ""},
        {"0.5,2,e", "analyse-newfreeze:paramsstrerr", "0.5,2,e", ""},
        {"", "analyse-newfreeze:paramsstrerr", "", ""},
        {missing, "analyse-newfreeze:paramsopenerr", missing, ""},
        {negative, "analyse-newfreeze:paramnegative", "starttime", negative},
        {laterNegative, "analyse-newfreeze:paramnegative", "duration", laterNegative},
        {"0.5,2,0.25,1,1,-0.5", "analyse-newfreeze:paramnegative", "statlen", "0.5,2,0.25,1,1,-0.5"},
        {commas, "analyse-newfreeze:paramsfileerr", commas, ""},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = fatal_text([&] { readFreezePoints(c.text); });
        const std::string expected = c.second.empty()
                                         ? formatted(c.key, c.argument.c_str())
                                         : formatted(c.key, c.argument.c_str(), c.second.c_str());
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
}

// ---- Runs on generated signals ----

struct FreezeRun {
    explicit FreezeRun(const std::string& points, double seconds = 0.4,
                       std::function<double(double)> signal = [](double t) { return sine(t, 220); })
        : plain(signal, seconds), run(signal, seconds) {
        plain.build(new_fft);
        plain.runToEnd();
        reference = plain.delivered();
        run.g.mAnalysis[0].mNewFreezeParams = points;
        run.build(new_newfreeze);
        // Steps to the end, or to a delivered frame that carries the end marker.
        for (int guard = 0; guard < 10000 && !ended; ++guard) {
            run.channel->run(true);
            run.pre->run(true);
            int status = record(run.step(true));
            while (status == kRunMore && !ended) status = record(run.step(false));
        }
    }
    int record(int status) {
        if (status == kRunEnd || (run.steps.back().frame && run.steps.back().frame->mHeader.mEndOfData)) ended = true;
        return status;
    }
    NFreeze& method() { return run.method<NFreeze>(); }

    MethodRun plain;
    MethodRun run;
    std::vector<const DataFrame*> reference;
    bool ended = false;
};

void expect_same_values(const DataFrame& a, const DataFrame& b, bool frequencies) {
    ASSERT_EQ(a.mData.size(), b.mData.size());
    for (int k = 0; k < a.mData.size(); ++k) ASSERT_EQ(a.mData[k], b.mData[k]) << k;
    if (!frequencies) return;
    ASSERT_EQ(a.mFreq.size(), b.mFreq.size());
    for (int k = 0; k < a.mFreq.size(); ++k) ASSERT_EQ(a.mFreq[k], b.mFreq[k]) << k;
}

// Number of frozen frames of a duration: the last one brings the remaining duration to 0 or below.
int frozen_count(double duration) {
    float left = static_cast<float>(duration);
    int n = 0;
    while (left > 0) {
        left -= static_cast<float>(kHopSeconds);
        ++n;
    }
    return n;
}

// A start time of 0 freezes at the third analysed frame; the freeze frame comes again after the
// stretch with its own frequencies, then the input goes on delayed; a statistics length shorter
// than one hop gives every frozen frame the newest recorded frame's frequencies.
TEST(NFreeze, StartAtZeroShortStatistics) {
    FreezeRun r("0,0.05,0.001");
    const auto frames = r.run.delivered();
    const int frozen = frozen_count(0.05);
    ASSERT_EQ(frames.size(), r.reference.size() + frozen);
    for (int i = 0; i < 2; ++i) expect_same_values(*frames[i], *r.reference[i], true);
    for (int i = 2; i < 2 + frozen; ++i) {
        SCOPED_TRACE(i);
        expect_same_values(*frames[i], *r.reference[2], false);
        for (int k = 0; k < frames[i]->mFreq.size(); ++k) ASSERT_EQ(frames[i]->mFreq[k], r.reference[1]->mFreq[k]);
    }
    for (size_t i = 2 + frozen; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same_values(*frames[i], *r.reference[i - frozen], true);
    }
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_NEAR(frames[i]->mHeader.mTime - frames[i - 1]->mHeader.mTime, kHopSeconds, 1e-9) << i;
    // While the freeze runs every step but the last reports more frames and takes no input.
    int more = 0;
    for (const Step& s : r.run.steps) more += s.status == kRunMore;
    EXPECT_EQ(more, frozen - 1);
}

// Statistics longer than the recording: at most 100 recorded frames, never the newest one.
TEST(NFreeze, WindowOfRecordedFrames) {
    auto glideSignal = [](double t) { return glide(t, 300, 1200, 1.0); };
    FreezeRun r("0.7,0.1,10", 1.0, glideSignal);
    const auto frames = r.run.delivered();
    const int frozen = frozen_count(0.1);
    ASSERT_EQ(frames.size(), r.reference.size() + frozen);
    // The first frame whose segment end reaches 0.7 s starts the freeze.
    int first = 0;
    while (r.reference[first]->mHeader.inSegEndTime < 0.7) ++first;
    ASSERT_GT(first, 101);
    const int newest = first - 1, oldest = first - 101;
    for (int i = first; i < first + frozen; ++i) {
        SCOPED_TRACE(i);
        expect_same_values(*frames[i], *r.reference[first], false);
        for (int k = 1; k < frames[i]->mFreq.size(); ++k) {
            float lo = r.reference[oldest]->mFreq[k], hi = lo;
            for (int j = oldest; j < newest; ++j) {
                lo = std::min(lo, r.reference[j]->mFreq[k]);
                hi = std::max(hi, r.reference[j]->mFreq[k]);
            }
            const float slack = 1e-4f * std::max(1.0f, std::fabs(hi));
            ASSERT_GE(frames[i]->mFreq[k], lo - slack) << k;
            ASSERT_LE(frames[i]->mFreq[k], hi + slack) << k;
        }
    }
    EXPECT_EQ(r.method().mWindowStart, first - 101);
}

// Simple end: after the stretch only silent frames, the one past half a window marked as the end.
TEST(NFreeze, SimpleEnd) {
    FreezeRun r("0.1,0.05,0.02,e");
    ASSERT_TRUE(r.ended);
    const auto frames = r.run.delivered();
    int first = 0;
    while (first < static_cast<int>(frames.size()) && r.reference[first]->mHeader.inSegEndTime < 0.1) ++first;
    const int frozen = frozen_count(0.05);
    // 1024-sample window: two silent hops of 256 stay within half a window, the third ends.
    ASSERT_EQ(static_cast<int>(frames.size()), first + frozen + 3);
    for (size_t i = first + frozen; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i]->mZeroFrame);
        for (int k = 0; k < frames[i]->mData.size(); ++k) ASSERT_EQ(frames[i]->mData[k], 0.0f);
    }
    EXPECT_TRUE(frames.back()->mHeader.mEndOfData);
}

// A point of no duration is dropped when reached and does not block the next point.
TEST(NFreeze, ZeroDurationPointIsDropped) {
    FreezeRun r("0.05,0,0.01,0.1,0.05,0.01");
    EXPECT_EQ(r.run.delivered().size(), r.reference.size() + frozen_count(0.05));
    EXPECT_TRUE(r.method().mStartTimes.empty());
}

// ---- Phase-region frames ----

struct RegionFrame {
    DataFrame frame{true};
    explicit RegionFrame(std::vector<int> offsets, std::vector<int> restarts = {}) {
        const int bins = static_cast<int>(offsets.size());
        frame.mCode = kReprAmpFreqSync;
        frame.mLimit = 2 * bins;
        frame.resize(2 * bins, true);
        frame.mFreq.resize(bins);
        frame.mvPhSyncOffset.resize(bins);
        for (int k = 0; k < bins; ++k) {
            frame.mData[2 * k] = 1.0f;
            frame.mData[2 * k + 1] = 0.1f * k;
            frame.mFreq[k] = 100.0f * k + 1.0f;
            frame.mvPhSyncOffset[k] = static_cast<int8_t>(offsets[k]);
        }
        if (!restarts.empty()) {
            frame.mvPhRestart.resize(bins);
            for (int k = 0; k < bins; ++k) frame.mvPhRestart[k] = static_cast<uint8_t>(restarts[k]);
        }
    }
};

struct RegionMethod {
    explicit RegionMethod(bool preserve = true) : run([](double t) { return sine(t, 440); }, 0.05, 16, 8) {
        run.g.mAnalysis[0].mFftSize = 16;
        run.g.mAnalysis[0].mNewFreezeParams = "0.5,1,0.1";
        run.build(new_newfreeze);
        method().mPreserveTransients = preserve;
    }
    NFreeze& method() { return run.method<NFreeze>(); }
    MethodRun run;
};

// Bins 1..3 one region with its peak at 2, 4..5 a region peaked at 4, 6 and 7 a restart, 8 alone.
const std::vector<int> kOffsets{0, 1, 0, -1, 0, -1, 0, 0, 0};
const std::vector<int> kRestarts{0, 0, 0, 0, 0, 0, 1, 1, 0};

TEST(NFreezeRegions, RecordingWritesThePeakFrequencyPerRegion) {
    RegionMethod m;
    NFreeze& f = m.method();
    ASSERT_EQ(f.mNumBins, 9);
    RegionFrame r(kOffsets, kRestarts);
    for (int k = 0; k < 9; ++k) f.mFreqStats(k, 4) = -5.0f;
    m.run.analysis->mFirstRun = false;
    f.recordFrequencies(r.frame, 5, 4);
    const float expected[] = {0.0f, 201, 201, 201, 401, 401, -5, -5, 801};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(f.mFreqStats(k, 5), expected[k]) << k;
}

TEST(NFreezeRegions, PhaseLockingGivesThePeakPhase) {
    RegionMethod m;
    RegionFrame r(kOffsets, kRestarts);
    m.method().lockRegionPhases(r.frame);
    const float expected[] = {0.0f, 0.2f, 0.2f, 0.2f, 0.4f, 0.4f, 0.6f, 0.7f, 0.8f};
    for (int k = 0; k < 9; ++k) EXPECT_FLOAT_EQ(r.frame.mData[2 * k + 1], expected[k]) << k;
}

// A last region whose peak never comes stops at the top bin.
TEST(NFreezeRegions, LastRegionWithoutPeak) {
    RegionMethod m;
    RegionFrame r({0, 0, 1, 1, 1});
    m.method().lockRegionPhases(r.frame);
    EXPECT_FLOAT_EQ(r.frame.mData[2 * 4 + 1], 0.4f);
}

// Frozen frames: restart marks cleared, bins attached to a peak keep their frequency.
TEST(NFreezeRegions, FrozenFrequenciesOnPeakBinsOnly) {
    RegionMethod m;
    NFreeze& f = m.method();
    for (int k = 0; k < 9; ++k)
        for (int c = 0; c < 10; ++c) f.mFreqStats(k, c) = 1000.0f + k;
    f.mNumRecorded = 10;
    f.mWindowStart = 2;
    RegionFrame r(kOffsets, kRestarts);
    f.drawFrozenFrequencies(r.frame);
    for (int k = 0; k < 9; ++k) {
        const bool peak = kOffsets[k] == 0;
        EXPECT_FLOAT_EQ(r.frame.mFreq[k], peak ? 1000.0f + k : 100.0f * k + 1.0f) << k;
        EXPECT_EQ(r.frame.mvPhRestart[k], 0) << k;
    }
}

TEST(NFreezeRegions, InconsistentFrames) {
    RegionMethod m;
    RegionFrame below({0, 1, -1, 0});
    EXPECT_NE(fatal_text([&] { m.method().lockRegionPhases(below.frame); })
                  .find(formatted("analyse-newfreeze:codingerror", 2, 0.2)),
              std::string::npos);
    EXPECT_NE(fatal_text([&] { m.method().recordFrequencies(below.frame, 0, 0); })
                  .find(formatted("analyse-newfreeze:codingerror3", 2, -1)),
              std::string::npos);
    RegionMethod off(false);
    RegionFrame restart(kOffsets, kRestarts);
    EXPECT_NE(fatal_text([&] { off.method().recordFrequencies(restart.frame, 0, 0); })
                  .find(lang_getmessage("analyse-newfreeze:codingerror2")),
              std::string::npos);
}

TEST(NFreeze, Printout) {
    MethodRun run([](double t) { return sine(t, 440); }, 0.05);
    run.g.mAnalysis[0].mNewFreezeParams = "0.5,2,0.25,e";
    run.build(new_newfreeze);
    std::string text;
    {
        krvtest::CapturedErrors errors;
        run.analysis->printParams();
        text = errors.text();
    }
    EXPECT_NE(text.find(lang_getmessage("analyse-newfreeze:moduletype")), std::string::npos);
    EXPECT_NE(text.find(printed_value(formatted("analyse-newfreeze:freezepoint", 0.5, 2.0, 0.25))), std::string::npos) << text;
    EXPECT_NE(text.find(lang_getmessage("analyse-newfreeze:freezesimpleend")), std::string::npos);
}

}  // namespace

namespace {

// A frame without the extended header at the end of its segment: the window length is missing.
TEST(NFreeze, FrameWithoutExtendedHeader) {
    MethodRun run([](double t) { return sine(t, 440); }, 0.05);
    run.g.mAnalysis[0].mNewFreezeParams = "0.5,1,0.1";
    run.build(new_newfreeze);
    NFreeze& f = run.method<NFreeze>();
    f.mInFreeze = true;
    DataFrame plain(false);
    plain.mHeader.mSegmentEnd = 1;
    try {
        f.run_analysis(nullptr, &plain);
        FAIL() << "accepted";
    } catch (const krv_2_99_94::KRVError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("NFreeze::run_analysis"), std::string::npos) << text;
        EXPECT_NE(text.find("cannot retrieve extended header info\n"), std::string::npos) << text;
    }
}

}  // namespace
