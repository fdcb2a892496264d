/*
 * Scores a processed sound by alignment error, spectral purity, stereo balance and attack
 * sharpness. The frequency figures share one path: a windowed power spectrum of the middle of the
 * sound, then a power-weighted mean over a range of bins. The others work directly on samples in
 * the time domain. Energy ratios go through one decibel helper, which gives minus infinity for a
 * zero ratio. No state is kept between calls, so the measurements can run in any order.
 */
#include "measures.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace pvbench {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// Power spectrum of a centred, Blackman-Harris windowed segment of channel 0 (edges left out: a
// processed sound starts and ends with fades and latency).
struct Spectrum {
    // One-sided and unscaled: length / 2 + 1 bins of squared magnitude. Callers only form ratios,
    // weighted means or comparisons, so the missing scale cancels.
    std::vector<double> power;
    double binHz = 0.0;
};

Spectrum middle_spectrum(const Sound& s) {
    const std::size_t frames = s.frames();
    // Half a second is dropped at each end, or a quarter of the frames if that is less, so at
    // least half the sound stays usable.
    const std::size_t skip = std::min<std::size_t>(s.rate / 2, frames / 4);
    const std::size_t usable = frames > 2 * skip ? frames - 2 * skip : 0;
    // Largest power of two that fits, capped at 131072. Ten seconds at 44100 Hz leave 396900
    // usable frames, so the cap applies and a bin is about 0.336 Hz wide.
    std::size_t length = 1;
    while (length * 2 <= usable && length < (std::size_t{1} << 17)) length *= 2;
    if (length < 4096) throw std::runtime_error("sound too short for a spectrum");
    const std::size_t start = (frames - length) / 2;

    std::vector<double> in(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double x = kTwoPi * static_cast<double>(i) / static_cast<double>(length);
        const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
        in[i] = w * s.at(start + i, 0);
    }
    std::vector<fftw_complex> out(length / 2 + 1);
    // FFTW_ESTIMATE leaves the arrays untouched while planning; FFTW_MEASURE would overwrite the
    // input filled above.
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(length), in.data(), out.data(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);

    Spectrum spectrum;
    spectrum.binHz = static_cast<double>(s.rate) / static_cast<double>(length);
    spectrum.power.resize(out.size());
    for (std::size_t k = 0; k < out.size(); ++k) spectrum.power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    return spectrum;
}

// Power-weighted mean frequency of the bins [lo, hi]: exact for a clean peak inside the range, and the
// mean frequency when a tool smears or wobbles the partial.
double centroid_frequency(const Spectrum& sp, std::size_t lo, std::size_t hi) {
    // Bin 0 is kept out so that a constant offset cannot pull the mean down. The upper clamp lets
    // callers pass a range that runs past the last bin.
    lo = std::max<std::size_t>(lo, 1);
    hi = std::min(hi, sp.power.size() - 1);
    double weighted = 0.0, sum = 0.0;
    for (std::size_t k = lo; k <= hi; ++k) {
        weighted += static_cast<double>(k) * sp.power[k];
        sum += sp.power[k];
    }
    // A range without power, or an empty one, yields 0 Hz instead of a division by zero.
    return sum > 0 ? weighted / sum * sp.binHz : 0.0;
}

std::size_t largest_bin(const Spectrum& sp) {
    std::size_t best = 1;
    for (std::size_t k = 1; k < sp.power.size(); ++k)
        if (sp.power[k] > sp.power[best]) best = k;
    return best;
}

double db(double ratio) {
    if (ratio <= 0) return -std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(ratio);
}

}  // namespace

Reconstruction reconstruction(const Sound& reference, const Sound& output, long maxLag) {
    const int channels = std::min(reference.channels, output.channels);
    const long refFrames = static_cast<long>(reference.frames());
    const long outFrames = static_cast<long>(output.frames());
    auto mono = [channels](const Sound& s, long i) {
        double v = 0.0;
        for (int c = 0; c < channels; ++c) v += s.at(static_cast<std::size_t>(i), c);
        return v;
    };

    // Lag from one second of material a little after the start.
    const long excerptStart = std::min<long>(reference.rate, refFrames / 4);
    // The excerpt lasts at most one second because the search costs (2 * maxLag + 1) times its
    // length: 16385 lags over 44100 frames is already about 720 million products.
    const long excerptEnd = std::min<long>(excerptStart + reference.rate, refFrames);
    Reconstruction r;
    double bestCorr = -std::numeric_limits<double>::infinity();
    for (long lag = -maxLag; lag <= maxLag; ++lag) {
        double corr = 0.0;
        for (long i = excerptStart; i < excerptEnd; ++i) {
            const long j = i + lag;
            if (j >= 0 && j < outFrames) corr += mono(reference, i) * mono(output, j);
        }
        // The strict comparison keeps the lowest lag on ties, so a silent excerpt reports -maxLag.
        if (corr > bestCorr) {
            bestCorr = corr;
            r.lag = lag;
        }
    }

    // Reference samples without a counterpart in the output count as error in full.
    double signal = 0.0, error = 0.0;
    for (long i = 0; i < refFrames; ++i) {
        const long j = i + r.lag;
        for (int c = 0; c < channels; ++c) {
            const double x = reference.at(static_cast<std::size_t>(i), c);
            const double y = (j >= 0 && j < outFrames) ? output.at(static_cast<std::size_t>(j), c) : 0.0;
            signal += x * x;
            error += (y - x) * (y - x);
        }
    }
    // Levels are not matched first, so a gain change counts as error: an aligned output at 0.9 of
    // the reference leaves 0.01 of its energy, which is 20 dB. Output beyond the reference's end
    // shows only in lengthDiff.
    r.snrDb = error > 0 ? db(signal / error) : std::numeric_limits<double>::infinity();
    r.lengthDiff = outFrames - refFrames;
    return r;
}

Partials partials(const Sound& output, double f0, int count, double bandHz) {
    std::vector<double> expected;
    for (int h = 1; h <= count; ++h) expected.push_back(f0 * h);
    return partials(output, expected, bandHz);
}

Partials partials(const Sound& output, const std::vector<double>& frequencies, double bandHz) {
    const Spectrum sp = middle_spectrum(output);
    Partials p;
    std::vector<bool> inside(sp.power.size(), false);
    for (const double expected : frequencies) {
        // At 440 Hz with 0.336 Hz bins, 1 % is 4.4 Hz and bins 1294 to 1321 are averaged. The
        // three-bin minimum takes over for low partials. Since the mean stays inside this range, a
        // partial that has moved farther away does not show its full error.
        const double search = std::max(0.01 * expected, 3 * sp.binHz);
        const auto lo = static_cast<std::size_t>(std::floor((expected - search) / sp.binHz));
        const auto hi = static_cast<std::size_t>(std::ceil((expected + search) / sp.binHz));
        const double found = centroid_frequency(sp, lo, hi);
        p.maxFreqErrorPct = std::max(p.maxFreqErrorPct, 100.0 * std::fabs(found - expected) / expected);
        const auto bandLo = static_cast<std::size_t>(std::max(0.0, std::ceil((expected - bandHz) / sp.binHz)));
        const auto bandHi = std::min(sp.power.size() - 1, static_cast<std::size_t>((expected + bandHz) / sp.binHz));
        // Flags rather than a running sum, so bins in overlapping bands are not counted twice.
        for (std::size_t k = bandLo; k <= bandHi; ++k) inside[k] = true;
    }
    double total = 0.0, outside = 0.0;
    for (std::size_t k = 0; k < sp.power.size(); ++k) {
        total += sp.power[k];
        if (!inside[k]) outside += sp.power[k];
    }
    p.outsideDb = total > 0 ? db(outside / total) : 0.0;
    return p;
}

double side_over_mid_db(const Sound& output) {
    if (output.channels != 2) throw std::runtime_error("side/mid needs two channels");
    double side = 0.0, mid = 0.0;
    for (std::size_t i = 0; i < output.frames(); ++i) {
        const double l = output.at(i, 0), r = output.at(i, 1);
        // The usual factor of one half in side and mid is left out of both and cancels in the
        // ratio.
        side += (l - r) * (l - r);
        mid += (l + r) * (l + r);
    }
    return mid > 0 ? db(side / mid) : 0.0;
}

Attacks attacks(const Sound& output, const std::vector<double>& times, double factor) {
    const long frames = static_cast<long>(output.frames());
    // The last millisecond before the expected instant is left out of the pre-echo energy, so an
    // attack landing slightly early is not taken for pre-echo.
    const long guard = output.rate / 1000;          // 1 ms
    const long span = output.rate / 20;             // 50 ms
    const long reach = output.rate / 10;            // 100 ms search for the attack
    auto energy = [&](long from, long to) {
        double e = 0.0;
        for (long i = std::max(from, 0L); i < std::min(to, frames); ++i) {
            const double x = output.at(static_cast<std::size_t>(i), 0);
            e += x * x;
        }
        return e;
    };

    Attacks a;
    double pre = 0.0, post = 0.0, errorSum = 0.0;
    a.worstPreEchoDb = -std::numeric_limits<double>::infinity();
    for (double t : times) {
        const long expected = std::lround(factor * t * output.rate);
        // Skips attacks whose search window would leave the output, which keeps the unchecked
        // sample reads below in range; skipped ones do not enter count.
        if (expected - reach < 0 || expected + reach >= frames) continue;
        const double clickPre = energy(expected - span, expected - guard);
        const double clickPost = energy(expected, expected + span);
        // Energies are pooled before the ratio is taken, so loud attacks weigh more in preEchoDb,
        // while the worst figure compares each attack by itself.
        pre += clickPre;
        post += clickPost;
        if (clickPost > 0) a.worstPreEchoDb = std::max(a.worstPreEchoDb, db(clickPre / clickPost));

        double peak = 0.0;
        for (long i = expected - reach; i < expected + reach; ++i)
            peak = std::max(peak, static_cast<double>(std::fabs(output.at(static_cast<std::size_t>(i), 0))));
        // The onset is the first sample reaching half the window's peak. With factor 1.5, a click
        // at 0.5 s is expected at frame 33075 at 44100 Hz; an onset at 33097 is about 0.5 ms off.
        long onset = expected;
        for (long i = expected - reach; i < expected + reach; ++i) {
            if (std::fabs(output.at(static_cast<std::size_t>(i), 0)) >= 0.5 * peak) {
                onset = i;
                break;
            }
        }
        const double errorMs = 1000.0 * std::fabs(static_cast<double>(onset - expected)) / output.rate;
        errorSum += errorMs;
        a.worstErrorMs = std::max(a.worstErrorMs, errorMs);
        ++a.count;
    }
    if (a.count > 0) {
        a.preEchoDb = post > 0 ? db(pre / post) : 0.0;
        a.meanErrorMs = errorSum / a.count;
    }
    return a;
}

double dominant_frequency(const Sound& output) {
    const Spectrum sp = middle_spectrum(output);
    const std::size_t peak = largest_bin(sp);
    // For a peak at bin 1308 the reach is 26 bins, giving 1282 to 1334; low peaks get at least 4.
    // The comparison below prevents the unsigned subtraction from wrapping.
    const auto reach = std::max<std::size_t>(4, static_cast<std::size_t>(0.02 * static_cast<double>(peak)));
    return centroid_frequency(sp, peak > reach ? peak - reach : 1, peak + reach);
}

}  // namespace pvbench
