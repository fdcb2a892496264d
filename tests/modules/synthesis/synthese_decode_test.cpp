// Decoding of analysis frames into synthesis frames.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "synth_fixture.h"
#include "test_support.h"

namespace {

using synth_test::Synth;

// Feeds analysis frames built by Synth straight to SynthFrame::decode and checks the samples,
// representation code, read position, phases and errors that come back. A test changes settings,
// calls make(), describes the time position, fills the spectrum and then calls decoded(), which
// builds a new frame each time. State that outlives a frame sits in the module: mvSynPhase holds
// the running phase of each bin and mOutPos the output position, so several tests preset them.
float wrap_difference(float a, float b) {
    const float d = a - b;
    // Takes off the nearest whole number of turns, so 6.3 against 0 gives about 0.017 and phases
    // one turn apart compare as equal.
    return d - 6.2831855f * std::nearbyint(d / 6.2831855f);
}

// The first term's frequency climbs from 0.01 radians per sample at n = 0 to 0.11 at n = 5000, so
// blocks cut at different starts differ.
double sweep(int64_t n) { return 0.4 * std::sin(0.01 * n + 1e-5 * double(n) * n) + 0.1 * std::cos(0.37 * n); }

// Decodes the input into a fresh frame of the module.
std::unique_ptr<SynthFrame> decoded(Synth& s, int64_t start, bool phaseOnly = false, bool heard = true, double step = 0.0) {
    // The window length is read from the input header, which complexFrame() rewrites, so the input
    // must be filled before this call.
    auto frame = std::make_unique<SynthFrame>(s.module.get(), s.input.mHeader.mExt.mWinLength, s.fft, s.fft, 44100.0);
    frame->decode(*s.module, s.input, start, phaseOnly, heard, step);
    return frame;
}

TEST(SynthDecode, AComplexFrameGivesItsSamplesTimesTheSquaredWindow) {
    // 1023 covers an odd window and 512 a window shorter than the transform, where the rest of the
    // block is zero padding.
    for (int M : {1024, 1023, 512}) {
        SCOPED_TRACE(M);
        Synth s(1024, {M});
        s.make();
        s.describe(3, 256);
        s.complexFrame(sweep, 5000);
        auto frame = decoded(s, 5000);
        EXPECT_EQ(frame->mCode, 4096u);
        const auto& w = s.window().window();
        // complexFrame() windows the block before the transform and decoding windows it again,
        // hence the square.
        for (int j = 0; j < M; ++j) ASSERT_NEAR(frame->mData[j], sweep(5000 + j) * w[j] * w[j], 1e-6) << j;
    }
}

TEST(SynthDecode, OriginalPhasesOfPhaseSynchronisedFramesRebuildTheSamples) {
    for (bool vector : {true, false}) {
        SCOPED_TRACE(vector);
        Synth s;
        // Set before make(), as the fixture requires. A step of 256 is passed below, yet the
        // samples must still match the analysed block.
        s.g.mProc.mForceOrigPhases = true;
        s.g.mVectorCode[2] = vector;
        s.make();
        s.describe(3, 256);
        s.polarFrame(sweep, 7000);
        auto frame = decoded(s, 7000, false, true, 256.0);
        EXPECT_EQ(frame->mCode, 4096u);
        const auto& w = s.window().window();
        double error = 0.0;
        for (int j = 0; j < 1024; ++j) error = std::max(error, std::fabs(frame->mData[j] - sweep(7000 + j) * w[j] * w[j]));
        EXPECT_LT(error, vector ? 2e-5 : 2e-6);
    }
}

TEST(SynthDecode, EndOfDataAndReadPositions) {
    Synth s;
    Module_Synthese& m = s.make();
    s.describe(3, 256);
    s.polarFrame(sweep, 0, 0x400);
    // The ones here and the 3.0 written to the amplitude of bin 2 below would show up if the
    // phases were not cleared or the input were copied.
    m.mvSynPhase.resize_fill(513, 1.0f);
    s.input.mHeader.mEndOfData = 1;
    s.input.mData[4] = 3.0f;
    // Without phase-only: a silent signal frame, never transformed.
    auto silent = decoded(s, 100);
    EXPECT_EQ(silent->mCode, 4096u);
    EXPECT_EQ(silent->mHeader.mEndOfData, 1);
    for (int j = 0; j < 1026; ++j) ASSERT_EQ(silent->mData[j], 0.0f) << j;
    for (int k = 0; k < 513; ++k) ASSERT_EQ(m.mvSynPhase[k], 0.0f);
    // With phase-only on a non-complex input: zero pairs, representation 0x200.
    auto pairs = decoded(s, 100, true);
    EXPECT_EQ(pairs->mCode, 0x200u);
    EXPECT_EQ(pairs->mData[4], 0.0f);
    // Complex input with phase-only still ends as a silent signal frame.
    s.input.mCode = 0x100;
    EXPECT_EQ(decoded(s, 100, true)->mCode, 4096u);

    // The read position counts the samples already emitted.
    s.input.mHeader.mEndOfData = 0;
    s.complexFrame(sweep, 0);
    m.mOutPos = 1000;
    // With 1000 samples out, a frame starting at 900 is read from 100, while one starting at 1200
    // gives 0 rather than -200.
    EXPECT_EQ(decoded(s, 1000)->mReadPos, 0);
    EXPECT_EQ(decoded(s, 1200)->mReadPos, 0);
    EXPECT_EQ(decoded(s, 900)->mReadPos, 100);
}

TEST(SynthDecode, Refusals) {
    krvtest::load_built_catalogue();
    struct Case {
        uint32_t code;
        bool phaseOnly;
        std::string text;
    } cases[] = {
        {0x100, true, "Korvane::InternalError::<<SynthFrame::decode()>>\ncannot use phase only decoding for KRV_COMPLEX encoded input spectrum\n"},
        {0x200, true, "Korvane::InternalError::<<SynthFrame::decode()>>\ncannot use phase only decoding for AMPPHASE encoded input spectrum\n"},
    };
    for (const Case& c : cases) {
        Synth s;
        s.make();
        s.describe(1, 256);
        // The data is polar for both codes, so the refusal follows from the code and the
        // phase-only flag, not from the values.
        s.polarFrame(sweep, 0, c.code);
        try {
            decoded(s, 0, c.phaseOnly);
            FAIL() << c.code;
        } catch (const krv_2_99_94::InternalError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // Fatal errors end the run with -42.
    auto fatal = [](Synth& s, const std::string& expected) {
        try {
            decoded(s, 0);
            FAIL() << expected;
        } catch (const krv_2_99_94::KernelExit& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
            EXPECT_EQ(e.exitValue(), -42);
        }
    };
    {
        Synth s;
        s.make();
        s.describe(1, 256);
        // 0x1000 is 4096, the code that decoded signal frames carry, and is not accepted as an
        // input spectrum.
        s.polarFrame(sweep, 0, 0x1000);
        fatal(s, lang_getmessage("synthese:badffttype"));
    }
    {
        Synth s;
        s.make();
        s.describe(1, 256);
        s.complexFrame(sweep, 0);
        // A transform of 1024 needs 1026 floats, two for each of 513 bins, so 1028 does not fit.
        s.input.mData.resize(1028);
        fatal(s, "synthese-util:: newframe size mismatch \n");
    }
    {
        Synth s;
        s.make();
        s.describe(1, 256);
        s.polarFrame(sweep, 0, 0x800);
        // polarFrame() has emptied mvPhSyncOffset, so filling the channel offsets alone gives the
        // unsupported combination.
        s.input.mvPhSyncChanOffset.resize_fill(10, 1);
        fatal(s, "InterChannel sync without intra channel sync is not supported\n");
    }
}

TEST(SynthDecode, BinOffsetsMoveBinsAndStayInsideTheSpectrum) {
    Synth s;
    Module_Synthese& m = s.make();
    s.describe(3, 256);
    // Exactly 20 periods fit into 1024 samples, so the Hann window spreads the peak mainly over
    // bins 19 to 21.
    s.polarFrame([](int64_t n) { return std::cos(2 * M_PI * 20 * n / 1024.0); }, 0, 0x400);
    norvix::Vector<float>& offsets = s.input.mHeader.mExt.mvBinOffset;
    offsets.resize_fill(513, 0.0f);
    // Bins 19 .. 21 move up by 10; bin 500 would leave the spectrum and is skipped.
    for (int k = 19; k <= 21; ++k) offsets[k] = 10.0f;
    // 500 + 100 = 600 lies past the last bin, 512.
    offsets[500] = 100.0f;
    m.mvSynPhase.resize_fill(513, 0.0f);
    auto frame = decoded(s, 0);
    ASSERT_EQ(frame->mCode, 4096u);
    // The result is a cosine at bin 30 now.
    std::vector<float> spectrum(1024);
    std::vector<float> block(frame->mData.data(), frame->mData.data() + 1024);
    spekra::realfft(block.data(), spectrum.data(), 1024, 1, nullptr);
    auto magnitude = [&](int k) { return std::hypot(spectrum[2 * k], spectrum[2 * k + 1]); };
    EXPECT_GT(magnitude(30), 50 * magnitude(20));

    // Offsets that do not cover the bins are refused, never read past their end.
    offsets.resize(100);
    try {
        decoded(s, 0);
        FAIL();
    } catch (const krv_2_99_94::InternalError& e) {
        EXPECT_NE(std::string(e.what()).find("<<SynthFrame::decode()>>"), std::string::npos);
    }
}

TEST(SynthDecode, PhaseLockingAndRestarts) {
    Synth s;
    Module_Synthese& m = s.make();
    s.describe(3, 256);
    s.polarFrame(sweep, 0, 0x800);
    m.mvSynPhase.resize_fill(513, 0.0f);
    // Bin 11 follows bin 10 with the analysed difference, bin 40 restarts with its analysed phase.
    s.input.mvPhSyncOffset.resize_fill(513, 0);
    s.input.mvPhSyncOffset[11] = -1;
    s.input.mvPhRestart.resize_fill(513, 0);
    s.input.mvPhRestart[40] = 1;
    s.input.mFreq = 0.0f;  // no propagation: phases stay where they are
    m.mvSynPhase[10] = 1.0f;
    decoded(s, 0, false, true, 0.0);
    const float phi10 = s.input.mData[21], phi11 = s.input.mData[23];
    // Phases sit at odd indices, 2k + 1, so bins 10 and 11 are read from 21 and 23. The locked
    // phase is compared modulo a full turn, the restarted one below exactly.
    EXPECT_NEAR(wrap_difference(m.mvSynPhase[11], 1.0f + (phi11 - phi10)), 0.0f, 1e-6);
    EXPECT_EQ(m.mvSynPhase[40], s.input.mData[81]);
}

}  // namespace
