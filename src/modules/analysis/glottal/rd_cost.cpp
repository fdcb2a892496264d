// The Rd cost: the frame's harmonics divided by the candidate's model spectrum leave the vocal
// tract filter times a time shift; divided once more by the minimum-phase spectrum of the same
// magnitude, the residual's phase is close to a line over the harmonic number exactly when the
// candidate's pulse shape is right.
#include <algorithm>
#include <cmath>

#include "modules/analysis/glottal/rd_estimator.h"
#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_fft.h"
#include "runtime/krverror.h"

namespace krv {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kLogFloor = 1.1920929e-7f;  // 2^-23, floor of |R|^2
constexpr float kImagTolerance = 1.1920929e-7f;

}  // namespace

void minimumPhaseSpectrum(const ComplexVector& r, ComplexVector& rmin, MinimumPhaseWork& work,
                          spekra::PlanHandle* plan) {
    const int M = r.size();
    rmin.resize(M);
    if (M < 2) {
        for (int k = 0; k < M; ++k) rmin[k] = std::abs(r[k]);
        return;
    }
    const int N = 2 * M - 2;
    auto logMagnitude = [&](int k) { return 0.5f * std::log(std::max(std::norm(r[k]), kLogFloor)); };

    // Log magnitude as a packed half spectrum (Nyquist value beside the zero-frequency one).
    work.packed.resize(M - 1);
    work.packed[0] = {logMagnitude(0), logMagnitude(M - 1)};
    for (int k = 1; k < M - 1; ++k) work.packed[k] = {logMagnitude(k), 0.0f};

    // Real cepstrum, folded onto its causal half.
    work.cepstrum.resize(N);
    norvix::realifft_vec(work.packed, work.cepstrum, N, plan);
    float* c = work.cepstrum.data();
    for (int n = 1; n < N / 2; ++n) c[n] *= 2.0f;

    work.logSpectrum.resize(M);
    norvix::realfft_vec(work.cepstrum(norvix::Range<>(0, N / 2)), work.logSpectrum, N, plan);
    const std::complex<float>* mu = work.logSpectrum.data();
    rmin[0] = std::exp(mu[0].real());
    rmin[M - 1] = std::exp(mu[0].imag());
    for (int k = 1; k < M - 1; ++k) {
        float theta = mu[k].imag();
        theta -= kTwoPi * std::floor(theta / kTwoPi);
        rmin[k] = std::polar(std::exp(mu[k].real()), theta);
    }
}

void convolutiveResidual(const ComplexVector& r, const ComplexVector& rmin, ComplexVector& q) {
    const int M = r.size();
    q.resize(M);
    for (int k = 0; k < M; ++k) q[k] = r[k] / rmin[k];
    if (M > 0 && std::fabs(q[0].imag()) > kImagTolerance)
        throw InternalError("convolutive phase residual does not have a real dc \n", -1);
}

void EstimRdData::initModelTable() {
    const int64_t requested = mNumTableHarmonics;
    const int count = mGrid.mCount;
    if (requested < 1 || count < 1) {
        mModelTable.resize_nokeep(0, 0);
        return;
    }
    // A fine grid together with many harmonics would need more memory than the table saves time;
    // frames with more harmonics than the table holds compute their model directly.
    const int64_t affordable = mMaxTableEntries / count - 1;
    const int harmonics = int(std::min(requested, affordable));
    if (harmonics < 1) {
        mModelTable.resize_nokeep(0, 0);
        return;
    }
    mModelTable.resize_nokeep(harmonics + 1, count);
    setHarmonicFrequencies(harmonics);
    for (int i = 0; i < count; ++i) {
        float am, te, ta, epar;
        const float alpha = getGlottParsFromRd(mGrid.mGrid[i], am, te, ta, epar);
        getGlottSpectrum(te, am, ta, 1.0f, alpha, epar, mModelSpectrum);
        // The last harmonic stands for the Nyquist value of the minimum-phase transform: real.
        std::complex<float>& last = mModelSpectrum[harmonics];
        const float re = last.real();
        last = re > 0.0f ? std::abs(last) : re < 0.0f ? -std::abs(last) : 0.0f;
        std::copy(mModelSpectrum.begin(), mModelSpectrum.end(), &mModelTable(0, i));
    }
}

float EstimRdData::rdCost(float rd) {
    const int L = mHarmonics.size();
    const std::complex<float>* S = mHarmonics.data();

    // Model spectrum G of the candidate at harmonics 0..L-1.
    const int count = mGrid.mCount;
    if (mModelTable.rows() < L || count < 2) {
        ++mDirectModelEvaluations;
        if (angularFrequencies().size() != L) setHarmonicFrequencies(L - 1);
        float am, te, ta, epar;
        const float alpha = getGlottParsFromRd(rd, am, te, ta, epar);
        getGlottSpectrum(te, am, ta, 1.0f, alpha, epar, mModelSpectrum);
    } else {
        mModelSpectrum.resize(L);
        const float* grid = mGrid.mGrid.data();
        const double e = (double(rd) - grid[0]) * (count - 1) / (double(grid[count - 1]) - grid[0]);
        int i = 0;
        double fraction = 0.0;
        const double nearest = std::nearbyint(e);
        if (nearest >= 0.0 && nearest < count && grid[int(nearest)] == rd) {
            i = int(nearest);  // a grid value reads its own entries
        } else if (e >= count - 1) {
            i = count - 1;
        } else if (e >= 1.0) {
            i = int(e);
            fraction = e - i;
        }
        const std::complex<float>* lower = &mModelTable(0, i);
        if (fraction == 0.0) {
            std::copy(lower, lower + L, mModelSpectrum.begin());
        } else {
            const std::complex<float>* upper = &mModelTable(0, i + 1);
            const float f = float(fraction);
            for (int h = 0; h < L; ++h) mModelSpectrum[h] = (1.0f - f) * lower[h] + f * upper[h];
        }
    }
    const std::complex<float>* G = mModelSpectrum.data();

    // Quotient R over L + 1 points, ends real.
    mQuotient.resize(L + 1);
    std::complex<float>* R = mQuotient.data();
    for (int h = 1; h < L; ++h) R[h] = S[h] / G[h];
    R[L] = std::abs(S[L - 1] / G[L - 1]);
    R[0] = std::abs(R[1]);

    minimumPhaseSpectrum(mQuotient, mMinPhase, mMinPhaseWork, mPlan);
    convolutiveResidual(mQuotient, mMinPhase, mQuotient);
    const std::complex<float>* Q = mQuotient.data();

    const int J = std::clamp(int(mNumOptimHarmonics), 0, L);
    float cost;
    if (mResidualMethod == kMsp2di) {
        // Second differences of the residual phase, alone and accumulated once and twice.
        std::complex<float> p1(1.0f, 0.0f), p2(1.0f, 0.0f);
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
        for (int v = 1; v <= J - 1; ++v) {
            const std::complex<float> z = Q[v + 1] * Q[v - 1] / (Q[v] * Q[v]);
            p2 *= p1;
            p1 *= z;
            const float a0 = norvix::arg(z), a1 = norvix::arg(p1), a2 = norvix::arg(p2);
            s0 += a0 * a0;
            s1 += a1 * a1;
            s2 += a2 * a2;
        }
        const float last = norvix::arg(p2 * p1);
        s2 += last * last;
        const float terms = float(std::max(J - 1, 1));
        mD2I0 = s0 / terms;
        mD2I1 = s1 / terms;
        mD2I2 = s2 / terms;
        cost = mWD2I0 * mD2I0 + mWD2I1 * mD2I1 + mWD2I2 * mD2I2;
    } else {
        // Distance of the residual phase from the line through the origin that fits it best.
        const std::complex<float> ref = Q[0].real() == 0.0f ? std::complex<float>(1.0f, 0.0f) : Q[0];
        const float slope1 = norvix::arg(Q[1]);
        mResidualPhases.resize(J + 1);
        float* t = mResidualPhases.data();
        for (int k = 0; k <= J; ++k) t[k] = norvix::arg(Q[k] / ref) - float(k) * slope1;
        norvix::unwrap(mResidualPhases);
        float moment = 0.0f, inertia = 0.0f;
        for (int k = 0; k <= J; ++k) {
            moment += float(k) * t[k];
            inertia += float(k * k);
        }
        const float slope = inertia > 0.0f ? moment / inertia : 0.0f;
        float sum = 0.0f;
        for (int k = 0; k <= J; ++k) {
            const float deviation = t[k] - slope * float(k);
            sum += deviation * deviation;
        }
        cost = sum / float(J + 1);
    }
    mCost = cost;
    return cost;
}

}  // namespace krv
