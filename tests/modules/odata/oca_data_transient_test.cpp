// The spectral-difference markers on hand-made amplitude spectra of 513 bins, hop 128: steps up
// and down, silence, a floor above the signal, the refused representations and the entries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/globals.h"
#include "driver/krverror.h"
#include "driver/langmessages.h"
#include "modules/connexion.h"
#include "modules/odata/oca-data-transient.h"
#include "sdif_files.h"
#include "test_support.h"

using krvtest::SdifContents;

namespace {

constexpr int kBins = 513;
constexpr int kRate = 44100;
constexpr int kHop = 128;

double frame_time(int i) { return double(kHop) * (i + 1) / kRate; }

std::unique_ptr<DataFrame> make_frame(float amplitude, int index, uint32_t code = kReprAmpPhase) {
    auto frame = std::make_unique<DataFrame>(2 * kBins, code, true);
    for (int k = 0; k < kBins; ++k) {
        frame->mData[2 * k] = amplitude;
        frame->mData[2 * k + 1] = 0.0f;
    }
    FrameHeader& h = frame->mHeader;
    h.mSampleRate = kRate;
    h.inframeStep = kHop;
    h.inSegEndTime = frame_time(index);
    h.mSampleCount = kHop;
    h.mExt.mWinLength = 1024;
    h.mExt.mNormFact = 1.0f;
    return frame;
}

class TransientWriterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        sdif_library_setup();
    }

    TransientWriterTest() {
        g.mNumChannels = 1;
        g.mInputPath = "/sounds/in.wav";
        g.mDataOut.mDataOut = true;
        g.mDataOut.mSdifOut = true;
        g.mDataOut.mDataKind = 7;
        g.mDataOut.mOTMode = 2;
        name = (dir.path() / "d.sdif").string();
        g.mProc.mOutName = name.c_str();
    }

    // Frames 0 .. 29 with the amplitude `before` until frame 10 and `after` from it.
    SdifContents write(float before, float after) {
        {
            std::unique_ptr<Ocanal_Data_Transient> writer(new_oca_data_transient(&g, 0));
            auto first = make_frame(before, 0);
            writer->connect(first.get());
            for (int i = 0; i < 30; ++i) {
                auto frame = make_frame(i < 10 ? before : after, i);
                writer->mInFrame = frame.get();
                EXPECT_EQ(writer->run(true), kRunFrame);
            }
            writer->finishOutput();
        }
        return krvtest::read_sdif(name);
    }

    krvtest::TempDir dir;
    std::string name;
    Globals g;
};

TEST_F(TransientWriterTest, MarkersAtTheSteps) {
    const struct {
        float before, after;
        int direction;
        const char* minimum;
        int markers;
        double value;
    } cases[] = {
        {0.0f, 1.0f, 1, "", 1, 0.8},
        {1.0f, 0.0f, -1, "", 1, 1.0},
        {0.0f, 0.0f, 1, "", 0, 0},
        {0.0f, 0.0f, -1, "", 0, 0},
        // Everything below the floor: no rise, not even at the start.
        {0.2f, 0.2f, 1, "0.5", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " -> " << c.after << " direction " << c.direction);
        g.mDataOut.mSign = c.direction;
        g.mAnalysis[0].mTdMina = c.minimum;
        const SdifContents file = write(c.before, c.after);
        ASSERT_TRUE(file.opened);
        const auto markers = file.with("1MRK");
        ASSERT_EQ(static_cast<int>(markers.size()), c.markers);
        EXPECT_EQ(file.value("DistanceDirection"), c.direction > 0 ? "1" : "-1");
        EXPECT_EQ(file.value("transientMode"), "2");
        EXPECT_EQ(file.value("NumChannels"), "1");
        if (c.markers == 0) continue;
        EXPECT_NEAR(markers[0]->GetTime(), frame_time(10), 1e-6);
        const Pelmar::SDIFMatrix& distance = markers[0]->GetMatrix(0u);
        EXPECT_EQ(distance.GetStringSignature(), "XASD");
        EXPECT_NEAR(distance.Get<double>(0, 0), c.value, 1e-6);
        EXPECT_EQ(distance.Get<double>(0, 1), double(c.direction));
    }
}

TEST_F(TransientWriterTest, RefusedRepresentations) {
    const struct {
        uint32_t code;
        const char* key;
    } cases[] = {
        {kReprComplex, "oca-data-transient:badffttype"},
        {kReprSignal, "ocanal-data:badffttype"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::string text;
        try {
            std::unique_ptr<Ocanal_Data_Transient> writer(new_oca_data_transient(&g, 0));
            auto frame = make_frame(1.0f, 0, c.code);
            writer->connect(frame.get());
            writer->mInFrame = frame.get();
            writer->run(true);
        } catch (const krv_2_99_94::KRVError& e) {
            text = e.what();
        }
        EXPECT_NE(text.find(lang_getmessage(c.key)), std::string::npos) << text;
        EXPECT_NE(text.find("run_oca_data_transient"), std::string::npos) << text;
    }
}

}  // namespace
