// Decoding of one analysis frame into a synthesis frame: the spectrum in the representation the
// analysis chose, the running phases brought forward by the frame's phase step, the polar
// conversion with the time origin moved to the window centre, the inverse transform and the
// synthesis window.
#include <algorithm>
#include <complex>
#include <cstring>
#include <string>

#include "dsp/krv_window.h"
#include "dsp/spectrum_kernels_common.h"
#include "dsp/spekra_fft.h"
#include "modules/synthesis/phase_lock_kernels.h"
#include "modules/synthesis/synthese.h"
#include "modules/synthesis/synthese_kernels.h"
#include "modules/synthesis/synthframe.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::InternalError;
using spectrum_kernels::wrap;

namespace {

constexpr uint32_t kSignalCode = 4096;
constexpr const char* kDecodeContext = "<<SynthFrame::decode()>>\n";

// The standard lets an array of std::complex<float> be accessed as consecutive real and imaginary
// floats, so the interleaved buffer can be viewed as pairs without copying.
std::complex<float>* pairsOf(norvix::Vector<float>& data) { return reinterpret_cast<std::complex<float>*>(data.data()); }
const std::complex<float>* pairsOf(const norvix::Vector<float>& data) {
    return reinterpret_cast<const std::complex<float>*>(data.data());
}

// The analysed phase of bin k (the odd elements of the main buffer).
float analysisPhase(const DataFrame& frame, int k) { return frame.mData.data()[2 * k + 1]; }

// The analysis block of the frame reaches past the end of the input: the input channel counts
// fewer samples in it than the window holds.
bool blockPassesEnd(const DataFrame& frame) {
    // Without a valid extended header the window length is unknown, and the block counts as lying
    // inside the input.
    return frame.mHeader.mExtValid && frame.mHeader.mSampleCount < frame.mHeader.mExt.mWinLength;
}

// Running phases get their N/2 + 1 bins, new ones at 0.
void sizePhases(norvix::Vector<float>& phases, int bins) {
    if (phases.size() != bins) phases.resize_fill(bins, 0.0f);
}

// The bin frequencies a propagation reads must all be there.
void requireFrequencies(const DataFrame& input, int bins) {
    // Checked before the propagation kernels run, since they take bare pointers and could not
    // notice a short vector themselves.
    if (input.mFreq.size() < bins) {
        std::string text;
        format_string(text, lang_getmessage("synthese:missingfrequencies"), input.mFreq.size(), bins);
        throw InternalError(kDecodeContext, text, -1);
    }
}

}  // namespace

// Brings the module's running phases forward to this frame, then either stops there (phase only)
// or goes on to windowed samples. The phases live in the module and each frame builds on the
// previous one, so frames must be decoded in time order. A phase-only result is left as
// kReprAmpPhase, a finished one as samples.
void SynthFrame::decode(Module_Synthese& module, const DataFrame& input, int64_t start, bool phaseOnlyRequest,
                        bool synthesize, double phaseStep) {
    // A frame that is not to be synthesised still has to move the running phases on, or the next
    // audible frame would start from stale ones.
    const bool phaseOnly = synthesize ? phaseOnlyRequest : true;
    const int N = module.mFftSize;
    const int bins = N / 2 + 1;
    if (mData.size() != N + 2) resize(N + 2, true);

    mPhaseStep = phaseStep;
    mHeader.assignBase(input.mHeader);
    if (input.mHeader.mExtValid) {
        const FrameExtHeader& ext = input.mHeader.mExt;
        const int count = ext.mvBinOffset.size();
        mvBinOffset.resize(count);
        mvBinOffset.setOrientation(ext.mvBinOffset.orientation());
        // The offsets are rounded because polarConversion() adds them to bin numbers: 2.6 becomes
        // 3 and -0.4 becomes 0.
        for (int k = 0; k < count; ++k) mvBinOffset[k] = static_cast<int32_t>(std::nearbyint(ext.mvBinOffset[k]));
        mVUFreq = ext.mVUFreq;
    }
    mStart = start;
    mSynthesize = synthesize;
    // Cleared for every decoding, since frames are recycled and could still carry the mark of an
    // earlier use.
    mEndLock = false;
    mKind = Module_Synthese::kType;
    const int64_t behind = module.mOutPos - start;
    // Samples before mOutPos have already been put out, so reading starts past them. With output
    // at 1000, a start of 900 and a window of 512, it begins at 100; a frame starting later begins
    // at 0. The clamp is made in 64 bits, before the value is narrowed.
    mReadPos = behind > 0 ? static_cast<int32_t>(std::min<int64_t>(behind, mWinSize)) : 0;

    norvix::Vector<float>& P = module.mvSynPhase;
    const uint32_t code = input.mCode & kReprMask;
    bool lastSinUpdate = true;
    // A frame past the end of the data is silence, and zeroing the phases keeps old ones from
    // leaking into anything decoded afterwards. A phase-only request ends here, except for a
    // complex spectrum, which goes on to be marked as samples.
    if (input.mHeader.mEndOfData) {
        mHeader.mEndOfData = 1;
        mData = 0.0f;
        P = 0.0f;
        if (phaseOnly) {
            if (code != kReprComplex) {
                mCode = kReprAmpPhase;
                return;
            }
            lastSinUpdate = false;
        }
    } else {
        mHeader.mEndOfData = 0;
        // The input may be larger than this frame's buffer but not smaller, because the copies
        // below read N + 2 values from it.
        if (input.mData.size() < mData.size()) fatal_error("synthese-util:: newframe size mismatch \n");
        switch (code) {
            case kReprComplex: {
                // The whole input is written into this frame's buffer, so here the sizes have to
                // match exactly.
                if (input.mData.size() != mData.size()) fatal_error("synthese-util:: newframe size mismatch \n");
                if (phaseOnly)
                    throw InternalError(kDecodeContext,
                                        "cannot use phase only decoding for KRV_COMPLEX encoded input spectrum\n", -1);
                const std::complex<float>* in = pairsOf(input.mData);
                // A complex spectrum carries its own phases, so the running ones are neither read
                // nor changed. The bins are copied while the time origin moves to the window
                // centre.
                spekra::spectrumCenterShift(in, in + DataFrame::pairCount(input.mData.size()), pairsOf(mData), mWinSize,
                                            N, -1);
                break;
            }
            case kReprAmpPhase: {
                if (phaseOnly)
                    throw InternalError(kDecodeContext,
                                        "cannot use phase only decoding for AMPPHASE encoded input spectrum\n", -1);
                sizePhases(P, bins);
                P.setOrientation(input.mData.orientation());
                // The analysed phases replace the running ones instead of advancing them, so the
                // phase step has no effect in this representation.
                for (int k = 0; k < bins; ++k) P[k] = analysisPhase(input, k);
                polarConversion(module, input, P, module.mvTmpPhase);
                break;
            }
            case kReprAmpFreq:
            case kReprAmpFreqSync: {
                sizePhases(P, bins);
                // With the original phases forced, neither the propagation nor the locking runs,
                // and a synchronised frame is treated like one with analysed amplitudes and
                // phases.
                const bool keepAnalysisPhases = code == kReprAmpFreqSync && module.mForceOrigPhases;
                if (keepAnalysisPhases) {
                    for (int k = 0; k < bins; ++k) P[k] = analysisPhase(input, k);
                    if (!phaseOnly) polarConversion(module, input, P, module.mvTmpPhase);
                } else {
                    requireFrequencies(input, bins);
                    const float dcPhase = analysisPhase(input, 0);
                    const double sr = input.mHeader.mSampleRate;
                    if (module.mVectorCode)
                        propagatePhasesVec4(P.data(), bins, input.mFreq.data(), dcPhase, mPhaseStep, sr,
                                            input.mHeader.inframeStep);
                    else
                        propagatePhases(P.data(), bins, input.mFreq.data(), dcPhase, mPhaseStep, sr,
                                        input.mHeader.inframeStep);
                    // phaseSyncDecode() does its own polar conversion after the locking.
                    // Converting here as well would be done twice.
                    if (code == kReprAmpFreqSync)
                        phaseSyncDecode(module, input, P, phaseOnly, false);
                    else if (!phaseOnly)
                        polarConversion(module, input, P, module.mvTmpPhase);
                }
                // The spectrum is left as analysed while the new phases stay in the module, so
                // that the frame can be completed after the channels have been synchronised.
                if (phaseOnly) {
                    mCode = kReprAmpPhase;
                    copyPairsOf(input);
                    return;
                }
                break;
            }
            default:
                fatal_error("\n*** ERROR: %s\n", lang_getmessage("synthese:badffttype"));
        }
    }

    mCode = kReprComplex;
    if (lastSinUpdate && !module.mFirstBlock) module.maybeUpdateLastSinPhase();

    // An end-of-data frame is already all zeros and needs neither transform nor window.
    if (!mHeader.mEndOfData) {
        float* data = mData.data();
        const auto& windows = module.mGlobals->mWindows[0];
        const bool windowed = mWinIndex >= 0 && mWinIndex < static_cast<int>(windows.size());
        // An index outside the table means no window: the count is 0 and a null pointer is passed.
        // With N = 1024 a window of 800 samples is fused into the inverse, while one of 1200 takes
        // the plain transform.
        const int count = windowed ? windows[mWinIndex]->size() : 0;
        // The window is applied in the inverse's own scaling pass where it fits the frame.
        const bool fused = count <= N && static_cast<int>(mData.size()) >= N + 2;
        const bool done = fused ? spekra::realInverseWindowed(data, N, windowed ? windows[mWinIndex]->window().data()
                                                                                : nullptr,
                                                              count, module.mPlan)
                                : spekra::realfft(data, data, N, -1, module.mPlan);
        if (!done) {
            std::string text;
            format_string(text, lang_getmessage("synthese:transformfailed"), N);
            throw InternalError(kDecodeContext, text, -1);
        }
        // Needed just after the plain transform. The fused inverse has applied the window already,
        // and a second pass would square it.
        if (!fused && windowed) windows[mWinIndex]->apply(data);
    }
    mCode = kSignalCode;
}

void SynthFrame::copyPairsOf(const DataFrame& input) {
    mData = input.mData;
    // The views are set again after the copy, because the assignment may have changed the buffer
    // they look into.
    setComplexViews();
}

// Turns amplitudes and phases into the complex spectrum with its time origin at the window centre.
// The amplitudes come from the input, the phases from the running ones, or from outPhase when
// shaping changes them.
void SynthFrame::polarConversion(Module_Synthese& module, const DataFrame& input, norvix::Vector<float>& phases,
                                 norvix::Vector<float>& scratch) {
    const int N = module.mFftSize;
    const int bins = N / 2 + 1;
    float* data = mData.data();
    mData.setOrientation(input.mData.orientation());
    const float* analysed = input.mData.data();
    // Without shaping, the phases to synthesise are P itself and the amplitudes stay as analysed:
    // the wide kernel then reads them where they lie.
    const bool shaped = module.vufShapeApplies(*this, input);
    // The direct path reads the input and writes this frame in one go. Shaping changes amplitudes
    // and relocation needs the separate conversion below, so both start from a copy in this
    // frame's own buffer.
    const bool direct = !shaped && mvBinOffset.empty() && module.mVectorCode;
    // Whole pairs in one copy: the kernels read only the amplitudes and write both halves.
    if (!direct && analysed != data) std::memcpy(data, analysed, 2 * static_cast<size_t>(bins) * sizeof(float));

    const float* synthPhases = phases.data();
    if (shaped || phases.size() != bins) {
        norvix::Vector<float>& out = module.outPhase;
        module.postProcessVUFShape(*this, input, phases, scratch, out);
        sizePhases(out, bins);
        // Taken after sizePhases(), because a resize may move the storage.
        synthPhases = out.data();
    } else if (module.randomisationPossible()) {
        module.mvSavedPhase = phases;  // read only by the shaping of a later frame
    }

    // With no bins to move, the conversion and the shift of the time origin are one step. The
    // shift depends on the bin number, so with offsets it has to wait until each bin has reached
    // its destination.
    if (mvBinOffset.empty()) {
        if (direct)
            polarToCartCenteredVec4(synthPhases, mWinSize, analysed);
        else if (module.mVectorCode)
            polarToCartCenteredVec4(synthPhases, mWinSize);
        else
            polarToCartCentered(synthPhases, mWinSize);
        return;
    }

    // Offsets that the analysis, or a stored analysis file, gives: never read or write past an end.
    const int pairs = N / 2;
    if (mvBinOffset.size() < pairs) {
        std::string text;
        format_string(text, lang_getmessage("synthese:binoffsetsize"), mvBinOffset.size(), pairs);
        throw InternalError(kDecodeContext, text, -1);
    }
    if (module.mVectorCode)
        polarToCartVec4(synthPhases);
    else
        polarToCart(synthPhases);
    norvix::Vector<std::complex<float>>& relocation = module.mvRelocation;
    relocation.resize_fill(bins, std::complex<float>(0.0f, 0.0f));
    // Filled explicitly, since a resize to the size it already has may keep the sums of the
    // previous frame.
    relocation = std::complex<float>(0.0f, 0.0f);
    std::complex<float>* pair = pairsOf(mData);
    for (int i = 0; i < pairs; ++i) {
        const int destination = i + mvBinOffset[i];
        if (destination < 0 || destination >= bins) continue;
        // Bins that meet at one destination are added as complex values: bin 10 with offset 2 and
        // bin 12 with offset 0 both end in bin 12. A bin sent outside the spectrum is dropped.
        relocation[destination] += pair[i];
    }
    for (int i = 0; i < pairs; ++i) pair[i] = relocation[i];
    // Bin 0 of a real signal's spectrum has no imaginary part, but bins moved there can bring one.
    data[1] = 0.0f;
    spekra::spectrumCenterShift(pair, pair + pairs, pair, mWinSize, 2 * pairs, -1);
}

// Ties each bin to its controlling bin so that their analysed phase difference survives the
// propagation. The steps build on each other: inter-channel preparation, locking, restarts, the
// lock at the input's end and then the conversion. A phase-only call stores what the later
// inter-channel step needs.
void SynthFrame::phaseSyncDecode(Module_Synthese& module, const DataFrame& input, norvix::Vector<float>& phases,
                                 bool phaseOnly, bool interChannelDone) {
    // With reversed phases the analysed differences are applied with the opposite sign: 0.4
    // becomes -0.4.
    const float s = input.mHeader.mPhaseReversal ? -1.0f : 1.0f;
    const norvix::Vector<int8_t>& o = input.mvPhSyncOffset;
    const norvix::Vector<int8_t>& c = input.mvPhSyncChanOffset;
    const int bins = phases.size();
    float* P = phases.data();

    int e = 0;
    if (!c.empty() && !interChannelDone) {
        if (o.empty()) fatal_error("InterChannel sync without intra channel sync is not supported\n");
        // Bins below the returned index are already locked or wait for the other channel, so the
        // locking below starts at e. Without channel offsets it starts at 0.
        e = interChannelPrepare(input, phases);
    }
    // Increasing order: a controlling bin below i already holds its locked phase.
    const int locked = std::min(o.size(), bins);
    if (module.mVectorCode)
        lockPhasesWide(P, bins, o.data(), e, locked, input.mData.data(), s);
    else
        lockPhases(P, bins, o.data(), e, locked, input.mData.data(), s);
    const int restarts = std::min(input.mvPhRestart.size(), bins);
    // Done after the locking, so that a restarted bin ends with its analysed phase whatever its
    // controlling bin says.
    for (int i = 0; i < restarts; ++i)
        if (input.mvPhRestart[i]) P[i] = analysisPhase(input, i);
    // At the input's end the partials stop inside the block; locked on their own, the components
    // that make the edge would lose the cancellation and leave the end louder than the sound.
    // Where another channel still moves the peaks, the inter-channel decoding locks them after.
    const bool deferEndLock = phaseOnly && !interChannelDone && !c.empty();
    if (blockPassesEnd(input)) {
        if (deferEndLock) {
            // The offsets are copied along with the mark, so the postponed lock can run from the
            // frame alone.
            mEndLock = true;
            mvEndLockOffsets = o;
        } else {
            lockFreeBinsToPeaks(P, bins, o.data(), locked, input.mData.data(), s);
        }
    }

    if (!phaseOnly) {
        polarConversion(module, input, phases, module.mvTmpPhase);
        return;
    }
    if (interChannelDone) return;
    mvPhSyncChanOffset = c;
    if (c.empty()) return;
    // Offsets are kept up to e, the bins that may still have to be locked again. Those above it
    // are final.
    const int kept = std::min(e, o.size());
    mvPhSyncOffset.resize(std::max(kept, 0));
    for (int i = 0; i < kept; ++i) mvPhSyncOffset[i] = o[i];
}

// Sorts the bins covered by channel offsets: one whose controlling bin stays in this channel is
// locked at once, and one whose controlling bin follows another channel has its phase difference
// stored until that phase is known. Returns the first bin left for the ordinary locking.
int SynthFrame::interChannelPrepare(const DataFrame& input, norvix::Vector<float>& phases) {
    const float s = input.mHeader.mPhaseReversal ? -1.0f : 1.0f;
    const norvix::Vector<int8_t>& o = input.mvPhSyncOffset;
    const norvix::Vector<int8_t>& c = input.mvPhSyncChanOffset;
    const int bins = phases.size();
    float* P = phases.data();
    const int m = std::min(c.size(), bins);

    mvSyncPhaseDiff.resize(m);
    mvSyncPhaseDiff.setOrientation(input.mData.orientation());
    // Starts with the analysed phase of each bin. Those with no controlling bin of their own
    // channel keep it, the others may get a difference instead.
    for (int i = 0; i < m; ++i) mvSyncPhaseDiff[i] = analysisPhase(input, i);
    for (int i = 0; i < m && i < o.size(); ++i) {
        if (o[i] == 0) continue;
        const int j = i + o[i];
        if (j < 0 || j >= bins) continue;
        const float difference = s * (analysisPhase(input, i) - analysisPhase(input, j));
        // A controlling bin that follows another channel has no final phase yet, so the difference
        // is stored. Otherwise the bin is locked now: with analysed phases 0.9 and 0.5 and a
        // running phase of 3.0 at the controlling bin, 3.4 wraps to about -2.88.
        if (j < m && c[j] != 0)
            mvSyncPhaseDiff[i] = difference;
        else
            P[i] = wrap(P[j] + difference);
    }
    int i = m;
    // A peak's region may reach past the last covered bin. With m = 24 and channel-bound bin 22,
    // bins 24 and 25 with offsets -2 and -3 still depend on it, so they are stored too and 26 is
    // returned. The first bin that does not fit ends the run.
    while (i < o.size() && i < bins && o[i] < 0) {
        const int j = i + o[i];
        if (j < 0 || j >= m || c[j] == 0) break;
        if (mvSyncPhaseDiff.size() < i + 1) mvSyncPhaseDiff.resize(i + 1);
        mvSyncPhaseDiff[i] = s * (analysisPhase(input, i) - analysisPhase(input, j));
        P[i] = analysisPhase(input, i);
        ++i;
    }
    return i;
}
