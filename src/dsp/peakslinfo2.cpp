/*
 * Estimates frequency, phase, amplitude and frequency slope of a sinusoid from three spectral
 * bins, and precomputes window spectra for a range of slopes. init must run first: it stores the
 * bin scale, selects the bias factors of the window type and fills the tables, from whose length
 * the FFT size is later recovered. estimatePeak then fits parabolas to log magnitude and phase and
 * hands them to estimateFromQuadratics, which turns the two curvatures into the slope and corrects
 * the other values for it.
 */
#include "dsp/peakslinfo2.h"

#include <cmath>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "dsp/krv_window.h"
#include "dsp/spekra_fft.h"
#include "norvix/norvix_error.h"
#include "norvix/norvix_fft.h"
#include "runtime/outcallbacks.h"

namespace {

struct BiasCoefficients {
    int type;
    double bcor[4];
    double dem1[4];
    // The factors p[0] to p[8] of estimateFromQuadratics.
    double abe[9];
};

constexpr BiasCoefficients kBias[] = {
    {kWindowHanning,
     {0.24320897251294, 0.09022778102694, -0.10636582632072, -0.03697349335161},
     {0.09950840096873, 0.01122282968094, -0.02692801155191, -0.00274463186441},
     {0.995354, 0.169257, 1.393056, 0.442406, -0.71798, -0.25162, 0.177511, 0.15812, -0.503299}},
    {kWindowHamming,
     {0.2514014977407, 0.08168830984918, -0.13566847745716, -0.04119018527108},
     {0.09655589575129, 0.01067261229798, -0.02784824229131, -0.0027812807704},
     {0.995258, 0.132051, 1.28509, 0.343335, -0.779015, -0.234583, 0.186698, 0.197343, -0.502182}},
    {kWindowBlackman,
     {0.12358193681404, 0.01426899533079, -0.04251053861952, -0.00446664172795},
     {0.05744958842271, 0.003085645446, -0.01294626953532, -0.00063173888},
     {0.997809, 0.103745, 1.210194, 0.230884, -0.826779, -0.24622, 0.202421, 0.183014, -0.499939}},
};

constexpr double kTwoPi = 2.0 * M_PI;

// The integer nearest to y / 2 pi, the quotient taken in single precision.
double turns(double y) { return std::nearbyint(float(y / kTwoPi)); }

// y wrapped into [-pi, pi].
double wrap(double y) { return y - kTwoPi * turns(y); }

template <int N>
void load(norvix::Vector<double>& v, const double (&values)[N]) {
    v.resize(N);
    for (int k = 0; k < N; ++k) v[k] = values[k];
}

}  // namespace

int PeakSLInfo2::getFFTSize() const {
    if (mvSlopeTables.empty()) return -1;
    // A table holds N / 2 + 1 bins, so 513 entries mean 1024.
    return 2 * mvSlopeTables.front().size() - 2;
}

void PeakSLInfo2::estimatePeak(float la, float lb, float lc, float pm, float p0, float pp, int c, double& f,
                               double& phi, double& a, double& sigma) const {
    const double h = mFacBin2Rad;
    // The neighbours' phases on the centre's branch.
    const double below = double(p0) + (double(pm) - p0 - kTwoPi * turns(double(pm) - p0));
    // Removing whole turns keeps a 2 pi jump out of the phase curvature: p0 = 3 and pp = -3 differ
    // by -6, which becomes 0.283, so above is 3.283.
    const double above = double(p0) + (double(pp) - p0 - kTwoPi * turns(double(pp) - p0));

    // Coefficients of the parabolas ka x^2 + kb x + kc and qa x^2 + qb x + qc through x = -h, 0,
    // h, with x in radians per sample.
    const double ka = (double(la) - 2.0 * lb + lc) / 2.0 / (h * h);
    const double kb = (double(lc) - la) / 2.0 / h;
    const double kc = lb;
    const double qa = (above + below - 2.0 * p0) / 2.0 / (h * h);
    const double qb = (above - below) / 2.0 / h;
    const double qc = p0;

    double x = 0.0, r = 0.0;
    estimateFromQuadratics(ka, kb, kc, qa, qb, qc, 1.0, a, x, phi, r);
    sigma = mWinSize * r / M_PI;
    // x / h is the offset in bins of the FFT without oversampling, so f is in cycles per sample: c
    // = 100, an offset of 0.25 and size 1024 give about 0.0979.
    const int analysisSize = getFFTSize() / mOverSamp;
    f = (c + x / h) / analysisSize;
}

void PeakSLInfo2::estimateFromQuadratics(double ka, double kb, double kc, double qa, double qb, double qc, double g,
                                         double& a, double& x, double& phi, double& r) const {
    // A curvature this close to 0 or positive would make the divisions by ka meaningless, so the
    // centre bin's values are returned with slope 0.
    if (ka >= -1.0 / 8388608.0) {  // -2^-23: no proper maximum
        r = 0.0;
        x = 0.0;
        a = std::exp(kc);
        phi = qc;
        return;
    }
    // u - i t equals -1 / (4 (ka + i qa)), the inverse of the complex curvature; u is positive
    // because ka is negative here. D is -2u times the phase slope at the maximum.
    const double o = 4.0 * (ka * ka + qa * qa);
    const double t = -qa / o;
    const double u = -ka / o;
    const double xm = -kb / (2.0 * ka);  // position of the log-magnitude maximum
    const double P = xm * (qb + qa * xm) + qc;  // phase there
    const double D = (2.0 * ka / o) * (2.0 * qa * xm + qb);
    const double L = kc + xm * (kb + ka * xm);  // log-magnitude there

    // Both branches have the same terms: p = (1, 0, 1, 0, -1, -1/4, 1/4, 1/4, -1/2) would turn
    // this one into the other. With qa = qb = 0 either one reduces to the plain parabola, x = xm
    // and a = exp(L).
    if (mvBCorAbe.size() > 8) {
        const double* p = mvBCorAbe.data();
        const double gx = g * xm;
        r = t * p[2] + D * gx * p[3];
        const double E = D * (gx * gx * p[1] + p[0]);
        const double ru = r / u;
        a = std::exp(p[6] * std::log(1.0 + ru * ru) + L + p[5] * E * E / u);
        x = xm + E * r * p[4] / u;
        phi = wrap(P + p[8] * std::atan(ru) + p[7] * r * E * E / (u * u));
    } else {
        r = t;
        x = xm - D * t / u;
        const double qk = qa / ka;
        a = std::exp(std::log(1.0 + qk * qk) / 4.0 + L - D * D / (4.0 * u));
        phi = wrap(P + D * D * t / (4.0 * u * u) - std::atan(qk) / 2.0);
    }
}

bool PeakSLInfo2::needsInit(int windowSize, int windowType, int fftSize, double maxSlope) const {
    // A zero step stands for tables not built yet; it also occurs with a maximum slope of 0, which
    // then rebuilds on each init. maxSlope must come in as an absolute value, as mMaxSlope is
    // stored that way.
    return mSlopeStep == 0.0 || windowSize != mWinSize || windowType != mWinType || maxSlope != mMaxSlope ||
           fftSize != getFFTSize();
}

void PeakSLInfo2::initBiasCorrection(int windowType, double /*windowParameter*/) {
    if (windowType == mWinType) return;
    mWinType = windowType;
    for (const BiasCoefficients& c : kBias) {
        if (c.type != windowType) continue;
        load(mvBCorDem1, c.dem1);
        load(mvBCor, c.bcor);
        load(mvBCorAbe, c.abe);
        return;
    }
    // An unsupported type leaves all three tables empty before the throw, so no factors of the
    // previous window remain.
    mvBCor.clear();
    mvBCorDem1.clear();
    mvBCorAbe.clear();
    throw norvix::error(
        "PeakSLInfo2:: initBiasCorrection :: Error ::selected window type is not supported for this anaysis mode\n");
}

void PeakSLInfo2::buildChirp(double x) {
    const int W = mvChirp.size();
    const double c = (W - 1) / 2.0;
    // The frequency falls by x cycles per sample from the first sample to the last. A
    // single-sample window has no sweep, which avoids dividing by 0.
    const double sweep = W > 1 ? M_PI * x / (W - 1) : 0.0;
    for (int i = 0; i < W; ++i) {
        const double t = i - c;
        // The linear term puts the chirp at a quarter of the sample rate, which is bin N / 4, the
        // value init keeps in mCenterBin. Time counts from the window centre, where the phase is
        // 0.
        mvChirp[i] = std::polar(1.0, (M_PI / 2.0) * t - sweep * t * t);
    }
}

void PeakSLInfo2::init(const norvix::Vector<float>& w, int fftSize, int overSampling, int windowType,
                       int slopeCount, double maxSlope, double windowParameter, spekra::PlanHandle* plan) {
    const int N = fftSize;
    const int W = w.size();
    // These two are set before the early return because needsInit does not compare the
    // oversampling.
    mFacBin2Rad = overSampling * 2.0 * M_PI / N;
    mOverSamp = overSampling;
    if (!needsInit(W, windowType, N, std::fabs(maxSlope))) return;

    const int current = getFFTSize();
    // Once tables exist the FFT size is fixed; another one dumps the state to the error stream and
    // throws before any table is changed.
    if (current != -1 && current != N) {
        char line[256];
        std::snprintf(line, sizeof line, "fftSize %d  window.size() %d windowType %d \n", N, W, windowType);
        std::ostringstream dump;
        dump << *this;
        std::FILE* err = error_stream();
        std::fputs(line, err);
        std::fputs(dump.str().c_str(), err);
        std::fflush(err);
        throw norvix::error("PeakSLInfo2::init:: reinit of fftSize  should not happen \n");
    }

    mMaxSlope = std::fabs(maxSlope);
    mWinSize = W;
    initBiasCorrection(windowType, windowParameter);

    mCenterBin = N / 4;
    mvSlopeTables.resize(slopeCount > 0 ? slopeCount : 0);
    mSlope_Center_Ind = 0;

    // Window moments about the centre.
    const double c = (W - 1) / 2.0;
    double A = 0.0, B = 0.0, C = 0.0;
    for (int i = 0; i < W; ++i) {
        const double wi = w[i];
        const double iw2 = (i * wi) * (i * wi);
        A += wi;
        B += (i - c) * iw2;
        C += iw2;
    }
    // The mean offset from the centre under the weights (i w)^2, as a fraction of the window
    // length. For w = (1, 1, 1), B = 4 and C = 5 give 4 / 5 / 3 = 0.267.
    mThrMit = static_cast<float>(B / C / W);

    if (mvFftBuf.size() != N) mvFftBuf.resize(N);
    if (mvChirp.size() != W) mvChirp.resize(W);

    // Table s stands for slope s times the step, so the maximum itself is not tabulated: 4 over 8
    // tables gives 0 to 3.5. With a step of 0 the tables would all be equal, and one is filled.
    mSlopeStep = mMaxSlope / slopeCount;
    int tables = slopeCount;
    if (mSlopeStep == 0.0) tables = 1;
    if (slopeCount <= 0) return;
    if (static_cast<int>(mvSlopeTables.size()) < tables) mvSlopeTables.resize(tables);

    const int bins = N / 2 + 1;
    for (int s = 0; s < tables; ++s) {
        buildChirp(s * mSlopeStep / W);
        // Dividing by the window's sum gives the unswept table a peak of magnitude 1 at the centre
        // frequency.
        for (int i = 0; i < W; ++i) mvChirp[i] *= w[i] / A;
        norvix::fft_vec(mvChirp, mvFftBuf, N, plan);
        std::complex<double>* spectrum = mvFftBuf.data();
        spekra::spectrumCenterShift(spectrum, spectrum + bins, spectrum, W, N, 1);
        norvix::Vector<std::complex<float>>& table = mvSlopeTables[s];
        table.resize(bins);
        for (int k = 0; k < bins; ++k) table[k] = std::complex<float>(spectrum[k]);
        if (s == 0) {
            double energy = 0.0;
            // Taken from the single-precision values of the slope-0 table, over the bins kept.
            for (int k = 0; k < bins; ++k) energy += std::norm(std::complex<double>(table[k]));
            mDecPics_Ener = static_cast<float>(energy);
        }
    }
}

std::ostream& operator<<(std::ostream& os, const PeakSLInfo2& info) {
    os << "getFFTSize " << info.getFFTSize() << "\n";
    os << "mOverSamp " << info.mOverSamp << "\n";
    os << "mDecPics_Ener " << info.mDecPics_Ener << "\n";
    os << "mSlopeStep " << info.mSlopeStep << "\n";
    os << "mMaxSlope " << info.mMaxSlope << "\n";
    os << "mSlope_Center_Ind " << info.mSlope_Center_Ind << "\n";
    os << "mWinSize " << info.mWinSize << "\n";
    os << "mWinType " << info.mWinType << "\n";
    os << "mThrMit " << info.mThrMit << "\n";
    os << "mFacBin2Rad " << info.mFacBin2Rad << "\n";
    os << "mvBCor " << info.mvBCor << "\n";
    os << "mvBCorDem1 " << info.mvBCorDem1 << "\n";
    os << "mvBCorAbe " << info.mvBCorAbe << "\n";
    return os;
}
