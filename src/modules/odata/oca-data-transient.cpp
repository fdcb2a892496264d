#include "modules/odata/oca-data-transient.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "driver/globals.h"
#include "driver/krverror.h"
#include "driver/langmessages.h"
#include "modules/connexion.h"
#include "modules/odata/ocanal-data_open.h"

namespace {

// The time of a ring slot that holds no frame yet.
constexpr float kNoTime = -4.611686e18f;  // -2^62

}  // namespace

const ClassTag& Ocanal_Data_Transient::classTag() {
    static const ClassTag tag{"Ocanal_Data_Transient"};
    return tag;
}

void* Ocanal_Data_Transient::castTo(const ClassTag& tag) {
    return &tag == &classTag() ? this : Ocanal_Data::castTo(tag);
}

Ocanal_Data_Transient::Ocanal_Data_Transient(Globals* settings, int channel) : Ocanal_Data(settings, channel, true) {
    mElementSize = 8;
    mFrameInfo = false;
    addDefaultColumns(mBinColumns, {kColumnReal, kColumnImaginary});
    mMode = settings->mDataOut.mOTMode;
    mDirection = settings->mDataOut.mSign < 0 ? -1 : 1;
    mMinimumAmplitude.initParam(settings->mAnalysis[0].mTdMina, settings->mHostUserData, channel, 0.0f);
    mRingTimes.fill(kNoTime);
}

DataFrame* Ocanal_Data_Transient::connect(DataFrame* left) {
    DataFrame* result = Ocanal_Data::connect(left);
    const int bins = left->mData.size() / 2;
    sdif_guard("connect_oca_data_transient", [&] { connectSdif(bins); });
    return result;
}

void Ocanal_Data_Transient::connectSdif(int bins) {
    mSdifFrame.Clear();
    mSdifFrame.SetHeader("1MRK", mFixedStream ? mStreamId : mChannel, -1.0);
    Pelmar::SDIFMatrix distance("XASD", 1, 2, mSdifElementType);
    distance.Set(0, 1, mDirection > 0 ? 1.0 : -1.0);
    mSdifFrame.AddMatrix(distance);
    for (auto& slot : mRing) slot.assign(static_cast<size_t>(bins), 0.0f);
    mNewerSum.assign(static_cast<size_t>(bins), 0.0f);
    mOlderSum.assign(static_cast<size_t>(bins), 0.0f);
    if (!isLastChannel()) return;
    mNameValues.AddValue("transientMode", std::to_string(mMode));
    mNameValues.AddValue("DistanceDirection", mDirection > 0 ? "1" : "-1");
    add_entries_and_open(*this, [&] {
        Pelmar::SDIFEntity& file = mSdifOut.file();
        Pelmar::MatrixType type;
        type.mSignature = sdif::SdifSignatureFromString("XASD");
        type.AddColumn("spectral_distance");
        type.AddColumn("transient_direction");
        file.AddMatrixType(type);
        Pelmar::FrameType marker;
        marker.mSignature = sdif::SdifSignatureFromString("1MRK");
        marker.AddMatrixType(type, "spectral_distance");
        file.AddFrameType(marker);
    });
}

int Ocanal_Data_Transient::fct_run() {
    const DataFrame& frame = *mInFrame;
    sdif_guard("run_oca_data_transient", [&] {
        const FrameExtHeader& ext = frame.mHeader.getExtHeader("Ocanal_Data_Transient::fct_run");
        spectralDifference(frame, ext);
    });
    return 0;
}

void Ocanal_Data_Transient::spectralDifference(const DataFrame& frame, const FrameExtHeader& ext) {
    const uint32_t representation = frame.mCode & kReprMask;
    if (representation == kReprComplex)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("oca-data-transient:badffttype"));
    if (representation != kReprAmpPhase && representation != kReprAmpFreq && representation != kReprAmpFreqSync)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("ocanal-data:badffttype"));

    const double time = frame.mHeader.inSegEndTime;
    const float m = static_cast<float>(mMinimumAmplitude.getValue(time, mGlobals->mHostUserData));
    const int bins = std::min(frame.mData.size() / 2, static_cast<int>(mNewerSum.size()));
    // The ring starts out holding the floor, so that a quiet start is no rise.
    if (!mRingFilled) {
        for (auto& slot : mRing) std::fill(slot.begin(), slot.end(), std::max(m, 0.0f));
        mRingFilled = true;
    }
    std::vector<float>& current = mRing[static_cast<size_t>(mRingPosition)];
    for (int k = 0; k < bins; ++k) current[k] = std::max(std::fabs(frame.mData[2 * k] * ext.mNormFact), m);
    mRingTimes[static_cast<size_t>(mRingPosition)] = static_cast<float>(time);

    std::fill(mNewerSum.begin(), mNewerSum.end(), 0.0f);
    std::fill(mOlderSum.begin(), mOlderSum.end(), 0.0f);
    constexpr int half = kRingSize / 2;
    for (int j = 0; j < half; ++j) {
        const auto& newer = mRing[static_cast<size_t>((mRingPosition - j + kRingSize) % kRingSize)];
        const auto& older = mRing[static_cast<size_t>((mRingPosition + 1 + j) % kRingSize)];
        for (int k = 0; k < bins; ++k) {
            mNewerSum[k] += newer[k];
            mOlderSum[k] += older[k];
        }
    }
    const auto& reference = mDirection > 0 ? mNewerSum : mOlderSum;
    float norm = 0.0f;
    for (int k = 0; k < bins; ++k) norm += reference[k];
    if (norm == 0.0f) norm = 0.1f;
    float d = 0.0f;
    for (int k = 0; k < bins; ++k) d += std::max(mDirection * (mNewerSum[k] - mOlderSum[k]), 0.0f);
    d /= norm;

    const float q1 = mPrevious, q2 = mBeforePrevious;
    const bool due = mDirection > 0 ? (q1 >= q2 && q1 > d) : (q1 > q2 && q1 >= d);
    const float markerTime = mRingTimes[static_cast<size_t>((mRingPosition + half) % kRingSize)];
    if (due && markerTime > 0.9f * kNoTime) {
        mSdifFrame.SetTime(markerTime);
        mSdifFrame.GetMatrix(0u).Set(0, 0, static_cast<double>(d));
        mSdifOut.file().WriteFrame(mSdifFrame);
    }
    mBeforePrevious = q1;
    mPrevious = d;
    mRingPosition = (mRingPosition + 1) % kRingSize;
}

void Ocanal_Data_Transient::printParams() {
    print_info("\n%s\n", lang_getmessage("oca-data-transient:moduletype"));
    Module_OCanal::printParams();
    const char* key = !(mMode & 1)  ? "oca-data-transient:transient-mode-specdif"
                      : (mMode & 4) ? "oca-data-transient:transient-mode-trans-extended"
                                    : "oca-data-transient:transient-mode-trans";
    print_param_line("%s", lang_getmessage(key));
}

Ocanal_Data_Transient* new_oca_data_transient(Globals* settings, int channel) {
    try {
        return new Ocanal_Data_Transient(settings, channel);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_oca_data_transient", failure.what());
    }
}
