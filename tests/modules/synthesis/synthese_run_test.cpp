// Steps of the synthesis module: the first step, the block walk over the segment queue, the
// overlap-add, the ramp, the end, and whole identity runs over analysis frames made by the test.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "synth_fixture.h"
#include "test_support.h"

namespace {

using synth_test::identity_run;
using synth_test::kRate;
using synth_test::Synth;

// The argument is an absolute sample number, so input frames and expected output are evaluated on
// the same time axis. The click at sample 3000 adds a broadband event to the two steady partials;
// runs whose output ends earlier, such as 39 hops of 64 = 2496 samples, do not reach it.
double mix(int64_t n) {
    return 0.3 * std::sin(2 * M_PI * 220.0 * n / kRate) + 0.1 * std::sin(2 * M_PI * 1330.0 * n / kRate + 1.0) +
           (n == 3000 ? 0.5 : 0.0);
}

// Compares out[k] with x(origin + k) for k in [from, to). A perfect match would divide by zero,
// hence the 1e-300 floor. An empty range gives minus infinity and so fails a lower bound; 100 dB
// means an error energy of at most 1e-10 of the signal's.
double snr_db(const std::vector<float>& out, const std::function<double(int64_t)>& x, int64_t origin, size_t from,
              size_t to) {
    double signal = 0.0, noise = 0.0;
    for (size_t k = from; k < to; ++k) {
        const double v = x(origin + int64_t(k));
        signal += v * v;
        noise += (out[k] - v) * (out[k] - v);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-300));
}

// ---- Scripted segment and frame queues (rectangular windows: the squared window is 1)

struct Scripted : Synth {
    // The module is made here, so settings that make() reads cannot be changed through a Scripted
    // object afterwards. With a squared window of 1, a lone frame of constant value v should come
    // out as v.
    Scripted() : Synth(1024, {1024}, "rectangular") { make(); }
    // start and end are output positions in samples, while t0 and t1 are the input times the
    // segment stands for. The two are independent, so a test can break one axis and leave the
    // other contiguous.
    void segment(double start, double end, double t0, double t1, double factor = 1.0, uint8_t zero = 0) {
        auto* g = new TimeMapSegment;
        g->startPos = start;
        g->endPos = end;
        g->timeFactor = factor;
        g->zeroSignal = zero;
        g->header.origTimes = {t0, t1};
        g->header.pc_stretch_factors = {1.0};
        g->header.transp_factors = {1.0, 1.0};
        module->mSegmentQueue.push_back(g);
    }
    // Consecutive segments of `length` samples, times in samples.
    void segments(int count, double length) {
        // With length 10 the segments are 0-10, 10-20 and so on, each starting exactly where the
        // last one ended on both axes.
        for (int k = 0; k < count; ++k) segment(k * length, (k + 1) * length, k * length, (k + 1) * length);
    }
    // A frame covers 1024 output samples from start: start 0 reaches 0 to 1023, start -200 reaches
    // 823. The module's queue receives the pointer, so a frame must be queued in the order the
    // walk should meet it.
    SynthFrame* frame(int64_t start, float value, bool duplicate = false) {
        auto* f = new SynthFrame(module.get(), 1024, 1024, 1024, kRate);
        f->mStart = start;
        f->mCode = 4096;
        f->mData = value;
        f->mIsDuplicate = duplicate;
        module->mFrameQueue.push_back(f);
        return f;
    }
    // Skips the first step and marks the input as finished, so that run(false) works from the
    // scripted queues alone.
    void ended() {
        module->mFirstBlock = false;
        module->mInputEnded = true;
    }
    const DataFrame& out() const { return *module->mOutFrame; }
};

TEST(SynthRun, TheWalkLimitsWhatOneBlockJoins) {
    {  // at most mMaxSegments segments
        Scripted s;
        // Thirty one-sample segments against a limit of 20: the block takes 20 samples and the ten
        // left over make the result kRunMore.
        s.segments(30, 1.0);
        s.frame(0, 1.0f);
        s.ended();
        EXPECT_EQ(s.module->run(false), kRunMore);
        EXPECT_EQ(s.out().mData.size(), 20);
        EXPECT_EQ(s.out().mHeader.mSampleCount, 20);
        EXPECT_EQ(s.out().mData[19], 1.0f);
        EXPECT_EQ(s.module->mOutPos, 20);
    }
    {  // "-parover" raises the limit
        Synth t(1024, {1024}, "rectangular");
        // Set before make(), which is why this case uses a plain Synth and not Scripted.
        t.g.mInput[0].mParover = 10;
        EXPECT_EQ(t.make().mMaxSegments, 25);
    }
    {  // never segments of different silence
        Scripted s;
        // Segments 0 to 4 sound and 5 to 9 are silent, while positions and times stay contiguous,
        // so the change of flag alone ends the block at 5 samples.
        for (int k = 0; k < 10; ++k) s.segment(k, k + 1, k, k + 1, 1.0, k < 5 ? 0 : 1);
        s.frame(0, 1.0f);
        s.ended();
        s.module->run(false);
        EXPECT_EQ(s.out().mData.size(), 5);
    }
    {  // never across a gap in the input times
        Scripted s;
        // Segment 3 starts at input time 3.5 although segment 2 ended at 3. The output positions
        // have no gap, so the block must stop because of the input times.
        for (int k = 0; k < 6; ++k) s.segment(k, k + 1, k + (k >= 3 ? 0.5 : 0.0), k + 1);
        s.frame(0, 1.0f);
        s.ended();
        s.module->run(false);
        EXPECT_EQ(s.out().mData.size(), 3);
    }
}

TEST(SynthRun, TimeFactorsWithinRoundingAreOneEntry) {
    // Doubles near 1 are about 2.2e-16 apart. With step 1e-16 the factors become 1, 1 and 1 +
    // 2.2e-16, which must merge into one entry counted three times; with 1e-14 they are distinct
    // and stay three entries.
    for (double step : {1e-16, 1e-14}) {
        SCOPED_TRACE(step);
        Scripted s;
        for (int k = 0; k < 3; ++k) s.segment(10 * k, 10 * (k + 1), k, k + 1, 1.0 + k * step);
        s.frame(0, 1.0f);
        s.ended();
        s.module->run(false);
        const FrameHeader& h = s.out().mHeader;
        ASSERT_EQ(s.out().mData.size(), 30);
        if (step < 1e-15) {
            ASSERT_EQ(h.mvOriToVSegFactors().size(), 1);
            EXPECT_EQ(h.mvNumOriToVSegFactors()[0], 3.0f);
        } else {
            EXPECT_EQ(h.mvOriToVSegFactors().size(), 3);
        }
        // The block describes the input times it covers.
        ASSERT_EQ(h.origTimes.size(), 4);
        // Joined segments share their borders: 0-1, 1-2 and 2-3 leave the four times 0, 1, 2, 3.
        // Transposition factors belong to the borders, also four, and stretch factors to the
        // segments, three.
        EXPECT_EQ(h.origTimes[3], 3.0);
        EXPECT_EQ(h.pc_stretch_factors.size(), 3);
        EXPECT_EQ(h.transp_factors.size(), 4);
    }
}

TEST(SynthRun, CoverageErrors) {
    // The expected texts are fetched from the catalogue, so it has to be loaded before the
    // comparison.
    krvtest::load_built_catalogue();
    for (bool unlocked : {true, false}) {
        {  // a sample that no window covers
            // Ten samples are requested and no frame is queued, so there is no window to divide
            // by.
            Scripted s;
            // The flag selects the kind of error as well as its message: internal error when set,
            // parameter error otherwise.
            s.module->mlUnlock = unlocked;
            s.segment(0, 10, 0, 10);
            s.ended();
            try {
                s.module->run(false);
                FAIL();
            } catch (const krv_2_99_94::KRVError& e) {
                const std::string key = unlocked ? "synthese:nosynwinoverlap_unlocked" : "synthese:nosynwinoverlap";
                EXPECT_EQ(std::string(e.what()), std::string(unlocked ? "Korvane::InternalError::" : "Korvane::Parameter Error::") +
                                                     "<<Module_Synthese::run()>>\n" + lang_getmessage(key.c_str()));
            }
        }
        {  // a block of a whole window
            Scripted s;
            s.module->mlUnlock = unlocked;
            // The segment is as long as the 1024-sample window. The frame below covers every
            // sample of it, so the error comes from the block's length and not from missing
            // coverage.
            s.segment(0, 1024, 0, 1024);
            s.frame(0, 1.0f);
            s.ended();
            try {
                s.module->run(false);
                FAIL();
            } catch (const krv_2_99_94::KRVError& e) {
                const char* key = unlocked ? "synthese:synwinoverflow_unlock" : "synthese:synwinoverflow";
                EXPECT_NE(std::string(e.what()).find(lang_getmessage(key)), std::string::npos);
                EXPECT_EQ(e.category(), unlocked ? 33 : 19);
            }
        }
    }
}

TEST(SynthRun, DuplicatesAndEmptyBlocks) {
    {  // a duplicate adds to the signal only
        Scripted s;
        s.segment(0, 10, 0, 10);
        s.frame(0, 1.0f);
        // The signal sums to 1 + 0.5 while the window sum stays 1, giving 1.5. Were the
        // duplicate's window counted too, the result would be 1.5 / 2 = 0.75.
        s.frame(0, 0.5f, true);
        s.ended();
        s.module->run(false);
        ASSERT_EQ(s.out().mData.size(), 10);
        EXPECT_EQ(s.out().mData[4], 1.5f);
    }
    {  // a block of 0 samples still takes the segment's description
        Scripted s;
        // Start equals end, so there is no sample to cover and the lack of a frame raises no
        // error. The input times 5 to 6 must still reach the output header.
        s.segment(0, 0, 5, 6);
        s.ended();
        EXPECT_EQ(s.module->run(false), kRunFrame);
        EXPECT_EQ(s.out().mData.size(), 0);
        ASSERT_EQ(s.out().mHeader.origTimes.size(), 2);
        EXPECT_EQ(s.out().mHeader.origTimes[0], 5.0);
        EXPECT_TRUE(s.module->mSegmentQueue.empty());
    }
}

TEST(SynthRun, FirstStepAndEnd) {
    {  // the first step: an empty block
        Synth s;
        s.make();
        s.describe(0, 256);
        // Starting at -511 = -(1024 / 2 - 1) puts the centre of the window on sample 0.
        s.complexFrame(mix, -511);
        EXPECT_EQ(s.module->run(true), kRunFrame);
        EXPECT_EQ(s.module->mOutFrame->mData.size(), 0);
        EXPECT_FALSE(s.module->mFirstBlock);
        // The first step queues the frame without consuming it; its samples come out with later
        // blocks.
        EXPECT_EQ(s.module->mFrameQueue.size(), 1);
    }
    {  // an input that ends before the first step
        Synth s;
        s.make();
        s.describe(0, 256);
        s.input.mHeader.mEndOfData = 1;
        EXPECT_EQ(s.module->run(true), kRunEnd);
        EXPECT_EQ(s.module->mOutFrame->mHeader.mEndOfData, 1);
        EXPECT_EQ(s.module->mOutFrame->mData.size(), 1026);  // no block was made
    }
    {  // drained: the end block with empty descriptions
        Scripted s;
        s.segment(0, 10, 0, 10);
        s.frame(0, 1.0f);
        s.ended();
        // The one segment is used up here, so the result is kRunFrame and not kRunMore; the end is
        // reported by the next call.
        EXPECT_EQ(s.module->run(false), kRunFrame);
        EXPECT_EQ(s.module->run(false), kRunEnd);
        const FrameHeader& h = s.out().mHeader;
        EXPECT_EQ(h.mEndOfData, 1);
        EXPECT_TRUE(h.origTimes.empty() && h.transp_factors.empty() && h.pc_stretch_factors.empty());
        EXPECT_TRUE(h.mvOriToVSegFactors().empty() && h.mvNumOriToVSegFactors().empty());
    }
}

TEST(SynthRun, PreRollAlignsTheOutputWithTheInput) {
    Synth s;
    s.g.mProc.mCentredIn1 = 0;
    Module_Synthese& m = s.make();
    s.describe(0, 256);
    FrameHeader& h = s.input.mHeader;
    // The first segment's input reaches from time 0 to sample 1000, and the synthesis position
    // must stand at 1000 after the first step.
    h.origTimes = {0.0, 1000 / kRate};
    s.complexFrame(mix, 0);
    m.run(true);
    EXPECT_EQ(m.mFrameQueue.size(), 7);
    EXPECT_EQ(m.mSegmentQueue.size(), 7);
    EXPECT_NEAR(m.mSynPos, 1000.0, 1e-9);
    int silent = 0;
    // The silent pre-roll frames carry the end-of-data flag, so adding the flags counts them: six,
    // plus the real frame, make the seven in the queue.
    for (const SynthFrame* f : m.mFrameQueue) silent += f->mHeader.mEndOfData;
    EXPECT_EQ(silent, 6);
}

TEST(SynthRun, FadeOutAfterTheEnd) {
    Scripted s;
    Module_Synthese& m = s.module.operator*();
    m.mRamp = true;
    // Gain 1 stands for a fade-in that has already finished, so the first block must come out
    // unchanged.
    m.mRampGain = 1.0f;
    m.mRampStep = 2.0f / 1024;
    s.segment(0, 300, 0, 300);
    s.segment(300, 600, 300, 600);
    // Covers samples -200 to 823, and with them both segments.
    s.frame(-200, 1.0f);
    s.ended();
    m.run(false);
    ASSERT_EQ(s.out().mData.size(), 300);
    EXPECT_EQ(s.out().mData[299], 1.0f);
    // The fade is spread over the 300 samples still to come. The factor 1.01 brings the gain to
    // zero slightly early: 300 / 1.01 is about 297, so samples 298 and 299 are fully silent.
    EXPECT_NEAR(m.mRampStep, -1.01f / 300, 1e-9);
    m.run(false);
    ASSERT_EQ(s.out().mData.size(), 300);
    for (int k = 0; k < 300; ++k) ASSERT_NEAR(s.out().mData[k], std::max(0.0, 1.0 - k * 1.01 / 300), 1e-4) << k;
    EXPECT_LE(s.out().mData[299], 0.01f);
}

// ---- Whole runs over analysis frames of a known signal

TEST(SynthRun, IdentityOfComplexFrames) {
    const struct {
        int fft;
        int window;
        const char* type;
        int hop;
        bool vector;
    } cases[] = {
        {1024, 1024, "hanning", 256, true},  {1024, 1023, "hanning", 128, true}, {1024, 512, "blackman", 64, true},
        {2048, 2048, "hamming", 256, true}, {1024, 1024, "hanning", 256, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        Synth s(c.fft, {c.window}, c.type);
        // The last case repeats the first with this switch off, so both settings face the same
        // signal and limit. It is set before make().
        s.g.mVectorCode[2] = c.vector;
        s.make();
        const int frames = 40;
        const std::vector<float> out = identity_run(s, mix, frames, c.hop);
        // Forty frames have 39 hops between them, so hop 256 gives 9984 samples.
        EXPECT_EQ(out.size(), size_t((frames - 1) * c.hop));
        EXPECT_GE(snr_db(out, mix, 0, 0, out.size()), 100.0);
    }
}

TEST(SynthRun, PositionsBeyondSinglePrecisionStayContiguous) {
    Synth s;
    // The origin is 16774215, 3001 samples below 2^24, so the output crosses that limit on its
    // way. Beyond it a float cannot hold each integer: 16777217 would round to 16777216 and blocks
    // would overlap or leave gaps.
    const int64_t origin = (int64_t(1) << 24) - 3001;
    TimePosition begin;
    begin.samples = origin;
    begin.seconds = origin / kRate;
    s.g.mFirstInputBegin = &begin;
    s.make();
    std::vector<float> out;
    const int frames = 60;
    const int hop = 256;
    int blocks = 0;
    int64_t position = origin;
    const int w = 1024;
    // One pass more than there are frames: the last one delivers the end flag in place of a frame.
    for (int k = 0; k <= frames; ++k) {
        if (k < frames) {
            s.describe(k, hop, 1.0, origin);
            // The start is moved back by 511 samples so that frame k is centred on origin + k *
            // hop.
            s.complexFrame(mix, origin + int64_t(k) * hop - (w / 2 - 1));
        } else {
            s.input.mHeader.mEndOfData = 1;
        }
        int result = s.module->run(true);
        for (;;) {
            if (result == kRunFrame || result == kRunMore) {
                const DataFrame& block = *s.module->mOutFrame;
                // mOutPos is the position just after the block, so each block must begin exactly
                // where the previous one stopped.
                EXPECT_EQ(s.module->mOutPos, position + block.mData.size());
                position = s.module->mOutPos;
                out.insert(out.end(), block.mData.data(), block.mData.data() + block.mData.size());
                ++blocks;
            }
            if (result == kRunEnd) break;
            // Before the end, anything but kRunMore means the module needs the next frame. After
            // the end flag the loop goes on until kRunEnd, so that the queues are drained.
            if (result != kRunMore && k < frames) break;
            result = s.module->run(k < frames ? false : true);
        }
    }
    EXPECT_GT(blocks, 30);
    EXPECT_NEAR(double(out.size()), double((frames - 1) * hop), 2.0);
    EXPECT_GE(snr_db(out, mix, origin, 0, out.size()), 100.0);
}

TEST(SynthRun, RampFadesTheOutputIn) {
    Synth s;
    s.g.mProc.mRamp = true;
    s.make();
    // With a constant input of 1 the output samples are the ramp's gain itself.
    const auto one = [](int64_t) { return 1.0; };
    const std::vector<float> out = identity_run(s, one, 12, 256);
    ASSERT_GT(out.size(), 600u);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[256], 0.5, 1e-4);
    // The gain rises by 2 / 1024 per sample, giving 0.195 at sample 100, 0.5 at 256 and full level
    // from 512 on, half a window after the start.
    EXPECT_NEAR(out[100], 100 * 2.0 / 1024, 1e-4);
    for (size_t k = 512; k < 600; ++k) ASSERT_NEAR(out[k], 1.0, 1e-5) << k;
}

}  // namespace
