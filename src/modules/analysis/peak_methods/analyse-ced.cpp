/*
 * Takes one frame through three stages: the inherited peak analysis fills a private peak frame,
 * the points for the fit are chosen and weighted against a smoothed spectrum, and the fitted
 * envelope goes to the output frame. fct_connect has to run before run_analysis, which works on
 * the peak frame kept there. The selection rewrites that peak frame in place, so after a step it
 * no longer holds the peaks as found. mCepstrum serves first as transform buffer and then as
 * coefficient vector.
 */
#include "modules/analysis/peak_methods/analyse-ced.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "dsp/cepdis.h"
#include "dsp/round_to_int.h"
#include "dsp/spekra_fft.h"
#include "runtime/langmessages.h"
#include "runtime/settings/inputparams.h"
#include "runtime/util.h"

// The length spans up to the last element used: 3 values with step 2 give 5, which reaches
// elements 0, 2 and 4 and nothing beyond.
norvix::VectorSlice<float> strided_view(float* first, int count, int step) {
    return norvix::VectorSlice<float>(first, count <= 0 ? 0 : (count - 1) * step + 1, step);
}

Cepdis::Cepdis(Module_Analyseur* owner, int channel) : TrackPic(owner, channel) {}

Cepdis::~Cepdis() = default;

void Cepdis::init(const AnalysisParams& settings) {
    TrackPic::init(settings);
    mCopyPhase = false;
    mWriteCoefs = settings.mOGiven;
    mInverse = get_moduletype(settings.mAnalysisName.c_str()) == static_cast<int>(kModuleTypeCedInv) ? 1 : 0;
    // A negative order from a direct caller fits the mean log amplitude alone.
    if (mTEnvOrder < 0) mTEnvOrder = 0;
    if (mFftSize / 2 < mTEnvOrder)
        fatal_error(lang_getmessage("analyse-ced:ordertolarge"), mTEnvOrder, mFftSize / 2);
}

void Cepdis::fct_connect(Module_Analyseur* module, DataFrame* input) {
    TrackPic::fct_connect(module, input);
    // The inherited connect leaves its own frame in mOutFrame. Taking it over and clearing the
    // pointer leaves it with one owner before the envelope frame moves in.
    mPeakFrame.reset(module->mOutFrame);
    module->mOutFrame = nullptr;
    const int N = mFftSize, B = N / 2 + 1;
    DataFrame* out = new_dataframe(N + 2, mRepresentation, true);
    module->mOutFrame = out;
    out->mWriter = module;
    out->mHeader.mSampleRate = mPeakFrame->mHeader.mSampleRate;
    prepareFrequencyVector(*out);
    const double sr = mSampleRate;
    for (int k = 0; k < B && k < out->mFreq.size(); ++k) out->mFreq[k] = static_cast<float>(k * sr / N);
    mSmoothEnv.resize_fill(B, 0.0f);
    if (mWriteCoefs) out->mHeader.getExtHeader("Cepdis::fct_connect").mInfo = 3;
}

void Cepdis::smoothSpectrumCepstral(const norvix::VectorSlice<float>& S, norvix::Vector<float>& out,
                                    norvix::Vector<float>& work, int q) {
    const int B = S.size();
    const int N = 2 * B - 2;
    if (N < 2) {
        out.resize(B);
        for (int k = 0; k < B; ++k) out[k] = S[k];
        return;
    }
    work.resize(N);
    // Bins 0..N/2 - 1 fill both halves, so S[B - 1] is not read. With B = 5, N is 8 and work takes
    // bins 0 1 2 3 3 2 1 0. The floor keeps the logarithm finite for empty bins.
    for (int k = 0; k < N / 2; ++k) {
        work[k] = std::log(std::max(S[k], FLT_MIN));
        work[N - 1 - k] = work[k];
    }
    float* w = work.data();
    const bool forward = spekra::realfft(w, w, N, 1, nullptr);
    // Slot 1 of the packed transform is the Nyquist term. The loop below starts at 2 or later and
    // would leave it in.
    w[1] = 0.0f;
    // Term k sits in slots 2k and 2k + 1: q = 3 keeps slots 2 to 5, the terms 1 and 2. For q below
    // 2 just the DC term stays.
    for (int k = std::max(2 * q, 2); k < N; ++k) w[k] = 0.0f;
    const bool backward = forward && spekra::realfft(w, w, N, -1, nullptr);
    out.resize(B);
    if (!backward) {
        // Without a transform: the unsmoothed spectrum.
        for (int k = 0; k < B; ++k) out[k] = S[k];
        return;
    }
    for (int k = 0; k <= N / 2; ++k) out[k] = std::exp(w[k]);
}

int Cepdis::selectCepstrumPoints(norvix::VectorSlice<float>& F, norvix::VectorSlice<float>& A,
                                 norvix::VectorSlice<float>& W, const norvix::Vector<float>& S, int N, double sr,
                                 const norvix::VectorSlice<float>& E, double fc) {
    const int P = F.size();
    const int top = N / 2;
    // The weight grows with the height above the smoothed spectrum: for s = 1, a = 1 gives 0, a =
    // 2 gives 0.1, and from a = 11 on it is 1.
    auto weight = [](float a, float s) {
        const float d = 0.1f * (a - s);
        return d / std::max(d, s);
    };
    int n = 0;
    for (int i = 0; i < P; ++i) {
        int k = round_to_int(N * static_cast<double>(F[i]) / sr);
        k = k < 0 ? 0 : k > top ? top : k;
        const float s = S[k];
        if (!(A[i] >= s)) continue;  // below the smoothed spectrum, or not a number
        // n never passes i, so compacting in place overwrites entries that have already been read.
        const float a = A[i], f = F[i];
        F[n] = f;
        A[n] = a;
        W[n] = weight(a, s);
        ++n;
    }
    // With fewer than three slots no points are added. The replacement further down also needs P -
    // 2 to be a valid index.
    if (n == 0 || P < 3) return n;

    auto place = [&](int at, float f, float a, float w) {
        F[at] = f;
        A[at] = a;
        W[at] = w;
    };
    // The frame's lowest bin, when it is itself a peak above the smoothed spectrum.
    if (E.size() > 1 && E[0] > E[1] && E[0] > S[0]) {
        // When all slots are taken, the last kept peak gives way to this point.
        const int at = n < P ? n++ : P - 1;
        place(at, 0.0f, E[0], weight(E[0], S[0]));
    }
    // The anchor tops up the weight below fc to 1, counting a 0 Hz point just placed: weights 0.1
    // and 0.3 there leave 0.6 for the anchor, and a sum of 1 or more leaves 0.
    double low = 0.0;
    for (int j = 0; j < n; ++j)
        if (F[j] < fc) low += W[j];
    const float anchor = static_cast<float>(std::max(0.0, 1.0 - low));
    int at;
    if (n < P) {
        at = n++;
    } else {
        // Without a free slot the anchor overwrites the last point, or the one before it when the
        // last is the lowest in frequency, so that the lowest point survives.
        int lowest = 0;
        for (int j = 1; j < n; ++j)
            if (F[j] < F[lowest]) lowest = j;
        at = lowest == P - 1 ? P - 2 : P - 1;
    }
    place(at, 0.0f, S[0], anchor);
    return n;
}

void Cepdis::flatFrame(DataFrame& out, FrameExtHeader& ext) {
    // The flag also makes envelopeFromPeaks skip the reciprocal.
    out.mZeroFrame = 1;
    out.mRealView = 1.0f;
    if (mWriteCoefs) {
        ext.mSpecInfo.resize(mTEnvOrder + 1);
        for (int k = 0; k <= mTEnvOrder; ++k) ext.mSpecInfo[k] = k == 0 ? 1.0f : 0.0f;
        ext.mInfo = 3;
    }
}

int Cepdis::run_analysis(DataFrame* input, DataFrame* output) {
    DataFrame& out = *output;
    DataFrame& peaks = *mPeakFrame;
    // 1.
    peaks.mHeader = out.mHeader;
    const int status = TrackPic::run_analysis(input, &peaks);
    if (status == kNothingReady || status == kCollecting || status == kEnd) return status;
    if (mLookAhead) takeFrameIdentity(out, peaks);
    envelopeFromPeaks(out);
    return status == kDeliveredMore ? kDeliveredMore : kDelivered;
}

void Cepdis::envelopeFromPeaks(DataFrame& out) {
    DataFrame& peaks = *mPeakFrame;
    // 2.
    FrameExtHeader& X = out.mHeader.getExtHeader("Cepdis::run_analysis");
    if (mWriteCoefs) {
        X.mInfo = 3;
        X.mSpecInfo.clear();
    }
    const int N = mFftSize, p = mTEnvOrder;
    const int P = peaks.mFreq.size();
    norvix::VectorSlice<float>& amplitudes = out.mRealView;
    if (P == 0) {
        // 3.
        flatFrame(out, X);
    } else {
        // 4.
        out.mZeroFrame = 0;
        const double sr = mSampleRate;
        // At 44100 Hz an order of 50 gives 441 Hz. Order 0 gives infinity, and then every kept
        // peak counts towards the anchor's sum.
        const double fc = sr / (2.0 * p);
        // 5.
        smoothSpectrumCepstral(mSpecFrame->mRealView, mSmoothEnv, mCepstrum, N / 32);
        // 6.
        mWeights.resize(P);
        norvix::VectorSlice<float> F = strided_view(peaks.mFreq.data(), P, 1);
        norvix::VectorSlice<float> A = strided_view(peaks.mData.data(), P, 2);
        norvix::VectorSlice<float> W = strided_view(mWeights.data(), P, 1);
        // The views write through to the peak frame: its first n entries become the fit points and
        // the rest is left over, which is why the views for the fit are made anew with n.
        const int n = selectCepstrumPoints(F, A, W, mSmoothEnv, N, sr, mSpecFrame->mRealView, fc);
        mWeights.resize(n);
        if (n == 0) {
            // 7. No peak reaches the smoothed spectrum: no envelope to fit, as without peaks.
            flatFrame(out, X);
        } else {
            // 8.
            mCepstrum.resize(p + 1);
            cepdis_envelope_weighted(strided_view(peaks.mFreq.data(), n, 1), strided_view(peaks.mData.data(), n, 2),
                                     strided_view(mWeights.data(), n, 1), amplitudes, static_cast<float>(sr),
                                     mCepstrum);
            // 9.
            if (mWriteCoefs) {
                // Copied before the reciprocal is taken, so an inverse module still delivers the
                // coefficients of the envelope itself.
                X.mSpecInfo.resize(p + 1);
                for (int k = 0; k <= p; ++k) X.mSpecInfo[k] = mCepstrum[k];
                X.mInfo = 3;
            }
        }
    }
    // 10.
    const int B = amplitudes.size();
    // This comes before the reciprocal so that the copied top bin is inverted like the others. The
    // floor there limits the result to about 8.5e36, within float range.
    if (B >= 2) amplitudes[B - 1] = amplitudes[B - 2];
    if (!out.mZeroFrame && mInverse == 1)
        for (int k = 0; k < B; ++k) amplitudes[k] = 1.0f / std::max(amplitudes[k], 10.0f * FLT_MIN);
    // 11.
    out.mImagView = 0.0f;
}

void Cepdis::printParams(Module_Analyseur* module) {
    TrackPic::printParams(module);
    print_info("\n%s\n", lang_getmessage("analyse-ced:moduletype"));
    print_param_line(lang_getmessage("analyse-ced:order"), mTEnvOrder);
}

Module_Analyseur* new_ced(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    return make_analysis_module<Cepdis>(settings, globals, channel, input, kModuleTypeCed,
                                        "discrete cepstre analysis module", "run_ced", "new_ced",
                                        [&](Module_Analyseur&, Cepdis& ced) {
                                            // The settings are read-only here, so a copy carries
                                            // the amplitude and phase representation, whatever the
                                            // caller asked for.
                                            AnalysisParams own = settings;
                                            own.mSpectrumRep = kReprAmpPhase;
                                            ced.init(own);
                                        });
}
