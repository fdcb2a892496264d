// The "-keepUV" schedule adjustment on scripted queues of frames (N 1024 at 44 100 Hz, so half
// a window is b = 0.01161 s; frames 3 ms apart): when it is off, the look-ahead gate, entering
// and leaving unvoiced stretches, a transient ahead, the rewrites of each letter, the size check
// and a second pass after a reset.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "modules/analysis/fft_method_fixture.h"

namespace {

// Spacing of the frame end times. A quarter window is 5.8 ms and half a window 11.6 ms, so at this
// hop the look-back covers one earlier frame and the look-ahead three later ones.
constexpr double kHop = 0.003;
constexpr double kHalfWindow = 1024 * 0.5 / fft_test::kRate;

// Drives the method frame by frame: build fills the queue, decide asks about one frame, run walks
// the queue from front to back. The order matters because mKeepUVActive carries over from one
// frame to the next.
struct KeepUV {
    explicit KeepUV(bool keepT = true, bool keepD = false) {
        fft = &s.makeAndConnect();
        fft->mVoicingOn = true;
        fft->mDilation[0] = keepT;
        fft->mDilation[1] = keepD;
        clear();
    }
    ~KeepUV() { clear(); }
    // frames holds plain pointers to what the queue owns, so both are emptied together; otherwise
    // they would dangle. Ownership is switched on once the old contents are gone and applies to
    // the frames that build adds.
    void clear() {
        while (!fft->mFrameQueue.empty()) fft->mFrameQueue.pop_front();
        fft->mFrameQueue.setOwnsItems(true);
        frames.clear();
    }
    // 'V' voiced, 'U' unvoiced, 'T' unvoiced and transient-dominated, 't' a restart with a
    // quarter of its amplitude marked.
    void build(const std::string& pattern) {
        clear();
        for (size_t i = 0; i < pattern.size(); ++i) {
            auto* f = new AnaFrame(1026, 0x200);
            const double end = double(i + 1) * kHop;
            f->mHeader.mTime = end;
            f->mHeader.origTimes = norvix::Vector<double>{end - kHop, end};
            f->mHeader.transp_factors = norvix::Vector<double>{2.0, 2.0};
            f->mHeader.pc_stretch_factors = norvix::Vector<double>{1.0};
            // The value 2 marks an untouched schedule; run recognises a rewrite by this factor
            // having changed.
            f->mHeader.transp_ke_factor = 2.0;
            f->mHeader.mExt.mWinLength = 1024;
            f->mHeader.mExt.mVUFreq = pattern[i] == 'V' ? 4000.0 : 0.0;
            for (int k = 0; k < 513; ++k) f->mRealView[k] = 1.0f;
            if (pattern[i] == 'T' || pattern[i] == 't') {
                f->mRestart = 1;
                f->mvIsTransC = norvix::Vector<uint8_t>(513, uint8_t(0));
                // With all amplitudes at 1 the marked share is simply the bin count: 128 of 513
                // bins is just under 25 per cent.
                const int marked = pattern[i] == 'T' ? 513 : 128;
                for (int k = 0; k < marked; ++k) f->mvIsTransC[k] = 1;
            }
            fft->mFrameQueue.push_back(f);
            frames.push_back(f);
        }
    }
    Fft::Position at(size_t i) {
        Fft::Position p = fft->mFrameQueue.begin();
        for (size_t k = 0; k < i; ++k) ++p;
        return p;
    }
    bool decide(size_t i, bool endSeen, double newest, Fft::Position& keep) {
        // This position and the frame passed below must be the same frame; build pushes to the
        // queue and to frames in step, so the indices agree.
        fft->mEnvIt = at(i);
        return fft->modifyDilationAndTranspositionParameters(*frames[i], endSeen, newest, keep);
    }
    // Decides every frame in order with the whole queue seen; the frames whose schedule changed.
    std::set<int> run() {
        // Needs the t switch: with d alone transp_ke_factor stays at 2 and the set would come out
        // empty.
        std::set<int> changed;
        for (size_t i = 0; i < frames.size(); ++i) {
            Fft::Position keep;
            EXPECT_TRUE(decide(i, true, 0.0, keep));
            if (frames[i]->mHeader.transp_ke_factor != 2.0) changed.insert(int(i));
        }
        return changed;
    }
    fft_test::FftSetup s;
    Fft* fft = nullptr;
    std::vector<AnaFrame*> frames;
};

std::set<int> span(int first, int last) {
    std::set<int> s;
    for (int i = first; i <= last; ++i) s.insert(i);
    return s;
}

TEST(KeepUV, StretchesFoundFrameByFrame) {
    struct Case {
        const char* name;
        std::string pattern;
        std::set<int> changed;
    };
    // Ten voiced frames end at 30 ms. In the first case frame 10 (33 ms) still has frame 9 within
    // 5.8 ms behind it, while frame 11 (36 ms) reaches back to 30.2 ms and enters. With three
    // noise frames, the vowel at frame 13 (42 ms) falls inside frame 11's look-ahead to 47.6 ms
    // and blocks the entry.
    const std::string vowel(10, 'V');
    const Case cases[] = {
        // Entered once a quarter window behind and half a window ahead hold no voiced frame; left
        // at the first voiced frame.
        {"vowel, noise, vowel", vowel + std::string(20, 'U') + vowel, span(11, 29)},
        {"all unvoiced", std::string(12, 'U'), span(0, 11)},
        {"all voiced", vowel, {}},
        {"short noise before a vowel", vowel + "UUU" + vowel, {}},
        // A transient ahead ends the look ahead: the stretch begins right before it.
        {"short noise before a transient", vowel + "UUT" + vowel, {11, 12}},
        {"a restart that is not dominated", vowel + "UUt" + vowel, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepUV k;
        k.build(c.pattern);
        EXPECT_EQ(k.run(), c.changed);
    }
}

TEST(KeepUV, OffLookAheadAndKeptFrames) {
    {
        SCOPED_TRACE("without shape-invariant processing or letters");
        // Variant 0 has a letter but no voicing processing, variant 1 the reverse. Both must
        // return true at once, although endSeen is false and newest is -1, which would hold back
        // an active adjustment.
        for (int variant = 0; variant < 2; ++variant) {
            KeepUV k(variant == 0, false);
            if (variant == 0) k.fft->mVoicingOn = false;
            k.build(std::string(12, 'U'));
            Fft::Position keep;
            EXPECT_TRUE(k.decide(5, false, -1.0, keep));
            EXPECT_TRUE(keep == k.at(5));
            EXPECT_EQ(k.frames[5]->mHeader.transp_ke_factor, 2.0);
        }
    }
    KeepUV k;
    k.build(std::string(12, 'U'));
    const double c = 6 * kHop;  // the end of frame 5
    struct Case {
        const char* name;
        bool endSeen;
        double newest;
        bool ready;
    };
    // Frame 5 ends at 18 ms, so it can be decided once the newest time passes 29.61 ms; the first
    // two cases lie 1 microsecond below and 1 nanosecond above that limit.
    const Case cases[] = {{"not far enough", false, c + kHalfWindow - 1e-6, false},
                          {"far enough", false, c + kHalfWindow + 1e-9, true},
                          {"undefined time", false, std::nan(""), false},
                          {"end seen", true, -1.0, true}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        k.fft->mKeepUVActive = true;
        Fft::Position keep;
        EXPECT_EQ(k.decide(5, cs.endSeen, cs.newest, keep), cs.ready);
        // Frames from one quarter window back stay queued, decided or not.
        EXPECT_TRUE(keep == k.at(3));
    }
    Fft::Position keep;
    EXPECT_TRUE(k.decide(0, true, 0.0, keep));
    EXPECT_TRUE(keep == k.at(0));

    // A frame without times keeps its schedule.
    k.frames[7]->mHeader.origTimes.clear();
    EXPECT_TRUE(k.decide(7, true, 0.0, keep));
    EXPECT_TRUE(keep == k.at(7));
    EXPECT_EQ(k.frames[7]->mHeader.transp_ke_factor, 2.0);
}

TEST(KeepUV, Rewrites) {
    struct Case {
        const char* name;
        bool keepT, keepD;
        std::vector<double> transp, stretch;
        std::vector<double> expTransp, expStretch;
        double expKe;
    };
    // t sets the transpositions to 1 and divides the stretch by the mean of the two at its
    // borders: 1.5 / ((2 + 3) / 2) = 0.6. d leaves the transpositions alone and sets the stretch
    // to that mean, 2.5; both letters together give 1. For {2, 4, 2} both means are 3, so {1, 3}
    // becomes {1/3, 1}.
    const Case cases[] = {
        {"t", true, false, {2.0, 3.0}, {1.5}, {1.0, 1.0}, {0.6}, 1.0},
        {"d", false, true, {2.0, 3.0}, {1.5}, {2.0, 3.0}, {2.5}, 2.0},
        {"td", true, true, {2.0, 3.0}, {1.5}, {1.0, 1.0}, {1.0}, 1.0},
        {"t over two sub-segments", true, false, {2.0, 4.0, 2.0}, {1.0, 3.0}, {1.0, 1.0, 1.0}, {1.0 / 3.0, 1.0}, 1.0},
        {"t without sub-segments", true, false, {2.0}, {}, {1.0}, {}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepUV k(c.keepT, c.keepD);
        k.build("U");
        FrameHeader& h = k.frames[0]->mHeader;
        const int n = int(c.stretch.size());
        // Transpositions and times belong to the borders of the sub-segments, so n stretch factors
        // need n + 1 of them.
        h.transp_factors.resize(n + 1);
        h.origTimes.resize(n + 1);
        h.pc_stretch_factors.resize(n);
        for (int i = 0; i <= n; ++i) {
            h.transp_factors[i] = c.transp[size_t(i)];
            h.origTimes[i] = kHop * (i + 1) / (n + 1);
        }
        for (int i = 0; i < n; ++i) h.pc_stretch_factors[i] = c.stretch[size_t(i)];
        Fft::Position keep;
        EXPECT_TRUE(k.decide(0, true, 0.0, keep));
        EXPECT_TRUE(k.fft->mKeepUVActive);
        for (int i = 0; i <= n; ++i) EXPECT_DOUBLE_EQ(h.transp_factors[i], c.expTransp[size_t(i)]) << i;
        for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(h.pc_stretch_factors[i], c.expStretch[size_t(i)]) << i;
        EXPECT_EQ(h.transp_ke_factor, c.expKe);
    }
}

TEST(KeepUV, InconsistentSegmentSizesEndTheRun) {
    struct Case {
        const char* name;
        bool keepT, keepD;
        int transp, times;
    };
    // build leaves one stretch factor, so two transpositions and two times would fit; each case
    // breaks one of these counts.
    const Case cases[] = {{"t, transpositions", true, false, 3, 2},
                          {"t, times", true, false, 2, 3},
                          {"d, transpositions", false, true, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeepUV k(c.keepT, c.keepD);
        k.build("U");
        FrameHeader& h = k.frames[0]->mHeader;
        h.transp_factors = norvix::Vector<double>(c.transp, 2.0);
        h.origTimes = norvix::Vector<double>(c.times, kHop);
        Fft::Position keep;
        EXPECT_EQ(fft_test::fatal_text([&] { k.decide(0, true, 0.0, keep); }),
                  "inconsistent segment sizes in Fft::modifyDilationAndTranspositionParameters\n");
    }
}

TEST(KeepUV, ASecondPassAfterAResetStartsOutsideAStretch) {
    KeepUV k;
    // The unvoiced tail runs to the last frame, so the stretch is still open when run returns and
    // the flag is left for reset to clear.
    const std::string pattern = std::string(10, 'V') + std::string(10, 'U');
    k.build(pattern);
    const std::set<int> first = k.run();
    EXPECT_TRUE(k.fft->mKeepUVActive);
    k.fft->reset();
    EXPECT_FALSE(k.fft->mKeepUVActive);
    k.build(pattern);
    EXPECT_EQ(k.run(), first);
    EXPECT_EQ(first, span(11, 19));
}

}  // namespace
