// Hand-made analysis frames with every stored member set, and a writer of frame-state SDIF files
// (template mode 7) that reads the file back.
#pragma once

#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/connexion.h"
#include "modules/odata/oca-data-complex.h"
#include "runtime/krverror.h"
#include "runtime/settings/globals.h"
#include "sdif_files.h"
#include "test_support.h"

namespace krvtest {

constexpr int kStateBins = 5;

// A 5-bin analysis frame (FFT size 8 at 8 kHz) in representation 0x800 with distinct values in
// every scalar and an empty vector of every kind; tests fill the vectors they need.
inline std::unique_ptr<DataFrameAna> make_state_frame(int bins = kStateBins) {
    auto frame = std::make_unique<DataFrameAna>(2 * bins, kReprAmpFreqSync);
    frame->resize(2 * bins);
    frame->mFreq.resize(bins);
    for (int k = 0; k < bins; ++k) {
        frame->mData[2 * k] = 0.1f * static_cast<float>(k + 1);
        frame->mData[2 * k + 1] = 0.2f * static_cast<float>(k) - 0.3f;
        frame->mFreq[k] = 1000.0f * static_cast<float>(k) + 3.5f;
    }
    FrameHeader& h = frame->mHeader;
    h.mSampleRate = 8000;
    h.mTime = 0.125;
    h.inSegEndTime = 0.25;
    h.transp_ke_factor = 1.5;
    h.frameStep = 2.0;
    h.inframeStep = 3.0;
    h.mSampleCount = 7;
    FrameExtHeader& e = h.mExt;
    e.mWinLength = 8;
    e.mF0 = 220.5;
    e.mVUFreq = 3000.25;
    e.mRd = 1.125;
    e.mRdscore = 0.75;
    e.mGCI = 0.0625;
    e.mVU_SinLimFreq = 2500.5;
    e.mNormFact = 0.5f;
    e.mInfo = 1;
    e.mSinCplxRefPos = 3;
    e.mLastSinBin = 4;
    frame->mOriCplxRefPos = 2;
    frame->mEnergyNormFact = 0.25f;
    frame->mEnv.mEnergyNormFact = 0.125f;
    frame->mExSourceFilAmp.mEnergyNormFact = 0.0625f;
    frame->mSourceNoiseLevel = 0.03125f;
    frame->mVoiced_Energy_Before_Envelope = 1.5f;
    frame->mFirstPartialAmpRatio = 2.5f;
    frame->mFirstPartialAmpPos = 3.5f;
    frame->mMixed_Energy_Before_Envelope = 4.5f;
    frame->mUnvoiced_Energy_Before_Envelope = 5.5f;
    frame->mLoudnessWeighted_Energy_Before_Envelope = 6.5f;
    frame->mSonie = 7.5f;
    frame->mEnv.mCont = 15;
    frame->mEnvPha.mCont = 2;
    frame->mExSourceFilAmp.mCont = 4;
    frame->mExSourcePha.mCont = 8;
    return frame;
}

template <class V, class T>
void fill(V& vector, std::initializer_list<T> values) {
    vector.resize(static_cast<int>(values.size()));
    int i = 0;
    for (const T& v : values) vector[i++] = v;
}

// Writes frames through the spectrum writer in template mode 7 and reads the file back.
class StateFileWriter {
public:
    StateFileWriter() {
        krvtest::load_built_catalogue();
        sdif_library_setup();
        g.mNumChannels = 1;
        g.mInputPath = "/sounds/in.wav";
        name = (dir.path() / "state.sdif").string();
        g.mProc.mOutName = name.c_str();
        g.mDataOut.mDataOut = true;
        g.mDataOut.mDataKind = 1;
        g.mDataOut.mSdifOut = true;
        g.mDataOut.mDataFormat = 7;
        g.mDataOut.mDataFrame = true;
        g.mSynOversamp = 7.0;
        g.mBPF.setConstant(BPT_TRANSPOSITION, 0.0);
        g.mBPF.setConstant(BPT_TRANSPOSITION_NC, 0.0);
    }

    // One writer step per call of `before` (which may change the frame first), then the file.
    SdifContents write(DataFrame& frame, int steps = 1, const std::function<void(int)>& before = {}) {
        {
            std::unique_ptr<Ocanal_Data_Complex> writer(new_oca_data_complex(&g, 0));
            writer->connect(&frame);
            for (int i = 0; i < steps; ++i) {
                if (before) before(i);
                EXPECT_EQ(writer->run(true), kRunFrame);
            }
            writer->finishOutput();
        }
        return read_sdif(name);
    }
    // The text of the fatal error that writing the frame raises; empty when none.
    std::string failure(DataFrame& frame) {
        try {
            std::unique_ptr<Ocanal_Data_Complex> writer(new_oca_data_complex(&g, 0));
            writer->connect(&frame);
            writer->run(true);
        } catch (const krv_2_99_94::KRVError& error) {
            return error.what();
        }
        return {};
    }

    TempDir dir;
    std::string name;
    Globals g;
};

// The data frames of a state file.
inline std::vector<const Pelmar::SDIFFrame*> state_frames(const SdifContents& file) { return file.with("1GB7"); }

}  // namespace krvtest
