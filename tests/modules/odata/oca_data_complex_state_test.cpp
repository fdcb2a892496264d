// The frame-state form of the spectrum writer (template mode 7) on hand-made 5-bin frames: the
// file layout, the settings frame, the refused frames and the cells a frame without maxima leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/odata/frame_state_fixture.h"
#include "runtime/langmessages.h"

using krvtest::kStateBins;
using krvtest::SdifContents;
using Pelmar::SDIFMatrix;

namespace {

// Gives a std::string so that comparing it with an entry of kOrder compares characters and not two
// pointers.
std::string text_of(const SDIFMatrix& m) { return m.GetStringSignature(); }

// The position in this list is the index of the matrix in each data frame, so GetMatrix(1u) is the
// spectrum "1GB7" and GetMatrix(16u) is "XG7E". The index numbers in the tests below depend on
// this order.
const char* const kOrder[] = {"IGBF", "1GB7", "XG70", "XG71", "XG72", "XG73", "XG74", "XG75",
                              "XG76", "XG77", "XG78", "XG79", "XG7A", "XG7B", "XG7C", "XG7D",
                              "XG7E", "XG7F", "XG7G", "XG7H", "XG7I", "XG7J"};

class FrameStateWriterTest : public ::testing::Test {
protected:
    // Made anew for each test, so settings changed through w.g and the file written do not reach
    // the next test.
    krvtest::StateFileWriter w;
};

// Two steps give four frames: the header, the settings frame and two data frames. The test goes
// through them in that order, then checks the order of the type declarations.
TEST_F(FrameStateWriterTest, LayoutOfHeaderSettingsAndDataFrames) {
    auto frame = krvtest::make_state_frame();
    const SdifContents file = w.write(*frame, 2);
    ASSERT_TRUE(file.opened);
    EXPECT_EQ(file.value("GabaritMode"), "7");
    ASSERT_EQ(file.frames.size(), 4u);

    const Pelmar::SDIFFrame& header = file.frames[0];
    EXPECT_EQ(std::string(sdif::SdifSignatureAsText(header.GetSignature())), "IGBG");
    EXPECT_EQ(header.GetStreamID(), 1);
    EXPECT_EQ(krvtest::sdif_column(header.GetMatrix(0u), 4), std::vector<double>{2.0});  // frames counted
    EXPECT_EQ(header.GetMatrix(0u).Get<double>(0, 0), 7.0);
    EXPECT_EQ(header.GetMatrix(0u).Get<double>(0, 3), 8.0);

    const Pelmar::SDIFFrame& settings = file.frames[1];
    EXPECT_EQ(std::string(sdif::SdifSignatureAsText(settings.GetSignature())), "XIG7");
    EXPECT_EQ(settings.GetStreamID(), 2);
    // The settings frame lies before time 0, so it precedes the data frames at 0.125, and it has
    // stream 2, apart from the header's 1 and the data's 0.
    EXPECT_EQ(settings.GetTime(), -0.5);
    ASSERT_EQ(settings.GetNbMatrix(), 1u);
    const SDIFMatrix& values = settings.GetMatrix(0u);
    EXPECT_EQ(values.GetDataType(), sdif::eFloat8);
    ASSERT_EQ(values.ColumnCount(), 13);
    EXPECT_EQ(values.Get<double>(0, 6), 7.0);   // minimum oversampling
    EXPECT_EQ(values.Get<double>(0, 10), 0.0);  // transposition mode
    EXPECT_EQ(values.Get<double>(0, 11), 2.0);  // hanning

    for (const Pelmar::SDIFFrame* data : krvtest::state_frames(file)) {
        EXPECT_EQ(data->GetStreamID(), 0);
        EXPECT_EQ(data->GetTime(), 0.125);  // the frame time, not the segment end
        ASSERT_EQ(data->GetNbMatrix(), 22u);
        // Compares signatures one by one, since all 22 matrices are expected in each frame even
        // when their vectors are empty; the fixture fills none of the peak vectors.
        for (unsigned i = 0; i < 22; ++i) EXPECT_EQ(text_of(data->GetMatrix(i)), kOrder[i]) << i;
        EXPECT_EQ(data->GetMatrix(0u).GetDataType(), sdif::eUInt4);
        const SDIFMatrix& spectrum = data->GetMatrix(1u);
        EXPECT_EQ(spectrum.GetDataType(), sdif::eFloat4);
        ASSERT_EQ(spectrum.RowCount(), kStateBins);
        // Bin 2 of the fixture frame, in the order frequency, amplitude, phase: 1000 * 2 + 3.5 =
        // 2003.5, then 0.1 * 3 = 0.3, then 0.2 * 2 - 0.3 = 0.1.
        EXPECT_FLOAT_EQ(spectrum.Get<float>(2, 0), 2003.5f);
        EXPECT_FLOAT_EQ(spectrum.Get<float>(2, 1), 0.3f);
        EXPECT_FLOAT_EQ(spectrum.Get<float>(2, 2), 0.1f);
        EXPECT_EQ(data->GetMatrix(2u).Get<double>(0, 0), 0.25);  // inSegEndTime
        EXPECT_EQ(data->GetMatrix(2u).Get<double>(0, 9), 2500.5);
        // The value of mSonie. The fixture gives its scalars different values, so a value stored
        // in the wrong column shows up as a mismatch.
        EXPECT_EQ(data->GetMatrix(3u).Get<float>(0, 11), 7.5f);
        EXPECT_EQ(data->GetMatrix(4u).Get<int>(0, 3), 0x800);
        EXPECT_EQ(data->GetMatrix(4u).Get<int>(0, 9), 0);  // no flag set
        EXPECT_EQ(data->GetMatrix(5u).RowCount(), 0);      // no subsegments
    }

    // Declarations: settings, channel list, state matrices, then the spectrum and the frame type.
    size_t last = 0;
    // Each search starts where the previous name was found, so a declaration that stands too early
    // is not found and the assertion fails. This checks the order as well as the presence.
    for (const char* name : {"XIG7", "XICP", "XG70", "XG71", "XG79", "XG7J", "1GB7"}) {
        const size_t at = file.types.find(name, last);
        ASSERT_NE(at, std::string::npos) << name;
        last = at;
    }
    EXPECT_NE(file.types.find("resampler_max_bp_transpose"), std::string::npos);
    EXPECT_NE(file.types.find("mvICPSChans"), std::string::npos);
}

// The precision setting asks for doubles, yet the state spectrum must stay 4-byte float.
TEST_F(FrameStateWriterTest, SpectrumStaysFloat32WithDoublePrecision) {
    w.g.mDataOut.mPrecision = 'd';
    auto frame = krvtest::make_state_frame();
    const SdifContents file = w.write(*frame);
    ASSERT_EQ(krvtest::state_frames(file).size(), 1u);
    EXPECT_EQ(krvtest::state_frames(file)[0]->GetMatrix(1u).GetDataType(), sdif::eFloat4);
}

// The resampler flag adds four columns, 13 to 17, and a non-empty channel list adds a second
// matrix. The two are varied separately to show that each changes just its own part of the frame.
TEST_F(FrameStateWriterTest, SettingsFrameWithResamplerAndChannelList) {
    const struct {
        const char* name;
        bool resampler;
        std::vector<int> channels;
        int columns;
        unsigned matrices;
    } cases[] = {
        {"plain", false, {}, 13, 1u},
        {"resampler settings", true, {}, 17, 1u},
        {"channel list", false, {0, 1}, 13, 2u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new writer per case, not the fixture's w, so that the flag and the channel list of one
        // case cannot carry over and the file is a different one.
        krvtest::StateFileWriter writer;
        writer.g.mDataOut.mDataFrameTrans = c.resampler;
        // Set in all three cases: the plain one still has 13 columns, so the transposition alone
        // does not add the resampler columns. When they are added, the constant curve gives 700 in
        // both column 15 and column 16.
        writer.g.mBPF.setConstant(BPT_TRANSPOSITION, 700.0);
        writer.g.mProc.mIcpsChannels = c.channels;
        auto frame = krvtest::make_state_frame();
        const SdifContents file = writer.write(*frame);
        const auto settings = file.with("XIG7");
        ASSERT_EQ(settings.size(), 1u);
        ASSERT_EQ(settings[0]->GetNbMatrix(), c.matrices);
        const SDIFMatrix& values = settings[0]->GetMatrix(0u);
        ASSERT_EQ(values.ColumnCount(), c.columns);
        if (c.resampler) {
            EXPECT_EQ(krvtest::sdif_column(values, 13)[0], 0.0);
            EXPECT_EQ(krvtest::sdif_column(values, 14)[0], 0.0);
            EXPECT_EQ(krvtest::sdif_column(values, 15)[0], 700.0);
            EXPECT_EQ(krvtest::sdif_column(values, 16)[0], 700.0);
        }
        if (!c.channels.empty()) {
            const SDIFMatrix& list = settings[0]->GetMatrix(1u);
            EXPECT_EQ(list.GetDataType(), sdif::eInt4);
            EXPECT_EQ(krvtest::sdif_column(list, 0), (std::vector<double>{0.0, 1.0}));
        }
    }
}

TEST_F(FrameStateWriterTest, RefusedFrames) {
    // Changing the code alone leaves the sizes and the frequency vector valid, so the refusal can
    // rest on the representation and nothing else.
    auto polar = krvtest::make_state_frame();
    polar->mCode = kReprAmpPhase;
    const std::string code = w.failure(*polar);
    EXPECT_NE(code.find("run_oca_data_complex"), std::string::npos) << code;
    EXPECT_NE(code.find(lang_getmessage("ocanal-data:badffttype")), std::string::npos) << code;

    // Frames that are not analysis frames of the writer's size (those of another method) are
    // refused as a kind this output cannot write.
    auto noFrequencies = krvtest::make_state_frame();
    // Three frequencies for five bins, while the code and the frame class remain right.
    noFrequencies->mFreq.resize(3);
    const std::string sizes = w.failure(*noFrequencies);
    EXPECT_NE(sizes.find(lang_getmessage("ocanal-data:badffttype")), std::string::npos) << sizes;

    // A plain DataFrame with the full 10 values and 5 frequencies, so its sizes give no ground for
    // refusal. What differs from a state frame is its class and its representation code.
    DataFrame plain(2 * kStateBins, kReprAmpFreq, true);
    plain.mFreq.resize(kStateBins);
    const std::string kind = w.failure(plain);
    EXPECT_NE(kind.find(lang_getmessage("ocanal-data:badffttype")), std::string::npos) << kind;
}

// A frame with minima but no maxima stores zeros in the maxima column, not the previous frame's.
TEST_F(FrameStateWriterTest, PeakMatrixWithoutMaximaHoldsZeros) {
    auto frame = krvtest::make_state_frame();
    // Step 0 has 2 maxima and 3 minima, so the matrix has 3 rows and the short maxima column is
    // padded: {2, 3, 0}. Step 1 has no maxima and 2 minima. If the cells were not cleared, the
    // first column would still read {2, 3} from the frame before.
    const SdifContents file = w.write(*frame, 2, [&](int step) {
        if (step == 0) {
            krvtest::fill(frame->mvMaxPos, {2, 3});
            krvtest::fill(frame->mvMinPos, {1, 2, 4});
            krvtest::fill(frame->mvMinPosAdj, {1, 3, 4});
        } else {
            frame->mvMaxPos.resize(0);
            krvtest::fill(frame->mvMinPos, {0, 4});
            krvtest::fill(frame->mvMinPosAdj, {0, 4});
        }
    });
    const auto frames = krvtest::state_frames(file);
    ASSERT_EQ(frames.size(), 2u);
    // Matrix 16 holds the maxima, the minima and the adjusted minima in columns 0 to 2, with as
    // many rows as the longest of them here.
    const SDIFMatrix& first = frames[0]->GetMatrix(16u);
    EXPECT_EQ(krvtest::sdif_column(first, 0), (std::vector<double>{2, 3, 0}));
    EXPECT_EQ(krvtest::sdif_column(first, 1), (std::vector<double>{1, 2, 4}));
    const SDIFMatrix& second = frames[1]->GetMatrix(16u);
    EXPECT_EQ(krvtest::sdif_column(second, 0), (std::vector<double>{0, 0}));
    EXPECT_EQ(krvtest::sdif_column(second, 1), (std::vector<double>{0, 4}));
    EXPECT_EQ(krvtest::sdif_column(second, 2), (std::vector<double>{0, 4}));
}

}  // namespace
