// A vowel-like source-filter signal and the measures that judge a transposition of it: F0 by
// autocorrelation, formants F1-F3 by the peaks of an order-12 LPC envelope of the signal
// resampled to 11025 Hz, and the level difference of the first two harmonics. Shared by the
// tests and the formant benchmark, so that both measure every output the same way.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace vowel {

inline constexpr double kRate = 44100.0;
inline constexpr double kF0 = 130.0;
inline constexpr double kFormants[5] = {730.0, 1090.0, 2440.0, 3400.0, 4000.0};
inline constexpr double kBandwidths[5] = {60.0, 100.0, 120.0, 150.0, 200.0};

// Harmonics of a falling source spectrum (1/k) up to the Nyquist frequency, with an optional
// vibrato (rate in Hz, depth in cents), through five two-pole resonators in cascade; peak 0.5,
// with a white-noise floor 80 dB below the peak (breath noise: without it the spectrum falls by
// more than 150 dB towards Nyquist, which no envelope estimator meets in real sound). The seed
// sets the start phase of the vibrato and the noise.
inline std::vector<double> make(double seconds, double vibratoRate = 0.0, double vibratoCents = 0.0,
                                unsigned seed = 1, double baseF0 = kF0) {
    const int64_t n = int64_t(seconds * kRate);
    std::mt19937 random(seed);
    const double vibratoPhase = std::uniform_real_distribution<double>(0.0, 2.0 * M_PI)(random);
    std::vector<double> x(size_t(n), 0.0);
    double phase = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        const double f0 = baseF0 * std::pow(2.0, vibratoCents / 1200.0 * std::sin(2.0 * M_PI * vibratoRate * t + vibratoPhase));
        const int harmonics = int(0.5 * kRate / (f0 * 1.02));
        double s = 0.0;
        for (int k = 1; k <= harmonics; ++k) s += std::cos(k * phase) / k;
        x[size_t(i)] = s;
        phase += 2.0 * M_PI * f0 / kRate;
        if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
    }
    for (int r = 0; r < 5; ++r) {
        const double radius = std::exp(-M_PI * kBandwidths[r] / kRate);
        const double a1 = 2.0 * radius * std::cos(2.0 * M_PI * kFormants[r] / kRate);
        const double a2 = -radius * radius;
        double y1 = 0.0, y2 = 0.0;
        for (double& v : x) {
            const double y = (1.0 - radius) * v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    std::normal_distribution<double> noise(0.0, 0.5e-4);
    if (peak > 0.0)
        for (double& v : x) v = v * 0.5 / peak + noise(random);
    return x;
}

// The vowel of a user's first try, at any rate and without a noise floor: a 130 Hz pulse train
// through a one-pole tilt (0.97) and the five resonators, peak 0.3. Written as floats it has no
// floor at all below the formants, where the autocorrelation of an order-30 LPC runs out of
// double precision.
inline std::vector<double> makePulses(double seconds, double rate) {
    const int64_t n = int64_t(seconds * rate);
    std::vector<double> x(size_t(n), 0.0);
    for (double t = 0.0; int64_t(std::lround(t)) < n; t += rate / kF0) x[size_t(std::lround(t))] = 1.0;
    double previous = 0.0;
    for (double& v : x) v = previous = v + 0.97 * previous;
    for (int r = 0; r < 5; ++r) {
        const double radius = std::exp(-M_PI * kBandwidths[r] / rate);
        const double a1 = 2.0 * radius * std::cos(2.0 * M_PI * kFormants[r] / rate);
        const double a2 = -radius * radius;
        double y1 = 0.0, y2 = 0.0;
        for (double& v : x) {
            const double y = (1.0 - radius) * v + a1 * y1 + a2 * y2;
            y2 = y1;
            y1 = y;
            v = y;
        }
    }
    double peak = 0.0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    if (peak > 0.0)
        for (double& v : x) v *= 0.3 / peak;
    return x;
}

// The middle 80 % of a signal.
inline std::vector<double> middle(const std::vector<double>& x) {
    return std::vector<double>(x.begin() + long(x.size() / 10), x.end() - long(x.size() / 10));
}

// Fundamental frequency in Hz: the median over 4096-sample blocks of the first autocorrelation
// peak (60 .. 500 Hz) that reaches 90 % of the largest, refined by a parabola.
inline double f0(const std::vector<double>& signal, double rate = kRate) {
    const std::vector<double> x = middle(signal);
    const int block = 4096;
    const int minLag = int(rate / 500.0), maxLag = int(rate / 60.0);
    std::vector<double> estimates;
    for (size_t start = 0; start + block + maxLag < x.size(); start += block) {
        std::vector<double> r(size_t(maxLag + 2), 0.0);
        double energy = 0.0;
        for (int i = 0; i < block; ++i) energy += x[start + i] * x[start + i];
        if (energy <= 0.0) continue;
        for (int lag = minLag - 1; lag <= maxLag + 1; ++lag) {
            double s = 0.0;
            for (int i = 0; i < block; ++i) s += x[start + i] * x[start + i + lag];
            r[size_t(lag)] = s / energy;
        }
        double best = 0.0;
        for (int lag = minLag; lag <= maxLag; ++lag) best = std::max(best, r[size_t(lag)]);
        for (int lag = minLag; lag <= maxLag; ++lag) {
            if (r[size_t(lag)] >= 0.9 * best && r[size_t(lag)] >= r[size_t(lag - 1)] && r[size_t(lag)] >= r[size_t(lag + 1)]) {
                const double a = r[size_t(lag - 1)], b = r[size_t(lag)], c = r[size_t(lag + 1)];
                const double d = a - 2.0 * b + c;
                const double offset = d != 0.0 ? 0.5 * (a - c) / d : 0.0;
                estimates.push_back(rate / (lag + offset));
                break;
            }
        }
    }
    if (estimates.empty()) return 0.0;
    std::sort(estimates.begin(), estimates.end());
    return estimates[estimates.size() / 2];
}

// Resampled from 44100 Hz (or another rate) to 11025 Hz: a windowed-sinc low-pass at 5 kHz, at
// 44100 Hz every fourth sample.
inline std::vector<double> to11025(const std::vector<double>& x, double rate = kRate) {
    if (rate != kRate) {
        const double step = rate / 11025.0, fc = 5000.0 / rate;
        const int half = int(std::ceil(16.0 * step));
        std::vector<double> y;
        for (double centre = half; centre + half + 1 < double(x.size()); centre += step) {
            const int64_t first = int64_t(std::floor(centre)) - half;
            double s = 0.0;
            for (int64_t i = first; i <= first + 2 * half + 1; ++i) {
                const double d = double(i) - centre;
                if (std::fabs(d) > half) continue;
                const double sinc = d == 0.0 ? 2.0 * fc : std::sin(2.0 * M_PI * fc * d) / (M_PI * d);
                const double window = 0.42 + 0.5 * std::cos(M_PI * d / half) + 0.08 * std::cos(2.0 * M_PI * d / half);
                s += sinc * window * x[size_t(i)];
            }
            y.push_back(s);
        }
        return y;
    }
    const int half = 64;
    std::vector<double> h(2 * half + 1);
    const double fc = 5000.0 / kRate;
    for (int k = -half; k <= half; ++k) {
        const double sinc = k == 0 ? 2.0 * fc : std::sin(2.0 * M_PI * fc * k) / (M_PI * k);
        const double window = 0.42 + 0.5 * std::cos(M_PI * k / half) + 0.08 * std::cos(2.0 * M_PI * k / half);
        h[size_t(k + half)] = sinc * window;
    }
    std::vector<double> y;
    for (size_t i = half; i + half < x.size(); i += 4) {
        double s = 0.0;
        for (int k = -half; k <= half; ++k) s += h[size_t(k + half)] * x[i - size_t(-k)];
        y.push_back(s);
    }
    return y;
}

// Order-p LPC coefficients a[0] = 1 .. a[p] from autocorrelation values r[0 .. p].
inline std::vector<double> levinson(const std::vector<double>& r, int p) {
    std::vector<double> a(size_t(p + 1), 0.0), prev;
    a[0] = 1.0;
    double error = r[0];
    for (int i = 1; i <= p && error > 0.0; ++i) {
        double acc = r[size_t(i)];
        for (int j = 1; j < i; ++j) acc += a[size_t(j)] * r[size_t(i - j)];
        const double k = -acc / error;
        prev = a;
        for (int j = 1; j < i; ++j) a[size_t(j)] = prev[size_t(j)] + k * prev[size_t(i - j)];
        a[size_t(i)] = k;
        error *= 1.0 - k * k;
    }
    return a;
}

// The LPC envelope in dB at `points` frequencies from 0 to 5512.5 Hz: order 12, from the
// autocorrelation summed over Hamming-windowed blocks of 512 samples (pre-emphasis 0.9) of the
// middle 80 % of the signal resampled to 11025 Hz.
inline std::vector<double> lpcEnvelope(const std::vector<double>& signal, int points = 4096, double rate = kRate) {
    const std::vector<double> y = to11025(middle(signal), rate);
    const int order = 12, block = 512;
    std::vector<double> r(order + 1, 0.0), w(block);
    for (int i = 0; i < block; ++i) {
        const double hamming = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / (block - 1));
        w[size_t(i)] = hamming;
    }
    std::vector<double> frame(block);
    for (size_t start = 1; start + block <= y.size(); start += block / 2) {
        for (int i = 0; i < block; ++i) frame[size_t(i)] = (y[start + i] - 0.9 * y[start + i - 1]) * w[size_t(i)];
        for (int lag = 0; lag <= order; ++lag) {
            double s = 0.0;
            for (int i = lag; i < block; ++i) s += frame[size_t(i)] * frame[size_t(i - lag)];
            r[size_t(lag)] += s;
        }
    }
    const std::vector<double> a = levinson(r, order);
    std::vector<double> env(static_cast<size_t>(points), 0.0);
    for (int m = 0; m < points; ++m) {
        const double omega = M_PI * m / (points - 1);
        double re = 0.0, im = 0.0;
        for (int k = 0; k <= order; ++k) {
            re += a[size_t(k)] * std::cos(omega * k);
            im -= a[size_t(k)] * std::sin(omega * k);
        }
        env[size_t(m)] = -10.0 * std::log10(re * re + im * im + 1e-300);
    }
    return env;
}

// The frequencies (Hz) of the first `count` peaks of an envelope from lpcEnvelope (parabolic
// refinement); missing peaks are 0.
inline std::vector<double> formants(const std::vector<double>& env, int count = 3) {
    std::vector<double> f;
    const double hzPerPoint = 5512.5 / double(env.size() - 1);
    for (size_t m = 1; m + 1 < env.size() && int(f.size()) < count; ++m) {
        if (env[m] > env[m - 1] && env[m] >= env[m + 1]) {
            const double a = env[m - 1], b = env[m], c = env[m + 1];
            const double d = a - 2.0 * b + c;
            const double offset = d != 0.0 ? 0.5 * (a - c) / d : 0.0;
            f.push_back((double(m) + offset) * hzPerPoint);
        }
    }
    while (int(f.size()) < count) f.push_back(0.0);
    return f;
}
inline std::vector<double> formants(const std::vector<double>& signal, int count, bool, double rate = kRate) {
    return formants(lpcEnvelope(signal, 4096, rate), count);
}

// Peak-to-valley contrast of an LPC envelope in dB: the largest of the first three peaks minus
// the lowest point between the first and the third peak.
inline double contrastDb(const std::vector<double>& env) {
    const double hzPerPoint = 5512.5 / double(env.size() - 1);
    const std::vector<double> f = formants(env, 3);
    const size_t lo = size_t(f[0] / hzPerPoint), hi = size_t(f[2] / hzPerPoint);
    if (hi <= lo) return 0.0;
    double top = -1e300, bottom = 1e300;
    for (size_t m = lo; m <= hi; ++m) {
        top = std::max(top, env[m]);
        bottom = std::min(bottom, env[m]);
    }
    return top - bottom;
}

// RMS difference in dB of two envelopes from lpcEnvelope between lo and hi Hz, after removing the
// mean difference (a level change is no change of shape).
inline double envelopeDistanceDb(const std::vector<double>& a, const std::vector<double>& b, double lo = 300.0,
                                 double hi = 3600.0) {
    const double hzPerPoint = 5512.5 / double(a.size() - 1);
    const size_t first = size_t(lo / hzPerPoint), last = size_t(hi / hzPerPoint);
    double mean = 0.0;
    for (size_t m = first; m <= last; ++m) mean += a[m] - b[m];
    mean /= double(last - first + 1);
    double sum = 0.0;
    for (size_t m = first; m <= last; ++m) sum += (a[m] - b[m] - mean) * (a[m] - b[m] - mean);
    return std::sqrt(sum / double(last - first + 1));
}

// Level in dB of the harmonic nearest h * f0: the largest magnitude of a Hann-windowed DFT of
// the middle 80 % within 20 % of f0 around it.
inline double harmonicDb(const std::vector<double>& signal, double f0, int h, double rate = kRate) {
    const std::vector<double> x = middle(signal);
    const size_t n = std::min<size_t>(x.size(), 65536);
    double best = 0.0;
    const double centre = h * f0;
    for (double f = centre - 0.2 * f0; f <= centre + 0.2 * f0; f += 0.5) {
        double re = 0.0, im = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1));
            const double arg = 2.0 * M_PI * f * double(i) / rate;
            re += w * x[i] * std::cos(arg);
            im -= w * x[i] * std::sin(arg);
        }
        best = std::max(best, std::hypot(re, im));
    }
    return 20.0 * std::log10(best + 1e-300);
}

}  // namespace vowel
