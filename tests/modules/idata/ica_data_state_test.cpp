// Resuming from stored frame states: hand-made analysis frames written by the spectrum writer in
// template mode 7 and restored from the file read back, the restore rules, damaged frames and
// settings, the global settings and the per-subsegment control values.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <type_traits>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "modules/idata/ica-data_state.h"
#include "modules/odata/frame_state_fixture.h"
#include "modules/odata/ocanal-data_sdif.h"
#include "runtime/langmessages.h"
#include "runtime/settings/brkpoint.h"

using krvtest::fill;
using krvtest::kStateBins;
using krvtest::SdifContents;
using Pelmar::SDIFFrame;
using Pelmar::SDIFMatrix;

namespace {

using Complex = std::complex<float>;

// Copies a container into a std::vector so that gtest can compare and print it. V only needs an
// int-compatible size() and operator[]; the element type is read off operator[] with references
// and const removed. Two containers of different length therefore compare unequal, as do an
// emptied member and a filled one.
template <class V>
std::vector<std::remove_cvref_t<decltype(std::declval<V>()[0])>> values(const V& v) {
    std::vector<std::remove_cvref_t<decltype(std::declval<V>()[0])>> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

// Every stored member, compared exactly.
void expect_same_state(const DataFrameAna& a, const DataFrameAna& b) {
    // All checks here are EXPECT, not ASSERT, so one run reports every differing member rather
    // than stopping at the first. Comparison is by ==, so a NaN in a compared member would fail
    // even against itself.
    const FrameHeader& ha = a.mHeader;
    const FrameHeader& hb = b.mHeader;
    const FrameExtHeader& ea = ha.mExt;
    const FrameExtHeader& eb = hb.mExt;
    EXPECT_EQ(values(a.mData), values(b.mData));
    EXPECT_EQ(values(a.mFreq), values(b.mFreq));
    EXPECT_EQ(a.mCode, b.mCode);
    EXPECT_EQ(ha.mTime, hb.mTime);
    EXPECT_EQ(ha.inSegEndTime, hb.inSegEndTime);
    EXPECT_EQ(ha.transp_ke_factor, hb.transp_ke_factor);
    EXPECT_EQ(ha.frameStep, hb.frameStep);
    EXPECT_EQ(ha.inframeStep, hb.inframeStep);
    EXPECT_EQ(ha.mSampleCount, hb.mSampleCount);
    EXPECT_EQ(values(ha.origTimes), values(hb.origTimes));
    EXPECT_EQ(values(ha.pc_stretch_factors), values(hb.pc_stretch_factors));
    EXPECT_EQ(values(ha.transp_factors), values(hb.transp_factors));
    EXPECT_EQ(values(ha.mVecF), values(hb.mVecF));
    EXPECT_EQ(ha.mPhaseReversal, hb.mPhaseReversal);
    EXPECT_EQ(ea.mWinLength, eb.mWinLength);
    EXPECT_EQ(ea.mF0, eb.mF0);
    EXPECT_EQ(ea.mVUFreq, eb.mVUFreq);
    EXPECT_EQ(ea.mRd, eb.mRd);
    EXPECT_EQ(ea.mRdscore, eb.mRdscore);
    EXPECT_EQ(ea.mGCI, eb.mGCI);
    EXPECT_EQ(ea.mVU_SinLimFreq, eb.mVU_SinLimFreq);
    EXPECT_EQ(ea.mNormFact, eb.mNormFact);
    EXPECT_EQ(ea.mInfo, eb.mInfo);
    EXPECT_EQ(ea.mSinCplxRefPos, eb.mSinCplxRefPos);
    EXPECT_EQ(ea.mLastSinBin, eb.mLastSinBin);
    EXPECT_EQ(ea.mNoUnwrap, eb.mNoUnwrap);
    EXPECT_EQ(ea.mShapeMaster, eb.mShapeMaster);
    EXPECT_EQ(values(ea.mvF0_Sub), values(eb.mvF0_Sub));
    EXPECT_EQ(values(ea.mSpecInfo), values(eb.mSpecInfo));
    EXPECT_EQ(values(ea.mSinCplx), values(eb.mSinCplx));
    EXPECT_EQ(values(ea.mSinPha), values(eb.mSinPha));
    EXPECT_EQ(values(ea.mSinFre), values(eb.mSinFre));
    EXPECT_EQ(values(ea.mvBinOffset), values(eb.mvBinOffset));
    EXPECT_EQ(a.mZeroFrame, b.mZeroFrame);
    EXPECT_EQ(a.mHasZeroBins, b.mHasZeroBins);
    EXPECT_EQ(values(a.mvPhSyncOffset), values(b.mvPhSyncOffset));
    EXPECT_EQ(values(a.mvPhSyncChanOffset), values(b.mvPhSyncChanOffset));
    EXPECT_EQ(values(a.mvIsSin), values(b.mvIsSin));
    EXPECT_EQ(values(a.mvPhRestart), values(b.mvPhRestart));
    EXPECT_EQ(a.mEnergyNormFact, b.mEnergyNormFact);
    EXPECT_EQ(a.mOriCplxRefPos, b.mOriCplxRefPos);
    EXPECT_EQ(values(a.mvOriCplx), values(b.mvOriCplx));
    EXPECT_EQ(values(a.mvOriCplx_Sin), values(b.mvOriCplx_Sin));
    EXPECT_EQ(values(a.mvOriCplx_Res), values(b.mvOriCplx_Res));
    EXPECT_EQ(values(a.mvSinParFre), values(b.mvSinParFre));
    EXPECT_EQ(values(a.mvSinParAmp), values(b.mvSinParAmp));
    EXPECT_EQ(values(a.mvSinParPha), values(b.mvSinParPha));
    EXPECT_EQ(values(a.mvSinParSlo), values(b.mvSinParSlo));
    EXPECT_EQ(values(a.mEnv.mvPart), values(b.mEnv.mvPart));
    EXPECT_EQ(values(a.mEnvPha.mvPart), values(b.mEnvPha.mvPart));
    EXPECT_EQ(values(a.mExSourceFilAmp.mvPart), values(b.mExSourceFilAmp.mvPart));
    EXPECT_EQ(values(a.mExSourcePha.mvPart), values(b.mExSourcePha.mvPart));
    EXPECT_EQ(a.mEnv.mCont, b.mEnv.mCont);
    EXPECT_EQ(a.mEnvPha.mCont, b.mEnvPha.mCont);
    EXPECT_EQ(a.mExSourceFilAmp.mCont, b.mExSourceFilAmp.mCont);
    EXPECT_EQ(a.mExSourcePha.mCont, b.mExSourcePha.mCont);
    EXPECT_EQ(a.mEnv.mIsLog, b.mEnv.mIsLog);
    EXPECT_EQ(a.mExSourceFilAmp.mIsLog, b.mExSourceFilAmp.mIsLog);
    EXPECT_EQ(a.mEnv.mEnergyNormFact, b.mEnv.mEnergyNormFact);
    EXPECT_EQ(a.mExSourceFilAmp.mEnergyNormFact, b.mExSourceFilAmp.mEnergyNormFact);
    EXPECT_EQ(a.mSourceNoiseLevel, b.mSourceNoiseLevel);
    EXPECT_EQ(values(a.mvMaxPos), values(b.mvMaxPos));
    EXPECT_EQ(values(a.mvMinPos), values(b.mvMinPos));
    EXPECT_EQ(values(a.mvMinPosAdj), values(b.mvMinPosAdj));
    EXPECT_EQ(values(a.mvIsTransC), values(b.mvIsTransC));
    EXPECT_EQ(a.mVoiced_Energy_Before_Envelope, b.mVoiced_Energy_Before_Envelope);
    EXPECT_EQ(a.mFirstPartialAmpRatio, b.mFirstPartialAmpRatio);
    EXPECT_EQ(a.mFirstPartialAmpPos, b.mFirstPartialAmpPos);
    EXPECT_EQ(a.mMixed_Energy_Before_Envelope, b.mMixed_Energy_Before_Envelope);
    EXPECT_EQ(a.mUnvoiced_Energy_Before_Envelope, b.mUnvoiced_Energy_Before_Envelope);
    EXPECT_EQ(a.mLoudnessWeighted_Energy_Before_Envelope, b.mLoudnessWeighted_Energy_Before_Envelope);
    EXPECT_EQ(a.mSonie, b.mSonie);
}

// Every vector member filled, with values that survive float32 exactly.
void fill_all(DataFrameAna& f) {
    // The lengths matter to the tests that damage a stored frame: the per-bin vectors have five
    // elements, which is kStateBins, while the others have lengths of their own. Changing a length
    // here shifts which Resize calls in those tests count as damage.
    FrameHeader& h = f.mHeader;
    FrameExtHeader& e = h.mExt;
    // Three times bound two intervals, so there are three transposition factors, one per time, but
    // two stretch factors, one per interval.
    fill(h.origTimes, {0.25, 0.375, 0.5});
    fill(h.pc_stretch_factors, {1.25, 1.5});
    fill(h.transp_factors, {1.0, 1.125, 1.25});
    fill(h.mVecF, {7.0, 8.0});
    fill(e.mvF0_Sub, {110.5, 111.5});
    fill(e.mSpecInfo, {0.5f, 1.5f, 2.5f});
    fill(e.mSinCplx, {Complex(1, 2), Complex(3, 4)});
    fill(e.mSinPha, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
    fill(e.mSinFre, {10.f, 20.f, 30.f, 40.f, 50.f});
    fill(e.mvBinOffset, {0.f, -1.f, 2.f, 0.f, 1.f});
    fill(f.mvSinParFre, {100.5, 200.5});
    fill(f.mvSinParAmp, {0.5, 0.25});
    fill(f.mvSinParPha, {-1.5, 1.5});
    fill(f.mvSinParSlo, {0.0, 0.125});
    // Two complex values take four rows in the file, real and imaginary parts in turn. The two
    // parts below have the same length, so the three can share a matrix as columns.
    fill(f.mvOriCplx, {Complex(1, -1), Complex(2, -2)});
    fill(f.mvOriCplx_Sin, {Complex(0.5f, 0), Complex(0, 0.5f)});
    fill(f.mvOriCplx_Res, {Complex(0.25f, 0), Complex(0, 0.25f)});
    fill(f.mEnv.mvPart, {-1.f, -2.f, -3.f, -4.f, -5.f});
    fill(f.mEnvPha.mvPart, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f});
    fill(f.mExSourceFilAmp.mvPart, {1.f, 2.f, 3.f, 4.f, 5.f});
    fill(f.mExSourcePha.mvPart, {-0.1f, -0.2f, -0.3f, -0.4f, -0.5f});
    // Maxima lie between minima, so there is one more minimum than there are maxima: bins 0, 2, 4
    // around 1 and 3. The reader uses this relation to tell how many maxima a matrix holds.
    fill(f.mvMaxPos, {1, 3});
    fill(f.mvMinPos, {0, 2, 4});
    fill(f.mvMinPosAdj, {0, 2, 4});
    // The values -128 and 127 are the ends of the int8_t range, so a lost sign or a narrowed value
    // on the way through the file would show.
    fill(f.mvPhSyncOffset, {int8_t(0), int8_t(-1), int8_t(1), int8_t(-128), int8_t(127)});
    fill(f.mvPhSyncChanOffset, {int8_t(1), int8_t(0), int8_t(0), int8_t(-2), int8_t(0)});
    fill(f.mvIsSin, {uint8_t(1), uint8_t(0), uint8_t(1), uint8_t(0), uint8_t(1)});
    fill(f.mvPhRestart, {uint8_t(0), uint8_t(1), uint8_t(0), uint8_t(0), uint8_t(1)});
    fill(f.mvIsTransC, {uint8_t(1), uint8_t(1), uint8_t(0), uint8_t(0), uint8_t(0)});
    // These seven flags are stored together as bits of one integer; with all of them set the file
    // holds 0xf7, which has seven bits set.
    h.mPhaseReversal = 1;
    e.mNoUnwrap = 1;
    e.mShapeMaster = 1;
    f.mZeroFrame = 1;
    f.mHasZeroBins = 1;
    f.mEnv.mIsLog = 1;
    f.mExSourceFilAmp.mIsLog = 1;
}

// Runs the body and returns the message of the KRVError it throws. If nothing is thrown the result
// is empty, so a comparison with an expected message fails. Exceptions of other types pass through
// and fail the test themselves.
std::string fatal_text(const std::function<void()>& body) {
    try {
        body();
    } catch (const krv_2_99_94::KRVError& error) {
        return error.what();
    }
    return {};
}

// Builds the expected message from the same catalogue entry as the code under test, so the tests
// pin the signature and the time but not the wording.
std::string bad_frame(const char* signature, double time) {
    std::string text;
    format_string(text, lang_getmessage("ica-data:badframe"), signature, time);
    return text;
}

// Shared by the tests that write frames and restore them. gtest constructs a new fixture for each
// test, so changes to the options or the work buffers in one test don't reach another.
class FrameStateTest : public ::testing::Test {
protected:
    // Writes the frames (one step per call of `change`) and restores each one into a fresh frame.
    std::vector<std::unique_ptr<DataFrameAna>> roundTrip(DataFrameAna& frame, int steps = 1,
                                                        const std::function<void(int)>& change = {}) {
        // The written file is kept in the fixture, not in a local, because tests look at its
        // stored frames again after the round trip.
        file = w.write(frame, steps, change);
        std::vector<std::unique_ptr<DataFrameAna>> restored;
        for (const SDIFFrame* stored : krvtest::state_frames(file)) {
            // Each stored frame gets a new target, so a member that the restore forgets to set
            // can't be hidden by the value left from the frame before.
            auto out = std::make_unique<DataFrameAna>(2 * kStateBins, kReprAmpFreq);
            // The same work object serves all frames of the file, so leftovers in it from a larger
            // frame would show up in a smaller one.
            restore_frame_state(*stored, *out, options, work);
            restored.push_back(std::move(out));
        }
        return restored;
    }
    // The first stored frame, for editing.
    SDIFFrame stored(const std::function<void(DataFrameAna&)>& setup = {}) {
        auto frame = krvtest::make_state_frame();
        fill_all(*frame);
        // The setup runs after the filling, so it can replace single members and leave the rest
        // populated.
        if (setup) setup(*frame);
        file = w.write(*frame);
        // Returns a copy, so the caller can damage its matrices without touching the file
        // contents. at(0) throws if the writer stored no frame.
        return *krvtest::state_frames(file).at(0);
    }
    // Restores into a new frame and returns the refusal text, which is empty if the frame was
    // accepted.
    std::string restoreFailure(const SDIFFrame& frame) {
        DataFrameAna out(2 * kStateBins, kReprAmpFreq);
        return fatal_text([&] { restore_frame_state(frame, out, options, work); });
    }

    krvtest::StateFileWriter w;
    SdifContents file;
    // The starting point for most tests: no synthesis transients and the envelope phase wanted.
    // The transient test overwrites the fields it needs.
    FrameRestoreOptions options{false, true, 1, kStateBins};
    FrameRestoreWork work;
};

// ---- Write, then restore

TEST_F(FrameStateTest, StoredMembersReadBackExactly) {
    // Each case is checked twice: the stored function looks at the matrices in the file, and the
    // restored frame is compared with the original. The round trip alone would miss an error that
    // the writer and the reader make in the same way.
    const struct {
        const char* name;
        std::function<void(DataFrameAna&)> setup;
        std::function<void(const SDIFFrame&)> stored;
    } cases[] = {
        {"header flag and envelope domain", [](DataFrameAna& f) { f.mHeader.mPhaseReversal = 1; f.mEnv.mIsLog = 1; },
         [](const SDIFFrame& s) { EXPECT_EQ(s.GetMatrix(4u).Get<int>(0, 9), 65); }},
        {"every flag and member", [](DataFrameAna& f) { fill_all(f); },
         [](const SDIFFrame& s) {
             // Seven flags give seven set bits: 0xf0 holds four and 0x07 three. The bit worth 8
             // stays clear although every flag in fill_all is on.
             EXPECT_EQ(s.GetMatrix(4u).Get<int>(0, 9), 0xf7);
             // The bin offsets come back from the file as signed numbers, in bin order.
             EXPECT_EQ(krvtest::sdif_column(s.GetMatrix(15u), 0), (std::vector<double>{0, -1, 2, 0, 1}));
         }},
        {"three times and two stretch factors",
         [](DataFrameAna& f) {
             // Three times make two intervals, so only two stretch factors exist while the matrix
             // has a row for each time.
             fill(f.mHeader.origTimes, {0.25, 0.5, 0.75});
             fill(f.mHeader.pc_stretch_factors, {1.5, 2.5});
             fill(f.mHeader.transp_factors, {1.0, 1.0, 1.0});
         },
         [](const SDIFFrame& s) {
             // The row count follows the times, the longer of the columns. The stretch column is
             // filled up with 0.0 in its last row, and the restore must drop that padding again,
             // or the restored vector would have three elements instead of two.
             ASSERT_EQ(s.GetMatrix(5u).RowCount(), 3);
             EXPECT_EQ(krvtest::sdif_column(s.GetMatrix(5u), 1), (std::vector<double>{1.5, 2.5, 0.0}));
         }},
        {"five sinusoid values", [](DataFrameAna& f) {
             // An odd number of complex values, so a mix-up between the count of values and the
             // count of reals can't cancel out.
             fill(f.mHeader.mExt.mSinCplx, {Complex(1, 2), Complex(3, 4), Complex(5, 6), Complex(7, 8), Complex(9, 10)});
         },
         [](const SDIFFrame& s) {
             // Five complex values become ten rows of one column, real part before imaginary part:
             // (1, 2) fills rows 0 and 1, (3, 4) rows 2 and 3.
             const SDIFMatrix& m = s.GetMatrix(10u);
             ASSERT_EQ(m.RowCount(), 10);
             EXPECT_EQ(m.ColumnCount(), 1);
             EXPECT_EQ(krvtest::sdif_column(m, 0), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
         }},
        {"original spectrum alone", [](DataFrameAna& f) {
             fill(f.mvOriCplx, {Complex(1, 2), Complex(3, 4), Complex(5, 6), Complex(7, 8)});
         },
         [](const SDIFFrame& s) {
             // Four complex values need eight rows. Without the sinusoidal and residual parts the
             // matrix keeps a single column; the next case adds both and gets three.
             EXPECT_EQ(s.GetMatrix(12u).RowCount(), 8);
             EXPECT_EQ(s.GetMatrix(12u).ColumnCount(), 1);
         }},
        {"original spectrum with both parts",
         [](DataFrameAna& f) {
             // Distinct values in each part, purely real in one and purely imaginary in the other,
             // so swapped columns would be noticed.
             fill(f.mvOriCplx, {Complex(1, 2), Complex(3, 4), Complex(5, 6), Complex(7, 8)});
             fill(f.mvOriCplx_Sin, {Complex(1, 0), Complex(2, 0), Complex(3, 0), Complex(4, 0)});
             fill(f.mvOriCplx_Res, {Complex(0, 1), Complex(0, 2), Complex(0, 3), Complex(0, 4)});
         },
         [](const SDIFFrame& s) {
             EXPECT_EQ(s.GetMatrix(12u).RowCount(), 8);
             EXPECT_EQ(s.GetMatrix(12u).ColumnCount(), 3);
         }},
        {"envelope without its phase part", [](DataFrameAna& f) { fill(f.mEnv.mvPart, {1.f, 2.f, 3.f, 4.f, 5.f}); },
         [](const SDIFFrame& s) { EXPECT_EQ(s.GetMatrix(13u).ColumnCount(), 1); }},
        {"no subsegments", [](DataFrameAna&) {}, [](const SDIFFrame& s) { EXPECT_EQ(s.GetMatrix(5u).RowCount(), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the plain fixture frame, so only what the setup fills is populated and the
        // remaining vectors are tested as empty ones.
        auto frame = krvtest::make_state_frame();
        c.setup(*frame);
        const auto restored = roundTrip(*frame);
        // Checked before the frame is indexed below. roundTrip has replaced the file member with
        // this case's output.
        ASSERT_EQ(krvtest::state_frames(file).size(), 1u);
        c.stored(*krvtest::state_frames(file)[0]);
        ASSERT_EQ(restored.size(), 1u);
        expect_same_state(*frame, *restored[0]);
    }
}

TEST_F(FrameStateTest, MatricesFollowEachFramesSizes) {
    auto frame = krvtest::make_state_frame();
    std::vector<DataFrameAna> written;
    // The callback changes the one frame before each write. Step 0 gives three partials, 0.5, 1.5
    // and 2.5; step 1 gives a single one, 10.5. Going from more to fewer shows whether rows of the
    // first frame stay behind in the second.
    const auto restored = roundTrip(*frame, 2, [&](int step) {
        const int n = step == 0 ? 3 : 1;
        for (auto* v : {&frame->mvSinParFre, &frame->mvSinParAmp, &frame->mvSinParPha, &frame->mvSinParSlo}) {
            v->resize(n);
            for (int i = 0; i < n; ++i) (*v)[i] = 10.0 * step + i + 0.5;
        }
        // A copy is needed because the next step overwrites the same frame object; without it both
        // comparisons would use the last state.
        written.push_back(*frame);
    });
    const auto frames = krvtest::state_frames(file);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]->GetMatrix(7u).RowCount(), 3);
    EXPECT_EQ(frames[1]->GetMatrix(7u).RowCount(), 1);
    ASSERT_EQ(restored.size(), 2u);
    expect_same_state(written[0], *restored[0]);
    expect_same_state(written[1], *restored[1]);
}

// ---- Restore rules

TEST_F(FrameStateTest, OptionalMatricesMissingEmptyTheirMembers) {
    const SDIFFrame full = stored();
    SDIFFrame required;
    required.SetHeader(full.GetSignature(), full.GetStreamID(), full.GetTime());
    // The first six matrices, 0 to 5, are the ones a frame can't do without. Everything from index
    // 6 on may be absent.
    for (unsigned i = 0; i < 6; ++i) required.AddMatrix(full.GetMatrix(i));
    auto out = krvtest::make_state_frame();
    // The target is filled beforehand on purpose: restoring must empty the members whose matrices
    // are absent, not just leave them alone.
    fill_all(*out);
    // The return value carries the sizes and the time of the frame. They come from the required
    // matrices, since nothing else is present here.
    const RestoredFrame r = restore_frame_state(required, *out, options, work);
    EXPECT_EQ(r.bins, kStateBins);
    EXPECT_EQ(r.windowSize, 8);
    EXPECT_EQ(r.frameSize, 7);
    EXPECT_EQ(r.time, 0.25f);
    // The times belong to the last required matrix, so they survive while the members listed below
    // must all have size 0.
    EXPECT_EQ(out->mHeader.origTimes.size(), 3);
    for (int size : {out->mHeader.mExt.mvF0_Sub.size(), out->mvSinParFre.size(), out->mHeader.mVecF.size(),
                     out->mHeader.mExt.mSpecInfo.size(), out->mHeader.mExt.mSinCplx.size(),
                     out->mHeader.mExt.mSinPha.size(), out->mvOriCplx.size(), out->mvOriCplx_Sin.size(),
                     out->mEnv.mvPart.size(), out->mEnvPha.mvPart.size(), out->mExSourceFilAmp.mvPart.size(),
                     out->mHeader.mExt.mvBinOffset.size(), out->mvMaxPos.size(), out->mvMinPos.size(),
                     out->mvPhSyncOffset.size(), out->mvPhSyncChanOffset.size(), out->mvIsSin.size(),
                     out->mvPhRestart.size(), out->mvIsTransC.size()})
        EXPECT_EQ(size, 0);
}

TEST_F(FrameStateTest, RequiredMatrixMissingIsAnSdifError) {
    const SDIFFrame full = stored();
    SDIFFrame partial;
    partial.SetHeader(full.GetSignature(), full.GetStreamID(), full.GetTime());
    // Copies all 22 matrices but the one at index 4, which is among the required six.
    for (unsigned i = 0; i < 22; ++i)
        if (i != 4) partial.AddMatrix(full.GetMatrix(i));
    DataFrameAna out(2 * kStateBins, kReprAmpFreq);
    // The restore is wrapped in sdif_guard, which turns the error raised for the absent matrix
    // into a fatal one. The text must contain both the name given to the guard and the word SDIF.
    const std::string text = fatal_text([&] { sdif_guard("run_canal_data", [&] {
        restore_frame_state(partial, out, options, work);
    }); });
    EXPECT_NE(text.find("run_canal_data"), std::string::npos) << text;
    EXPECT_NE(text.find("SDIF"), std::string::npos) << text;

    // The same undamaged frame is now restored into a plain DataFrame instead of a DataFrameAna.
    // Only the kind of the target can cause the refusal, as the full frame restores elsewhere
    // without error.
    DataFrame plain(2 * kStateBins, kReprAmpFreq, true);
    const std::string kind = fatal_text([&] { restore_frame_state(full, plain, options, work); });
    EXPECT_NE(kind.find("inconsistent frame and mode in Module_Canal_Data"), std::string::npos) << kind;
}

TEST_F(FrameStateTest, NarrowMatricesAndSingleMinimum) {
    SDIFFrame frame = stored();
    // Four rows of one column are two complex values, the same two that fill_all stored.
    frame.GetMatrix(12u).Resize(4, 1);  // the original spectrum without its parts
    SDIFMatrix& peaks = frame.GetMatrix(16u);
    // One row means one minimum, and the maxima number one fewer than the rows, so none. Column 1
    // holds the minimum, bin 2, and column 2 its adjusted position, 3; whatever stands in column 0
    // is ignored.
    peaks.Resize(1, 3);
    peaks.Set(0, 1, 2);
    peaks.Set(0, 2, 3);
    auto out = krvtest::make_state_frame();
    // Filled first, so the empty parts and maxima expected below prove that old contents were
    // cleared.
    fill_all(*out);
    restore_frame_state(frame, *out, options, work);
    EXPECT_EQ(values(out->mvOriCplx), (std::vector<Complex>{Complex(1, -1), Complex(2, -2)}));
    EXPECT_EQ(out->mvOriCplx_Sin.size(), 0);
    EXPECT_EQ(out->mvOriCplx_Res.size(), 0);
    EXPECT_EQ(out->mvMaxPos.size(), 0);
    EXPECT_EQ(values(out->mvMinPos), std::vector<int32_t>{2});
    EXPECT_EQ(values(out->mvMinPosAdj), std::vector<int32_t>{3});
}

TEST_F(FrameStateTest, SynthesisTransientsResampleTheTimes) {
    // With synthesis transients on, the times become parover + 1 evenly spaced points from the
    // first stored time to the last: 0.5 to 1.5 with parover 4 gives steps of 0.25. If the stored
    // count already is parover + 1, as with the five uneven times, they are kept as they are. With
    // parover 1 the inner time 0.75 is dropped.
    const struct {
        std::vector<double> stored;
        int parover;
        std::vector<double> restored;
    } cases[] = {
        {{0.5, 1.5}, 4, {0.5, 0.75, 1.0, 1.25, 1.5}},
        {{0.5, 0.6, 0.9, 1.0, 1.5}, 4, {0.5, 0.6, 0.9, 1.0, 1.5}},
        {{0.5, 0.75, 1.5}, 1, {0.5, 1.5}},
        {{0.5, 1.5}, 2, {0.5, 1.0, 1.5}},
    };
    for (const auto& c : cases) {
        const SDIFFrame frame = stored([&](DataFrameAna& f) {
            // Only the times are replaced; the other members keep the contents that fill_all gave
            // them.
            f.mHeader.origTimes.resize(static_cast<int>(c.stored.size()));
            for (size_t i = 0; i < c.stored.size(); ++i) f.mHeader.origTimes[static_cast<int>(i)] = c.stored[i];
        });
        options.synTr = true;
        options.envPhase = false;  // "-syntr" without "-envp"
        options.parover = c.parover;
        DataFrameAna out(2 * kStateBins, kReprAmpFreq);
        restore_frame_state(frame, out, options, work);
        // Exact comparison is possible because the computed times, multiples of 0.25, have exact
        // binary forms, and the uneven ones are only copied.
        EXPECT_EQ(values(out.mHeader.origTimes), c.restored);
        // Without the envelope phase the phase part is dropped even though the file has one, and
        // its mCont is cleared. The amplitude envelope still arrives with one value per bin.
        EXPECT_EQ(out.mEnvPha.mCont, 0);
        EXPECT_EQ(out.mEnvPha.mvPart.size(), 0);
        EXPECT_EQ(out.mEnv.mvPart.size(), kStateBins);
    }
}

// ---- Damaged frames

TEST_F(FrameStateTest, DamagedFramesAreRefused) {
    // Each case spoils one matrix and names the signature that the message must report. Per-bin
    // matrices need five rows, so three or four are refused. Complex values need an even number of
    // rows, so three are refused. The original spectrum may have one column or three, but not two.
    // Bin positions must lie in 0 to 4, and flags must be 0 or 1.
    const struct {
        const char* signature;
        unsigned index;
        std::function<void(SDIFMatrix&)> damage;
    } cases[] = {
        {"XG72", 4, [](SDIFMatrix& m) { m.Set(0, 3, 0x200); }},
        {"XG72", 4, [](SDIFMatrix& m) { m.Resize(1, 9); }},
        {"1GB7", 1, [](SDIFMatrix& m) { m.Resize(4, 3); }},
        {"XG70", 2, [](SDIFMatrix& m) { m.Set(0, 0, std::numeric_limits<double>::quiet_NaN()); }},
        {"XG7D", 15, [](SDIFMatrix& m) { m.Resize(3, 1); }},
        {"XG7F", 17, [](SDIFMatrix& m) { m.Resize(6, 1); }},
        {"XG7G", 18, [](SDIFMatrix& m) { m.Resize(6, 1); }},  // shorter is allowed, longer is not
        {"XG7H", 19, [](SDIFMatrix& m) { m.Resize(4, 1); }},
        {"XG7I", 20, [](SDIFMatrix& m) { m.Set(1, 0, 2); }},
        {"XG7J", 21, [](SDIFMatrix& m) { m.Resize(1, 1); }},
        {"XG79", 11, [](SDIFMatrix& m) { m.Resize(5, 1); }},
        {"XG78", 10, [](SDIFMatrix& m) { m.Resize(3, 1); }},
        {"XG7A", 12, [](SDIFMatrix& m) { m.Resize(3, 3); }},
        {"XG7A", 12, [](SDIFMatrix& m) { m.Resize(4, 2); }},
        {"XG7E", 16, [](SDIFMatrix& m) { m.Set(1, 0, 5); }},   // a maximum past the last bin
        {"XG7E", 16, [](SDIFMatrix& m) { m.Set(0, 1, -1); }},  // a minimum before the first
        {"XG7E", 16, [](SDIFMatrix& m) { m.Set(0, 2, 3); }},   // a falling boundary column
        {"XG75", 7, [](SDIFMatrix& m) { m.Resize(2, 3); }},
        {"XG73", 5, [](SDIFMatrix& m) { m.Set(1, 0, std::numeric_limits<double>::infinity()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        // A new frame for each case, because the damage is done in place and would otherwise add
        // up.
        SDIFFrame frame = stored();
        c.damage(frame.GetMatrix(c.index));
        // The whole text is compared, so the refusal must name the damaged matrix and the time of
        // the frame it was found in.
        EXPECT_EQ(restoreFailure(frame), bad_frame(c.signature, frame.GetTime()));
    }
}

TEST_F(FrameStateTest, UserDataOfAnySizeIsTaken) {
    SDIFFrame frame = stored();
    // 300 rows is far more than the five bins: the length of mVecF is free and must not be checked
    // against the bin count. The value in the last row shows that nothing was cut off.
    frame.GetMatrix(8u).Resize(300, 1);
    frame.GetMatrix(8u).Set(299, 0, 4.5);
    DataFrameAna out(2 * kStateBins, kReprAmpFreq);
    restore_frame_state(frame, out, options, work);
    ASSERT_EQ(out.mHeader.mVecF.size(), 300);
    EXPECT_EQ(out.mHeader.mVecF[299], 4.5);
}

// ---- Global settings

class GlobalSettingsTest : public ::testing::Test {
protected:
    // The refusal tests look up their expected text in the message catalogue, so it has to be
    // loaded before any test body runs.
    GlobalSettingsTest() { krvtest::load_built_catalogue(); }

    // A settings frame as the writer makes it from `written`, with the oversampling that the
    // option checks would have settled.
    static SDIFFrame settingsOf(Globals& written) {
        // A stored oversampling must be positive and finite or the restore refuses the frame. A
        // fresh Globals may not have one yet, so 7 is filled in; the caller's object is changed by
        // this.
        if (written.mSynOversamp <= 0.0) written.mSynOversamp = 7.0;
        return global_settings_frame(written, 2, 8000.0);
    }
    // Restores into the fixture's g and returns the refusal text. The name f.sdif is part of the
    // expected message, and the channel count is the limit for the stored channel list.
    std::string failure(const SDIFFrame& frame, int channels = 2) {
        return fatal_text([&] { restore_global_settings(frame, g, channels, "f.sdif"); });
    }

    Globals g;
};

TEST_F(GlobalSettingsTest, WrittenSettingsComeBack) {
    Globals written;
    TimePosition begin;
    begin.seconds = 0.5;
    // The settings hold only a pointer to the begin position, so the local must stay alive until
    // the frame has been built. Its 0.5 seconds is what restore_global_settings returns.
    written.mFirstInputBegin = &begin;
    written.mProc.mCentredIn1 = 0;
    written.mProc.mIcps = 1000.0;
    written.mProc.mShape = 1;
    written.mProc.mRndVufke = false;
    written.mInput[0].mStepAuto = false;
    written.mSynOversamp = 6.0;
    written.mAnalysis[0].mP = true;
    written.mAnalysis[0].mVuRes = true;
    written.mAnalysis[0].mTransMode = 1;
    written.mAnalysis[0].mWindowType = "blackman";
    written.mAnalysis[0].mEnvTE = true;
    written.mProc.mIcpsChannels = {0, 1};
    // The reading side starts with shape 2 against a stored 1, and the smaller one wins. The
    // RndVufke mark starts unset, so the check below proves that the restore sets it along with
    // the value.
    g.mProc.mShape = 2;
    g.mProc.mRndVufkeSet = false;
    const double seconds = restore_global_settings(settingsOf(written), g, 2, "f.sdif");
    EXPECT_EQ(seconds, 0.5);
    EXPECT_EQ(g.mProc.mCentredIn1, 0);
    EXPECT_EQ(g.mProc.mIcps, 1000.0);
    EXPECT_EQ(g.mProc.mShape, 1);
    EXPECT_FALSE(g.mProc.mRndVufke);
    // A value taken from the file counts as set, even when that value is false.
    EXPECT_TRUE(g.mProc.mRndVufkeSet);
    EXPECT_FALSE(g.mInput[0].mStepAuto);
    EXPECT_EQ(g.mSynOversamp, 6.0);
    EXPECT_FALSE(g.mAnalysis[0].mSynTr);
    EXPECT_TRUE(g.mAnalysis[0].mP);
    EXPECT_TRUE(g.mAnalysis[0].mVuRes);
    EXPECT_EQ(g.mAnalysis[0].mTransMode, 1);
    EXPECT_EQ(g.mAnalysis[0].mWindowType, "blackman");
    EXPECT_TRUE(g.mAnalysis[0].mEnvTE);
    // Both entries are valid because the restore is told of two channels, numbered from 0.
    EXPECT_EQ(g.mProc.mIcpsChannels, (std::vector<int>{0, 1}));
    EXPECT_FALSE(g.mTransposing);  // 13 columns: no resampler settings
    EXPECT_FALSE(g.mProc.mTransFlag);
}

TEST_F(GlobalSettingsTest, ShapeInvarianceTakesTheSmallerMode) {
    Globals written;
    written.mProc.mShape = 1;
    // The reverse of the case above: the reading side has 0 and the file 1. The result stays 0, so
    // the stored mode can lower the setting but not raise it.
    g.mProc.mShape = 0;
    restore_global_settings(settingsOf(written), g, 1, "f.sdif");
    EXPECT_EQ(g.mProc.mShape, 0);
}

TEST_F(GlobalSettingsTest, ResamplerSettingsRestoreTheStoredRange) {
    Globals written;
    written.mDataOut.mDataFrameTrans = true;
    written.mProc.mResMinPitchModFreq = 5.0;
    written.mProc.mResMaxPitchModAmp = 50.0;
    // A curve from -300 to 700 cents plus a constant 100 gives a total between -200 and 800. Those
    // two sums are what the checks below find after the restore.
    written.mBPF.slots[BPT_TRANSPOSITION].push_back({0.0, -300.0});
    written.mBPF.slots[BPT_TRANSPOSITION].push_back({2.0, 700.0});
    written.mBPF.setConstant(BPT_TRANSPOSITION_NC, 100.0);
    const SDIFFrame frame = settingsOf(written);
    // Four columns more than the 13 of a frame without resampler settings.
    ASSERT_EQ(frame.GetMatrix(0u).ColumnCount(), 17);

    // The reading side has 300 cents of its own. The restore must replace this instead of adding
    // it to the stored range.
    g.mBPF.setConstant(BPT_TRANSPOSITION, 300.0);
    g.mBPF.setConstant(BPT_TRANSPOSITION_NC, 0.0);
    g.mBPF.rangeStart = 0.0;
    g.mBPF.rangeEnd = 3.0;
    restore_global_settings(frame, g, 1, "f.sdif");
    EXPECT_TRUE(g.mTransposing);
    EXPECT_TRUE(g.mProc.mTransFlag);
    EXPECT_EQ(g.mProc.mResMinPitchModFreq, 5.0);
    EXPECT_EQ(g.mProc.mResMaxPitchModAmp, 50.0);
    // The first transposition is reduced to a constant 0, and the second carries the whole stored
    // range: its minimum at time 0 and its maximum at time 1. The shape of the original curve
    // isn't recovered, only its extremes.
    EXPECT_EQ(g.mBPF.slots[BPT_TRANSPOSITION].size(), 1u);
    EXPECT_EQ(g.mBPF.valueAt(BPT_TRANSPOSITION, 1.0, false), 0.0);
    EXPECT_EQ(g.mBPF.valueAt(BPT_TRANSPOSITION_NC, 0.0, false), -200.0);
    EXPECT_EQ(g.mBPF.valueAt(BPT_TRANSPOSITION_NC, 1.0, false), 800.0);
    // Evaluated over both tables together, the total is 0 plus the stored range, so 800 and -200
    // come out unchanged.
    EXPECT_EQ(g.mBPF.readBPmaxval(BPT_TRANSPOSITION, BPT_TRANSPOSITION_NC, TotalTranspositionOp()), 800.0);
    EXPECT_EQ(g.mBPF.readBPminval(BPT_TRANSPOSITION, BPT_TRANSPOSITION_NC, TotalTranspositionOp()), -200.0);
}

TEST_F(GlobalSettingsTest, SpectralTranspositionByZeroNeedsNoResampler) {
    Globals written;
    written.mAnalysis[0].mSynTr = true;
    written.mAnalysis[0].mTransMode = 2;
    const SDIFFrame frame = settingsOf(written);
    // The reading run asks for no transposition, its table being constant 0, yet starts with
    // mTransposing set. The restore clears it unless mHGiven is set.
    const struct {
        bool hGiven;
        bool transposing;
    } cases[] = {{false, false}, {true, true}};
    for (const auto& c : cases) {
        // A new Globals for each case, since the restore writes into it and the first result would
        // leak into the second.
        Globals reading;
        reading.mBPF.setConstant(BPT_TRANSPOSITION_NC, 0.0);
        reading.mTransposing = true;
        reading.mHGiven = c.hGiven;
        restore_global_settings(frame, reading, 1, "f.sdif");
        EXPECT_EQ(reading.mTransposing, c.transposing);
        EXPECT_TRUE(reading.mAnalysis[0].mSynTr);
    }
}

TEST_F(GlobalSettingsTest, DamagedSettingsAreRefused) {
    // One message serves all the damage below. It names the file and not the offending value.
    std::string expected;
    format_string(expected, lang_getmessage("ica-data:badheader"), "f.sdif");
    // Matrix 0 is the row of settings, with the oversampling in column 6 and the window in column
    // 11. Matrix 1 lists the channels. With two channels the valid numbers are 0 and 1, so 2 is
    // the first one too large.
    const struct {
        const char* name;
        std::function<void(SDIFFrame&)> damage;
    } cases[] = {
        {"unknown window", [](SDIFFrame& f) { f.GetMatrix(0u).Set(0, 11, 4.0); }},
        {"zero oversampling", [](SDIFFrame& f) { f.GetMatrix(0u).Set(0, 6, 0.0); }},
        {"infinite oversampling",
         [](SDIFFrame& f) { f.GetMatrix(0u).Set(0, 6, std::numeric_limits<double>::infinity()); }},
        {"oversampling not a number",
         [](SDIFFrame& f) { f.GetMatrix(0u).Set(0, 6, std::numeric_limits<double>::quiet_NaN()); }},
        {"twelve columns", [](SDIFFrame& f) { f.GetMatrix(0u).Resize(1, 12); }},
        {"channel past the last", [](SDIFFrame& f) { f.GetMatrix(1u).Set(1, 0, 2); }},
        {"negative channel", [](SDIFFrame& f) { f.GetMatrix(1u).Set(0, 0, -1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Globals written;
        // Written for every case so that the channel matrix has the two rows that the last cases
        // overwrite.
        written.mProc.mIcpsChannels = {0, 1};
        SDIFFrame frame = settingsOf(written);
        c.damage(frame);
        EXPECT_EQ(failure(frame), expected);
    }
}

// ---- Control values at the subsegment times

TEST(SubsegmentControlValues, TwoTimesFollowTheSoundInputRule) {
    // The stretch starts from a dilation of 2. With 1200 cents the inverse transposition R is 2^-1
    // = 0.5, so resampling gives 2 / 0.5 = 4. The automatic mode divides only when R is above 1:
    // at -1200 cents R is 2 and the stretch is 1. The spectral mode never divides.
    const struct {
        int mode;
        double cents;
        double stretch;
    } cases[] = {
        {0, 1200.0, 2.0 * 2.0},  // resampling: the stretch is divided by the inverse transposition
        {1, 1200.0, 2.0},        // automatic, transposing up: R < 1
        {1, -1200.0, 2.0 * 0.5}, // automatic, transposing down
        {2, 1200.0, 2.0},        // spectral domain
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        BPFTable table;
        table.setConstant(BPT_DILATION, 2.0);
        table.setConstant(BPT_TRANSPOSITION, c.cents);
        // This second transposition enters the transposition factors but not the stretch: if it
        // did, the first case would give 8 instead of 4.
        table.setConstant(BPT_TRANSPOSITION_NC, 1200.0);
        table.setConstant(BPT_ENV_TRANSPOSITION, -1200.0);
        FrameHeaderBase header;
        // Two times make one interval, hence the single stretch factor checked below.
        fill(header.origTimes, {0.5, 0.75});
        subsegment_control_values(table, c.mode, header);
        const double t0 = std::exp2(c.cents / 1200.0);
        EXPECT_DOUBLE_EQ(header.pc_stretch_factors[0], c.stretch);
        EXPECT_EQ(header.pc_stretch_factors.size(), 1);
        // The envelope transposition of -1200 cents is 2^-1 = 0.5 at both times, so its mean is
        // 0.5 as well.
        EXPECT_DOUBLE_EQ(header.transp_ke_factor, 0.5);
        // The factors of the two transpositions multiply, one result per time: 2 * 2 = 4 for 1200
        // cents, 0.5 * 2 = 1 for -1200.
        EXPECT_EQ(values(header.transp_factors), (std::vector<double>{t0 * 2.0, t0 * 2.0}));
    }
}

TEST(SubsegmentControlValues, EveryTimeIsEvaluated) {
    BPFTable table;
    // Gives all four tables a value first. The three that become curves are cleared again below,
    // because the constant leaves a point that would otherwise remain among the new ones.
    for (BPTypeE type : {BPT_DILATION, BPT_TRANSPOSITION, BPT_TRANSPOSITION_NC, BPT_ENV_TRANSPOSITION})
        table.setConstant(type, 0.0);
    // Dilation 1 -> 3 and transposition 0 -> 1200 cents over one second.
    table.slots[BPT_DILATION].clear();
    table.slots[BPT_DILATION].push_back({0.0, 1.0});
    table.slots[BPT_DILATION].push_back({1.0, 3.0});
    table.slots[BPT_TRANSPOSITION].clear();
    table.slots[BPT_TRANSPOSITION].push_back({0.0, 0.0});
    table.slots[BPT_TRANSPOSITION].push_back({1.0, 1200.0});
    table.slots[BPT_ENV_TRANSPOSITION].clear();
    table.slots[BPT_ENV_TRANSPOSITION].push_back({0.0, 0.0});
    table.slots[BPT_ENV_TRANSPOSITION].push_back({1.0, 1200.0});
    FrameHeaderBase header;
    fill(header.origTimes, {0.0, 0.5, 1.0});
    subsegment_control_values(table, 2, header);
    // At the three times the dilation is 1, 2 and 3. Each interval gets its average, (1 + 2) / 2 =
    // 1.5 and (2 + 3) / 2 = 2.5, not the value at its start. Mode 2 leaves out the division by the
    // inverse transposition.
    EXPECT_EQ(values(header.pc_stretch_factors), (std::vector<double>{1.5, 2.5}));
    const double mid = std::exp2(0.5);
    // The mean is taken over the factors 1, 1.414 and 2, which gives about 1.471. Averaging the
    // cents first would give 2^0.5, about 1.414, so this check tells the two apart.
    EXPECT_DOUBLE_EQ(header.transp_ke_factor, (1.0 + mid + 2.0) / 3.0);
    ASSERT_EQ(header.transp_factors.size(), 3);
    // 600 cents halfway along the curve. The second transposition is constant 0 and contributes a
    // factor of 1.
    EXPECT_DOUBLE_EQ(header.transp_factors[1], mid);
    EXPECT_DOUBLE_EQ(header.transp_factors[2], 2.0);
}

}  // namespace
