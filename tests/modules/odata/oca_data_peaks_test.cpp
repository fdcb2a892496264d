// The peak writers on hand-made peak frames (amplitude, phase pairs with their frequencies),
// masking-peak frames (five floats a peak) and amplitude-phase spectra: the selection and order
// of the strongest peaks, the columns, the 1PIC and XPER matrices and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "modules/connexion.h"
#include "modules/odata/oca-data-peaks.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "sdif_files.h"
#include "test_support.h"

using krvtest::SdifContents;

namespace {

// Together they give a bin spacing of 44100 / 1024, about 43.07 Hz, on which the expected bin
// index in TableColumns depends.
constexpr int kRate = 44100;
constexpr int kFft = 1024;

// Twelve peaks: frequencies falling from 1200 Hz, amplitudes in a mixed order.
std::vector<float> twelve_frequencies() {
    std::vector<float> f;
    // Falling frequencies make rising frequency the reverse of the index order, so a test can tell
    // whether peaks were sorted or left as given.
    for (int i = 0; i < 12; ++i) f.push_back(1200.0f - 100.0f * i);
    return f;
}
// All values differ, so the strongest five are unambiguous: indices 1, 3, 5, 7 and 9.
const std::vector<float> kAmplitudes = {0.1f, 0.9f, 0.3f, 0.8f, 0.05f, 0.7f, 0.2f, 0.6f, 0.15f, 0.4f, 0.02f, 0.01f};

// One frame: per element `stride` floats from `records`, and the peak frequencies.
std::unique_ptr<DataFrame> make_frame(const std::vector<float>& records, const std::vector<float>& frequencies,
                                      uint32_t code = kReprAmpPhase) {
    // The frame is sized by the number of floats, not of peaks, so the copy below fits exactly.
    // The mask tests also use the default code, although their records hold five floats.
    auto frame = std::make_unique<DataFrame>(static_cast<int>(records.size()), code, true);
    std::copy(records.begin(), records.end(), frame->mData.data());
    // One frequency per peak, kept apart from the records. An empty list leaves the frame without
    // any, as the amplitude-phase test needs.
    frame->mFreq.resize(static_cast<int>(frequencies.size()));
    for (size_t i = 0; i < frequencies.size(); ++i) frame->mFreq[static_cast<int>(i)] = frequencies[i];
    FrameHeader& h = frame->mHeader;
    h.mSampleRate = kRate;
    h.inframeStep = kFft;
    h.inSegEndTime = 0.25;
    h.mSampleCount = 7;
    h.mExt.mWinLength = kFft;
    return frame;
}

// Each amplitude is paired with the fixed phase 0.5 radian, from which the expected real and
// imaginary parts follow.
std::vector<float> pairs(const std::vector<float>& amplitudes) {
    std::vector<float> data;
    for (float a : amplitudes) {
        data.push_back(a);
        data.push_back(0.5f);
    }
    return data;
}

// The numbers of a text table, in order.
std::vector<double> numbers(const std::string& text) {
    // Reading skips tabs and newlines alike and stops at the first text that is not a number. It
    // therefore checks values and their order, not the layout.
    std::istringstream in(text);
    std::vector<double> values;
    double v;
    while (in >> v) values.push_back(v);
    return values;
}

class PeakWriterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        sdif_library_setup();
    }

    // The FFT size is set to match the window length and step that make_frame puts in each header.
    PeakWriterTest() {
        g.mNumChannels = 1;
        g.mInputPath = "/sounds/in.wav";
        g.mDataOut.mDataOut = true;
        g.mDataOut.mDataKind = 3;
        g.mAnalysis[0].mFftSize = kFft;
        useName("out.txt");
    }
    void useName(const char* file) {
        name = (dir.path() / file).string();
        g.mProc.mOutName = name.c_str();
    }

    // Writer is named by the caller, while Factory is deduced from the function passed in. The
    // factory's result is owned here and destroyed before the file is read. At least one frame is
    // needed, because connect takes the first.
    template <class Writer, class Factory>
    std::string write(Factory factory, std::vector<std::unique_ptr<DataFrame>>& frames) {
        {
            std::unique_ptr<Writer> writer(factory(&g, 0));
            writer->connect(frames.front().get());
            for (auto& frame : frames) {
                writer->mInFrame = frame.get();
                EXPECT_EQ(writer->run(true), kRunFrame);
            }
            writer->finishOutput();
        }
        return krvtest::read_file(name);
    }
    std::string peaks(std::unique_ptr<DataFrame> frame) {
        // The frame is moved in with push_back because an initializer list would have to copy it,
        // which a unique_ptr does not allow.
        std::vector<std::unique_ptr<DataFrame>> frames;
        frames.push_back(std::move(frame));
        return write<Ocanal_Data_Ampfreq>(new_oca_data_ampfreq, frames);
    }
    std::string masks(std::unique_ptr<DataFrame> frame) {
        // The kind stays at 4 after the call, so a later call to peaks in the same test would run
        // with it.
        g.mDataOut.mDataKind = 4;
        std::vector<std::unique_ptr<DataFrame>> frames;
        frames.push_back(std::move(frame));
        return write<Ocanal_Data_Mask>(new_oca_data_mask, frames);
    }

    krvtest::TempDir dir;
    std::string name;
    Globals g;
};

TEST_F(PeakWriterTest, SelectionOfTheStrongest) {
    const auto f = twelve_frequencies();
    // With limit 5 the indices 9, 7, 5, 3, 1 stand for 300, 500, 700, 900 and 1100 Hz. When the
    // limit does not bite, the peaks stay in their given order, here falling frequency.
    const struct {
        int limit;
        std::vector<int> peaks;  // the peaks written, in order
        int number;
    } cases[] = {
        // The five strongest (0.9, 0.8, 0.7, 0.6, 0.4) by rising frequency.
        {5, {9, 7, 5, 3, 1}, 5},
        {20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},
        // No limit: "number" is last index - first index + 1 of the 12-pair frame.
        {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        g.mDataOut.mNumPeaks = c.limit;
        useName("p.sdif");
        g.mDataOut.mSdifOut = true;
        peaks(make_frame(pairs(kAmplitudes), f));
        const SdifContents file = krvtest::read_sdif(name);
        const auto frames = file.with("1PIC");
        ASSERT_EQ(frames.size(), 1u);
        const Pelmar::SDIFMatrix& m = frames[0]->GetMatrix(0u);
        // Checked before the loop, which uses the row number as an index into c.peaks.
        ASSERT_EQ(m.RowCount(), static_cast<int>(c.peaks.size()));
        ASSERT_EQ(m.ColumnCount(), 4);
        for (int i = 0; i < m.RowCount(); ++i) {
            EXPECT_FLOAT_EQ(m.Get<float>(i, 0), f[c.peaks[i]]) << i;
            EXPECT_FLOAT_EQ(m.Get<float>(i, 1), kAmplitudes[c.peaks[i]]) << i;
            EXPECT_FLOAT_EQ(m.Get<float>(i, 2), 0.5f) << i;
            EXPECT_EQ(m.Get<float>(i, 3), 1.0f) << i;
        }
        EXPECT_EQ(file.value("NumChannels"), "1");
        EXPECT_EQ(file.value("Soundfile"), "/sounds/in.wav");
        EXPECT_EQ(file.value("SampleRate"), "44100.000000");
        EXPECT_NE(file.value("Command"), "<absent>");

        // The same settings now give a text table holding only "n". It appears once for the frame
        // rather than once per peak, hence the one-element vector.
        g.mDataOut.mSdifOut = false;
        g.mDataOut.mAsciiOut = true;
        g.mDataOut.mDataColumns = "n";
        useName("p.txt");
        EXPECT_EQ(numbers(peaks(make_frame(pairs(kAmplitudes), f))), std::vector<double>{double(c.number)});
        // Puts the columns and the text flag back, so the next case starts its SDIF part from the
        // same settings as the first.
        g.mDataOut.mDataColumns = nullptr;
        g.mDataOut.mAsciiOut = false;
    }
}

TEST_F(PeakWriterTest, TableColumns) {
    g.mDataOut.mAsciiOut = true;
    // The "i" column is the bin nearest the frequency, not the place in the list: 441 / 43.07 is
    // 10.24, printed as 10. Midicents are cut to whole numbers, 6903.93 to 6903. With amplitude 2
    // and phase 0.5, "pr" is 2 cos 0.5 = 1.755165 and "pi" is 2 sin 0.5 = 0.958851. Pairs carry no
    // weight, so "w" is 0.
    const struct {
        const char* columns;
        std::vector<float> amplitudes;
        std::vector<float> frequencies;
        std::string text;
    } cases[] = {
        {nullptr, {0.5f, 0.25f}, {441.0f, 880.0f}, "\n\n\n0.500000\t441.000000\t\n0.250000\t880.000000\t"},
        {"i,midicents", {0.5f}, {441.0f}, "\n\n\n10\t6903.000000\t"},
        {"adb,amp", {0.0f}, {441.0f}, "\n\n\n-400.000000\t0.000000\t"},
        {"pr,pi,ph,w", {2.0f}, {100.0f}, "\n\n\n1.755165\t0.958851\t0.500000\t0.000000\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns ? c.columns : "default");
        g.mDataOut.mDataColumns = c.columns;
        EXPECT_EQ(peaks(make_frame(pairs(c.amplitudes), c.frequencies)), c.text);
    }
}

TEST_F(PeakWriterTest, FixedStream) {
    useName("s.sdif");
    g.mDataOut.mSdifOut = true;
    // Without this flag the number below is not meant to apply; with it, the frame has to carry
    // stream 2 although the input has one channel.
    g.mDataOut.mOutChannelGiven = true;
    g.mDataOut.mOutChannel = 2;
    peaks(make_frame(pairs({0.5f}), {441.0f}));
    const auto file = krvtest::read_sdif(name);
    ASSERT_EQ(file.with("1PIC").size(), 1u);
    EXPECT_EQ(file.with("1PIC")[0]->GetStreamID(), 2);
}

// Mask records: amplitude, phase, mask amplitude, perceived frequency, weight.
std::vector<float> mask_records(const std::vector<std::vector<float>>& peaks) {
    // Simply joins the records, so each must have exactly five floats; a shorter one would shift
    // all those after it.
    std::vector<float> data;
    for (const auto& p : peaks) data.insert(data.end(), p.begin(), p.end());
    return data;
}

TEST_F(PeakWriterTest, MaskSdif) {
    useName("m.sdif");
    g.mDataOut.mSdifOut = true;
    // Small enough to leave out the peaks with a NaN. By weight 400 Hz (0.9) comes first; among
    // the weights of 0.5, 200 Hz (amplitude 0.3) precedes 100 Hz (0.1), and 600 Hz follows with
    // its NaN amplitude.
    g.mDataOut.mNumPeaks = 3;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Equal weights order by falling amplitude; NaN weights and amplitudes sort last.
    const auto records = mask_records({{0.1f, 0, 1, 2, 0.5f},
                                       {0.3f, 0, 3, 4, 0.5f},
                                       {nan, 0, 5, 6, nan},
                                       {0.2f, 0, 7, 8, 0.9f},
                                       {0.9f, 0, 9, 10, nan},
                                       {nan, 0, 11, 12, 0.5f}});
    masks(make_frame(records, {100, 200, 300, 400, 500, 600}));
    const SdifContents file = krvtest::read_sdif(name);
    // A matrix type outside the standard set has to be declared in the file, so the declarations
    // are searched for the type, a column name and the matrix role.
    EXPECT_NE(file.types.find("XPER"), std::string::npos) << file.types;
    EXPECT_NE(file.types.find("sndpressexcess"), std::string::npos) << file.types;
    EXPECT_NE(file.types.find("Perceptual_features"), std::string::npos) << file.types;
    const auto frames = file.with("1PIC");
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0]->GetNbMatrix(), 2u);
    const Pelmar::SDIFMatrix& peaks = frames[0]->GetMatrix(0u);
    const Pelmar::SDIFMatrix& features = frames[0]->GetMatrix(1u);
    // Ordered by weight, not by rising frequency as the plain peak writer does under a limit.
    const std::vector<float> expected = {400, 200, 100};
    ASSERT_EQ(peaks.RowCount(), 3);
    ASSERT_EQ(features.RowCount(), 3);
    ASSERT_EQ(features.ColumnCount(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(peaks.Get<float>(i, 0), expected[i]) << i;
        EXPECT_EQ(peaks.Get<float>(i, 3), 1.0f);
        // Turns the frequency back into its record number: 400 Hz gives 3, so the row is compared
        // with records[17] to records[19], which are 7, 8 and 0.9.
        const int e = static_cast<int>(expected[i] / 100) - 1;
        for (int j = 0; j < 3; ++j) EXPECT_FLOAT_EQ(features.Get<float>(i, j), records[5 * e + 2 + j]) << i << j;
    }
}

TEST_F(PeakWriterTest, MaskColumns) {
    g.mDataOut.mAsciiOut = true;
    // The five values all differ, so a column filled from the wrong field shows up in the text.
    const auto records = mask_records({{0.5f, 1.0f, -3.0f, 441.5f, -1.0f}});
    // The mask type chooses the default columns: 1 shows the mask amplitude, 2 the perceived
    // frequency, 4 the weight, and 6 combines those of 2 and 4. "pr", "pi" and "ph" are 0 even
    // though the record has phase 1.
    const struct {
        int maskType;
        const char* columns;
        std::string text;
    } cases[] = {
        {1, nullptr, "\n\n\n441.000000\t-3.000000\t-6.020600\t"},
        {2, nullptr, "\n\n\n441.000000\t441.500000\t-6.020600\t"},
        {4, nullptr, "\n\n\n441.000000\t-6.020600\t-1.000000\t"},
        {6, nullptr, "\n\n\n441.000000\t441.500000\t-6.020600\t-1.000000\t"},
        {6, "pr,pi,ph,spl,tsp,w,amp", "\n\n\n0.000000\t0.000000\t0.000000\t-3.000000\t441.500000\t-1.000000\t0.500000\t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maskType);
        g.mAnalysis[0].mMaskType = c.maskType;
        g.mDataOut.mDataColumns = c.columns;
        EXPECT_EQ(masks(make_frame(records, {441.0f})), c.text);
    }
    // Mask type 1: every weight -1; a limit keeps a set of L peaks.
    g.mAnalysis[0].mMaskType = 1;
    // A single column makes each number read back stand for one peak.
    g.mDataOut.mDataColumns = "f";
    g.mDataOut.mNumPeaks = 2;
    const auto many = mask_records({{0.1f, 0, 0, 0, -1}, {0.2f, 0, 0, 0, -1}, {0.3f, 0, 0, 0, -1}, {0.4f, 0, 0, 0, -1}});
    // Which two is not specified; they are ordered by falling amplitude (here falling frequency).
    const auto kept = numbers(masks(make_frame(many, {1, 2, 3, 4})));
    ASSERT_EQ(kept.size(), 2u);
    // With equal weights the amplitude decides. Amplitude rises with frequency in these records,
    // so the stronger of the two kept peaks also has the higher frequency.
    EXPECT_GT(kept[0], kept[1]);
    for (double f : kept) EXPECT_TRUE(f >= 1 && f <= 4) << f;
}

TEST_F(PeakWriterTest, AmpphaseFrequencies) {
    g.mDataOut.mDataKind = 2;
    g.mDataOut.mAsciiOut = true;
    g.mDataOut.mDataColumns = "freq,amp";
    // A steady sinusoid at bin 10 of 17 bins (FFT size 32), hop 8: the phase of bin 10 turns
    // by 2 pi 10 8 / 32 a frame.
    constexpr int kBins = 17, kN = 32, kHop = 8;
    // 17 bins belong to an FFT of 32, which gives 1378.125 Hz per bin and 13781.25 Hz for bin 10.
    // The settings and the window length still say 1024, which the expected value does not use.
    const double spacing = double(kRate) / kN;
    std::vector<std::unique_ptr<DataFrame>> frames;
    for (int t = 0; t < 3; ++t) {
        std::vector<float> data(2 * kBins, 0.0f);
        data[20] = 1.0f;
        // The phase grows by 5 pi a frame and is folded into the range from -pi to pi, so it
        // alternates between half a turn and about 0. The pair of bin 10 sits at indices 20 and
        // 21.
        data[21] = static_cast<float>(std::remainder(2 * std::numbers::pi * 10 * kHop * (t + 1) / kN, 2 * std::numbers::pi));
        auto frame = make_frame(data, {});
        // Replaces the 1024 set by make_frame. The frames carry no frequencies, so the expected
        // ones rest on the phase change over this hop.
        frame->mHeader.inframeStep = kHop;
        frames.push_back(std::move(frame));
    }
    const auto values = numbers(write<Ocanal_Data_Ampphase>(new_oca_data_ampphase, frames));
    ASSERT_EQ(values.size(), 3u * 2 * kBins);
    // Starts at 1 because the first frame has no earlier phase to compare with. Each row holds two
    // numbers, so bin 10 of frame 1 is at index 2 * 27 = 54, with its amplitude at 55.
    for (int t = 1; t < 3; ++t) {
        EXPECT_NEAR(values[2 * (t * kBins + 10)], 10 * spacing, 1e-2) << t;
        EXPECT_EQ(values[2 * (t * kBins + 10) + 1], 1.0);
    }

    // No SDIF form.
    g.mDataOut.mSdifOut = true;
    useName("a.sdif");
    std::string text;
    try {
        // Creating the writer is already expected to throw; no frame is connected.
        std::unique_ptr<Ocanal_Data_Ampphase> writer(new_oca_data_ampphase(&g, 0));
    } catch (const krv_2_99_94::KRVError& e) {
        text = e.what();
    }
    std::string expected;
    format_string(expected, lang_getmessage("ocanal-data:nosdifsupport"), name.c_str());
    EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST_F(PeakWriterTest, SdifOpenFailure) {
    g.mDataOut.mSdifOut = true;
    // The subdirectory "missing" is not created, so the file cannot be opened.
    useName("missing/p.sdif");
    std::string text;
    try {
        peaks(make_frame(pairs({0.5f}), {441.0f}));
    } catch (const krv_2_99_94::KRVError& e) {
        text = e.what();
    }
    // Both searches also fail when nothing was thrown, because text is then empty.
    EXPECT_NE(text.find("Ocanal_Data_Ampfreq::connect"), std::string::npos) << text;
    std::string open;
    format_string(open, lang_getmessage("ocanal-data:openerror"), name.c_str());
    EXPECT_NE(text.find(open), std::string::npos) << text;
}

}  // namespace
