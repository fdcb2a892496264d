// The shape-invariant delay estimate: how far the sinusoidal content of the previous frame has to
// move to continue into the current one, measured as the best lag of their cross-correlation at
// 1/S-sample resolution with the analysis window's own correlation divided out.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/settings/globals.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "dsp/spekra_fft.h"
#include "modules/connexion.h"
#include "modules/synthesis/synthese_kernels.h"
#include "modules/synthesis/shapedelay.h"
#include "modules/synthesis/synthese.h"

using krv_2_99_94::InternalError;

namespace {

using Cplx = std::complex<float>;
constexpr double kTwoPi = 6.283185307179586;

// The remainder takes the sign of i, so negative lags need one more L: with L = 8, i = -3 gives m
// = -3 and index 5.
int wrapIndex(long i, int L) {
    long m = i % L;
    return int(m < 0 ? m + L : m);
}

// First position of the largest score over j = first .. last; an empty range scores 0 at `empty`.
struct Candidate {
    int position;
    float score;
};

// The weight is read at the distance from the expected lag D, so w[0] falls on D itself and lags
// below D read the table's upper end. Only a strictly larger score replaces the candidate, so a
// tie keeps the lowest position.
Candidate bestScore(const float* r, const float* w, int L, int D, int first, int last, int empty) {
    if (first > last) return {empty, 0.0f};
    Candidate c{first, r[first] * w[wrapIndex(long(first) - D, L)]};
    for (int j = first + 1; j <= last; ++j) {
        const float s = r[j] * w[wrapIndex(long(j) - D, L)];
        if (s > c.score) c = {j, s};
    }
    return c;
}

// Climbs the unweighted r, because the weights can pull a maximum off its crest. Both directions
// share one budget of moves, and a plateau stops them. After a step to the right the left
// neighbour is lower, so the second loop does nothing. p must lie in [0, L).
int climb(const float* r, int L, int p, int moves) {
    while (moves > 0 && r[wrapIndex(p + 1, L)] > r[p]) {
        p = wrapIndex(p + 1, L);
        --moves;
    }
    while (moves > 0 && r[wrapIndex(p - 1, L)] > r[p]) {
        p = wrapIndex(p - 1, L);
        --moves;
    }
    return p;
}

int offsetAt(const norvix::Vector<float>& offsets, int k) {
    return k >= 0 && k < offsets.size() ? int(offsets[k]) : 0;
}

// Takes off the nearest whole number of turns, leaving about [-pi, pi]: 7.0 is 1.11 turns, so one
// turn goes and 0.717 remains.
float wrapPhase(float e) {
    const float twoPi = 6.28318548f, inverse = 0.159154937f;
    return e - twoPi * std::nearbyint(float(e * inverse));
}

// A shift by delay samples turns bin k in proportion to its mapped position k + offset. With step
// = 2 pi / 1024, delay = 10, k = 5 and an offset of 1, a marked bin loses 0.368 rad. An empty mask
// changes nothing.
template <class Phases>
void shiftMasked(Phases& phase, int count, const norvix::Vector<uint8_t>& mask, const norvix::Vector<float>& offsets,
                 double step, double delay) {
    if (mask.empty()) return;
    const float d = float(delay) * float(step);
    const int n = std::min(count, mask.size());
    for (int k = 0; k < n; ++k) {
        if (!mask[k]) continue;
        const float e = phase[k] - d * float(k + offsetAt(offsets, k));
        phase[k] = wrapPhase(e);
    }
}

float analysisPhaseOf(const DataFrame& frame, int k) { return frame.mData.data()[2 * k + 1]; }

// The frame's intra-channel phase locking (offsets signed by its phase reversal), then the
// analysis phase for every bin marked for a restart.
void syncAndRestartPhases(const DataFrame& frame, norvix::Vector<float>& phases) {
    const float s = frame.mHeader.mPhaseReversal ? -1.0f : 1.0f;
    const norvix::Vector<int8_t>& o = frame.mvPhSyncOffset;
    const int bins = std::min(phases.size(), frame.mData.size() / 2);
    float* P = phases.data();
    for (int i = 0; i < std::min(o.size(), bins); ++i) {
        if (o[i] == 0) continue;
        const int j = i + o[i];
        if (j < 0 || j >= bins) continue;
        P[i] = wrapPhase(P[j] + s * (analysisPhaseOf(frame, i) - analysisPhaseOf(frame, j)));
    }
    // Restarts come after the locking, so a marked bin ends on its analysis phase even when it is
    // also attached to a peak.
    const int restarts = std::min(frame.mvPhRestart.size(), bins);
    for (int i = 0; i < restarts; ++i)
        if (frame.mvPhRestart[i]) P[i] = analysisPhaseOf(frame, i);
}

void copyPhaseView(const norvix::VectorSlice<float>& view, norvix::Vector<float>& out) {
    out.resize(view.size());
    for (int k = 0; k < view.size(); ++k) out[k] = view[k];
}

// Bins first .. last of the source into the same bins of the state.
void refillRange(norvix::Vector<float>& state, const norvix::Vector<float>& source, int first, int last) {
    // The last bin is included; bins that either vector lacks are skipped.
    const int end = std::min({last, state.size() - 1, source.size() - 1});
    for (int k = std::max(first, 0); k <= end; ++k) state[k] = source[k];
}

}  // namespace

// Lags 0 .. L - 1 form a circle whose upper end holds the negative lags. Three ranges compete: A
// from 0 to just below D, C from D to Lh1, and B the Lh1 + 1 lags below zero. When D is beyond
// Lh1, C is empty and enters with score 0.
ShapeLagChoice chooseShapeLag(const float* r, const float* w, int L, int D, int Lh1, bool sync, float th,
                              int climbMoves) {
    ShapeLagChoice choice;
    // Without a positive expected lag the plain maximum of r is taken, with no weights, second
    // candidate or climb.
    if (D <= 0) {
        choice.best = int(std::max_element(r, r + L) - r);
        return choice;
    }
    const Candidate A = bestScore(r, w, L, D, 0, std::min(D - 1, Lh1), 0);
    const Candidate B = bestScore(r, w, L, D, L - 1 - Lh1, L - 1, L - 1);
    const Candidate C = bestScore(r, w, L, D, D, Lh1, D);
    const Candidate* best = nullptr;
    const Candidate* others[2] = {nullptr, nullptr};
    // Ties favour A, then C, then B. Only a NaN score can fail all three tests.
    if (A.score >= C.score && A.score >= B.score) {
        best = &A;
        others[0] = &C;
        others[1] = &B;
    } else if (C.score >= A.score && C.score >= B.score) {
        best = &C;
        others[0] = &A;
        others[1] = &B;
    } else if (B.score >= A.score && B.score >= C.score) {
        best = &B;
        others[0] = &C;
        others[1] = &A;
    } else {
        fatal_error("prepareShapeInv:: Error the impossible happened\n");
    }
    choice.best = best->position;

    // Outside sync frames the runner-up is kept when it scores more than th times the best. Its
    // share grows from 0 at that limit to 0.5 at equal scores: th = 0.8, v = 1, m2 = 0.9 gives 0.1
    // / 0.4 = 0.25.
    if (!sync) {
        const double v = best->score;
        const Candidate* next = others[0]->score > others[1]->score ? others[0] : others[1];
        const double m2 = std::max(others[0]->score, others[1]->score);
        if (th * v < m2) {
            choice.hasSecond = true;
            choice.mixFraction = (m2 - th * v) / (2.0 * v * (1.0 - th));
            choice.second = next->position;
        }
    }
    // The ranges were compared on weighted scores; the final positions come from r itself.
    // Candidates from neighbouring ranges can climb onto the same crest, and then there is nothing
    // left to blend.
    choice.best = climb(r, L, choice.best, climbMoves);
    if (choice.hasSecond) {
        choice.second = climb(r, L, choice.second, climbMoves);
        if (choice.second == choice.best) choice.hasSecond = false;
    }
    return choice;
}

// Vertex of the parabola through p and its two neighbours: values 1, 3, 2 give o = -1/6, so the
// crest lies at p + 0.167. Where the three points do not bend downwards, p is returned as it is.
// The result is not wrapped and can fall slightly below 0.
double refineShapeLag(const float* r, int L, int p) {
    const double yl = r[wrapIndex(p - 1, L)], y0 = r[p], yr = r[wrapIndex(p + 1, L)];
    const double o = 2.0 * y0 > yr + yl ? (yr - yl) / (2.0 * (yl + yr - 2.0 * y0)) : 0.0;
    return p - o;
}

// Correlates the previous frame's spectrum, left by prepareShapeInvariant, with the current one
// and returns whether they match. x is the nominal distance between the frames in samples. mDelay
// has two meanings: without a match it stays x, the full advance of the old phases; with one it is
// x minus the found lag, the remainder to apply to the current analysis phases.
bool Module_Synthese::getDelay(int windowIndex, double x, bool sync, int64_t, double, bool estimate) {
    static const char* const kContext = "Module_Synthese::prepareShapeInvariant";
    DataFrame& frame = *mInFrame;
    const FrameExtHeader& ext = frame.mHeader.getExtHeader(kContext);
    const int lastSin = getLastSinBin(frame, false);
    const int lastMapped = ext.mvBinOffset.empty() ? lastSin : lastSin + offsetAt(ext.mvBinOffset, lastSin);
    const int e = std::min(lastSin, mvMappedSinAmp.size() - 1);
    const int g = std::min(lastMapped, mvMappedSinCplx.size() - 1);
    const int W = ext.mWinLength;
    const int N = mFftSize;
    const int si = mShapeInv;
    const bool amplitudePath = shapeOverlapActive();
    // Doubles as a flag: prepareShapeInvariant fills it only for a second candidate and later
    // tests whether it is empty.
    mvShapePhase.clear();

    ShapeDelayInfo& info = mShapeDelayInfo;
    if (info.mValid)
        throw InternalError("Module_Synthese::getDelay", "should not be called with a valid mShapeDelayInfo", -1);
    info.mDelay = x;
    info.mSecondDelay = 0.0;
    info.mMixFraction = 0.0;
    info.mFound = false;
    info.mNoEstimate = false;
    info.mValid = true;

    // Done before the early returns, because prepareShapeInvariant stores these amplitudes as the
    // next estimate's previous spectrum even when no estimate is made here.
    if (amplitudePath && lastSin > 0) {
        const int count = std::min(lastSin + 1, ext.mSinCplx.size());
        mvShapeSinAmp.resize(lastSin + 1);
        mvShapeSinAmp = 0.0f;
        for (int k = 0; k < count; ++k) mvShapeSinAmp[k] = std::abs(ext.mSinCplx[k]);
    }
    if (!estimate) return false;
    // At least bin 1 must exist in both frames. This differs from a failed match: with mNoEstimate
    // set, prepareShapeInvariant skips the whole frame alignment.
    if ((amplitudePath && e < 1) || (!amplitudePath && g < 1)) {
        info.mNoEstimate = true;
        return false;
    }
    // Lags count in steps of 1/si sample. With si = 4, x = 256 and W = 1024, the expected lag is D
    // = 1024 and the search reaches Lh = 1229 steps to either side.
    const int D = int(std::nearbyint(si * x));
    const int Lh = int(std::nearbyint(si * W * 0.3));
    const int Lh1 = Lh + 1;

    int L = 0;
    double E = 0.0;
    const float* weight = nullptr;
    float* r = nullptr;
    if (amplitudePath) {
        mvMappedSinAmp.resize(e + 1);
        const norvix::Vector<float>& cur = mvShapeSinAmp;
        const norvix::Vector<float>& prev = mvMappedSinAmp;
        const bool ownFre = !ext.mSinFre.empty(), ownPha = !ext.mSinPha.empty();
        // Vectors shorter than the region read as 0 there.
        auto sinFre = [&](int b) {
            const norvix::Vector<float>& v = ownFre ? ext.mSinFre : frame.mFreq;
            return b < v.size() ? v[b] : 0.0f;
        };
        auto sinPha = [&](int b) {
            if (ownPha) return b < ext.mSinPha.size() ? ext.mSinPha[b] : 0.0f;
            return b < frame.mImagView.size() ? frame.mImagView[b] : 0.0f;
        };
        const norvix::Vector<float>& phase = mvTmpPhase.size() > 0 ? mvTmpPhase : mvSynPhase;
        auto ph = [&](int b) { return b < phase.size() ? phase[b] : 0.0f; };
        const double step = frame.mHeader.inframeStep;
        // The first aF samples of the distance are covered at the analysed frequency of each bin,
        // the remaining xr at the frequency of its mapped position.
        const int aF = step > 0 && step < W / 2 ? int(std::nearbyint(step)) : 0;
        const double p0 = aF * kTwoPi / mSampleRate;
        const float xr = float(x - aF);
        // A region may reach bin e: room for e + 1 entries.
        std::vector<float> products, omegas, phases;
        products.reserve(e + 1);
        omegas.reserve(e + 1);
        phases.reserve(e + 1);
        std::vector<float> C(2 * Lh1 + 1, 0.0f);

        const DataFrameAna* ana = castToDataFrameAna(&frame);
        if (!ana) {
            std::string text;
            format_string(text,
                          "Module_Synthese::getDelay:: error synthesizer processing requested but input frame tag "
                          "%d cannot be cast to DataFrameAna \n",
                          frame.mTag);
            throw InternalError("Module_Synthese", text, -1);
        }
        const int imax = int(std::max_element(cur.data(), cur.data() + cur.size()) - cur.data());
        int count = 0, top = -1;
        const int peaks = std::min(ana->mvMaxPos.size(), ana->mvMinPosAdj.size() - 1);
        for (int i = 0; i < peaks; ++i) {
            const int k = ana->mvMaxPos[i];
            if (k >= e || count >= 20) break;
            if (k < 0 || cur[k] == 0.0f) continue;
            const int lo = std::max(ana->mvMinPosAdj[i], 0);
            const int hi = std::min(e, ana->mvMinPosAdj[i + 1] - 1);
            // Moved on before the test for a silent previous region, so the energy of regions
            // without a counterpart still enters E and lowers the normalised score.
            top = std::min(e, int(ana->mvMinPosAdj[i + 1]));
            if (lo > hi || *std::max_element(prev.data() + lo, prev.data() + hi + 1) == 0.0f) continue;
            for (int b = lo; b <= hi; ++b) {
                const float z = cur[b] * prev[b];
                if (!(z > 0.0f)) continue;
                const float omega = float(kTwoPi / N * (b + offsetAt(ext.mvBinOffset, b)));
                products.push_back(z);
                omegas.push_back(omega);
                // The phase the previous frame's bin would reach after x samples, less the current
                // analysis phase. Where it is 0, the bin votes for exactly the lag D.
                phases.push_back(float(ph(b) + sinFre(b) * p0 + omega * xr - sinPha(b)));
            }
            // Only regions starting at or above the strongest bin use up the limit of 20; those
            // below it are not counted.
            if (lo >= imax) ++count;
        }
        if (!products.empty()) {
            double sc = 0.0, sp = 0.0;
            for (int b = 1; b <= top; ++b) {
                sc += double(cur[b]) * cur[b];
                sp += double(prev[b]) * prev[b];
            }
            // Geometric mean of the two energies, so r / E reads as a normalised correlation:
            // equal amplitudes in matching phase give about 1 before the window correction.
            E = std::sqrt(sc * sp);
            double total = 0.0;
            for (float z : products) total += z;
            std::vector<int> order(products.size());
            for (size_t j = 0; j < order.size(); ++j) order[j] = int(j);
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return products[a] > products[b]; });
            // Keeps the strongest products until they reach the wanted share of the sum. Products
            // 5, 3, 1, 1 with a share of 0.85 have the limit 8.5, so three are kept (5, 8, 9).
            const double limit = mShapeAmpSumTh * total;
            double running = 0.0;
            size_t kept = 0;
            while (kept < order.size() && running < limit) running += products[order[kept++]];
            // C(j) = sum a cos(phi + j omega'), by the three-term recurrence in both directions.
            for (size_t n = 0; n < kept; ++n) {
                const int j = order[n];
                const float a = products[j], phi = phases[j], w1 = omegas[j] / si;
                // cos(phi + (t + 1) w1) = 2 cos(w1) cos(phi + t w1) - cos(phi + (t - 1) w1), so
                // each component needs a few cosines instead of one per lag. Each direction starts
                // from the value one step behind it.
                const float twoCos = 2.0f * std::cos(w1);
                float prevUp = a * std::cos(phi - w1), here = a * std::cos(phi);
                float prevDown = a * std::cos(phi + w1), hereDown = here;
                C[Lh1] += here;
                for (int t = 1; t <= Lh1; ++t) {
                    const float up = twoCos * here - prevUp;
                    prevUp = here;
                    here = up;
                    C[Lh1 + t] += up;
                    const float down = twoCos * hereDown - prevDown;
                    prevDown = hereDown;
                    hereDown = down;
                    C[Lh1 - t] += down;
                }
            }
        }
        // Placement around the expected lag D on the circular lag axis.
        L = si * N;
        mvShapeCplx1.resize(L / 2);
        mvShapeCplx1 = Cplx(0.0f, 0.0f);
        // std::complex<float> arrays may be read as pairs of floats, so L / 2 elements hold the L
        // real lags.
        r = reinterpret_cast<float*>(mvShapeCplx1.data());
        if (Lh1 + 1 > L)
            throw InternalError("Module_Synthese::prepareShapeInvariant:: lastPartInterpReal too small !\n", -1);
        if (long(D) - Lh1 + L < 0 || long(D) + Lh1 >= 2L * L)
            throw InternalError("Module_Synthese::prepareShapeInvariant:: lastPartInterpReal too small !!\n", -1);
        // C[Lh1] belongs to lag D. The second loop ends at D - 1, so D is written once, and lags
        // outside the searched span keep the value 0.
        for (int t = 0; t <= Lh1; ++t) r[wrapIndex(long(D) + t, L)] = C[Lh1 + t];
        for (int t = 0; t <= Lh; ++t) r[wrapIndex(long(D) - Lh1 + t, L)] = C[t];
        const norvix::Vector<float>& norm = mvShapeCorrNorm[windowIndex];
        for (int i = 0; i < L; ++i) r[i] *= norm[wrapIndex(long(i) - aF, L)];
        weight = mvShapeCorrWeight[windowIndex].data();
    } else {
        // Up to 100 bins above the shared region serve as a fade, fewer when the region ends close
        // to N / 2.
        const int m = std::min(100, N / 2 - g - 1);
        const int gm = g + m;
        mvMappedSinCplx.resize_fill(gm + 1, Cplx(0.0f, 0.0f));
        const norvix::Vector<Cplx>& cur =
            mappedSinCplx(ext, ext.mSinCplx, W, lastSin, frame.mHeader.mTime, ext.mSinCplxRefPos);
        const float h = float(N * 0.5);
        double sp = 0.0, sc = 0.0;
        for (int j = 1; j <= gm; ++j) {
            sp += std::norm(mvMappedSinCplx[j]);
            if (j < cur.size()) sc += std::norm(cur[j]);
        }
        E = std::sqrt((sp / h) * (sc / h)) / si;

        // Correlating two windows of W samples spans about 2W lags. With W = 600 and N = 1024
        // these would wrap around and overlap, so both spectra are interpolated to twice the
        // resolution.
        const int f = 2 * W > N ? 2 : 1;
        mvShapeCplx2.resize(gm + 1);
        mvShapeCplx2 = Cplx(0.0f, 0.0f);
        std::copy(cur.data(), cur.data() + std::min(gm + 1, cur.size()), mvShapeCplx2.data());
        if (f == 2) {
            const norvix::Vector<float>& kernel = mvFreqInterpKernel[windowIndex];
            const float gain = mvFreqInterpGain[windowIndex];
            freqInterpolateByTwo(kernel, gain, mvMappedSinCplx, mvShapeCplx1, gm);
            freqInterpolateByTwo(kernel, gain, mvShapeCplx2, mvShapeCplx2, gm);
        } else {
            mvShapeCplx1.resize(gm + 1);
            std::copy(mvMappedSinCplx.data(), mvMappedSinCplx.data() + gm + 1, mvShapeCplx1.data());
        }
        Cplx* P = mvShapeCplx1.data();
        const Cplx* Q = mvShapeCplx2.data();
        const int last = gm * f;
        // The product with the conjugate keeps the phase difference of the two frames, whose
        // inverse transform is their cross-correlation. Bin 0 is dropped here, as it is in both
        // energy sums.
        for (int j = 1; j <= last; ++j) P[j] *= std::conj(Q[j]);
        P[0] = Cplx(0.0f, 0.0f);
        if (m > 0) {
            // A linear fade from 1 at bin g to 0 at gm, since a hard edge in the spectrum would
            // ring across the lags. With m = 100 and f = 2, step t = 50 is scaled by 0.75.
            const float span = float(m * f);
            for (int t = 0; t <= m * f; ++t) P[g * f + t] *= (span - float(t)) / span;
        }
        // What lies above the faded range was never multiplied by the current spectrum.
        for (int j = last + 1; j < mvShapeCplx1.size(); ++j) mvShapeCplx1[j] = Cplx(0.0f, 0.0f);
        // Extending the spectrum with zeros to L / 2 bins is what yields lags at 1/si-sample
        // spacing after the transform.
        L = f * si * N;
        mvShapeCplx1.resize_fill(L / 2, Cplx(0.0f, 0.0f));
        r = reinterpret_cast<float*>(mvShapeCplx1.data());
        spekra::realfft(r, r, L, -1, mPlan);
        const norvix::Vector<float>& norm = f == 1 ? mvShapeCorrNorm[windowIndex] : mvShapeCorrNorm2[windowIndex];
        for (int i = 0; i < L; ++i) r[i] *= norm[i];
        weight = (f == 1 ? mvShapeCorrWeight[windowIndex] : mvShapeCorrWeight2[windowIndex]).data();
    }

    // The climb may move W / 16 lag steps: 64 for W = 1024, which is 16 samples at si = 4.
    const ShapeLagChoice choice = chooseShapeLag(r, weight, L, D, Lh1, sync, mShapeInterpCorrTh, W >> 4);
    info.mHasSecond = choice.hasSecond;
    if (choice.hasSecond) info.mMixFraction = choice.mixFraction;
    // The test on E comes first so that near-silent frames never reach the division. Below half of
    // full correlation the frames count as unrelated and mDelay keeps the nominal distance x.
    if (E <= 1.1920929e-7 || r[choice.best] / E < 0.5) return false;
    info.mFound = true;
    if (info.mHasSecond) {
        const double q = refineShapeLag(r, L, choice.second);
        info.mSecondDelay = x - (q > L / 2 ? q - L : q) / si;
    }
    const double q = refineShapeLag(r, L, choice.best);
    // Lags above L / 2 stand for negative ones. With si = 4 and x = 256, a crest at 1030 gives 256
    // - 257.5 = -1.5, and one at L - 8 gives 256 + 2 = 258.
    info.mDelay = x - (choice.best > L / 2 ? q - L : q) / si;

    if (!mShapeRand.isDefined()) return true;
    const float u = drawUniform();
    const float rho = float(mShapeRand.getValue(frame.mHeader.inSegEndTime, mGlobals->mHostUserData) * 0.001 *
                            mSampleRate);
    // Random shift around the estimate: 2 ms at 48000 Hz gives rho = 96 samples, and u = 0.75
    // gives +48. Both candidates take the same shift, so their spacing is kept.
    const double delta = rho * 2.0 * (u - 0.5);
    info.mDelay += delta;
    if (info.mHasSecond) info.mSecondDelay += delta;
    return true;
}

// Mark and record are stored under one lock, so a channel that sees the mark through passedBy can
// also find the record. Pruning keeps the newest record at or before the slowest mark: with
// records at 3, 5 and 8 and the slowest channel at 6, only 3 goes. This relies on records arriving
// in frame order.
void SynthShared::markPass(int channel, int64_t frame, const ShapeDelayInfo* record) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (channel < 0) return;
    if (int(mPassed.size()) <= channel) mPassed.resize(channel + 1, -1);
    mPassed[channel] = frame;
    if (record) mRecords.emplace_back(frame, *record);
    // Every channel still to read has passed the slowest mark: older records are not needed.
    const int64_t slowest = *std::min_element(mPassed.begin(), mPassed.end());
    while (mRecords.size() > 1 && mRecords[1].first <= slowest) mRecords.pop_front();
}

// Channels that have not marked any frame yet count as not passed, whether their entry is absent
// or still -1.
bool SynthShared::passedBy(int64_t frame, int channels) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (int(mPassed.size()) < channels) return false;
    for (int c = 0; c < channels; ++c)
        if (mPassed[c] < frame) return false;
    return true;
}

// Searches from the newest record back, so a frame without a record of its own takes the latest
// earlier one.
bool SynthShared::recordFor(int64_t frame, ShapeDelayInfo& out) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mRecords.rbegin(); it != mRecords.rend(); ++it) {
        if (it->first > frame) continue;
        out = it->second;
        return true;
    }
    return false;
}

void SynthShared::clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mPassed.clear();
    mRecords.clear();
}

// Runs the estimate ahead of the synthesis and publishes it under the new frame number. Only the
// master channel estimates; the others still go through getDelay for their amplitudes and mark the
// frame as passed.
void Module_Synthese::lookAheadShapeDelay(const DataFrame& F, int W, double centreDist, bool sync, double hop,
                                          double dil) {
    const bool master = F.mHeader.getExtHeader("Module_Synthese::insert").mShapeMaster != 0;
    // Makes the window start a whole number for either parity: from position p, W = 1024 gives p +
    // 0.5 - 511.5 = p - 511, and W = 1025 gives p - 512.
    const double centring = W % 2 == 0 ? 0.5 : 0.0;
    const int64_t start = std::llrint(std::nearbyint(hop + mSynPos) + centring - (W - 1) * 0.5);
    getDelay(windowIndex(W), centreDist, sync, start, dil, master);
    ++mShapeFrameNumber;
    if (SynthShared* shared = mGlobals->mSynthShared.get())
        shared->markPass(mChannel, mShapeFrameNumber, master ? &mShapeDelayInfo : nullptr);
    // Reset only after markPass has copied the record. getDelay throws on a record that is still
    // valid, so the next call depends on this.
    ShapeDelayInfo& info = mShapeDelayInfo;
    info.mNoEstimate = info.mValid = info.mFound = info.mHasSecond = false;
    info.mPending = true;
}

// Without shared state there is no other channel to wait for.
bool Module_Synthese::shapeHandOverReady() const {
    SynthShared* shared = mGlobals->mSynthShared.get();
    return !shared || shared->passedBy(mShapeFrameNumber, mGlobals->mNumChannels);
}

void shiftMaskedPhases(norvix::Vector<float>& phase, const norvix::Vector<uint8_t>& mask,
                       const norvix::Vector<float>& offsets, double step, double delay) {
    shiftMasked(phase, phase.size(), mask, offsets, step, delay);
}

void shiftMaskedPhases(const norvix::VectorSlice<float>& phase, const norvix::Vector<uint8_t>& mask,
                       const norvix::Vector<float>& offsets, double step, double delay) {
    shiftMasked(phase, phase.size(), mask, offsets, step, delay);
}

// Moves a towards b along the shorter arc: a = 3.0, b = -3.0 and w = 0.25 give a difference of
// -6.0, wrapped to 0.283, hence 3.071. The result itself is not wrapped.
void blendPhases(norvix::Vector<float>& a, const norvix::Vector<float>& b, int last, double w) {
    const int end = std::min({last, a.size() - 1, b.size() - 1});
    for (int k = 0; k <= end; ++k) a[k] = float(a[k] + w * wrapPhase(b[k] - a[k]));
}

// Turns the delay estimate into phase states for the current frame, then stores its spectrum for
// the next estimate. A published record takes precedence; otherwise getDelay runs here and needs
// mShapeDelayInfo to be not valid. The returned mDelay carries either of the two meanings set by
// getDelay.
double Module_Synthese::prepareShapeInvariant(int windowIndex, double dt, bool restartFrame) {
    DataFrame& frame = *mInFrame;
    FrameExtHeader& ext = frame.mHeader.getExtHeader("Module_Synthese::prepareShapeInvariant");
    const int L = getLastSinBin(frame, false);
    const int L0 = ext.mvBinOffset.empty() ? L : L + offsetAt(ext.mvBinOffset, L);

    SynthShared* shared = mGlobals->mSynthShared.get();
    ShapeDelayInfo published;
    if (shared && mShapeFrameNumber >= 0 && shared->recordFor(mShapeFrameNumber, published)) {
        mShapeDelayInfo = published;
        ++mSharedShapeRecords;
    } else {
        getDelay(windowIndex, dt, restartFrame, 0, 1.0, true);
    }
    const ShapeDelayInfo& info = mShapeDelayInfo;

    // Frame alignment.
    if (!info.mNoEstimate) {
        if (!info.mFound) {
            if (restartFrame) {
                if (ext.mSpecInfo.size() < 4)
                    throw InternalError(
                        "<<Module_Synthese::prepareShapeInvariant()>>\n mSpecInfo not present for transient frame\n", -1);
                // With no match to align to, a strong enough transient restarts from its analysis
                // phases instead of continuing the old ones.
                if (ext.mSpecInfo[2] > 0.9f) frame.mvPhRestart = uint8_t(1);
            }
        } else {
            if (restartFrame) {
                // Bins due for a restart have the linear phase of mDelay taken off before the
                // copies below, so the states seeded from them carry it. Both sources need this,
                // as each seeds different states.
                const double step = kTwoPi / mFftSize;
                shiftMaskedPhases(ext.mSinPha, frame.mvPhRestart, ext.mvBinOffset, step, info.mDelay);
                shiftMaskedPhases(frame.mImagView, frame.mvPhRestart, ext.mvBinOffset, step, info.mDelay);
            }
            // On a match the old phases are given up: every state starts again from the current
            // analysis phases, and only the remaining delay is applied to them.
            if (info.mHasSecond) copyPhaseView(frame.mImagView, mvShapePhase);
            copyPhaseView(frame.mImagView, mvSynPhase);
            mvTmpPhase = ext.mSinPha;
            mvShapePhasePost = ext.mSinPha;
        }
    }

    // Phase state, for every frame.
    if (ext.mSinFre.empty()) {
        // With mvTmpPhase empty, the next getDelay falls back to mvSynPhase.
        mvTmpPhase.clear();
        mvShapePhasePost.clear();
    } else {
        const int n = ext.mSinFre.size();
        const float dcPhase = analysisPhaseOf(frame, 0);
        const double offset = frame.mHeader.inframeStep;
        // A state shorter than the frequencies is kept as it is (nothing to advance it with).
        auto advance = [&](norvix::Vector<float>& state, double step) {
            if (state.size() < n) return;
            if (mVectorCode)
                propagatePhasesVec4(state.data(), n, ext.mSinFre.data(), dcPhase, step, mSampleRate, offset);
            else
                propagatePhases(state.data(), n, ext.mSinFre.data(), dcPhase, step, mSampleRate, offset);
        };
        // Without a match the old states go on, but they do not cover bins the region has newly
        // gained. If it grew from 40 to 55, bins 40 to 55 are taken from mvSynPhase. After a match
        // the states were seeded afresh.
        const bool refill = !info.mFound && L > mLastSinBin;
        if (!mvShapePhase.empty()) {
            if (mvShapePhasePost.empty())
                mvShapePhasePost = mvShapePhase;
            else if (refill)
                refillRange(mvShapePhasePost, mvSynPhase, mLastSinBin, L);
            advance(mvShapePhasePost, info.mSecondDelay);
            syncAndRestartPhases(frame, mvShapePhasePost);
        }
        if (mvTmpPhase.empty())
            mvTmpPhase = mvSynPhase;
        else if (refill)
            refillRange(mvTmpPhase, mvSynPhase, mLastSinBin, L);
        advance(mvTmpPhase, info.mDelay);
        syncAndRestartPhases(frame, mvTmpPhase);
        if (!mvShapePhase.empty()) {
            // The blend treats each bin by itself, so the locking to the peaks and the restarts
            // have to be imposed once more on the result.
            blendPhases(mvTmpPhase, mvShapePhasePost, L, info.mMixFraction);
            syncAndRestartPhases(frame, mvTmpPhase);
        }
    }

    // The frame's sinusoidal region for the next estimate.
    mLastSinBin = L;
    // Empty spectra make the next getDelay report mNoEstimate instead of comparing with an
    // outdated frame.
    if (L <= 0) {
        mvMappedSinCplx.clear();
        mvMappedSinAmp.clear();
        return info.mDelay;
    }
    const norvix::Vector<Cplx>& mapped =
        mappedSinCplx(ext, ext.mSinCplx, ext.mWinLength, L, frame.mHeader.mTime, ext.mSinCplxRefPos);
    // The mapped spectrum reaches the mapped last bin L0, while the amplitudes below stay on the
    // unmapped bins up to L.
    const int keep = std::clamp(L0 + 1, 0, mapped.size());
    mvMappedSinCplx.resize(keep);
    std::copy(mapped.data(), mapped.data() + keep, mvMappedSinCplx.data());
    if (shapeOverlapActive()) {
        const int amplitudes = std::clamp(L + 1, 0, mvShapeSinAmp.size());
        mvMappedSinAmp.resize(amplitudes);
        std::copy(mvShapeSinAmp.data(), mvShapeSinAmp.data() + amplitudes, mvMappedSinAmp.data());
    }
    return info.mDelay;
}

// Decodes the frame once for each of the two candidate delays, blends the resulting phases and,
// when synthesis is wanted, decodes a last time from the blended phases. Needs mvShapePhase filled
// by prepareShapeInvariant for the second candidate.
void Module_Synthese::decodeShapeCandidates(SynthFrame& S, DataFrame& F, int64_t start, bool synth, double phaseStep) {
    const int b = getLastSinBin(F, false);
    S.decode(*this, F, start, true, synth, phaseStep);
    // Lends the second candidate's phases to the decoder in place of mvSynPhase. The swap back
    // must come before the blend, whose result belongs in mvSynPhase.
    mvSynPhase.swap(mvShapePhase);
    S.decode(*this, F, start, true, synth, mShapeDelayInfo.mSecondDelay);
    mvSynPhase.swap(mvShapePhase);
    blendPhases(mvSynPhase, mvShapePhase, b, mShapeDelayInfo.mMixFraction);
    for (int k = 0; k <= std::min(b, mvSynPhase.size() - 1); ++k) mvSynPhase[k] = wrapPhase(mvSynPhase[k]);

    // Inter-channel synchronisation is refused together with shape invariance at connect.
    syncAndRestartPhases(F, mvSynPhase);
    if (!synth) {
        updateLastSinPhase();
        return;
    }
    const int bins = std::min(mvSynPhase.size(), F.mData.size() / 2);
    // The blended phases replace the frame's own, and the code is switched to amplitude and phase
    // so that the pairs are read that way. The phase step is 0 because both decodes above already
    // applied their delays. The frame's code is put back afterwards.
    for (int k = 0; k < bins; ++k) F.mData[2 * k + 1] = mvSynPhase[k];
    const uint32_t code = F.mCode;
    F.mCode = (code & ~kReprMask) | kReprAmpPhase;
    S.decode(*this, F, start, false, true, 0.0);
    F.mCode = code;
}
