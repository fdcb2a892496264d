/*
 * Turns each block of samples into the spectral representations that the analysis word of its
 * track asks for: windowed signal, complex spectrum, amplitude and phase pairs, frequencies and
 * reassignment values. connect prepares the windows, the phase memory and the output frame and has
 * to come before run. run copies the header, finds the window by block length and then fills
 * zeros, completes an input that is already an FFT frame, or does the full analysis through
 * transformFrame. mPreviousPhases and mFirstFrame carry over from frame to frame, so frames must
 * arrive in order, and reset cuts that link.
 */
#include "modules/analysis/fft-module.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "dsp/krv_window.h"
#include "dsp/spectrum_kernels.h"
#include "dsp/spekra_fft.h"
#include "modules/fftframe.h"
#include "norvix/norvix_fft.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

// The standard lays out an array of std::complex as real and imaginary parts in turn, which allows
// this view. It is valid only until the vector is resized.
float* floatsOf(norvix::Vector<std::complex<float>>& v) { return reinterpret_cast<float*>(v.data()); }

// Does not return, so callers go on as if the data were there.
[[noreturn]] void partialMissing(const char* wanted, const char* source) {
    fatal_error(lang_getmessage("analyse-pre-fft:partialcomplmissing"), wanted, source);
}

const char* onOff(bool on) { return lang_getmessage(on ? "general:on" : "general:off"); }

}  // namespace

// 1000 becomes 1024 with a warning, 2048 stays as it is, and anything below 2 becomes 2. The upper
// limit keeps the doubling from overflowing an int.
int nextPowerOfTwo(int n) {
    constexpr int kLargest = 1 << 30;
    if (n > kLargest) fatal_error(lang_getmessage("analyse-fft:fftsizetoolarge"), n, kLargest);
    int p = 2;
    while (p < n) p *= 2;
    if (p != n) print_warning(lang_getmessage("analyse-fft:notpower"), n, p);
    return p;
}

// The outputs wanted for one frame. They are decoded anew for each frame, because copy can depend
// on the transposition of that frame.
struct Fft_Module::Requests {
    bool copy, complex, trend, amp, phase, freq, freass, treass, treassD;
};

Fft_Module::Fft_Module(Globals* settings, int channel, int windowIndex, const AnalysisParams& analysis, bool partial)
    : Module(settings, channel, windowIndex, kModuleTypePreFft),
      mFftSize(nextPowerOfTwo(analysis.mFftSize)),
      mPartial(partial),
      mVectorCode(settings && settings->useVectorCode()) {
    mDescription = "fft preprocessing module";
    mFormat = kFormatFftFrame;
    mKind = partial ? kKindProcessing : kKindPlain;
    // The size may have been rounded up, so the shared settings get the one really used.
    if (settings) settings->mAnalysis[windowIndex].mFftSize = mFftSize;
}

Fft_Module::~Fft_Module() = default;

Fft_Module* new_fft_preprocessor(Globals* settings, int channel, int windowIndex, const AnalysisParams& analysis,
                                 bool partial) {
    // Only a failed allocation becomes the fatal message; any other exception passes through to
    // the caller.
    try {
        return new Fft_Module(settings, channel, windowIndex, analysis, partial);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("analyse:modallocerror"), "new_fft_preprocessor", failure.what());
    }
}

DataFrame* Fft_Module::connect(DataFrame* input) {
    const int bins = mFftSize / 2 + 1;
    try {
        mSampleRate = input->mHeader.mSampleRate;
        // The acquire order lets this thread see windows that another one has built and published
        // through the flag.
        if (!mGlobals->mWindowsBuilt[mTrack].load(std::memory_order_acquire))
            mGlobals->initWindows(mTrack, mSampleRate);
        mPreviousPhases.resize(bins);
        mWorkSpectrum.resize(bins);
        // Created on the first connection and reused after that. N + 2 floats hold N / 2 + 1
        // pairs.
        if (!mOutFrame) mOutFrame = new FftFrame(mFftSize + 2);
        mOutFrame->mWriter = this;
        mOutFrame->mCode = kFormatFftFrame;
        mOutFrame->mHeader.mSampleRate = mSampleRate;
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "fft-module::connect", failure.what());
    }
    // run picks its path by mPartial alone, and completePartial casts the input to FftFrame
    // without a further test. This check is what makes that cast valid.
    const bool fftInput = input->mCode == kFormatFftFrame && input->mTag == kFrameFft;
    if (fftInput != mPartial) fatal_error(lang_getmessage("analyse-pre-fft:partialmismatch"), onOff(mPartial));
    return Module::connect(input);
}

// The next frame counts as the first again: it has no earlier phases to refer to and does not take
// the reassigned frequencies.
void Fft_Module::reset() {
    mFirstFrame = true;
    mPreviousPhases = 0.0f;
}

SWindow& Fft_Module::windowFor(int length) {
    const int index = mGlobals->findWindowIndex(mTrack, length);
    return *mGlobals->mWindows[mTrack][index];
}

Fft_Module::Requests Fft_Module::decodeRequests(const DataFrame& input) const {
    const uint32_t word = static_cast<uint32_t>(mGlobals->mRawAnalysis[mTrack]);
    Requests r;
    // Copying is either unconditional or tied to a transposition: a factor of 1.0 leaves the
    // signal out, 1.5 brings it in.
    r.copy = (word & kPreFftCopySignal) ||
             ((word & kPreFftCopyIfTransposed) && std::fabs(input.mHeader.transp_ke_factor - 1.0) > FLT_EPSILON);
    r.complex = word & kPreFftComplex;
    r.trend = word & kPreFftTrend;
    r.amp = word & kPreFftAmplitude;
    r.phase = word & kPreFftPhase;
    r.freq = word & kPreFftFrequency;
    r.freass = word & kPreFftFreqReass;
    r.treass = word & kPreFftTimeReass;
    r.treassD = word & kPreFftTimeReassD;
    return r;
}

// The window is looked up and its factors are stored even for a zero frame, so such a frame also
// needs a window length that is known and fits the FFT.
int Fft_Module::run(bool) {
    FftFrame& output = *static_cast<FftFrame*>(mOutFrame);
    const DataFrame& input = *mInFrame;
    output.mHeader = input.mHeader;
    FrameExtHeader& ext = output.mHeader.mExt;
    // Stays 1 for the end marker, which returns before a window is looked up.
    ext.mNormFact = 1.0f;
    output.mKind = kModuleTypePreFft;
    output.mZeroFrame = input.mZeroFrame;
    // The end marker passes on the header only; the data vectors are not touched and may still
    // hold the previous frame.
    if (output.mHeader.mEndOfData) {
        output.mCode = kFormatFftFrame;
        saveOutputInfo();
        mFirstFrame = false;
        return kRunEnd;
    }

    const int M = input.mHeader.mExt.mWinLength;
    // A partial input may come without its signal, so the length is tested only for plain samples.
    if (!mPartial && M != input.mData.size())
        fatal_error("\n*** ERROR: %s\n", "bug:Fft_Module::run windowSize is inconsistent\n");
    SWindow& w = windowFor(M);
    // A window longer than the FFT would lose its tail in the transform; a shorter one is padded
    // with zeros.
    if (mFftSize < M) fatal_error(lang_getmessage("analyse-fft:windowtoobig"), M, mFftSize);
    ext.mWinLength = M;
    if (w.size() != M) fatal_error("\n*** ERROR: %s\n", "bug:Fft_Module::run windowSize does not match quantization\n");
    ext.mNormFact = w.normfact();
    output.mEnergyNormFact = w.normfactEnergy();

    const Requests r = decodeRequests(input);
    output.mCode = kFormatFftFrame;
    if (output.mZeroFrame) {
        fillZeros(output, M, r);
    } else if (mPartial) {
        completePartial(input, output, M, r);
    } else {
        analyse(w, input, output, M, r);
    }
    saveOutputInfo();
    mFirstFrame = false;
    return kRunFrame;
}

// A block outside the sound: every requested representation at its regular size, all zeros.
void Fft_Module::fillZeros(FftFrame& output, int M, const Requests& r) {
    // The output frame is reused, so what is not requested has to be cleared or it would show an
    // earlier block. The sizes match those that analyse leaves: M samples, N / 2 trend values and
    // N / 2 + 1 values for each reassignment vector.
    const int N = mFftSize;
    if (r.copy) {
        output.mData.resize(M);
        output.mData = 0.0f;
    } else {
        output.mData.clear();
    }
    if (r.complex) {
        output.sizeComplex(N);
        output.mCplx = std::complex<float>(0.0f, 0.0f);
    } else {
        output.clearComplex();
    }
    if (r.trend) {
        output.mTrend.resize(N / 2);
        output.mTrend = std::complex<float>(0.0f, 0.0f);
    } else {
        output.mTrend.clear();
    }
    if (r.amp || r.phase) {
        output.sizeAmpPhase(N, r.amp, r.phase);
        output.mAmpPhase = 0.0f;
    } else {
        output.clearAmpPhase();
    }
    if (r.freq) {
        output.sizeFrequency(N);
        output.mFreq = 0.0f;
    } else {
        output.clearWorkBuffer();
    }
    auto zeroOrClear = [N](norvix::Vector<float>& v, bool wanted) {
        if (wanted) {
            v.resize(N / 2 + 1);
            v = 0.0f;
        } else {
            v.clear();
        }
    };
    zeroOrClear(output.mFreass, r.freass);
    zeroOrClear(output.mTreass, r.treass);
    zeroOrClear(output.mTreassD, r.treassD);
    // The next frame measures its phase differences from zero, not from the sound before the gap.
    mPreviousPhases = 0.0f;
}

// The input is itself an FftFrame: copy what it carries, derive the signal and the pairs from its
// complex spectrum where they are missing.
void Fft_Module::completePartial(const DataFrame& inputBase, FftFrame& output, int M, const Requests& r) {
    const FftFrame& input = static_cast<const FftFrame&>(inputBase);
    const int N = mFftSize;
    const int half = N / 2;
    if (r.copy) {
        if (!input.mData.empty()) {
            output.mData = input.mData;
        } else {
            if (input.mCplx.empty()) partialMissing("signal", "complex");
            // The inverse transform writes N samples, so the vector starts at that size and is cut
            // to the window length at the end.
            output.mData.resize(N);
            // Serves as scratch space here; the complex branch below overwrites or clears it.
            output.mCplx.resize(half + 1);
            output.mCplx = std::complex<float>(0.0f, 0.0f);
            const int count = std::min(input.mCplx.size(), half);
            // Direction -1 undoes the shift to the window centre that analyse applies with 1, so
            // the signal comes back in its original position.
            spekra::spectrumCenterShift(input.mCplx.data(), input.mCplx.data() + count, output.mCplx.data(), M, N, -1);
            norvix::realifft_vec(output.mCplx, output.mData.data(), N);
            output.mData.resize(std::min(M, N));
        }
    } else {
        output.mData.clear();
    }
    const int viewCount = input.mCplxView.size();
    if (r.complex) {
        if (viewCount == 0) partialMissing("complex", "complex");
        output.mCplx.resize(viewCount);
        for (int k = 0; k < viewCount; ++k) output.mCplx[k] = input.mCplxView[k];
        // Given the FFT size, which is twice the number of complex values: 1024 values correspond
        // to 2048.
        output.sizeComplex(2 * viewCount);
    } else {
        output.clearComplex();
    }
    if (r.trend) {
        if (input.mTrend.empty()) partialMissing("trend", "trend");
        output.mTrend = input.mTrend;
    } else {
        output.mTrend.clear();
    }
    if (r.amp || r.phase) {
        // Existing pairs are copied whole, even if only amplitude or only phase was requested. The
        // views are set again because the buffer under them has been replaced.
        if (!input.mAmpPhase.empty()) {
            output.mAmpPhase = input.mAmpPhase;
            output.setRealView();
            output.setImagView();
        } else {
            if (viewCount == 0) partialMissing("amp/phase", "complex");
            // This branch fills both amplitude and phase, since the conversion writes them as
            // pairs.
            output.sizeAmpPhase(N, true, true);
            // The pairs of at most N packed values: they fill the N + 2 floats of the buffer.
            const float* first = reinterpret_cast<const float*>(input.mCplxView.data());
            spekra::spectrumToPolar(first, first + std::min(2 * viewCount, N), output.mAmpPhase.data());
        }
    } else {
        output.clearAmpPhase();
    }
    if (r.freq) {
        // Frequencies are taken over, not derived from the spectrum, so an input without them is
        // fatal. The same holds for the trend and the reassignment values.
        if (input.mFreq.empty()) partialMissing("freq", "freq");
        output.mFreq = input.mFreq;
        output.mFreqReady = 1;
    } else {
        output.clearWorkBuffer();
    }
    auto copyOrClear = [](norvix::Vector<float>& out, const norvix::Vector<float>& in, bool wanted, const char* name) {
        if (!wanted) {
            out.clear();
            return;
        }
        if (in.empty()) partialMissing(name, name);
        out = in;
    };
    copyOrClear(output.mFreass, input.mFreass, r.freass, "FR");
    copyOrClear(output.mTreass, input.mTreass, r.treass, "TR");
    copyOrClear(output.mTreassD, input.mTreassD, r.treassD, "DD");
}

// Chooses a buffer X for the raw spectrum, transforms into it, derives the requested outputs and
// finally clears what served only as an intermediate. The order of the conversions matters,
// because X may share its memory with an output.
void Fft_Module::analyse(const SWindow& w, const DataFrame& input, FftFrame& output, int M, const Requests& r) {
    const int N = mFftSize;
    const int half = N / 2;
    if (r.copy) {
        output.mData.resize(M);
        const float* samples = input.mData.data();
        const float* window = w.window().data();
        float* signal = output.mData.data();
        // When this copy exists, transformFrame takes it as its input and does not apply the
        // window again.
        for (int j = 0; j < M; ++j) signal[j] = samples[j] * window[j];
    } else {
        output.mData.clear();
    }

    // The spectrum goes where the conversions can work in place.
    float* X = nullptr;
    bool ownBuffer = false;  // X lies in the complex or the trend vector
    // The trend comes first because it keeps the raw spectrum. If complex is wanted too, the
    // centred version goes to a vector of its own; otherwise the centring works within mCplx.
    if (r.trend) {
        output.mTrend.resize(half + 1);
        if (r.complex) output.mCplx.resize(half + 1);
        X = floatsOf(output.mTrend);
        ownBuffer = true;
    } else if (r.complex) {
        output.mCplx.resize(half + 1);
        X = floatsOf(output.mCplx);
        ownBuffer = true;
    } else if (r.amp || r.phase || r.freq || r.freass || r.treass || r.treassD) {
        output.mAmpPhase.resize(N + 2);
        X = output.mAmpPhase.data();
    }

    // X stays null if at most the windowed signal is wanted, and no transform is run then.
    if (X) {
        const double hop = input.mHeader.inframeStep;
        // Phase differences between frames serve for ordinary hops; reassignment takes over for
        // hops of at most one sample or of more than half the window. With M = 1024, a hop of 256
        // uses the phases, 600 the reassignment. The first frame after a reset takes the phase
        // route in any case.
        const bool reassigned = r.freq && !mFirstFrame && (std::fabs(hop) <= 1.0 || std::fabs(hop) > 0.5 * M);
        output.mHeader.mExt.mFreqReassigned = reassigned ? 1 : 0;
        // The reassigned frequencies need the derivative transform even if mFreass was not
        // requested; it is cleared again at the end.
        transformFrame(w, input, output, X, r.treass, reassigned || r.freass, r.treassD);
        // The float after the spectrum is read as a reference phase by the reassigned frequencies;
        // outside the pairs vector it is always 0, never left over from an earlier frame.
        if (ownBuffer) X[N] = X[N + 1] = 0.0f;

        if (r.freq) {
            // X may be this very buffer. It was given N + 2 floats above, the size needed here, so
            // the conversion can run in place.
            output.sizeAmpPhase(N, true, true);
            output.sizeFrequency(N);
            float* pairs = output.mAmpPhase.data();
            float* frequencies = output.mFreq.data();
            if (reassigned) {
                output.mHasZeroBins = cartToPolarFreqReassigned(M, N, mSampleRate, X, pairs, frequencies,
                                                                output.mFreass.data());
                // The other kernels receive mPreviousPhases themselves; here the phases are stored
                // by hand, so that a later frame with an ordinary hop has its reference.
                for (int k = 0; k <= half; ++k) mPreviousPhases[k] = pairs[2 * k + 1];
            } else {
                const auto kernel = mVectorCode ? cartToPolarFreqVec4 : cartToPolarFreq;
                output.mHasZeroBins =
                    kernel(M, N, mSampleRate, X, hop, pairs, frequencies, mPreviousPhases.data());
            }
        }
        // Has to follow the frequency conversion: without a trend X lies in mCplx, and the shift
        // overwrites the raw spectrum that the conversion reads.
        if (r.complex) {
            const auto* spectrum = reinterpret_cast<const std::complex<float>*>(X);
            spekra::spectrumCenterShift(spectrum, spectrum + half, output.mCplx.data(), M, N, 1);
        }
        // With frequencies requested the pairs are already filled, so this runs only without them.
        if ((r.amp || r.phase) && !r.freq) {
            output.sizeAmpPhase(N, true, true);
            if (r.complex) {
                // The centred spectrum, also when the trend is the FFT buffer: every phase of the
                // frame refers to the window centre.
                (mVectorCode ? cartToPolarVec4 : cartToPolar)(N, floatsOf(output.mCplx), output.mAmpPhase.data());
            } else {
                // X still holds the raw spectrum, so this variant refers the phases to the window
                // centre itself.
                cartToPolarCentered(M, N, X, output.mAmpPhase.data());
            }
        }
    }

    if (r.complex) {
        output.sizeComplex(N);
    } else {
        output.clearComplex();
    }
    if (r.trend) {
        // The extra element was needed only while the vector served as transform buffer.
        output.mTrend.resize(half);
    } else {
        output.mTrend.clear();
    }
    // The pairs may have been mere working space for the transform or the frequencies. They are
    // released only now, after their last reader.
    if (!r.amp && !r.phase) output.clearAmpPhase();
    if (!r.freq) output.clearWorkBuffer();
    if (!r.freass) output.mFreass.clear();
    if (!r.treass) output.mTreass.clear();
    if (!r.treassD) output.mTreassD.clear();
}

// Writes the main spectrum to X and, on request, compares it with transforms of the same samples
// under the time-weighted and the derivative window to get the reassignment values.
void Fft_Module::transformFrame(const SWindow& w, const DataFrame& input, FftFrame& output, float* X, bool wantTR,
                                bool wantDerivative, bool wantDD) {
    const int N = mFftSize;
    const int M = w.size();
    const int bins = N / 2 + 1;
    const float halfLength = 0.5f * M;
    // Refers to the input samples without copying them; the products below are formed from the
    // unwindowed signal.
    const norvix::VectorRef<float> samples(input.mData.data(), M);
    // The windowed samples go straight into the transform's own input; X holds N + 2 floats.
    auto windowedSpectrum = [&](const norvix::Vector<float>& window, float* spectrum) {
        const int count = std::min(M, N);
        if (window.size() < count) throw norvix::error("an operand of a formula holds fewer elements than its result");
        if (!spekra::realfftOfProduct(input.mData.data(), window.data(), count, N, spectrum, nullptr))
            throw norvix::error("realfft_vec:: Error in realfft");
    };
    // mData is non-empty exactly when analyse has stored the windowed signal, which saves a second
    // multiplication.
    if (!output.mData.empty()) {
        norvix::realfft_vec(output.mData, X, N);
    } else {
        windowedSpectrum(w.window(), X);
    }
    if (!wantTR && !wantDerivative && !wantDD) return;

    mWorkSpectrum.resize(bins);
    // Both extra transforms write to this one buffer, so the time values have to be worked out
    // before the derivative transform replaces its content. The pointer is taken after the resize,
    // which could move the storage.
    const float* Y = floatsOf(mWorkSpectrum);
    if (wantTR || wantDD) {
        norvix::realfft_vec(samples * w.timeWeighted(), mWorkSpectrum, N);
        // Time and cross values come from the same time-weighted transform, so asking for both
        // costs one transform, not two.
        if (wantTR && wantDD) {
            output.sizeTreass(N);
            output.sizeTreassD(N);
            reassignTimeAndCross(output.mTreass.data(), output.mTreassD.data(), bins, X, Y, halfLength);
        } else if (wantTR) {
            output.mTreassD.clear();
            output.sizeTreass(N);
            reassignTime(output.mTreass.data(), bins, X, Y, halfLength);
        } else {
            output.sizeTreassD(N);
            reassignCross(output.mTreassD.data(), bins, X, Y, halfLength);
        }
    } else {
        output.mTreass.clear();
        output.mTreassD.clear();
    }
    // Needs its own transform, because the derivative window differs from the time-weighted one.
    if (wantDerivative) {
        output.sizeFreass(N);
        norvix::realfft_vec(samples * w.derivative(), mWorkSpectrum, N);
        reassignFrequency(output.mFreass.data(), bins, X, Y);
    } else {
        output.mFreass.clear();
    }
}

void Fft_Module::printParams() {
    const uint32_t word = static_cast<uint32_t>(mGlobals->mRawAnalysis[mTrack]);
    const auto& windows = mGlobals->mWindows[mTrack];
    // Once windows are built the name comes from the first of them; before that the configured
    // type is shown.
    const char* windowName =
        !windows.empty() ? windows.front()->name() : mGlobals->mAnalysis[mTrack].mWindowType.c_str();
    print_info("\n%s\n", lang_getmessage("analyse-pre-fft:moduletype"));
    print_param_line(lang_getmessage("window:windowtype"), windowName);
    print_param_line(lang_getmessage("analyse-fft:fftsize"), mFftSize);
    // The distance between two bins in hertz: 44100 / 2048 gives 21.53.
    print_param_line(lang_getmessage("analyse-fft:specdef"), mSampleRate / mFftSize);
    // The unconditional bit wins if both are set, as it does in decodeRequests.
    const char* copy = (word & kPreFftCopySignal)         ? lang_getmessage("general:on")
                       : (word & kPreFftCopyIfTransposed) ? lang_getmessage("analyse-pre-fft:frame-cond")
                                                          : lang_getmessage("general:off");
    print_param_line(lang_getmessage("analyse-pre-fft:copy-signal"), copy);
    const struct {
        const char* key;
        uint32_t bit;
    } lines[] = {
        {"analyse-pre-fft:complex", kPreFftComplex},      {"analyse-pre-fft:complex-trend", kPreFftTrend},
        {"analyse-pre-fft:amp", kPreFftAmplitude},        {"analyse-pre-fft:phase", kPreFftPhase},
        {"analyse-pre-fft:freq", kPreFftFrequency},       {"analyse-pre-fft:freass", kPreFftFreqReass},
        {"analyse-pre-fft:treass", kPreFftTimeReass},     {"analyse-pre-fft:treass-d", kPreFftTimeReassD},
    };
    for (const auto& line : lines) print_param_line(lang_getmessage(line.key), onOff(word & line.bit));
}
