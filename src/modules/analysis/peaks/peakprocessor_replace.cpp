// Harmonic replacement before a new spectral envelope: the harmonics of a voiced frame that are
// missing, too weak for the target envelope or listed by the user are rebuilt from the peaks of
// reliable neighbours, with phases placed on the frame's common pulse time.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "dsp/round_to_int.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "modules/connexion.h"
#include "norvix/norvix_routines.h"
#include "runtime/krverror.h"
#include "runtime/notice_stream.h"
#include "runtime/settings/globals.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kTwoPiF = 6.2831855f;
constexpr float kInvTwoPiF = 0.15915494f;
constexpr uint8_t kMeasured = 63;
constexpr uint8_t kReplaced = 192;
constexpr int kGridHalf = 20;  // candidate times k * x / 20, k = -20 ... 20

// Written once per process, whichever channel gets there first.
std::atomic<bool> gReplaceSetShown{false};

float nearestEven(float x) { return std::nearbyint(x); }

bool listed(const norvix::Vector<float>& set, int h) {
    for (int k = 0; k < set.size(); ++k)
        if (set[k] == float(h)) return true;
    return false;
}

void showReplaceSet(const norvix::Vector<float>& set, const char* outName) {
    std::ostringstream text;
    text << "Replace Harmonics :: " << set << "\n";
    // Not through the console printers: "-quiet" leaves it on, but it never mixes into a sound
    // written to the standard output.
    FILE* stream = notice_stream(outName);
    std::fputs(text.str().c_str(), stream);
    std::fflush(stream);
}

}  // namespace

double PeakProcessor::getPulsRefTime(const norvix::Vector<float>& phases, const norvix::Vector<float>& freqs,
                                     const norvix::Vector<float>& weights, double halfRange, int start) {
    const int n = freqs.size();
    if (n - start < 2)
        throw krv::InternalError("PeakProcessor::getPulsRefTime::", "called with empty partial vector\n", -1);
    const double radiansPerSample = kTwoPi / mSampleRate;
    const double x = halfRange;
    mPulsCost.resize(2 * kGridHalf + 1);

    int pairs = 0;
    for (int k = 0; k < 2 * kGridHalf + 1; ++k) {
        const double tk = double(k - kGridHalf) * x / 20.0;
        mRegionPhase.resize(n);
        for (int i = 0; i < n; ++i) mRegionPhase[i] = float(phases[i] + kTwoPi * freqs[i] * tk);
        double delaySum = 0.0, weightSum = 0.0;
        pairs = 0;
        for (int i = start; i + 1 < n; ++i) {
            // Two entries at one frequency carry no group delay.
            const float df = freqs[i] - freqs[i + 1];
            if (df == 0.0f) continue;
            const float wa = weights[i], wb = weights[i + 1];
            const float l = std::sqrt(wb < wa ? wb : wa);
            const float d = mRegionPhase[i] - mRegionPhase[i + 1];
            const float turns = nearestEven(float(d * kInvTwoPiF));
            const double delay = (d - kTwoPiF * turns) / (df * radiansPerSample);
            delaySum += l * std::fabs(delay);
            weightSum += l;
            ++pairs;
        }
        if (pairs == 0) break;
        mPulsCost[k] = float(weightSum != 0.0 ? delaySum / weightSum : delaySum / float(pairs));
    }
    // No pair with a group delay: nothing places the pulse, keep the frame's own time origin.
    if (pairs == 0) return 0.0;

    int best = 0;
    for (int j = 1; j < 2 * kGridHalf + 1; ++j)
        if (mPulsCost[j] < mPulsCost[best]) best = j;
    if (best >= 1 && best <= 2 * kGridHalf - 1 && mPulsCost[best] >= 0.01f) {
        const float a = (mPulsCost[best - 1] + mPulsCost[best + 1] - 2.0f * mPulsCost[best]) / 2.0f;
        if (a >= 0.01f) {
            const float b = (mPulsCost[best + 1] - mPulsCost[best - 1]) / 2.0f;
            return x * (double(best - kGridHalf) - b / (2.0f * a)) / 20.0;
        }
    }
    return x * double(best - kGridHalf) / 20.0;
}

void PeakProcessor::replacePeaks(DataFrameAna& frame, bool transposeVuf, const norvix::Vector<float>& envelopeAmp) {
    // 0.
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("PeakProcessor::replacePeaks");
    norvix::VectorSlice<float>& amp = frame.mRealView;
    norvix::VectorSlice<float>& phase = frame.mImagView;
    const norvix::Vector<float>& freq = frame.mFreq;
    const int bins = phase.size();
    // A reconnection to another FFT size leaves the previous phases of the old size behind.
    if (mPrevPhase.size() != bins) mPrevPhase.resize_fill(bins, 0.0f);

    if (ext.mVUFreq > 0.0 && ext.mF0 > 0.0) {
        const int N = mFftSize;
        const double F0 = ext.mF0;
        const double transp = frame.mHeader.transp_ke_factor;
        const norvix::Vector<std::complex<float>>& spectrum = frame.mvOriCplx;
        const norvix::Vector<int8_t>& offset = frame.mvPhSyncOffset;
        const norvix::Vector<uint8_t>& isSin = frame.mvIsSin;
        auto power = [&](int i) { return i < spectrum.size() ? std::norm(spectrum[i]) : 0.0f; };

        // 1. The harmonics below the limit: band maximum, peak centre and region of each.
        const float fmax = transposeVuf ? std::max(float(ext.mVU_SinLimFreq), float(ext.mVUFreq / transp))
                                        : float(ext.mVUFreq);
        mHarmRegions.clear();
        mHarmMaxAmp.clear();
        mHarmMaxBin.clear();
        mHarmPeakBin.clear();
        // The per-harmonic state holds N harmonics; a tiny f0 stops there.
        const int harmLimit = mHarmState.size();
        const int top = N / 2 - 1;
        for (double fc = F0; fc < fmax && mHarmPeakBin.size() < harmLimit; fc += F0) {
            const int lo = std::min(top, std::max(1, round_to_int(N * (fc - F0 / 2) * mInvSampleRate)));
            const int hi = std::min(top, std::max(1, round_to_int(N * (fc + F0 / 2) * mInvSampleRate)));
            float bandPower = 0.0f;
            int m = -1;
            for (int i = lo; i < hi; ++i) {
                const float p = power(i);
                if (p > bandPower) {
                    bandPower = p;
                    m = i;
                }
            }
            mHarmRegions.push_back(norvix::Range<>(0, -1));
            mHarmMaxBin.push_back(m);
            mHarmMaxAmp.push_back(std::sqrt(bandPower));
            mHarmPeakBin.push_back(-1);
            if (m < 0) continue;

            mPeakCandidates.clear();
            for (int b = lo + 1; b <= hi - 1 && b + 1 < offset.size(); ++b) {
                if (offset[b] != 0 || !(offset[b - 1] > 0 || offset[b + 1] < 0)) continue;
                if (!isSin.empty() && isSin[b] == 0) continue;
                mPeakCandidates.push_back(b);
            }
            if (mPeakCandidates.empty()) continue;
            int P = mPeakCandidates[0];
            for (int c = 1; c < mPeakCandidates.size(); ++c)
                if (power(mPeakCandidates[c]) > power(P)) P = mPeakCandidates[c];

            auto isMinimum = [&](int i) { return power(i + 1) > power(i) && power(i - 1) > power(i); };
            int left = lo, right = hi;
            for (int i = m; i > lo; --i)
                if (isMinimum(i)) {
                    left = i;
                    break;
                }
            for (int i = m; i < hi; ++i)
                if (isMinimum(i)) {
                    right = i;
                    break;
                }
            if (left <= P && P <= right) {
                const int s = mHarmPeakBin.size() - 1;
                mHarmPeakBin[s] = P;
                mHarmRegions[s] = norvix::Range<>(left, right);
            }
        }
        const int H = mHarmPeakBin.size();

        // 2.
        mHarmSource.clear();
        if (!mRepSet.empty() && !gReplaceSetShown.exchange(true))
            showReplaceSet(mRepSet, mGlobals ? mGlobals->mProc.mOutName : nullptr);

        // 3. Which harmonics are replaced, and from which source.
        const double spacing = N * transp * F0 / mSampleRate;
        const int envBins = envelopeAmp.size();
        auto envelopeAt = [&](int e, float& value) {
            if (e < 0 || e >= envBins) return false;
            value = envelopeAmp[e];
            return true;
        };
        for (int s = 0; s < H; ++s) {
            const int h = s + 1;
            float E;
            // The envelope bin grows with h: the harmonics from here on lie beyond it.
            if (!envelopeAt(round_to_int(h * spacing), E)) break;
            if (mHarmPeakBin[s] >= 0 && !listed(mRepSet, h) && !(E > mRepLevel * mHarmMaxAmp[s])) {
                mHarmSource.push_back(-1);
                continue;
            }
            auto qualifies = [&](int i) {
                if (i == s || mHarmPeakBin[i] < 0) return false;
                const float T = mRepLevel * mHarmMaxAmp[i];
                float own;
                // A candidate whose own envelope bin lies beyond the envelope is passed over.
                if (!(T > E) || !envelopeAt(round_to_int((i + 1) * spacing), own) || !(T > own)) return false;
                return !listed(mRepSet, i + 1);
            };
            const int hb = std::min(H, std::max(1, round_to_int(h * transp)));
            int down = -1, up = -1;
            for (int i = hb - 1; i >= 0 && down < 0; --i)
                if (qualifies(i)) down = i;
            for (int i = hb; i < H && up < 0; ++i)
                if (qualifies(i)) up = i;
            int source = down >= 0 ? down : up;
            if (down >= 0 && up >= 0 && mHarmMaxAmp[up] > mHarmMaxAmp[down]) source = up;
            mHarmSource.push_back(source);
        }

        // 4. The reference entries: measured peaks, and predicted phases of peaks lost since the
        // previous frame.
        mWorkPairs.clear();
        mHarmFreqs.clear();
        mHarmWeights.clear();
        float lastH = 0.0f, lastF = 0.0f;
        int missingLow = 0;
        for (int s = 0; s < H; ++s) {
            const int P = mHarmPeakBin[s];
            if (P >= 0) {
                mWorkPairs.push_back(phase[P]);
                mHarmFreqs.push_back(freq[P]);
                mHarmWeights.push_back(1.0f);
                lastH = float(s + 1);
                lastF = freq[P];
            } else if (lastH != 0.0f && mHarmState[s] == kMeasured) {
                const float f = float(s + 1) * lastF / lastH;
                mWorkPairs.push_back(float(mHarmPhase[s] + kTwoPi * f * frame.mHeader.inframeStep / mSampleRate));
                mHarmFreqs.push_back(f);
                mHarmWeights.push_back(1.0f);
            } else if (s < 2) {
                ++missingLow;
            }
        }
        const int startIndex = 2 - missingLow;

        // 5. The pulse time of the frame.
        const int n = mWorkPairs.size();
        bool haveReference = true;
        double t = 0.0;
        if (n - startIndex >= 2) {
            t = getPulsRefTime(mWorkPairs, mHarmFreqs, mHarmWeights, 0.5 / F0, startIndex);
        } else if (n >= 1 && H > 0 && mHarmPeakBin[0] >= 0) {
            t = mWorkPairs[0] / mHarmFreqs[0];
        } else {
            haveReference = false;
        }
        if (haveReference) {
            mRefPhase.resize(n);
            for (int i = 0; i < n; ++i) mRefPhase[i] = float(mWorkPairs[i] + kTwoPi * mHarmFreqs[i] * t);
            norvix::unwrap(mRefPhase);
        }

        // 6. The replacements, in increasing harmonic order.
        mReplacedRegions.resize(H);
        for (int s = 0; s < H; ++s) mReplacedRegions[s] = norvix::Range<>(0, -1);
        for (int s = 0; s < H; ++s) {
            const int P = mHarmPeakBin[s];
            mHarmState[s] = P >= 0 ? kMeasured : 0;
            mHarmPhase[s] = P >= 0 ? phase[P] : 0.0f;
            if (s >= mHarmSource.size() || !haveReference || mHarmSource[s] < 0) continue;
            if (buildReplacementPeak(frame, s, mHarmSource[s], t, envelopeAmp)) {
                mHarmPeakBin[s] = -1;
                mHarmRegions[s] = norvix::Range<>(0, -1);
            }
        }
        for (int s = H; s < mHarmState.size(); ++s) mHarmState[s] = 0;

        // 7. A magnitude ramp across the gap between two neighbouring replacements.
        for (int i = 1; i < H; ++i) {
            const norvix::Range<>& Pr = mReplacedRegions[i - 1];
            const norvix::Range<>& Cr = mReplacedRegions[i];
            if (Pr.size() == 0 || Cr.size() == 0 || !(Pr.last < Cr.first - 1)) continue;
            const float w = 1.0f / float(Cr.first - Pr.last);
            const float left = amp[Pr.last], right = amp[Cr.first];
            for (int k = Pr.last + 1; k < Cr.first; ++k)
                amp[k] = float(Cr.first - k) * left * w + float(k - Pr.last) * right * w;
        }
    } else {
        mHarmState = uint8_t(0);
    }

    // 8.
    for (int k = 0; k < bins; ++k) mPrevPhase[k] = phase[k];
}

bool PeakProcessor::buildReplacementPeak(DataFrameAna& frame, int s, int src, double t,
                                         const norvix::Vector<float>& envelopeAmp) {
    norvix::VectorSlice<float>& amp = frame.mRealView;
    norvix::VectorSlice<float>& phase = frame.mImagView;
    norvix::Vector<float>& freq = frame.mFreq;
    norvix::Vector<int8_t>& offset = frame.mvPhSyncOffset;
    const int N = mFftSize;
    const int h = s + 1;
    const int F = mHarmRegions[src].first, L = mHarmRegions[src].last;
    const int srcPeak = mHarmPeakBin[src];

    // 1, 2. How far the source moves, and the bin whose envelope value it takes.
    const float fs = freq[srcPeak];
    const int Q = mHarmPeakBin[s];
    float shift;
    int target;
    if (Q >= 0) {
        shift = freq[Q] - fs;
        target = Q;
    } else {
        const double ratio = double(h) / double(src + 1);
        shift = float((ratio - 1.0) * fs);
        target = round_to_int(N * ratio * fs / mSampleRate);
    }

    // 3. Whole and fractional bins: target bin X + k lies between source bins A_k and B_k.
    const float sb = float(N * double(shift) / mSampleRate);
    const int g = round_to_int(sb);
    const float frac = sb - float(g);
    float wA, wB;
    int A0, B0, X, Y;
    if (std::fabs(frac) <= FLT_EPSILON) {
        wA = 1.0f;
        wB = 0.0f;
        A0 = B0 = F;
        X = F + g;
        Y = L + g;
    } else if (frac > 0.0f) {
        wA = frac;
        wB = 1.0f - frac;
        A0 = F;
        B0 = F + 1;
        X = F + g + 1;
        Y = L + g;
    } else {
        wA = 1.0f - std::fabs(frac);
        wB = std::fabs(frac);
        A0 = F;
        B0 = F + 1;
        X = F + g;
        Y = L + g - 1;
    }

    // 4. The copy must lie inside the envelope (below its last bin) and the frame.
    const int envBins = envelopeAmp.size();
    if (std::max(Y, target) >= envBins - 1 || X < 0 || target < 0 || Y >= amp.size() || Y < X) return false;
    float sourceMax = 0.0f;
    for (int k = F; k <= L; ++k) sourceMax = std::max(sourceMax, amp[k]);
    // A silent source has no level to scale to the envelope.
    if (!(sourceMax > 0.0f)) return false;

    // 5.
    mReplacedRegions[s] = norvix::Range<>(X, Y);

    // 6. Magnitudes, interpolated geometrically, the source maximum brought to the envelope.
    const float gain = envelopeAmp[target] / sourceMax;
    const int width = Y - X + 1;
    mWorkPairs.resize(width);
    for (int k = 0; k < width; ++k) {
        const float a = std::log(std::max(amp[A0 + k], FLT_EPSILON));
        const float b = std::log(std::max(amp[B0 + k], FLT_EPSILON));
        mWorkPairs[k] = std::exp(wA * a + wB * b) * gain;
    }
    for (int k = 0; k < width; ++k) amp[X + k] = mWorkPairs[k];

    // 7. Detach the neighbouring bins that pointed into the target region.
    for (int i = X - 1; i > 0 && offset[i] > 0; --i) offset[i] = 0;
    if (Y + 1 < phase.size())
        for (int i = Y + 1; i < offset.size() && offset[i] < 0; ++i) offset[i] = 0;

    // 8. The new peak's phase, from the reference phases at its frequency and the pulse time.
    const float ft = shift + fs;
    double phi = double(norvix::interp1m(mHarmFreqs, mRefPhase, double(ft))) - kTwoPi * t * ft;
    phi -= kTwoPi * std::nearbyint(phi * (1.0 / kTwoPi));
    const float newPhase = float(phi);
    mHarmState[s] = kReplaced;
    mHarmPhase[s] = newPhase;

    // 9. The source's phase shape around its peak, moved onto the new phase.
    const int regionWidth = L - F + 1;
    mRegionPhase.resize(regionWidth);
    for (int k = 0; k < regionWidth; ++k) mRegionPhase[k] = phase[F + k];
    norvix::unwrap(mRegionPhase);
    const float peakPhase = mRegionPhase[srcPeak - F];
    for (int k = 0; k < regionWidth; ++k) mRegionPhase[k] -= peakPhase;
    for (int k = 0; k < width; ++k)
        phase[X + k] = wA * mRegionPhase[A0 - F + k] + wB * mRegionPhase[B0 - F + k] + newPhase;

    // 10.
    norvix::Vector<uint8_t>& isSin = frame.mvIsSin;
    if (!isSin.empty())
        for (int k = X; k <= Y && k < isSin.size(); ++k) isSin[k] = 255;

    // 11. The region moves with its peak, so its offsets stay valid; in index order on purpose.
    const int from = wB > wA ? B0 : A0;
    for (int k = 0; k < width; ++k) offset[X + k] = offset[from + k];

    // 12.
    for (int k = X; k <= Y; ++k) phase[k] = phase[k] - kTwoPiF * std::round(phase[k] / kTwoPiF);

    // 13. Frequencies from the phase advance since the previous frame.
    const double step = frame.mHeader.inframeStep;
    const double expectedPerBin = kTwoPi * step / N;
    const double hzPerRadian = mSampleRate / (kTwoPi * step);
    for (int k = X; k <= Y; ++k) {
        const float advance = phase[k] - mPrevPhase[k];
        const float turns = nearestEven(float((advance - k * expectedPerBin) * kInvTwoPiF));
        freq[k] = float(hzPerRadian * (advance - kTwoPiF * turns));
    }
    return true;
}
