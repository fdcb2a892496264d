// The frequency shift on hand-made complex frames at 44100 Hz: the oscillator buffers, their
// forward moves and jumps, the phase over ten minutes, the band limits, the shift parameter
// (constant, break points with and without extrapolation, control slot) and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "modules/connexion.h"
#include "modules/filters/fshift.h"
#include "paramfile_fixture.h"
#include "runtime/settings/filterspec.h"
#include "runtime/settings/globals.h"

namespace {

constexpr double kRate = 44100.0;

// The increment of a shift in Hz, as the filter stores it.
float increment_of(double hz) { return static_cast<float>(hz * std::numbers::pi / (kRate / 2)); }

// x wrapped into [-pi, pi].
double wrapped(long double x) {
    // fmod keeps the sign of x and returns less than one full turn, so a single correction is
    // enough: 4 becomes 4 - 2 pi, about -2.283. The long double keeps the digits of products that
    // reach hundreds of thousands of radians.
    const long double twoPi = 2.0L * std::numbers::pi_v<long double>;
    long double r = std::fmod(x, twoPi);
    if (r > std::numbers::pi_v<long double>) r -= twoPi;
    if (r < -std::numbers::pi_v<long double>) r += twoPi;
    return static_cast<double>(r);
}

// Wrapping the difference makes phases on both sides of pi close neighbours: 3.1 and -3.1 differ
// by 6.2, which wraps to about 0.083.
double phase_distance(double a, double b) { return std::fabs(wrapped(static_cast<long double>(a) - b)); }

class FrequencyShift : public krvtest::ParamFileTest {
protected:
    // A filter with the parameter text (a number, a file name or a slot) on frames of FFT size n.
    FShift& make(const std::string& param, const char* type = "fshift", int n = 1024) {
        fftSize = n;
        // spec.param points into this member, so the text outlives the local spec.
        text = param;
        FilterSpec spec;
        spec.type = type;
        spec.param = text.c_str();
        // The old filter is released while the frame it is connected to still exists. Only then is
        // the frame replaced. References from an earlier make are dangling from here on.
        module.reset();
        // A real transform of n samples has n / 2 + 1 complex bins, stored as pairs of floats:
        // 1024 gives 513 bins and 1026 floats.
        frame = std::make_unique<DataFrame>(n + 2, kReprComplex, true);
        frame->mHeader.mSampleRate = kRate;
        frame->mHeader.mExt.mWinLength = n;
        frame->mHeader.mExt.mNormFact = 1.0f;
        frame->mData.resize(n + 2);
        frame->setComplexViews();
        module.reset(new_fshift_filtre(spec, false, &g, 0, 0));
        auto* shift = static_cast<FShift*>(module.get());
        shift->connect(frame.get());
        return *shift;
    }
    // Runs one frame whose window starts at sample start, with one bin set (or none).
    const DataFrame& run(FShift& f, int64_t start, int bin = -1) {
        // The frame time is the centre of the window: start 0 with 1024 samples gives 511.5 /
        // 44100 s. The filter has to recover the exact first sample from it, which the check on
        // winStart confirms.
        frame->mHeader.mTime = (static_cast<double>(start) + (fftSize - 1) * 0.5) / kRate;
        // Each run restores the complex representation and clears the data, so nothing from an
        // earlier frame reaches the result.
        frame->mCode = (frame->mCode & ~kReprMask) | kReprComplex;
        for (int k = 0; k < frame->mData.size(); ++k) frame->mData[k] = 0.0f;
        // Bin k has its real part at 2k and its imaginary part at 2k + 1, so this is a bin of
        // magnitude 1 and phase 0.
        if (bin >= 0) frame->mData[2 * bin] = 1.0f;
        EXPECT_EQ(f.run(true), kRunFrame);
        EXPECT_EQ(f.winStart, start);
        // The caller gets a reference to the filter's own output frame, not a copy.
        return *f.mOutFrame;
    }
    // Real and imaginary parts are both squared and summed, so the single unit bin set by run has
    // energy 1 if it passes unchanged.
    static double energy(const DataFrame& out) {
        double sum = 0.0;
        for (int k = 0; k < out.mData.size(); ++k) sum += static_cast<double>(out.mData[k]) * out.mData[k];
        return sum;
    }

    // The filter keeps working with g, so g is declared before module and destroyed after it.
    Globals g;
    int fftSize = 1024;
    std::string text;
    std::unique_ptr<DataFrame> frame;
    std::unique_ptr<Module> module;
};

}  // namespace

TEST_F(FrequencyShift, ConstantShiftFillsOneIncrementPerSample) {
    struct Case {
        const char* param;
        double hz;
    };
    const Case cases[] = {{"100", 100}, {"-100", -100}, {"0", 0}, {"1000.5", 1000.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        FShift& f = make(c.param);
        run(f, 0);
        ASSERT_EQ(f.oscCapacity, 1024);
        ASSERT_EQ(f.oscLen, 1024);
        EXPECT_EQ(f.oscStart, 0);
        // The expected phases use the increment rounded to float, as the filter stores it. With
        // the unrounded value the error would grow with the sample count and break the tight
        // limits.
        const float w = increment_of(c.hz);
        for (int k = 0; k < f.oscLen; ++k) ASSERT_EQ(f.oscIncrements[k], w) << k;
        // The oscillator advances before it stores, so sample 0 already holds the phase w and not
        // 0. After 1024 samples the phase is therefore exactly 1024 increments.
        EXPECT_NEAR(f.oscValues[0], std::cos(w), 1e-6);
        EXPECT_NEAR(f.oscValues[1], std::sin(w), 1e-6);
        EXPECT_LT(phase_distance(f.oscPhase, 1024.0L * w), 1e-9);
    }
    // Without a parameter the shift is 0 Hz.
    FShift& none = make("");
    EXPECT_FALSE(none.shiftParam.isDefined());
    run(none, 0);
    for (int k = 0; k < none.oscLen; ++k) ASSERT_EQ(none.oscIncrements[k], 0.0f);
}

TEST_F(FrequencyShift, BuffersMoveForwardAndReuseSamples) {
    FShift& f = make("100");
    run(f, 0);
    // With windows of 1024 samples these starts leave overlaps of 768, 768, 1024, 0 and 0. The
    // repeated 512 asks for no new samples, and the last two join the old buffer without a gap.
    const int64_t starts[] = {256, 512, 512, 1536, 1536 + 1024};
    int64_t previous = 0;
    for (int64_t start : starts) {
        SCOPED_TRACE(start);
        // The values are copied before the run because the filter moves them within its buffer.
        // Each sample takes two floats, cosine and sine.
        const std::vector<float> held(f.oscValues.data(), f.oscValues.data() + 2 * f.oscLen);
        run(f, start);
        EXPECT_EQ(f.oscStart, start);
        EXPECT_EQ(f.oscLen, 1024);
        // The overlapping samples keep their oscillator values, moved down.
        const int64_t overlap = std::max<int64_t>(0, previous + 1024 - start);
        for (int64_t k = 0; k < overlap; ++k) {
            ASSERT_EQ(f.oscValues[2 * k], held[2 * (k + start - previous)]);
            ASSERT_EQ(f.oscValues[2 * k + 1], held[2 * (k + start - previous) + 1]);
        }
        // The phase counts from sample 0 to the end of the buffer, whatever the hops were, so
        // samples that overlap must not advance it twice.
        const double expected = wrapped(static_cast<long double>(start + 1024) * increment_of(100));
        EXPECT_LT(phase_distance(f.oscPhase, expected), 1e-9);
        previous = start;
    }
}

TEST_F(FrequencyShift, JumpsBeyondTheBufferKeepThePhaseOfTheSkippedSamples) {
    // The first buffer ends at sample 1023, so a start of 1024 would still join it and 1025 is the
    // smallest jump that skips a sample. The largest is ten minutes.
    const int64_t jumps[] = {1025, 10000, 26460000};
    for (int64_t jump : jumps) {
        SCOPED_TRACE(jump);
        // Each jump needs a new filter, since going back to sample 0 would be refused.
        FShift& f = make("100");
        run(f, 0);
        run(f, jump);
        EXPECT_EQ(f.oscStart, jump);
        EXPECT_EQ(f.oscLen, 1024);
        const float w = increment_of(100);
        EXPECT_LT(phase_distance(f.oscPhase, wrapped(static_cast<long double>(jump + 1024) * w)), 1e-6);
        // The first buffered sample holds the phase after jump + 1 increments.
        const double first = std::atan2(f.oscValues[1], f.oscValues[0]);
        EXPECT_LT(phase_distance(first, wrapped(static_cast<long double>(jump + 1) * w)), 1e-6);
    }
}

TEST_F(FrequencyShift, PhaseStaysExactOverTenMinutes) {
    // Ten minutes of frames without overlap at 100 Hz: 26,460,000 samples.
    FShift& f = make("100", "fshift", 4096);
    const int64_t total = 600 * 44100;
    for (int64_t start = 0; start + 4096 <= total; start += 4096) run(f, start);
    // Only whole windows are run, so the last one ends a little before the ten minutes. The exact
    // phase is computed from the samples really covered.
    const int64_t samples = f.oscStart + f.oscLen;
    EXPECT_GE(samples, total - 4096);
    const long double exact = static_cast<long double>(samples) * increment_of(100);
    EXPECT_LT(phase_distance(f.oscPhase, wrapped(exact)), 1e-6);
    // The stored phase has to stay wrapped. A sum left to grow would lose precision as the sample
    // count rises.
    EXPECT_LE(std::fabs(f.oscPhase), std::numbers::pi);
}

TEST_F(FrequencyShift, BandLimitsDropBinsPushedPastTheEdges) {
    // 100 Hz is 2.32 bins of 43.07 Hz: truncated to 2.
    struct Case {
        const char* param;
        int bin;
        bool kept;
    };
    // A bin is kept when both its old and its new position lie in 1 to 511. At 100 Hz, 509 + 2 =
    // 511 stays and 510 + 2 = 512 is dropped. At -100 Hz the cut is toward zero as well: bin 3
    // goes to 1 and stays, bin 2 goes to 0 and is dropped. 1000 Hz is 23.2 bins, so 488 is the
    // last one kept.
    const Case cases[] = {
        {"100", 0, false},   {"100", 1, true},    {"100", 509, true},  {"100", 510, false}, {"100", 511, false},
        {"-100", 2, false},  {"-100", 3, true},   {"-100", 511, true}, {"-100", 512, false}, {"0", 1, true},
        {"0", 511, true},    {"0", 0, false},     {"0", 512, false},   {"1000", 488, true}, {"1000", 489, false},
        {"-1000", 23, false}, {"-1000", 24, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.param) + " bin " + std::to_string(c.bin));
        FShift& f = make(c.param);
        // A shift by a fraction of a bin spreads the energy over neighbours, so a kept bin gets
        // only a lower limit, while a dropped one has to give exactly 0.
        const double e = energy(run(f, 0, c.bin));
        if (c.kept)
            EXPECT_GT(e, 0.5);
        else
            EXPECT_EQ(e, 0.0);
    }
}

TEST_F(FrequencyShift, ShiftMovesASingleBin) {
    // Bin 100 with no shift comes back as bin 100; with +1 bin (44100/1024 Hz) it lands on bin 101.
    struct Case {
        const char* param;
        int peak;
    };
    // All shifts are whole numbers of bins (0, 1, -2 and 10), so the energy stays in one bin and
    // its magnitude can be compared with 1.
    const Case cases[] = {{"0", 100}, {"43.06640625", 101}, {"-86.1328125", 98}, {"430.6640625", 110}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.param);
        FShift& f = make(c.param);
        const DataFrame& out = run(f, 0, 100);
        int best = 1;
        double bestPower = 0.0;
        for (int k = 1; k < 512; ++k) {
            const double p = out.mData[2 * k] * out.mData[2 * k] + out.mData[2 * k + 1] * out.mData[2 * k + 1];
            if (p > bestPower) {
                bestPower = p;
                best = k;
            }
        }
        EXPECT_EQ(best, c.peak);
        // The oscillator starts at one increment and not at 0, so a shifted bin comes back with
        // its phase turned. Only its magnitude is compared.
        EXPECT_NEAR(std::sqrt(bestPower), 1.0, 1e-3);
    }
}

TEST_F(FrequencyShift, BreakPointsGlideAndHoldOrPass) {
    const std::string glide = write("glide.txt", "0 0\n1 200\n");
    const std::string late = write("late.txt", "2 100\n3 100\n");
    {
        FShift& f = make(glide);
        run(f, 0);
        // The shift is interpolated for each sample and not once per frame: sample k lies at k /
        // 44100 s, so the last one in this window has about 4.64 Hz.
        for (int k = 0; k < f.oscLen; ++k)
            ASSERT_NEAR(f.oscIncrements[k], increment_of(200.0 * k / kRate), 1e-9) << k;
        // After the last break point the last shift holds.
        run(f, 50000);
        for (int k = 0; k < f.oscLen; ++k) ASSERT_EQ(f.oscIncrements[k], increment_of(200)) << k;
    }
    {
        FShift& f = make(glide, "fshift-noex");
        EXPECT_FALSE(f.extrapolate);
        // This frame lies inside the file's span and is shifted, so the next one shows that the
        // filter stops shifting after it has been active.
        run(f, 0, 100);
        const DataFrame& out = run(f, 50000, 100);
        // Past the file's end the frame passes unchanged.
        EXPECT_EQ(out.mData[200], 1.0f);
        EXPECT_EQ(energy(out), 1.0);
    }
    {
        FShift& f = make(late, "fshift-noex");
        EXPECT_DOUBLE_EQ(f.firstTime, 2.0);
        const DataFrame& out = run(f, 44100, 100);
        // Before the first break point the frame passes through and the oscillator buffer is not
        // even allocated.
        EXPECT_EQ(f.oscCapacity, 0);
        EXPECT_EQ(energy(out), 1.0);
        // The window starts exactly at 2 s, so its first sample already has the full 100 Hz.
        run(f, 2 * 44100, 100);
        EXPECT_EQ(f.oscIncrements[0], increment_of(100));
    }
}

TEST_F(FrequencyShift, ControlSlotAppliesTheFrameValue) {
    // Slot 3 needs at least four host values, and setting up the filter makes room for them with 0
    // in the new slot.
    FShift& f = make("@3@");
    EXPECT_EQ(f.shiftParam.slotIndex(), 3);
    ASSERT_GE(g.mHostUserData.size(), 4);
    EXPECT_EQ(g.mHostUserData[3], 0.0);
    // The run takes the slot value from the frame header, so the header must hold the values
    // before the first frame.
    frame->mHeader.mVecF = g.mHostUserData;
    run(f, 0);
    for (int k = 0; k < f.oscLen; ++k) ASSERT_EQ(f.oscIncrements[k], 0.0f);
    frame->mHeader.mVecF[3] = 50.0;
    run(f, 256);
    // The buffered samples keep their shift; the new ones get this frame's value.
    for (int k = 0; k < 768; ++k) ASSERT_EQ(f.oscIncrements[k], 0.0f) << k;
    // A hop of 256 keeps 768 samples and adds 256 with the new value. Samples already generated
    // are not recomputed, or overlapping windows would disagree about the same sample.
    for (int k = 768; k < 1024; ++k) ASSERT_EQ(f.oscIncrements[k], increment_of(50)) << k;
    frame->mHeader.mVecF[3] = -20.0;
    run(f, 512);
    // After another hop, the samples made at 50 Hz have moved from 768 down to 512 and the newest
    // 256 carry -20 Hz.
    for (int k = 512; k < 768; ++k) ASSERT_EQ(f.oscIncrements[k], increment_of(50)) << k;
    for (int k = 768; k < 1024; ++k) ASSERT_EQ(f.oscIncrements[k], increment_of(-20)) << k;
}

TEST_F(FrequencyShift, FramesGoingBackAreFatal) {
    // Sample indices beyond 2^32 (a position-driven input far into a long file) keep 64 bits.
    const int64_t far = 5000000000LL;
    for (int64_t start : {int64_t(5000), far}) {
        SCOPED_TRACE(start);
        FShift& f = make("100");
        run(f, start);
        run(f, start + 256);
        EXPECT_EQ(f.oscStart, start + 256);
        // Going back by a single sample is enough for the refusal. The message gives the requested
        // start and then the start of the buffer.
        const std::string text = krvtest::fatalText([&] { run(f, start + 255); });
        EXPECT_EQ(text, krvtest::catalogueText("filtre-fshift:forwardonly", static_cast<long long>(start + 255),
                                               static_cast<long long>(start + 256)));
    }
}

TEST_F(FrequencyShift, AmplitudeAndPhaseInputIsConverted) {
    FShift& f = make("0");
    // The frame is filled by hand because the helper run would set the representation back to
    // complex. The time is the centre of a window that starts at sample 0.
    frame->mHeader.mTime = 511.5 / kRate;
    for (int k = 0; k < frame->mData.size(); ++k) frame->mData[k] = 0.0f;
    frame->mData[2 * 100] = 2.0f;      // amplitude
    frame->mData[2 * 100 + 1] = 0.5f;  // phase
    frame->mCode = (frame->mCode & ~kReprMask) | kReprAmpPhase;
    ASSERT_EQ(f.run(true), kRunFrame);
    const DataFrame& out = *f.mOutFrame;
    EXPECT_EQ(out.mCode & kReprMask, kReprComplex);
    // Amplitude 2 and phase 0.5 become about 1.755 + 0.959j. With a shift of 0 Hz the bin keeps
    // that value.
    EXPECT_NEAR(out.mData[200], 2.0 * std::cos(0.5), 1e-4);
    EXPECT_NEAR(out.mData[201], 2.0 * std::sin(0.5), 1e-4);

    // This make releases the filter above, so f and out may not be used any more. Amplitude and
    // frequency alone do not give the phase that a complex frame needs, so this input is fatal.
    FShift& g2 = make("100");
    frame->mCode = (frame->mCode & ~kReprMask) | kReprAmpFreq;
    EXPECT_EQ(krvtest::fatalText([&] { g2.run(true); }), krvtest::errorText("filtre:fshiftnophase"));
}
