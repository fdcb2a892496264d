// The voicing and glottal-source writers on hand-made frames: the 1VUV frames of the cut-off
// frequency, the XGLO frames per frame, and the merging of glottal closure candidates.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modules/connexion.h"
#include "modules/odata/oca-data-voicing.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "sdif_files.h"
#include "test_support.h"

using krvtest::SdifContents;

namespace {

constexpr int kRate = 8000;
constexpr int kBins = 5;  // 5 bins: the horizon lies 5 / 8000 s before the frame's end

// One analysis frame: its end time, and its voicing and closure values.
struct FrameValues {
    // The tests fill this structure by position, so the order of the members matters: {0.1, 1000,
    // 100, 0.1100, 0.2} is time, cut-off frequency, f0, closure time and Rd score. The time has no
    // default that makes sense and is always given.
    double time;
    double vuf = 1000.0;
    double f0 = 100.0;
    // A negative closure time means that the frame has no closure. In the same way a negative vuf
    // means no value, while a vuf of zero is a real value that marks an unvoiced frame.
    double gci = -1.0;
    double rdscore = 0.5;
    double rd = 1.0;
    bool origTimes = true;
};

std::unique_ptr<DataFrame> make_frame(const FrameValues& v, bool extended = true) {
    auto frame = std::make_unique<DataFrame>(2 * kBins, kReprAmpFreq, extended);
    FrameHeader& h = frame->mHeader;
    h.mSampleRate = kRate;
    h.inframeStep = 8;
    h.inSegEndTime = v.time;
    h.mSampleCount = 7;
    // When the flag is off the list of original times stays empty, which VufFrames uses for a
    // frame that must not be written. Otherwise the last entry equals the frame's end time.
    if (v.origTimes) {
        h.origTimes.resize(2);
        h.origTimes[0] = v.time - 0.001;
        h.origTimes[1] = v.time;
    }
    // The extended fields are filled only when the frame was constructed with an extended header;
    // the plain variant is there to provoke the writer's error.
    if (extended) {
        h.mExt.mWinLength = 8;
        h.mExt.mVUFreq = v.vuf;
        h.mExt.mF0 = v.f0;
        h.mExt.mGCI = v.gci;
        h.mExt.mRd = v.rd;
        h.mExt.mRdscore = v.rdscore;
    }
    return frame;
}

class VoicingWriterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        krvtest::load_built_catalogue();
        sdif_library_setup();
    }

    VoicingWriterTest() {
        g.mNumChannels = 1;
        g.mInputPath = "/sounds/in.wav";
        g.mDataOut.mDataOut = true;
        g.mDataOut.mSdifOut = true;
        name = (dir.path() / "v.sdif").string();
        g.mProc.mOutName = name.c_str();
    }

    // Writer can't be deduced from the arguments and is named by the caller, while Factory is
    // deduced. The list of values must not be empty, because the first frame is also the one used
    // for connect.
    template <class Writer, class Factory>
    SdifContents write(Factory factory, const std::vector<FrameValues>& values) {
        {
            std::unique_ptr<Writer> writer(factory(&g, 0));
            // All frames are kept until the end of the block, so they are still alive when
            // finishOutput runs; the writer is then destroyed before the file is read.
            std::vector<std::unique_ptr<DataFrame>> frames;
            for (const FrameValues& v : values) frames.push_back(make_frame(v));
            writer->connect(frames.front().get());
            for (auto& frame : frames) {
                writer->mInFrame = frame.get();
                EXPECT_EQ(writer->run(true), kRunFrame);
            }
            writer->finishOutput();
        }
        return krvtest::read_sdif(name);
    }
    SdifContents vuf(const std::vector<FrameValues>& values) {
        g.mDataOut.mDataKind = 8;
        return write<Ocanal_Data_Vuf>(new_oca_data_vuf, values);
    }
    // With closures set, the file gets one XGLO frame per merged glottal closure; without it, one
    // per analysis frame, whether voiced or not.
    SdifContents glottis(const std::vector<FrameValues>& values, bool closures) {
        g.mDataOut.mDataKind = 10;
        g.mDataOut.mOGcomplex = closures;
        return write<Ocanal_Data_Glottis>(new_oca_data_glottis, values);
    }
    // The (time, Rd score) of every XGLO frame.
    static std::vector<std::pair<double, double>> closures(const SdifContents& file) {
        // The third matrix holds Rd in column 0 and its score in column 1. The score identifies
        // which of several candidates survived the merging.
        std::vector<std::pair<double, double>> found;
        for (const auto* frame : file.with("XGLO")) found.emplace_back(frame->GetTime(), frame->GetMatrix(2u).Get<double>(0, 1));
        return found;
    }

    krvtest::TempDir dir;
    std::string name;
    Globals g;
};

TEST_F(VoicingWriterTest, VufFrames) {
    FrameValues noTimes{0.3, 500.0};
    noTimes.origTimes = false;
    // Of the four frames two are dropped: the first for its negative frequency and the third for
    // its missing original times. The frequency of 0.0 at 0.2 is kept, since unvoiced is a result
    // too.
    const SdifContents file = vuf({{0.1, -1.0}, {0.2, 0.0}, noTimes, {0.4, 1234.5}});
    ASSERT_TRUE(file.opened);
    const auto frames = file.with("1VUV");
    ASSERT_EQ(frames.size(), 2u);
    const double expected[][2] = {{0.2, 0.0}, {0.4, 1234.5}};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_DOUBLE_EQ(frames[i]->GetTime(), expected[i][0]);
        ASSERT_EQ(frames[i]->GetNbMatrix(), 1u);
        EXPECT_EQ(frames[i]->GetMatrix(0u).GetStringSignature(), "1VUF");
        EXPECT_DOUBLE_EQ(frames[i]->GetMatrix(0u).Get<double>(0, 0), expected[i][1]);
    }
    EXPECT_EQ(file.value("NumChannels"), "1");
    EXPECT_EQ(file.value("SampleRate"), "8000.000000");
    EXPECT_EQ(file.value("Soundfile"), "/sounds/in.wav");
}

TEST_F(VoicingWriterTest, GlottisPerFrame) {
    // The second frame's values are in the order of FrameValues, so 0.7 is the score and 1.5 is
    // Rd; in the matrix the two appear the other way round.
    const SdifContents file = glottis({{0.1, 0.0, 0.0}, {0.2, 900.0, 110.0, -1.0, 0.7, 1.5}}, false);
    const auto frames = file.with("XGLO");
    ASSERT_EQ(frames.size(), 2u);  // the unvoiced frame too
    EXPECT_DOUBLE_EQ(frames[1]->GetTime(), 0.2);
    EXPECT_DOUBLE_EQ(frames[1]->GetMatrix(0u).Get<double>(0, 0), 110.0);
    EXPECT_DOUBLE_EQ(frames[1]->GetMatrix(1u).Get<double>(0, 0), 900.0);
    EXPECT_DOUBLE_EQ(frames[1]->GetMatrix(2u).Get<double>(0, 0), 1.5);
    // The tolerance leaves room for a score that has passed through a float, as 0.7 has no exact
    // form there; 110, 900 and 1.5 do, and are compared more strictly.
    EXPECT_NEAR(frames[1]->GetMatrix(2u).Get<double>(0, 1), 0.7, 1e-6);
    EXPECT_NE(file.types.find("XGRD"), std::string::npos);
    EXPECT_NE(file.types.find("RdShapeConfidence"), std::string::npos);
    EXPECT_NE(file.types.find("VoicedUnvoicedFrequency"), std::string::npos);
}

TEST_F(VoicingWriterTest, ClosureMerging) {
    // f0 100 Hz: period 10 ms. Closures at 0.100 and 0.110; then a candidate 0.2 ms from the
    // second one (within 0.75 periods, beyond 0.1 ms): the range after 0.100 decides. The frames'
    // horizon (0.1 - 5 / 8000) is before every closure: all are written at the end.
    const struct {
        const char* what;
        // The order of the frames is part of each case. In the second, 0.1098 and 0.1100 both lie
        // in the range of 0.97 to 1.03 periods after 0.1000, so the score decides and 0.6 beats
        // 0.2. In the first there is no earlier closure to measure a range from, so the later 0.9
        // doesn't replace 0.1.
        std::vector<FrameValues> frames;
        std::vector<std::pair<double, double>> written;
    } cases[] = {
        {"first closure keeps its first candidate",
         {{0.1, 1000, 100, 0.1000, 0.1}, {0.1, 1000, 100, 0.1001, 0.9}},
         {{0.1000, 0.1}}},
        {"better candidate in range replaces",
         {{0.1, 1000, 100, 0.1000, 0.5}, {0.1, 1000, 100, 0.1100, 0.2}, {0.1, 1000, 100, 0.1098, 0.6}},
         {{0.1000, 0.5}, {0.1098, 0.6}}},
        {"worse candidate in range is discarded",
         {{0.1, 1000, 100, 0.1000, 0.5}, {0.1, 1000, 100, 0.1100, 0.6}, {0.1, 1000, 100, 0.1098, 0.2}},
         {{0.1000, 0.5}, {0.1100, 0.6}}},
        // 0.1105 lies outside (0.1097, 0.1103): the candidate in range replaces it whatever its score.
        {"candidate in range replaces one out of range",
         {{0.1, 1000, 100, 0.1000, 0.5}, {0.1, 1000, 100, 0.1105, 0.9}, {0.1, 1000, 100, 0.1103 - 0.0002, 0.1}},
         {{0.1000, 0.5}, {0.1101, 0.1}}},
        {"unvoiced and closure-less frames are skipped",
         {{0.1, 0.0, 100, 0.1000, 0.5}, {0.1, 1000, 100, -1.0, 0.5}, {0.1, 1000, 100, 0.1500, 0.5}},
         {{0.1500, 0.5}}},
        {"new closures are kept in time order",
         {{0.1, 1000, 100, 0.1200, 0.5}, {0.1, 1000, 100, 0.1000, 0.5}, {0.1, 1000, 100, 0.1100, 0.5}},
         {{0.1000, 0.5}, {0.1100, 0.5}, {0.1200, 0.5}}},
    };
    // In the out-of-range case the last candidate is 0.1103 - 0.0002 = 0.1101, inside the range,
    // and wins with 0.1 against 0.9. In the last case the closures arrive as 0.12, 0.10, 0.11,
    // each a full period or more from the others, so all three are kept and only sorted.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto written = closures(glottis(c.frames, true));
        ASSERT_EQ(written.size(), c.written.size());
        for (size_t i = 0; i < written.size(); ++i) {
            // The limit of 1e-9 s is finer than the spacing of floats near 0.1, about 7e-9, so
            // closure times have to be carried in double all the way to the file.
            EXPECT_NEAR(written[i].first, c.written[i].first, 1e-9) << i;
            EXPECT_NEAR(written[i].second, c.written[i].second, 1e-6) << i;
        }
    }
}

TEST_F(VoicingWriterTest, ClosuresWaitForTheHorizon) {
    g.mDataOut.mDataKind = 10;
    g.mDataOut.mOGcomplex = true;
    // The writer is driven by hand here because the pending list has to be examined between two
    // runs, which the write helper doesn't allow.
    std::unique_ptr<Ocanal_Data_Glottis> writer(new_oca_data_glottis(&g, 0));
    auto first = make_frame({0.1, 1000, 100, 0.0995, 0.5});
    writer->connect(first.get());
    writer->mInFrame = first.get();
    writer->run(true);
    // The horizon of the frame is 0.1 - 5 / 8000 = 0.099375: the closure stays pending.
    EXPECT_EQ(writer->mPending.size(), 1u);
    auto later = make_frame({0.2, 1000, 100, 0.1995, 0.5});
    writer->mInFrame = later.get();
    writer->run(true);
    // The size is again one, but for another closure: the new horizon is 0.2 - 0.000625 =
    // 0.199375, so 0.0995 has been written and 0.1995 now waits. The check of the front entry
    // tells the two apart.
    EXPECT_EQ(writer->mPending.size(), 1u);
    EXPECT_NEAR(writer->mPending.front().mGCI, 0.1995, 1e-12);
    // No later frame will move the horizon on, so finishOutput has to write what is still pending;
    // without that the second closure would be missing from the file.
    writer->finishOutput();
    writer.reset();
    const auto written = closures(krvtest::read_sdif(name));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_NEAR(written[0].first, 0.0995, 1e-9);
    EXPECT_NEAR(written[1].first, 0.1995, 1e-9);
}

TEST_F(VoicingWriterTest, FrameWithoutExtendedHeader) {
    g.mDataOut.mDataKind = 8;
    std::string text;
    try {
        std::unique_ptr<Ocanal_Data_Vuf> writer(new_oca_data_vuf(&g, 0));
        // Only the time is given and the other values keep their defaults; what matters is the
        // false, which builds the frame without the extended header.
        auto plain = make_frame({0.1}, false);
        writer->connect(plain.get());
        writer->mInFrame = plain.get();
        writer->run(true);
    } catch (const krv_2_99_94::KRVError& e) {
        text = e.what();
    }
    // The text must name the run function, the method and the reason. It stays empty if nothing is
    // thrown, and then all three checks fail.
    EXPECT_NE(text.find("run_oca_data_vuf"), std::string::npos) << text;
    EXPECT_NE(text.find("Ocanal_Data_Vuf::fct_run"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot retrieve extended header info"), std::string::npos) << text;
}

}  // namespace
