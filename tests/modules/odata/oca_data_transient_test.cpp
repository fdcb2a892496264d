// The spectral-difference markers on hand-made amplitude spectra of 513 bins, hop 128: steps up
// and down, silence, a floor above the signal, the refused representations and the entries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modules/connexion.h"
#include "modules/odata/oca-data-transient.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "sdif_files.h"
#include "test_support.h"

using krvtest::SdifContents;

namespace {

// Half of a 1024-point transform plus one gives 513 bins, so this value has to agree with the
// window length of 1024 that make_frame puts in the extended header.
constexpr int kBins = 513;
constexpr int kRate = 44100;
constexpr int kHop = 128;

// Frame i is taken to end after i + 1 hops. Frame 0 ends at 128 / 44100 s, about 2.9 ms, and frame
// 10 at 1408 / 44100 s, about 31.9 ms, which is where the tests expect the step marker.
double frame_time(int i) { return double(kHop) * (i + 1) / kRate; }

// Builds a flat spectrum: the data are interleaved pairs, of which the first value is the
// amplitude, equal in all bins, and the second is zero. A difference between two such frames can
// therefore come only from the amplitude argument. The code can be changed without changing the
// layout, which is how the refused representations are produced.
std::unique_ptr<DataFrame> make_frame(float amplitude, int index, uint32_t code = kReprAmpPhase) {
    auto frame = std::make_unique<DataFrame>(2 * kBins, code, true);
    for (int k = 0; k < kBins; ++k) {
        frame->mData[2 * k] = amplitude;
        frame->mData[2 * k + 1] = 0.0f;
    }
    FrameHeader& h = frame->mHeader;
    h.mSampleRate = kRate;
    h.inframeStep = kHop;
    // The end time is set from the index alone, so successive indices give frames exactly one hop
    // apart; a marker's time can then be traced back to one frame.
    h.inSegEndTime = frame_time(index);
    h.mSampleCount = kHop;
    h.mExt.mWinLength = 1024;
    h.mExt.mNormFact = 1.0f;
    return frame;
}

// Each test gets a fresh Globals, output path and temporary directory. The writers take their
// settings from g, so a test changes g first and creates its writer afterwards.
class TransientWriterTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, before the first test: the message catalogue is needed by the
    // tests that compare error texts, and the SDIF library has to be set up before a file is
    // written or read.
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
        // The path is kept in a member rather than a temporary, so the pointer handed over here
        // stays valid for as long as the fixture lives, provided name isn't assigned again.
        g.mProc.mOutName = name.c_str();
    }

    // Frames 0 .. 29 with the amplitude `before` until frame 10 and `after` from it.
    SdifContents write(float before, float after) {
        {
            // The inner block makes the writer's lifetime end before the file is read back;
            // reading while it still exists could miss output that is completed only on
            // destruction.
            std::unique_ptr<Ocanal_Data_Transient> writer(new_oca_data_transient(&g, 0));
            auto first = make_frame(before, 0);
            writer->connect(first.get());
            for (int i = 0; i < 30; ++i) {
                // The frame lives for one turn of the loop only, so run has to take what it needs
                // from mInFrame before it returns. Frames 0 to 9 carry the first amplitude and 10
                // to 29 the second, giving a single step.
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
    // Each row gives a step, the direction looked for, the floor as setting text, and the expected
    // number of markers with their distance. In rows that expect no marker the last value isn't
    // looked at.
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
    // All cases write to the same path, one after the other. Each result is read before the next
    // turn starts, and direction and floor are set anew in every turn so that nothing carries over
    // from the row before.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " -> " << c.after << " direction " << c.direction);
        g.mDataOut.mSign = c.direction;
        g.mAnalysis[0].mTdMina = c.minimum;
        const SdifContents file = write(c.before, c.after);
        ASSERT_TRUE(file.opened);
        const auto markers = file.with("1MRK");
        // This has to be an ASSERT, because the first marker is dereferenced further down; with an
        // EXPECT a missing marker would end in an invalid access instead of a failed test.
        ASSERT_EQ(static_cast<int>(markers.size()), c.markers);
        EXPECT_EQ(file.value("DistanceDirection"), c.direction > 0 ? "1" : "-1");
        EXPECT_EQ(file.value("transientMode"), "2");
        EXPECT_EQ(file.value("NumChannels"), "1");
        // The name-value entries above are checked first, since they must be in the file even when
        // no marker was found; what follows needs a marker.
        if (c.markers == 0) continue;
        // The marker carries the end time of the first frame after the step, 1408 / 44100 s, and
        // not that of frame 9, the last one before it.
        EXPECT_NEAR(markers[0]->GetTime(), frame_time(10), 1e-6);
        const Pelmar::SDIFMatrix& distance = markers[0]->GetMatrix(0u);
        EXPECT_EQ(distance.GetStringSignature(), "XASD");
        // Column 0 of the matrix holds the distance and column 1 the direction as a signed number,
        // so a fall is told from a rise by column 1 while the distance itself stays positive.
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
            // Creation, connect and run are all inside the try block, so the test passes at
            // whichever of these steps the error is raised, and the writer is destroyed during
            // unwinding.
            std::unique_ptr<Ocanal_Data_Transient> writer(new_oca_data_transient(&g, 0));
            auto frame = make_frame(1.0f, 0, c.code);
            writer->connect(frame.get());
            writer->mInFrame = frame.get();
            writer->run(true);
        } catch (const krv_2_99_94::KRVError& e) {
            text = e.what();
        }
        // If nothing was thrown, text is still empty and the search for the function name below
        // fails, so an accepted representation can't pass unnoticed. The expected wording is
        // fetched by key, which keeps the test independent of the catalogue's text.
        EXPECT_NE(text.find(lang_getmessage(c.key)), std::string::npos) << text;
        EXPECT_NE(text.find("run_oca_data_transient"), std::string::npos) << text;
    }
}

// ---- Marker mode

// A frame of channel writers at 8 kHz with 16 data floats (a frame length of 2 ms), ending at
// `time`, optionally reporting a transient from start to end (offsets from `time`).
std::unique_ptr<DataFrameAna> marker_frame(double time, bool transient = false, float start = 0, float end = 0) {
    auto frame = std::make_unique<DataFrameAna>(16, kReprAmpPhase);
    frame->mData.resize(16);
    FrameHeader& h = frame->mHeader;
    h.mSampleRate = 8000;
    h.inframeStep = 8;
    h.inSegEndTime = time;
    h.mSampleCount = 8;
    h.origTimes.resize(1);
    h.origTimes[0] = time;
    h.mExt.mWinLength = 16;
    // Without a transient the information fields stay as the constructor left them, and the frame
    // then serves only to move the analysis time on.
    if (transient) {
        h.mExt.mInfo = 1;
        h.mExt.mSpecInfo.resize(4);
        // Entries 0 and 1 are offsets in seconds from the frame's end time: with a time of 0.100,
        // a start of -0.010 means 0.090. Entries 2 and 3 are the descriptor values that the tests
        // expect back in the XTRD matrix of the end marker; both are exact in float.
        h.mExt.mSpecInfo[0] = start;
        h.mExt.mSpecInfo[1] = end;
        h.mExt.mSpecInfo[2] = 0.25f;
        h.mExt.mSpecInfo[3] = 0.75f;
    }
    return frame;
}

// The base constructor runs first, so the mode and channel count set here replace its values. Both
// writers work on the same g and so share one list of pending markers and one output file.
class MarkerWriterTest : public TransientWriterTest {
protected:
    MarkerWriterTest() {
        g.mDataOut.mOTMode = 1;
        g.mNumChannels = 2;
    }
    void makeWriters() {
        // Both writers are created before either is connected, one per channel index.
        for (int c = 0; c < 2; ++c) writers[c].reset(new_oca_data_transient(&g, c));
        auto first = marker_frame(0.0);
        for (auto& w : writers) w->connect(first.get());
    }
    void step(int channel, DataFrame& frame) {
        writers[channel]->mInFrame = &frame;
        EXPECT_EQ(writers[channel]->run(true), kRunFrame);
    }
    SdifContents finish() {
        // Every writer is finished before the first one is destroyed, and all are gone before the
        // file is read. Keep these three stages apart: the channels share their pending markers
        // through g.
        for (auto& w : writers) w->finishOutput();
        for (auto& w : writers) w.reset();
        return krvtest::read_sdif(name);
    }

    // As members of the derived class the writers are destroyed before the base's g, name and
    // directory, even when an ASSERT leaves a test early.
    std::unique_ptr<Ocanal_Data_Transient> writers[2];
};

// (time, matrix signature, marker ID) of every marker.
struct Marker {
    double time;
    std::string kind;
    int id;
};
std::vector<Marker> markers_of(const SdifContents& file) {
    std::vector<Marker> found;
    for (const auto* f : file.with("1MRK"))
        found.push_back({f->GetTime(), f->GetMatrix(0u).GetStringSignature(), f->GetMatrix(0u).Get<int>(0, 0)});
    return found;
}

TEST_F(MarkerWriterTest, TwoChannelsInTimeOrder) {
    makeWriters();
    // Channel 0 at 0.100: a transient 0.100 .. 0.150 (its end lies beyond the frame). Channel 1
    // at 0.100: a transient 0.090 .. 0.100, earlier than channel 0's pending markers.
    auto a = marker_frame(0.100, true, 0.0f, 0.050f);
    auto b = marker_frame(0.100, true, -0.010f, 0.0f);
    step(0, *a);
    step(1, *b);
    // The end at 0.150 waits until the analysis time has passed it by a frame length (2 ms).
    auto c = marker_frame(0.151);
    step(0, *c);
    step(1, *c);
    ASSERT_TRUE(g.mSharedTransients);
    // At 0.151 the markers at 0.090 and 0.100 are far enough back to have been written. The end at
    // 0.150 would need an analysis time beyond 0.152, so it alone is still waiting.
    EXPECT_EQ(g.mSharedTransients->size(), 1);
    // Channel 0 again: a transient starting at 0.150, the time of the pending end marker.
    auto d = marker_frame(0.150, true, 0.0f, 0.001f);
    step(0, *d);
    const SdifContents file = finish();
    const auto found = markers_of(file);
    // The identifiers follow the order of the step calls that reported a transient, 2 for a, 3 for
    // b and 4 for d, whereas the rows follow time. That is why 3 comes before 2.
    const std::vector<Marker> expected = {
        // An end marker goes before a pending frame of its time, as a begin marker does.
        {0.090, "1BEG", 3}, {0.100, "1END", 3}, {0.100, "1BEG", 2}, {0.150, "1BEG", 4}, {0.150, "1END", 2},
        {0.151, "1END", 4},
    };
    ASSERT_EQ(found.size(), expected.size());
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(found[i].time, expected[i].time, 1e-6);
        EXPECT_EQ(found[i].kind, expected[i].kind);
        EXPECT_EQ(found[i].id, expected[i].id);
    }
    for (const auto* f : file.with("1MRK")) {
        // Only end markers carry the descriptor as a second matrix; begin markers are passed over.
        // Frames a, b and d all reported 0.25 and 0.75, so one pair of values fits every end
        // marker.
        if (f->GetMatrix(0u).GetStringSignature() != "1END") continue;
        ASSERT_EQ(f->GetNbMatrix(), 2u);
        const auto& descriptor = f->GetMatrix(1u);
        EXPECT_EQ(descriptor.GetStringSignature(), "XTRD");
        ASSERT_EQ(descriptor.RowCount(), 1);
        ASSERT_EQ(descriptor.ColumnCount(), 2);
        EXPECT_FLOAT_EQ(descriptor.Get<float>(0, 0), 0.25f);
        EXPECT_FLOAT_EQ(descriptor.Get<float>(0, 1), 0.75f);
    }
    EXPECT_EQ(file.value("transientMode"), "1");
    // The direction belongs to the spectral-difference mode, where the earlier test finds it; in
    // marker mode the entry must be missing altogether.
    EXPECT_EQ(file.value("DistanceDirection"), "<absent>");
    EXPECT_NE(file.types.find("transient_descriptor"), std::string::npos);
}

TEST_F(MarkerWriterTest, FrequencyRegions) {
    g.mDataOut.mOTMode = 5;
    g.mNumChannels = 1;
    std::unique_ptr<Ocanal_Data_Transient> writer(new_oca_data_transient(&g, 0));
    // 8 bins at 8 kHz: a bin is 8000 / 14 Hz. Peaks at bins 1, 3, 5, 6 with valleys 0, 2, 4, 5.5,
    // 7; peaks 1 and 3 transient, 5 not, 6 transient up to the end.
    auto frame = marker_frame(0.1, true, 0.0f, 0.001f);
    const std::vector<int> peaks = {1, 3, 5, 6};
    const std::vector<int> valleys = {0, 2, 4, 5, 7};
    frame->mvMaxPos.resize(4);
    frame->mvMinPosAdj.resize(5);
    frame->mvIsTransC.resize(8);
    for (int i = 0; i < 8; ++i) frame->mvIsTransC[i] = 0;
    for (int i = 0; i < 4; ++i) frame->mvMaxPos[i] = peaks[i];
    for (int i = 0; i < 5; ++i) frame->mvMinPosAdj[i] = valleys[i];
    // The flags are indexed by bin, not by peak number. Bins 1, 3 and 6 are set and bin 5 is left
    // at zero, so the third peak separates two runs of transient peaks.
    frame->mvIsTransC[1] = frame->mvIsTransC[3] = frame->mvIsTransC[6] = 1;
    writer->connect(frame.get());
    writer->mInFrame = frame.get();
    writer->run(true);
    writer->finishOutput();
    writer.reset();
    const SdifContents file = krvtest::read_sdif(name);
    EXPECT_EQ(file.value("transientMode"), "5");
    const Pelmar::SDIFMatrix* regions = nullptr;
    // Only a frame with three matrices has the region matrix, as the last of them. The pointer
    // refers into file, which therefore has to outlive the checks below, and it stays null if no
    // such frame was written.
    for (const auto* f : file.with("1MRK"))
        if (f->GetNbMatrix() == 3) regions = &f->GetMatrix(2u);
    ASSERT_TRUE(regions);
    EXPECT_EQ(regions->GetStringSignature(), "XFRG");
    const double bin = 8000.0 / 14.0;
    // Runs: peaks 0-1 (valleys 0 - 0.5 -> 0, 4 + 0.5), peak 3 still open (last valley 7 - 0.5).
    const double expected[2][2] = {{0.0, 4.5 * bin}, {4.5 * bin, 6.5 * bin}};
    ASSERT_EQ(regions->RowCount(), 2);
    for (int r = 0; r < 2; ++r)
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(regions->Get<double>(r, j), expected[r][j], 1e-3) << r << j;
}

TEST_F(MarkerWriterTest, WrittenFramesAreRecycled) {
    g.mNumChannels = 1;
    std::unique_ptr<Ocanal_Data_Transient> writer(new_oca_data_transient(&g, 0));
    auto first = marker_frame(0.0);
    writer->connect(first.get());
    // The frames are 10 ms apart and each transient ends with its frame, so the markers of one
    // turn are due by the next one, well past the 2 ms wait.
    for (int i = 0; i < 10000; ++i) {
        auto frame = marker_frame(0.01 * (i + 1), true, -0.001f, 0.0f);
        writer->mInFrame = frame.get();
        writer->run(true);
        // The sum covers frames waiting to be written and frames free for reuse. Each turn adds
        // two markers, so a store that grew with them would pass 8 within the first few turns.
        ASSERT_LE(g.mSharedTransients->size() + g.mSharedTransients->freeCount(), 8) << i;
    }
    writer->finishOutput();
    writer.reset();
    // One begin and one end marker for each of the 10000 transients: reusing frames must not lose
    // or overwrite any that are still to be written.
    EXPECT_EQ(krvtest::read_sdif(name).with("1MRK").size(), 20000u);
}

}  // namespace
