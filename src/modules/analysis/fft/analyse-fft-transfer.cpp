// The spectrum transfer of the FFT analysis method: one FFT frame of the pre-FFT module into one
// analysis frame, in the method's representation.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "platform/cpu_features.h"
#include "dsp/pair_copy.h"
#include "runtime/settings/globals.h"
#include "runtime/langmessages.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/analysis/fft/peak_region_kernels.h"
#include "modules/fftframe.h"

namespace {

// Fills one analysis frame from one FFT frame. The header is copied first; then either the
// silent-block branch sizes and zeroes the data, or the trend, reassignment and spectrum values
// are copied, scaled where normalisation applies. The envelope input comes last, because it can
// point at the amplitudes just written. Region bounds are derived from the finished spectrum, so
// amplitudes and frequencies must both be in place before countRegionShifts runs. The return value
// tells the caller whether the input ended, was silent or carried signal.
constexpr int kEnvMethodLpc = 260;
constexpr int32_t kCompleteEnvelope = 15;

// dst[k] = scale x src[k] for the first count values; dst must hold them.
template <class T>
void copy_scaled(const T* src, T* dst, int count, float scale) {
    for (int k = 0; k < count; ++k) dst[k] = src[k] * scale;
}

}  // namespace

int Fft::transferFrame(const FftFrame& input, AnaFrame& output) {
    output.mHeader = input.mHeader;
    // At end of data nothing but the header is written, so the rest of the output frame must not
    // be read after kEnd.
    if (input.mHeader.mEndOfData) return kEnd;

    // The values are cleared only where the frame does not get them whole below.
    output.clearFrameKeepingValues();
    const int M = output.mHeader.mExt.mWinLength;
    // A window exactly as long as the FFT passes; with 1024 points, 1025 samples is fatal.
    if (M > mFftSize) fatal_error(lang_getmessage("analyse-fft:windowtoobig"), M, mFftSize);

    // For 1024 points bins is 513, counting both DC and Nyquist, while packed is 512 because the
    // packed form keeps the Nyquist value in the imaginary part of bin 0.
    const int bins = mFftSize / 2 + 1;
    const int packed = mFftSize / 2;  // complex values of a packed half spectrum
    const bool trend = needsComplexTrend();
    const bool timeReass = needsTimeReassignment();
    const bool freqReass = needsFrequencyReassignment();
    const bool derivative = mDetectAlgorithm == 5;
    const bool frequencies = mRepresentation == kReprAmpFreq || mRepresentation == kReprAmpFreqSync;

    if (input.mZeroFrame) {
        if (frequencies) {
            output.mFreq.resize(bins);
            output.mFreq = 0.0f;
        }
        if (timeReass) {
            output.enableTimeReass(derivative);
            output.mvTimeReass = 0.0f;
            output.mvTimeReassDeriv = 0.0f;
        } else {
            output.disableTimeReass();
        }
        if (freqReass) {
            output.enableFreqReass();
            output.mvFreqReass = 0.0f;
        } else {
            output.disableFreqReass();
        }
        output.clearFrame();
        FrameExtHeader& ext = output.mHeader.mExt;
        ext.mInfo = 0;
        output.mEnergyNormFact = input.mEnergyNormFact;
        ext.mSpecInfo.clear();
        ext.mvBinOffset.clear();
        // A silent frame has no peak regions. The three lists are emptied together, so loops over
        // the peaks run zero times.
        output.mvMinPos.clear();
        output.mvMinPosAdj.clear();
        output.mvMaxPos.clear();
        if (trend) {
            output.mvOriCplx.resize(packed);
            output.mvOriCplx = std::complex<float>(0.0f);
            output.mOriCplxRefPos = -1;
        }
        if (needsEnvelopeForFrame(input)) {
            setEnvelopeInput(input, output);
        } else {
            output.mEnv.clear();
        }
        return kSilentFrame;
    }

    output.mZeroFrame = 0;
    output.mEnergyNormFact = input.mEnergyNormFact;
    const bool normalise = specNormOn();
    output.mSpecNormOn = normalise ? 1 : 0;
    // With normalisation off the factor is 1, so every copy below runs through the same scaled
    // path. The header was copied above, so mNormFact is the input frame's.
    const float S = normalise ? output.mHeader.mExt.mNormFact : 1.0f;

    if (trend) {
        output.mvOriCplx.resize(input.mTrend.size());
        copy_scaled(input.mTrend.data(), output.mvOriCplx.data(), input.mTrend.size(), S);
        // The value -1 marks a spectrum not yet shifted to the window centre;
        // estimateTransientTimes ignores the complex spectrum when it finds 1 here.
        output.mOriCplxRefPos = -1;
    }
    if (timeReass) {
        output.enableTimeReass(derivative);
        output.mvTimeReass.resize(input.mTreass.size());
        copy_scaled(input.mTreass.data(), output.mvTimeReass.data(), input.mTreass.size(), S);
        // The derivative is taken over unscaled, unlike the time reassignment values above it,
        // which carry S.
        if (derivative) output.mvTimeReassDeriv = input.mTreassD;
    } else {
        output.disableTimeReass();
    }
    if (freqReass) {
        output.enableFreqReass();
        output.mvFreqReass.resize(input.mFreass.size());
        copy_scaled(input.mFreass.data(), output.mvFreqReass.data(), input.mFreass.size(), S);
    } else {
        output.disableFreqReass();
    }

    // Two floats per bin: 1024 points need 1026 floats for 513 pairs. The views are set again
    // after a resize because they refer to this storage.
    if (output.mData.size() != mFftSize + 2) {
        output.mData.resize(mFftSize + 2);
        output.setComplexViews();
    }
    // Amplitude/phase pairs: only the amplitudes are scaled. Floats after the copied pairs are 0.
    auto copyPairs = [&]() {
        const int count = std::min(input.mAmpPhase.size(), output.mData.size());
        float* dst = output.mData.data();
        const float* src = input.mAmpPhase.data();
        // The fill below starts at the index the copier returns, so whatever it left uncopied
        // becomes 0.
        const int end = settings().useVectorCode() ? pair_copy::copyPairsScaledAvx2(src, dst, count, S)
                                                   : pair_copy::copyPairsScaled(src, dst, count, S);
        std::fill(dst + end, dst + output.mData.size(), 0.0f);
    };

    switch (mRepresentation) {
        case kReprComplex: {
            // This count is in complex values, hence the doubled offset below: 512 input values
            // against 513 bins leave floats 1024 and 1025 to be zeroed.
            const int count = std::min(input.mCplxView.size(), output.mCplxView.size());
            for (int k = 0; k < count; ++k) output.mCplxView[k] = input.mCplxView[k] * S;
            std::fill(output.mData.data() + 2 * count, output.mData.data() + output.mData.size(), 0.0f);
            output.mFreq = 0.0f;
            break;
        }
        case kReprAmpPhase:
            output.mFreq = 0.0f;
            copyPairs();
            if (mDetectTransients || mSinMix.isDefined() || mForceRandom || glottalModelActive(mEnvProcessor.get())) {
                output.updateMinMax();
                countRegionShifts(output);
            }
            break;
        case kReprAmpFreq:
        case kReprAmpFreqSync:
            output.mFreq.resize(bins);
            copyPairs();
            {
                const int count = std::min(input.mFreq.size(), bins);
                // Frequencies are in Hz and do not take S; bins the input does not cover become 0.
                std::copy_n(input.mFreq.data(), count, output.mFreq.data());
                std::fill(output.mFreq.data() + count, output.mFreq.data() + bins, 0.0f);
            }
            output.updateMinMax();
            countRegionShifts(output);
            break;
        default:
            fatal_error("\n*** ERROR: %s\n", lang_getmessage("analyse-fft:badffttype"));
    }

    if (needsEnvelopeForFrame(input)) {
        setEnvelopeInput(input, output);
    } else {
        output.mEnv.clear();
    }
    return kDelivered;
}

void Fft::countRegionShifts(AnaFrame& frame) const {
    frame.mvMinPosAdj = frame.mvMinPos;
    const int peaks = frame.mvMaxPos.size();
    if (!frame.mFreq.empty()) {
        // Converts Hz to a fractional bin: 1024 points at 48000 Hz give about 0.02133, so 1000 Hz
        // lies at bin 21.33.
        const double binsPerHz = mFftSize / mSampleRate;
        // Raw pointers: stores through the vectors' own element type would otherwise make
        // the compiler reload every vector's data pointer and size per peak.
        const int32_t* minPos = frame.mvMinPos.data();
        const int32_t* maxPos = frame.mvMaxPos.data();
        int32_t* adjusted = frame.mvMinPosAdj.data();
        const float* freq = frame.mFreq.data();
        const int bins = frame.mFreq.size();
        // The boundary bin belongs to the lower region when its frequency lies below it.
        if (settings().useVectorCode() && peak_regions::wideFormsAvailable()) {
            peak_regions::shiftBoundariesAvx2(minPos, maxPos, adjusted, peaks, freq, bins, binsPerHz);
        } else {
            peak_regions::shiftBoundariesScalar(minPos, maxPos, adjusted, peaks, freq, bins, binsPerHz);
        }
    }
    // Only the last boundary is raised here: without frequencies, minima 0, 20, 512 become 0, 20,
    // 513. The test keeps an empty list from being indexed at -1.
    if (!frame.mvMinPosAdj.empty()) ++frame.mvMinPosAdj[frame.mvMinPosAdj.size() - 1];
}

void Fft::setEnvelopeInput(const FftFrame& input, AnaFrame& output) {
    // The complex form offers no amplitudes to hand over. It can still get here, for example when
    // the envelope processor was kept only for a transposition flag and a transposed frame
    // arrives.
    if (mRepresentation == kReprComplex)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("analyse-fft:no_complexspectralpreserve"));
    mEnvInputSeen = true;
    // Read from the output frame, so transferFrame must set mEnergyNormFact before calling, as
    // both of its branches do.
    const float energy = output.mEnergyNormFact;
    if (input.mZeroFrame) {
        // The zeros get the length the method would see with signal: window samples for linear
        // prediction, which works on the time signal, and the size of the amplitude view
        // otherwise.
        const int count = mEnvMethod == kEnvMethodLpc ? output.mHeader.mExt.mWinLength : output.mRealView.size();
        output.mEnv.assignComponent(norvix::Zeros<float>(1, std::max(count, 0)), kCompleteEnvelope, false, energy);
    } else if (mEnvMethod == kEnvMethodLpc) {
        output.mEnv.assignComponent(input.mData, kCompleteEnvelope, false, energy);
    } else {
        output.mEnv.assignComponent(output.mRealView, kCompleteEnvelope, false, energy);
    }
}
