/*
 * Turns the transients found by an analysis, or the changes between successive spectra, into
 * time-stamped SDIF marker frames. connect has to run first: it attaches the output through the
 * base class, sizes the buffers and, on the last channel, declares the types and opens the file.
 * fct_run then picks one of two paths from bit 0 of mMode. Marker mode puts begin and end frames
 * into a queue shared by the channels, and the last channel writes them once they are old enough.
 * The other mode keeps ten spectra per channel and writes a frame when a local maximum has passed.
 */
#include "modules/odata/oca-data-transient.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "modules/connexion.h"
#include "modules/odata/ocanal-data_open.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

// The time of a ring slot that holds no frame yet.
constexpr float kNoTime = -4.611686e18f;  // -2^62

}  // namespace

const ClassTag& Ocanal_Data_Transient::classTag() {
    static const ClassTag tag{"Ocanal_Data_Transient"};
    return tag;
}

// Tags are compared by address, so a match depends on the single static object in classTag;
// another tag is handed up to the base class.
void* Ocanal_Data_Transient::castTo(const ClassTag& tag) {
    return &tag == &classTag() ? this : Ocanal_Data::castTo(tag);
}

Ocanal_Data_Transient::Ocanal_Data_Transient(Globals* settings, int channel) : Ocanal_Data(settings, channel, true) {
    // Eight bytes are one pair of floats, so the base getNB counts pairs.
    mElementSize = 8;
    // The base run would otherwise put window values into matrix 0 of mSdifFrame, which is the
    // distance matrix in one mode and does not exist in the other.
    mFrameInfo = false;
    addDefaultColumns(mBinColumns, {kColumnReal, kColumnImaginary});
    mMode = settings->mDataOut.mOTMode;
    mDirection = settings->mDataOut.mSign < 0 ? -1 : 1;
    mMinimumAmplitude.initParam(settings->mAnalysis[0].mTdMina, settings->mHostUserData, channel, 0.0f);
    mRingTimes.fill(kNoTime);
}

// The base connect goes first because it attaches mSdifOut, which connectSdif uses.
DataFrame* Ocanal_Data_Transient::connect(DataFrame* left) {
    DataFrame* result = Ocanal_Data::connect(left);
    const int bins = left->mData.size() / 2;
    sdif_guard("connect_oca_data_transient", [&] { connectSdif(bins); });
    return result;
}

void Ocanal_Data_Transient::connectSdif(int bins) {
    if (mChannel == 0) mSdifOut.pending();
    mSdifFrame.Clear();
    // markers adds mNumChannels before it uses the id, which keeps the channels apart: with two
    // channels, channel 0 uses 2, 4, 6 and channel 1 uses 3, 5, 7.
    mMarkerId = mChannel;
    mSdifFrame.SetHeader("1MRK", mFixedStream ? mStreamId : mChannel, -1.0);
    if (!markerMode()) {
        Pelmar::SDIFMatrix distance("XASD", 1, 2, mSdifElementType);
        // Column 1 is the same in every frame, so it is set once; spectralDifference changes
        // column 0 only.
        distance.Set(0, 1, mDirection > 0 ? 1.0 : -1.0);
        mSdifFrame.AddMatrix(distance);
        for (auto& slot : mRing) slot.assign(static_cast<size_t>(bins), 0.0f);
        mNewerSum.assign(static_cast<size_t>(bins), 0.0f);
    }
    mOlderSum.assign(static_cast<size_t>(bins), 0.0f);
    if (!isLastChannel()) return;
    mNameValues.AddValue("transientMode", std::to_string(mMode));
    if (!markerMode()) mNameValues.AddValue("DistanceDirection", mDirection > 0 ? "1" : "-1");
    add_entries_and_open(*this, [&] {
        Pelmar::SDIFEntity& file = mSdifOut.file();
        Pelmar::FrameType marker;
        marker.mSignature = sdif::SdifSignatureFromString("1MRK");
        // Each matrix type is registered with the file and also listed as a component of the 1MRK
        // frame type, so marker is added to the file after the last declare.
        auto declare = [&](const char* sig, const char* a, const char* b, const char* component) {
            Pelmar::MatrixType type;
            type.mSignature = sdif::SdifSignatureFromString(sig);
            type.AddColumn(a);
            type.AddColumn(b);
            file.AddMatrixType(type);
            marker.AddMatrixType(type, component);
        };
        if (markerMode()) {
            declare("XTRD", "rel_energy_diff", "rel_maxamp", "transient_descriptor");
            if (extended()) declare("XFRG", "start_freq", "end_freq", "transient_freq_regions");
        } else {
            declare("XASD", "spectral_distance", "transient_direction", "spectral_distance");
        }
        file.AddFrameType(marker);
    });
}

int Ocanal_Data_Transient::fct_run() {
    const DataFrame& frame = *mInFrame;
    sdif_guard("run_oca_data_transient", [&] {
        const FrameExtHeader& ext = frame.mHeader.getExtHeader("Ocanal_Data_Transient::fct_run");
        if (markerMode())
            markers(frame, ext);
        else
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
    // The buffers were sized at connect; taking the smaller count keeps a longer frame from
    // running past their end.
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
    // The slot after mRingPosition is the oldest. At position 0 the newer half is slots 0, 9, 8,
    // 7, 6 and the older half is slots 1 to 5.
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
    // The reference sum can be zero when the minimum amplitude is 0 and the spectra are silent;
    // the division below needs another value.
    if (norm == 0.0f) norm = 0.1f;
    float d = 0.0f;
    // Only changes in the chosen direction count. With one bin, a newer sum of 20 and an older sum
    // of 5, direction 1 gives 15 / 20 = 0.75 and direction -1 gives 0.
    for (int k = 0; k < bins; ++k) d += std::max(mDirection * (mNewerSum[k] - mOlderSum[k]), 0.0f);
    d /= norm;

    const float q1 = mPrevious, q2 = mBeforePrevious;
    // A maximum is seen one frame late, when d follows the peak q1. One side of each test is
    // strict, so a plateau gives one marker: for 1, 3, 3, 2 direction 1 fires on reaching 2,
    // direction -1 on reaching the second 3.
    const bool due = mDirection > 0 ? (q1 >= q2 && q1 > d) : (q1 > q2 && q1 >= d);
    // This slot holds the frame five before the current one, which was the oldest of the newer
    // half when q1 was computed.
    const float markerTime = mRingTimes[static_cast<size_t>((mRingPosition + half) % kRingSize)];
    // During the first five frames the slot still has kNoTime, and no marker is written.
    if (due && markerTime > 0.9f * kNoTime) {
        mSdifFrame.SetTime(markerTime);
        mSdifFrame.GetMatrix(0u).Set(0, 0, static_cast<double>(d));
        mSdifOut.file().WriteFrame(mSdifFrame);
    }
    mBeforePrevious = q1;
    mPrevious = d;
    mRingPosition = (mRingPosition + 1) % kRingSize;
}

// The number of matrices tells the kind of a recycled frame: one for a begin, two for an end,
// three for an end with frequency regions. Old values may remain in it, so the caller sets the
// header and the cells again.
Pelmar::SDIFFrame* Ocanal_Data_Transient::takeFrame(bool end) {
    PendingSdifFrames& queue = mSdifOut.pending();
    Pelmar::SDIFFrame* frame = queue.takeFree();
    if (!frame) {
        frame = new Pelmar::SDIFFrame;
        frame->AddMatrix(Pelmar::SDIFMatrix(end ? "1END" : "1BEG", 1, 1, sdif::eInt4));
        if (end) frame->AddMatrix(Pelmar::SDIFMatrix("XTRD", 1, 2, mSdifElementType));
        return frame;
    }
    if (!end && frame->GetNbMatrix() > 1) {
        frame->Clear();
        frame->AddMatrix(Pelmar::SDIFMatrix("1BEG", 1, 1, sdif::eInt4));
    } else if (end && frame->GetNbMatrix() == 1) {
        frame->GetMatrix(0u).SetSignature(sdif::SdifSignatureFromString("1END"));
        frame->AddMatrix(Pelmar::SDIFMatrix("XTRD", 1, 2, mSdifElementType));
    }
    return frame;
}

void Ocanal_Data_Transient::markers(const DataFrame& frame, const FrameExtHeader& ext) {
    const FrameHeader& header = frame.mHeader;
    PendingSdifFrames& queue = mSdifOut.pending();
    const int stream = mFixedStream ? mStreamId : mChannel;
    if (ext.mInfo == 1 && !ext.mSpecInfo.empty() && !header.origTimes.empty()) {
        const double base = header.origTimes[header.origTimes.size() - 1];
        // Entries that the analysis did not supply become 0, so a short list leaves no value of
        // the preceding transient.
        for (int i = 0; i < 4; ++i) mLastTransient[i] = i < ext.mSpecInfo.size() ? ext.mSpecInfo[i] : 0.0f;
        const double start = base + mLastTransient[0];
        const double end = base + mLastTransient[1];
        mMarkerId += mGlobals->mNumChannels;

        // Each frame goes into the queue as soon as it is made, so the queue owns it from then on.
        Pelmar::SDIFFrame* begin = takeFrame(false);
        begin->SetHeader("1MRK", stream, start);
        begin->GetMatrix(0u).Set(0, 0, mMarkerId);
        // The queue stays sorted by time, which lets the writing loop stop at the first frame that
        // is too young. With 0.10 and 0.30 queued, a begin at 0.20 goes between them.
        auto at = queue.begin();
        while (at != queue.end() && (*at)->GetTime() < start) ++at;
        // The search for the end marker starts from this position, which puts the end behind its
        // begin even if both times are equal.
        at = queue.insert(at, begin);

        Pelmar::SDIFFrame* last = takeFrame(true);
        last->SetHeader("1MRK", stream, end);
        last->GetMatrix(0u).Set(0, 0, mMarkerId);
        last->GetMatrix(1u).Set(0, 0, static_cast<double>(mLastTransient[2]));
        last->GetMatrix(1u).Set(0, 1, static_cast<double>(mLastTransient[3]));
        // Past the begin marker, before the first frame at or after the end.
        ++at;
        while (at != queue.end() && (*at)->GetTime() < end) ++at;
        queue.insert(at, last);
        if (extended() && (frame.mTag == kFrameAna || frame.mTag == kFrameAnaFrame)) frequencyRegions(frame, *last);
    }
    if (!isLastChannel() || header.origTimes.empty() || header.mSampleRate <= 0) return;
    // Markers are held back by the length of the spectrum buffer: 2048 floats at 44100 Hz give
    // about 46 ms. Until then a later insertion can still go ahead of them.
    const double written =
        header.origTimes[header.origTimes.size() - 1] - double(frame.mData.size()) / header.mSampleRate;
    while (!queue.empty() && queue.front()->GetTime() < written) {
        mSdifOut.file().WriteFrame(*queue.front());
        queue.pop_front();
    }
}

void Ocanal_Data_Transient::frequencyRegions(const DataFrame& frame, Pelmar::SDIFFrame& end) {
    // The cast relies on the tag test that markers makes before the call.
    const auto& analysis = static_cast<const DataFrameAna&>(frame);
    const int bins = frame.mData.size() / 2;
    // With 1025 bins at 44100 Hz the spacing is 44100 / 2048, about 21.5 Hz. A single bin would
    // make the divisor zero.
    const double toHz = bins > 1 ? frame.mHeader.mSampleRate / (2.0 * bins - 2.0) : 0.0;
    const int peaks = analysis.mvMaxPos.size();
    const int bounds = analysis.mvMinPosAdj.size();
    std::vector<std::pair<double, double>> regions;
    bool open = false;
    for (int i = 0; i < peaks && i < bounds; ++i) {
        const int position = analysis.mvMaxPos[i];
        const bool transient =
            position >= 0 && position < analysis.mvIsTransC.size() && analysis.mvIsTransC[position] != 0;
        const double valley = analysis.mvMinPosAdj[i];
        // Neighbouring transient peaks share one region: flags 0, 1, 1, 0 open it at the second
        // peak and close it at the fourth.
        if (transient && !open) {
            regions.emplace_back(std::max(valley - 0.5, 0.0) * toHz, 0.0);
            open = true;
        } else if (!transient && open) {
            regions.back().second = std::min(valley + 0.5, double(bins)) * toHz;
            open = false;
        }
    }
    if (open && bounds > 0)
        regions.back().second = std::min(analysis.mvMinPosAdj[bounds - 1] - 0.5, double(bins)) * toHz;
    const int rows = static_cast<int>(regions.size());
    // A recycled end frame may already have this third matrix, whose row count is then adapted.
    // Without a transient peak it has zero rows.
    if (end.GetNbMatrix() < 3)
        end.AddMatrix(Pelmar::SDIFMatrix("XFRG", rows, 2, mSdifElementType));
    else
        end.GetMatrix(2u).Resize(rows, 2);
    for (int r = 0; r < rows; ++r) {
        end.GetMatrix(2u).Set(r, 0, regions[r].first);
        end.GetMatrix(2u).Set(r, 1, regions[r].second);
    }
}

void Ocanal_Data_Transient::printParams() {
    print_info("\n%s\n", lang_getmessage("oca-data-transient:moduletype"));
    Module_OCanal::printParams();
    // Bit 0 decides first, as in fct_run: mode 4 is still spectral difference, mode 1 plain
    // markers and mode 5 markers with frequency regions.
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
