// The stored-analysis input channel: binary template files and SDIF files read back into frames,
// their timing, control values and conversions, reset, and every refusal of a malformed file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "ica_data_fixtures.h"
#include "modules/connexion.h"
#include "modules/idata/ica-data.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

using namespace ica_data_test;
namespace fs = std::filesystem;

namespace {

// The tests work out expected sample positions from seconds with this rate.
constexpr double kRate = 44100.0;
constexpr double kPi = std::numbers::pi;

// Builds the complete text of a fatal error, with the frame that the error reporting puts around
// the catalogue message. Without arguments the message is taken as it is and never goes through
// formatting.
template <class... Args>
std::string fatal_text(const char* key, Args... args) {
    std::string text;
    if constexpr (sizeof...(Args) == 0)
        text = lang_getmessage(key);
    else
        format_string(text, lang_getmessage(key), args...);
    return "\n*** ERROR: " + text + "\n";
}

// Opens stored files as input channels against one Globals, as a run would. Opening writes sizes,
// channel counts and paths back into g, so a test that opens several files has to restore the
// fields it depends on.
class StoredInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { krvtest::load_built_catalogue(); }
    void SetUp() override {
        // An oversampling of 7 makes the hop an eighth of the window, W / (7 + 1): 128 for a
        // window of 1024.
        g.mSynOversamp = 7;
        g.mNumChannels = 1;
    }
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
    // Channel c of input 1 from the file, sharing channel 0's module through the slot.
    Module_Canal_Data& open(const std::string& name, int channel = 0) {
        // Channel 0 begins a new file, so the slot is cleared first. For a later channel it must
        // still hold the module of channel 0, which means channel 0 has to be opened before it.
        if (channel == 0) slot = nullptr;
        // mFileName is a bare character pointer, so the text must be owned by something that lasts
        // longer than this call.
        names.push_back(name);
        g.mInput[0].mFileName = names.back().c_str();
        Module* made = new_canal_data(&g, &g.mInput[0], &g.mAnalysis[0], slot, channel, 0);
        // The fixture takes ownership, and the returned reference stays valid until the test ends.
        channels.emplace_back(made);
        return static_cast<Module_Canal_Data&>(*made);
    }
    // The text of the fatal error that opening the file gives.
    std::string failure(const std::string& name) {
        // The fallback text matches no catalogue message, so a file that opens without error makes
        // the comparison fail visibly.
        try {
            open(name);
        } catch (const krv::KRVError& e) {
            return e.what();
        }
        return "no failure";
    }
    krvtest::TempDir dir;
    Globals g;
    Module* slot = nullptr;
    std::vector<std::string> names{};
    // Declared last, so the modules are destroyed first, while the settings, the file names and
    // the temporary directory still exist.
    std::vector<std::unique_ptr<Module>> channels;
};

// ---- Binary files

TEST_F(StoredInputTest, BinaryFramesKeepTheirPlaceAndStep) {
    const std::string file = path("s.gab");
    // 513 bins stand for an FFT size of 2 * (513 - 1) = 1024. The second frame lies exactly 256
    // samples after the first, and the third number sets an offset that tells the frames apart by
    // their contents.
    write_binary(file, 5, {ramp_frame(0.5, 513), ramp_frame(0.5 + 256 / kRate, 513, 1), ramp_frame(0.52, 513, 2)});
    Module_Canal_Data& in = open(file);
    EXPECT_EQ(g.mAnalysis[0].mFftSize, 1024);
    EXPECT_EQ(in.mWindowSize, 1024);
    EXPECT_DOUBLE_EQ(in.mHop, 128);
    EXPECT_EQ(g.mInput[0].mWindowSize, 1024);
    EXPECT_DOUBLE_EQ(g.mInput[0].mStepSamples, 128);
    EXPECT_EQ(g.mInputPath, "a.wav");
    const double c0 = 0.5f * kRate - 0.5;  // even window: half a sample before the centre
    EXPECT_EQ(in.mBegin.samples, std::llrint(c0));
    // A reference into the output frame, which each run call overwrites; the checks after a run
    // always see the newest frame.
    const FrameHeader& h = in.mOutFrame->mHeader;

    ASSERT_EQ(in.run(true), kRunFrame);
    // The first frame has no predecessor, so its interval is empty: both times are the centre of
    // the frame, 22049.5 / 44100 seconds. The step can't be measured yet and falls back to the
    // hop.
    ASSERT_EQ(h.origTimes.size(), 2);
    EXPECT_DOUBLE_EQ(h.origTimes[0], c0 / kRate);
    EXPECT_DOUBLE_EQ(h.origTimes[1], c0 / kRate);
    EXPECT_DOUBLE_EQ(h.frameStep, 128);
    EXPECT_DOUBLE_EQ(h.inframeStep, 128);
    EXPECT_EQ(h.mSampleCount, 1024);
    EXPECT_EQ(h.mExt.mWinLength, 1024);
    // An even window starts W / 2 before its centre sample.
    const int64_t s0 = std::llrint(0.5f * kRate) - 512;

    ASSERT_EQ(in.run(true), kRunFrame);
    // Times are stored as float in this format, so the expected value takes the same rounding
    // before it is turned into samples.
    const int64_t s1 = std::llrint(static_cast<float>(0.5 + 256 / kRate) * kRate) - 512;
    EXPECT_EQ(s1 - s0, 256);
    EXPECT_DOUBLE_EQ(h.inframeStep, static_cast<double>(s1 - s0));
    // frameStep is the size of the step without its sign, while inframeStep keeps the sign.
    EXPECT_DOUBLE_EQ(h.frameStep, std::fabs(static_cast<double>(s1 - s0)));
    // From the second frame on, the interval starts at the centre of the frame before.
    EXPECT_DOUBLE_EQ(h.origTimes[0], c0 / kRate);
    EXPECT_EQ(in.mOutFrame->mData[2 * 3], 4.0f);  // bin 3 of the ramp with offset 1

    ASSERT_EQ(in.run(true), kRunFrame);
    // The end is reported again on further calls, and the header is marked once the frames have
    // run out.
    EXPECT_EQ(in.run(true), kRunEnd);
    EXPECT_EQ(h.mEndOfData, 1);
    EXPECT_EQ(in.run(true), kRunEnd);
}

TEST_F(StoredInputTest, ResetReplaysTheFirstFrame) {
    const std::string file = path("r.gab");
    write_binary(file, 5, {ramp_frame(0.1, 9, 0, 16), ramp_frame(0.2, 9, 5, 16), ramp_frame(0.3, 9, 7, 16)});
    Module_Canal_Data& in = open(file);
    // Reads to the end and records the timing and one spectrum value per frame. mData[2] is the
    // real part of bin 1, so the offsets 0, 5 and 7 give 1, 6 and 8.
    auto pass = [&] {
        std::vector<std::vector<double>> frames;
        while (in.run(true) == kRunFrame) {
            const FrameHeader& h = in.mOutFrame->mHeader;
            frames.push_back({h.origTimes[0], h.origTimes[1], h.frameStep, h.inframeStep, h.mTime,
                              double(in.mOutFrame->mData[2])});
        }
        return frames;
    };
    const auto first = pass();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_DOUBLE_EQ(first[0][2], 2.0);  // W / 8 at the first step
    // Called after the end was reached. The second pass must match exactly, including the special
    // first step, so the reset has to clear the remembered previous position as well as the read
    // position.
    in.reset();
    EXPECT_EQ(pass(), first);
}

// The sound input stamps its last frame, which holds fewer samples than its window, with the end
// of the sound: that time is the end, not a centre to move.
TEST_F(StoredInputTest, TheLastFrameTimeIsTheEnd) {
    const std::string file = path("e.gab");
    StoredFrame last = ramp_frame(1.0, 513);
    // 300 samples are fewer than the window of 1024, which marks the frame as cut off by the end
    // of the sound.
    last.frameSize = 300;
    write_binary(file, 5, {ramp_frame(0.5, 513), last});
    Module_Canal_Data& in = open(file);
    const double end = 1.0;
    // Exactly 1.0, without the half sample that is taken off the centre of an even window. The
    // duration is counted in samples from the rounded begin.
    EXPECT_DOUBLE_EQ(in.mEnd.seconds, end);
    EXPECT_EQ(in.mDuration, std::llrint(end * kRate) - in.mBegin.samples);
    // The settings point at the begin position inside the module itself, so that module must stay
    // alive while they are used.
    EXPECT_EQ(g.mFirstInputBegin, &in.mBegin);
    EXPECT_DOUBLE_EQ(g.mBPF.rangeEnd, end);
}

TEST_F(StoredInputTest, HeaderTextsUpTo4096Bytes) {
    const std::string ok = path("4096.gab");
    // The last argument sets the length of the header text. 4096 bytes are accepted and 4097
    // refused, so the limit itself is still allowed.
    Bytes a = binary_header(5, 44100.0f, "x.wav", 4096);
    a.frame(ramp_frame(0.1, 513)).write(ok);
    EXPECT_EQ(open(ok).mDataMode, 5);
    const std::string tooLong = path("4097.gab");
    Bytes b = binary_header(5, 44100.0f, "x.wav", 4097);
    b.frame(ramp_frame(0.1, 513)).write(tooLong);
    EXPECT_EQ(failure(tooLong), fatal_text("ica-data:fileheadersflentobig", tooLong.c_str(), 4096));
}

TEST_F(StoredInputTest, MalformedBinaryFilesAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* key;  // with the file name
    };
    // The intact base for the cases below: 9 bins, so an FFT size of 16, with a window of 8 that
    // fits into it. Each case changes one thing.
    const StoredFrame f = ramp_frame(0.1, 9, 0, 8);
    // Takes the header by value, so every case builds its own copy. A bin count other than -1 is
    // written in place of the true one, to make a frame whose count doesn't match its data.
    auto with = [&](Bytes b, const StoredFrame& frame, int bins = -1) { return b.frame(frame, bins); };
    StoredFrame nan = f;
    nan.time = std::numeric_limits<double>::quiet_NaN();
    StoredFrame noWindow = f;
    noWindow.window = 0;
    Bytes extraByte = with(binary_header(5), f);
    // One byte after the last complete frame is enough for a refusal: the data must divide into
    // whole frames.
    extraByte.put('x');
    // The file error covers data that is too short or doesn't divide up, and the header error
    // covers values out of range. A count of 1 bin is refused, as is (1 << 19) + 2 = 524290.
    const std::vector<Case> cases = {
        {"short.gab", Bytes().put(int32_t(5)), "ica-data:fileerror"},
        {"negative.gab", binary_header(5, 44100.0f, "", -1), "ica-data:fileerror"},
        {"rate0.gab", with(binary_header(5, 0.0f), f), "ica-data:badheader"},
        {"ratenan.gab", with(binary_header(5, std::numeric_limits<float>::quiet_NaN()), f), "ica-data:badheader"},
        {"noframe.gab", binary_header(5), "ica-data:fileerror"},
        {"halfframe.gab", binary_header(5).put(0.1f).put(int32_t(9)), "ica-data:fileerror"},
        {"onebin.gab", with(binary_header(5), ramp_frame(0.1, 1, 0, 1)), "ica-data:badheader"},
        {"hugebins.gab", with(binary_header(5), f, (1 << 19) + 2), "ica-data:badheader"},
        {"nantime.gab", with(binary_header(5), nan), "ica-data:badheader"},
        {"nowindow.gab", with(binary_header(5), noWindow), "ica-data:badheader"},
        {"extrabyte.gab", extraByte, "ica-data:fileerror"},
    };
    for (const Case& c : cases) {
        const std::string file = path(c.name);
        c.bytes.write(file);
        EXPECT_EQ(failure(file), fatal_text(c.key, file.c_str())) << c.name;
    }
    EXPECT_EQ(failure(path("missing.gab")), fatal_text("ica-data:openerror", path("missing.gab").c_str()));
    // The name stdin is turned down with a message of its own before any file is looked for;
    // stored analysis can't come from standard input.
    EXPECT_EQ(failure("stdin"), fatal_text("ica-data:open_stdin_error"));
    const std::string mode1 = path("mode1.gab");
    with(binary_header(1), f).write(mode1);
    EXPECT_EQ(failure(mode1), fatal_text("ica-data:formaterror"));
}

TEST_F(StoredInputTest, SettingsThatDoNotFitTheFile) {
    const std::string file = path("w.gab");
    write_binary(file, 5, {ramp_frame(0.1, 5, 0, 16)});  // FFT size 8 below the window of 16
    // This text is compared without the usual error frame around it, unlike the catalogue
    // messages.
    EXPECT_EQ(failure(file), "new_canal_data:: fftsize 8 inconsistent (<) with windowsize 16\n");
    const std::string good = path("g.gab");
    write_binary(good, 5, {ramp_frame(0.1, 9, 0, 8)});
    // The only frame lies at 0.1 s, so a begin of 0.5 s leaves nothing to read.
    g.mInput[0].mBegin.seconds = 0.5;
    EXPECT_EQ(failure(good), fatal_text("ica-data:noselection"));
    // Put back to the default; otherwise the next call would stop at the empty selection before it
    // reached the track check.
    g.mInput[0].mBegin = TimePosition();
    g.mInput[0].mInputIndex = 1;
    EXPECT_EQ(failure(good), "bug in new_canal_data:: track number does not match\n");
}

TEST_F(StoredInputTest, ALaterFrameOfAnotherSizeEndsTheRun) {
    const std::string file = path("b.gab");
    Bytes b = binary_header(5);
    // A frame of 8 bins is two records of 3 bins long: the file stays whole.
    b.frame(ramp_frame(0.1, 3, 0, 4)).frame(ramp_frame(0.2, 8, 0, 4)).frame(ramp_frame(0.3, 3, 0, 4));
    b.write(file);
    // Opening succeeds, since the file size is a whole number of records of the first frame's
    // size. The differing bin count is noticed only when the second frame is read.
    Module_Canal_Data& in = open(file);
    EXPECT_EQ(in.run(true), kRunFrame);
    try {
        in.run(true);
        FAIL();
    } catch (const krv::KernelExit& e) {
        // The two numbers are the FFT sizes of the frames: 2 * (3 - 1) = 4 for the first and 2 *
        // (8 - 1) = 14 for the second.
        EXPECT_EQ(std::string(e.what()), fatal_text("ica-data:fftsizediffers", 4, 14));
    }
}

TEST_F(StoredInputTest, TranspositionModesDecideTheStretch) {
    // Amplitudes and frequencies (mode 4): complex spectra refuse the spectral-domain modes.
    const std::string file = path("t.gab");
    write_binary(file, 4, {ramp_frame(0.1, 9, 0, 8), ramp_frame(0.2, 9, 0, 8)});
    g.mAnalysis[0].mSpectrumRep = kReprAmpFreq;
    g.mBPF.setConstant(BPT_TRANSPOSITION, 1200);  // R = 0.5
    g.mBPF.setConstant(BPT_TRANSPOSITION_NC, 1200);
    g.mBPF.setConstant(BPT_ENV_TRANSPOSITION, -1200);
    g.mBPF.setConstant(BPT_DILATION, 3);
    const struct {
        // The same rule as for the sound input, with a dilation of 3. Mode 0 divides by R and
        // gives 3 / 0.5 = 6. Mode 1 leaves the stretch alone because R is below 1, and so does
        // mode 2.
        int mode;
        double stretch;
    } cases[] = {{0, 6.0}, {1, 3.0}, {2, 3.0}};
    for (const auto& c : cases) {
        g.mAnalysis[0].mTransMode = c.mode;
        // Opening a file stores its FFT size in the settings, so it is cleared before the file is
        // opened again.
        g.mAnalysis[0].mFftSize = 0;
        slot = nullptr;
        Module_Canal_Data& in = open(file);
        ASSERT_EQ(in.run(true), kRunFrame);
        // The second frame is the first whose interval has a length, so the control values are
        // checked there.
        ASSERT_EQ(in.run(true), kRunFrame);
        const FrameHeader& h = in.mOutFrame->mHeader;
        EXPECT_DOUBLE_EQ(h.pc_stretch_factors[0], c.stretch) << c.mode;
        // Both transpositions of 1200 cents double the frequency, 2 * 2 = 4. The envelope factor
        // is separate and comes from its own -1200 cents.
        EXPECT_DOUBLE_EQ(h.transp_factors[0], 4.0);
        EXPECT_DOUBLE_EQ(h.transp_factors[1], 4.0);
        EXPECT_DOUBLE_EQ(h.transp_ke_factor, 0.5);
        EXPECT_DOUBLE_EQ(h.mSampleRate, kRate);
    }
}

TEST_F(StoredInputTest, TheFileDecidesTheFftSize) {
    const std::string file = path("n.gab");
    write_binary(file, 5, {ramp_frame(0.1, 513)});
    // The requested 2048 is overridden by the 1024 that follows from the 513 stored bins. The
    // output frame then holds 1026 values, two for each bin.
    g.mAnalysis[0].mFftSize = 2048;
    EXPECT_EQ(open(file).mFftSize, 1024);
    EXPECT_EQ(g.mAnalysis[0].mFftSize, 1024);
    EXPECT_EQ(channels.back()->mOutFrame->mLimit, 1026);
}

// ---- Conversions

TEST(StoredSpectrumConversion, ModesIntoRepresentations) {
    const double a = 2.0;
    // Mode 3 into complex: phases pi/2 and 3 pi/2 give +a and -a; element 1 takes the highest real.
    const std::vector<double> ampPhase = {1.0, kPi, a, kPi / 2, a, 3 * kPi / 2, 3.0, 0.0};
    std::vector<float> pairs(8), freq(4);
    EXPECT_EQ(convert_stored_spectrum(3, kReprComplex, ampPhase.data(), 4, pairs.data(), freq.data()), kReprComplex);
    EXPECT_NEAR(pairs[0], -1.0, 1e-7);
    EXPECT_NEAR(pairs[1], 3.0, 1e-7);
    // The cosine of pi / 2 isn't exactly zero in floating point, so this is compared with a
    // tolerance.
    EXPECT_NEAR(pairs[2], 0.0, 1e-7);
    EXPECT_FLOAT_EQ(pairs[3], a);
    EXPECT_FLOAT_EQ(pairs[5], -a);
    EXPECT_NEAR(pairs[6], 3.0, 1e-7);

    // Mode 5 into amplitude and phase: (0, -1) is amplitude 1, phase -pi/2.
    const std::vector<float> realImag = {0.0f, -1.0f, 3.0f, 4.0f};
    EXPECT_EQ(convert_stored_spectrum(5, kReprAmpPhase, realImag.data(), 2, pairs.data(), freq.data()),
              kReprAmpPhase);
    EXPECT_FLOAT_EQ(pairs[0], 1.0f);
    EXPECT_FLOAT_EQ(pairs[1], static_cast<float>(-kPi / 2));
    // Bin 1 is (3, 4), whose amplitude is the square root of 9 + 16, which is 5.
    EXPECT_FLOAT_EQ(pairs[2], 5.0f);

    // Mode 5 into complex: the pairs as stored, the highest real packed into element 1.
    EXPECT_EQ(convert_stored_spectrum(5, kReprComplex, realImag.data(), 2, pairs.data(), freq.data()), kReprComplex);
    // The last bin's real part, 3, takes the place of the imaginary part of bin 0, so the stored
    // -1 doesn't appear.
    EXPECT_FLOAT_EQ(pairs[1], 3.0f);

    // Mode 4 into amplitude and frequency with synchronisation: plain 0x400, zero phases.
    const std::vector<float> freqAmp = {0.0f, 1.0f, 43.0f, 2.0f};
    EXPECT_EQ(convert_stored_spectrum(4, kReprAmpFreqSync, freqAmp.data(), 2, pairs.data(), freq.data()),
              kReprAmpFreq);
    EXPECT_EQ(freq[1], 43.0f);
    EXPECT_EQ(pairs[2], 2.0f);
    EXPECT_EQ(pairs[3], 0.0f);

    // The return value names the representation that was really produced, which can differ from
    // the request, as above. For a combination that can't be converted it is 0, and the caller has
    // to check for that.
    const struct {
        int mode;
        uint32_t representation;
    } refused[] = {{3, kReprAmpFreq}, {4, kReprComplex}, {4, kReprAmpPhase}, {5, kReprAmpFreqSync}};
    for (const auto& r : refused)
        EXPECT_EQ(convert_stored_spectrum(r.mode, r.representation, freqAmp.data(), 2, pairs.data(), freq.data()), 0u)
            << r.mode << " " << r.representation;
    EXPECT_STREQ(representation_key(kReprAmpPhase), "util:enc_ampphas");
    EXPECT_STREQ(template_mode_name(4), "freq+amp");
}

TEST_F(StoredInputTest, AModeThatCannotFeedTheRepresentationStops) {
    const std::string file = path("m4.gab");
    write_binary(file, 4, {ramp_frame(0.1, 9, 0, 8)});
    // The file itself is sound, so opening works. The conflict with the complex representation
    // shows up when the first frame is converted, and the message names both sides.
    Module_Canal_Data& in = open(file);
    try {
        in.run(true);
        FAIL();
    } catch (const krv::KernelExit& e) {
        EXPECT_EQ(std::string(e.what()),
                  fatal_text("ica-data:notyet", lang_getmessage("util:enc_complex"), "freq+amp"));
    }
}

// ---- SDIF files

TEST_F(StoredInputTest, SdifChannelsReadTheirSlots) {
    const std::string file = path("two.sdif");
    SdifLayout layout;
    layout.channels = 2;
    // Streams 0 and 1 carry the two channels, and the header has a stream of its own.
    layout.headerStream = 2;
    std::vector<StoredFrame> frames;
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 2; ++c) {
            // The offset 10 * c + i encodes channel and frame: bin 1 of channel 1 in frame 0 holds
            // 1 + 10 = 11. A frame handed to the wrong channel is thus seen at once.
            StoredFrame f = ramp_frame(0.1 * (i + 1), 513, 10 * c + i);
            f.stream = c;
            frames.push_back(f);
        }
    write_sdif(file, layout, frames);
    Module_Canal_Data& left = open(file);
    EXPECT_EQ(g.mNumChannels, 2);
    EXPECT_EQ(g.mInputPath, "voice.wav");
    // Shares the file that channel 0 opened, so the two channels are run in turn, one frame each.
    Module_Canal_Data& right = open(file, 1);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(left.run(true), kRunFrame);
        ASSERT_EQ(right.run(true), kRunFrame);
        EXPECT_EQ(left.mOutFrame->mData[2], static_cast<float>(1 + i));
        EXPECT_EQ(right.mOutFrame->mData[2], static_cast<float>(11 + i));
    }
    EXPECT_EQ(left.run(true), kRunEnd);
    EXPECT_EQ(right.run(true), kRunEnd);
    EXPECT_EQ(right.mOutFrame->mHeader.mEndOfData, 1);

    // Both channels are reset before either runs again, because they read from the same file.
    left.reset();
    right.reset();
    ASSERT_EQ(left.run(true), kRunFrame);
    ASSERT_EQ(right.run(true), kRunFrame);
    EXPECT_EQ(right.mOutFrame->mData[2], 11.0f);
    // After a reset the first step is again the hop, not the distance from the last frame read
    // before.
    EXPECT_DOUBLE_EQ(right.mOutFrame->mHeader.frameStep, 128);
    ASSERT_EQ(left.run(true), kRunFrame);
    EXPECT_EQ(left.mOutFrame->mData[2], 2.0f);
}

TEST_F(StoredInputTest, SdifEndAndDoublePrecision) {
    const std::string file = path("end.sdif");
    SdifLayout layout;
    // The matrices are stored in double precision and must still arrive as the float values of the
    // output frame.
    layout.dataType = sdif::eFloat8;
    StoredFrame last = ramp_frame(0.3, 513, 0.25);
    // Fewer samples than the window of 1024, so 0.3 s is the end of the sound and not a frame
    // centre.
    last.frameSize = 600;
    write_sdif(file, layout, {ramp_frame(0.1, 513), ramp_frame(0.2, 513), last});
    Module_Canal_Data& in = open(file);
    EXPECT_DOUBLE_EQ(in.mEnd.seconds, 0.3);
    EXPECT_EQ(in.mBegin.samples, std::llrint(0.1 * kRate - 0.5));
    ASSERT_EQ(in.run(true), kRunFrame);
    ASSERT_EQ(in.run(true), kRunFrame);
    ASSERT_EQ(in.run(true), kRunFrame);
    // The last interval ends on the grid of the frame centres, half a sample before the end.
    EXPECT_DOUBLE_EQ(in.mOutFrame->mHeader.origTimes[1], (0.3 * kRate - 0.5) / kRate);
    // Bin 2 with the offset 0.25.
    EXPECT_FLOAT_EQ(in.mOutFrame->mData[4], 2.25f);
    EXPECT_EQ(in.run(true), kRunEnd);
}

TEST_F(StoredInputTest, SdifStreamSelectionReadsOneChannel) {
    const std::string file = path("sel.sdif");
    SdifLayout layout;
    layout.channels = 2;
    layout.headerStream = 2;
    std::vector<StoredFrame> frames;
    for (int c = 0; c < 2; ++c) {
        StoredFrame f = ramp_frame(0.1, 513, 10 * c);
        f.stream = c;
        frames.push_back(f);
    }
    write_sdif(file, layout, frames);
    // The selection takes stream 1 for the data and stream 2 for the header. Leaving out stream 0
    // reduces the channel count from the header's 2 to 1.
    Module_Canal_Data& in = open(file + "::#1,2");
    EXPECT_EQ(g.mNumChannels, 1);
    ASSERT_EQ(in.run(true), kRunFrame);
    // 1 + 10: the data comes from stream 1 although it is read as channel 0 of the run.
    EXPECT_EQ(in.mOutFrame->mData[2], 11.0f);
    EXPECT_EQ(in.run(true), kRunEnd);

    // Only the header stream: nothing to read.
    slot = nullptr;
    EXPECT_EQ(failure(file + "::#2"), fatal_text("ica-data:noframes", (file + "::#2").c_str()));
}

TEST_F(StoredInputTest, AChannelSelectionReadsItsStream) {
    const std::string file = path("chan.sdif");
    SdifLayout layout;
    layout.channels = 2;
    layout.headerStream = 2;
    std::vector<StoredFrame> frames;
    for (int i = 0; i < 2; ++i)
        for (int c = 0; c < 2; ++c) {
            StoredFrame f = ramp_frame(0.1 * (i + 1), 513, 10 * c + i);
            f.stream = c;
            frames.push_back(f);
        }
    write_sdif(file, layout, frames);
    // A chosen channel picks one stream out of the selected ones. It counts from 0, so 1 means the
    // second stream, and the values 11 and 12 come from its two frames.
    g.mInput[0].mChannelGiven = true;
    g.mInput[0].mChannel = 1;
    Module_Canal_Data& in = open(file + "::#0,1,2");
    ASSERT_EQ(in.run(true), kRunFrame);
    EXPECT_EQ(in.mOutFrame->mData[2], 11.0f);
    ASSERT_EQ(in.run(true), kRunFrame);
    EXPECT_EQ(in.mOutFrame->mData[2], 12.0f);
    EXPECT_EQ(in.run(true), kRunEnd);
    // Channel 3 among two selected streams.
    g.mInput[0].mChannel = 2;
    EXPECT_EQ(failure(file + "::#0,1"), fatal_text("ica-data:notenoughstreams"));
}

TEST_F(StoredInputTest, MalformedSdifFilesAreRefused) {
    struct Case {
        const char* name;
        SdifLayout layout;
        std::vector<StoredFrame> frames;
        int runChannels;
        const char* key;
    };
    const StoredFrame f = ramp_frame(0.1, 513);
    auto layout = [](auto change) {
        SdifLayout l;
        change(l);
        return l;
    };
    // Stream 1 has its only frame at 0.2 s and stream 0 at 0.1 s. The channels of a file must have
    // frames at the same times, so this pair is refused.
    StoredFrame other = f;
    other.stream = 1;
    other.time = 0.2;
    // 1025 bins mean an FFT size of 2048, while the header says 1024.
    StoredFrame wide = ramp_frame(0.1, 1025);
    // The header values are the mode, the sample rate, the channel count and the FFT size. Refused
    // are 0 or 2000 channels, a rate of 0, an odd FFT size, one of 1 << 21, and a header with only
    // three values.
    const std::vector<Case> cases = {
        {"noheader.sdif", layout([](SdifLayout& l) { l.withHeader = false; }), {f}, 1, "ica-data:unsupportedsdiffile"},
        {"noframes.sdif", SdifLayout(), {}, 1, "ica-data:noframes"},
        {"nosync.sdif", layout([](SdifLayout& l) { l.channels = 2, l.headerStream = 2; }), {f, other}, 1,
         "ica-data:nosync"},
        {"zero.sdif", layout([](SdifLayout& l) { l.headerValues = {5, 44100, 0, 1024}; }), {f}, 1,
         "ica-data:badheader"},
        {"many.sdif", layout([](SdifLayout& l) { l.headerValues = {5, 44100, 2000, 1024}; }), {f}, 1,
         "ica-data:badheader"},
        {"rate.sdif", layout([](SdifLayout& l) { l.headerValues = {5, 0, 1, 1024}; }), {f}, 1, "ica-data:badheader"},
        {"odd.sdif", layout([](SdifLayout& l) { l.headerValues = {5, 44100, 1, 1023}; }), {f}, 1,
         "ica-data:badheader"},
        {"big.sdif", layout([](SdifLayout& l) { l.headerValues = {5, 44100, 1, 1 << 21}; }), {f}, 1,
         "ica-data:badheader"},
        {"short.sdif", layout([](SdifLayout& l) { l.headerValues = {5, 44100, 1}; }), {f}, 1, "ica-data:badheader"},
    };
    for (const Case& c : cases) {
        const std::string file = path(c.name);
        write_sdif(file, c.layout, c.frames);
        // Each file has to be opened from scratch, and the channel count is set again because
        // opening may have changed it.
        slot = nullptr;
        g.mNumChannels = c.runChannels;
        EXPECT_EQ(failure(file), fatal_text(c.key, file.c_str())) << c.name;
    }
    const std::string wideFile = path("wide.sdif");
    write_sdif(wideFile, SdifLayout(), {wide});
    slot = nullptr;
    g.mNumChannels = 1;
    EXPECT_EQ(failure(wideFile), fatal_text("ica-data:fftsizeinconsistent", 2048, 1024));
    const std::string mono = path("mono.sdif");
    write_sdif(mono, SdifLayout(), {f});
    slot = nullptr;
    // Three channels are asked for and the file has one; the message gives both counts.
    g.mNumChannels = 3;
    EXPECT_EQ(failure(mono), fatal_text("ica-data:chanexceed", mono.c_str(), 3, 1));
    const std::string mode7 = path("mode7.sdif");
    write_sdif(mode7, layout([](SdifLayout& l) { l.mode = 7; }), {f});
    slot = nullptr;
    g.mNumChannels = 1;
    // Full frames need the settings frame after the header.
    EXPECT_EQ(failure(mode7), fatal_text("ica-data:unsupportedsdiffile", mode7.c_str()));
}

TEST_F(StoredInputTest, ABinaryFileHasOneChannel) {
    const std::string file = path("one.gab");
    write_binary(file, 5, {ramp_frame(0.1, 513)});
    open(file);
    try {
        // The slot still holds the module of channel 0, but the binary format has no streams to
        // take a second channel from.
        open(file, 1);
        FAIL();
    } catch (const krv::KernelExit& e) {
        EXPECT_EQ(std::string(e.what()), fatal_text("ica:onechannel", file.c_str()));
    }
}

TEST_F(StoredInputTest, TruncatedSdifFilesEndCleanly) {
    const std::string file = path("cut.sdif");
    write_sdif(file, SdifLayout(), {ramp_frame(0.1, 513), ramp_frame(0.2, 513), ramp_frame(0.3, 513)});
    const auto size = fs::file_size(file);
    // Cut within the last frame, then within the header frame: an error or a shorter run, never a crash.
    for (auto cut : {size - 100, size - 3000, size / 4}) {
        const std::string part = path("cut" + std::to_string(cut) + ".sdif");
        // Cuts a copy under its own name, so the complete file stays available for the next round.
        fs::copy_file(file, part);
        fs::resize_file(part, cut);
        slot = nullptr;
        try {
            Module_Canal_Data& in = open(part);
            int frames = 0;
            while (in.run(true) == kRunFrame) ++frames;
            // Both outcomes are accepted: a run with at most the three written frames, or an error
            // that names the damaged file.
            EXPECT_LE(frames, 3);
        } catch (const krv::KRVError& e) {
            EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
        }
    }
}

}  // namespace
