// Frequency shift quality: korvane ("-Afft -Z -Ffshift <Hz>") against a reference single-sideband
// shift computed here over the whole file (analytic signal by one FFT, times a complex oscillator).
// Signals at 44.1 kHz, 3 s: sines at 200, 1000 and 5000 Hz (amplitude 0.5), a harmonic tone (220 Hz,
// six partials at 0.2/k) and white noise; shifts of +-50, +-100 and +-1000 Hz.
//
// For every tonal component it prints the frequency error of the shifted component, the level of the
// mirror image (the component moved the other way) and of the strongest spurious component, both
// relative to the shifted one (Blackman-Harris spectrum of the middle 80 %). For noise it prints the
// SNR of the output against the reference, after fitting the oscillator's starting phase. Targets: error below 0.1 Hz, image and spurs at least
// 50 dB down, within 10 dB of the reference.
//
//   fshift_bench [path of korvane]     (default: ../bin/korvane beside this program)
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_io.h"
#include "dsp/spekra_fft.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 3.0;

int pow2_at_least(size_t n) {
    int p = 1;
    while (static_cast<size_t>(p) < n) p *= 2;
    return p;
}

// Single-sideband shift of the whole signal: negative frequencies removed, positive ones doubled,
// then multiplied by e^(i 2 pi shift t); frequencies pushed below 0 Hz are removed first. The
// result is complex: its real part is the shifted signal, its imaginary part the same shifted by a
// quarter period (for a fit of the oscillator's starting phase).
std::vector<std::complex<double>> reference_shift(const std::vector<double>& x, double shift) {
    const int n = pow2_at_least(2 * x.size());
    std::vector<double> z(2 * n, 0.0);
    for (size_t i = 0; i < x.size(); ++i) z[2 * i] = x[i];
    spekra::complexfft_double(z.data(), z.data(), n, 1, nullptr);
    const double binHz = double(kRate) / n;
    for (int k = 0; k < n; ++k) {
        const double f = k * binHz;
        const bool keep = k > 0 && k < n / 2 && f + shift > 0.0 && f + shift < kRate / 2.0;
        z[2 * k] = keep ? 2 * z[2 * k] : 0.0;
        z[2 * k + 1] = keep ? 2 * z[2 * k + 1] : 0.0;
    }
    spekra::complexfft_double(z.data(), z.data(), n, -1, nullptr);
    std::vector<std::complex<double>> y(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        y[i] = std::complex<double>(z[2 * i], z[2 * i + 1]) * std::polar(1.0, 2 * M_PI * shift * double(i) / kRate);
    return y;
}

struct Spectrum {
    double binHz;
    std::vector<double> power;

    // Strongest bin within +-half of f, refined by a parabola on the log power.
    double peak(double f, double half, double* level = nullptr) const {
        const int lo = std::max(1, int((f - half) / binHz)), hi = std::min(int(power.size()) - 2, int((f + half) / binHz) + 1);
        int best = lo;
        for (int k = lo; k <= hi; ++k)
            if (power[k] > power[best]) best = k;
        const double a = std::log(power[best - 1] + 1e-300), b = std::log(power[best] + 1e-300),
                     c = std::log(power[best + 1] + 1e-300);
        const double d = a - 2 * b + c;
        if (level) *level = power[best];
        return (best + (d != 0.0 ? 0.5 * (a - c) / d : 0.0)) * binHz;
    }
};

Spectrum spectrum(const std::vector<double>& x) {
    const size_t from = x.size() / 10, to = x.size() * 9 / 10, length = to - from;
    const int n = pow2_at_least(length);
    std::vector<double> block(n, 0.0), packed(n);
    for (size_t i = 0; i < length; ++i) {
        const double a = 2 * M_PI * double(i) / double(length);
        const double w = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
        block[i] = x[from + i] * w;
    }
    spekra::realfft_double(block.data(), packed.data(), n, 1, nullptr);
    Spectrum s{double(kRate) / n, std::vector<double>(n / 2 + 1)};
    s.power[0] = packed[0] * packed[0];
    s.power[n / 2] = packed[1] * packed[1];
    for (int k = 1; k < n / 2; ++k) s.power[k] = packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
    return s;
}

struct Figures {
    double error, image, spur;  // Hz, dB, dB
};

// The figures of one component f of an input whose components are `all`, shifted by `shift`.
Figures measure(const Spectrum& s, const std::vector<double>& all, double f, double shift) {
    double level = 0.0, imageLevel = 0.0;
    const double target = f + shift;
    const double found = s.peak(target, 5.0, &level);
    const double image = f - shift;
    if (image > 5.0 && image < kRate / 2.0 - 5.0)
        s.peak(image, 2.0, &imageLevel);
    // Strongest bin farther than 5 Hz from every shifted component and every image.
    double spur = 0.0;
    for (size_t k = 1; k < s.power.size(); ++k) {
        const double fk = double(k) * s.binHz;
        bool near = false;
        for (double g : all) near = near || std::fabs(fk - (g + shift)) <= 5.0 || std::fabs(fk - (g - shift)) <= 5.0;
        if (!near) spur = std::max(spur, s.power[k]);
    }
    auto db = [&](double p) { return 10 * std::log10(std::max(p, 1e-300) / level); };
    return {found - target, imageLevel > 0.0 ? db(imageLevel) : -999.0, db(spur)};
}

// SNR of out against the reference over the middle 80 %, after fitting the oscillator's starting
// phase (korvane's oscillator starts at the first window, the reference's at sample 0).
double snr_db(const std::vector<double>& out, const std::vector<std::complex<double>>& reference, double* phase) {
    const size_t from = reference.size() / 10, to = std::min(out.size(), reference.size() * 9 / 10);
    double rr = 0.0, ii = 0.0, ri = 0.0, or_ = 0.0, oi = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double a = reference[i].real(), b = reference[i].imag();
        rr += a * a;
        ii += b * b;
        ri += a * b;
        or_ += out[i] * a;
        oi += out[i] * b;
    }
    // out ~ c * a - d * b, that is Re(reference * e^(i phi)) with c = cos phi, d = sin phi.
    const double det = rr * ii - ri * ri;
    const double c = (or_ * ii - oi * ri) / det, d = -(oi * rr - or_ * ri) / det;
    *phase = std::atan2(d, c);
    double signal = 0.0, error = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double y = (reference[i] * std::polar(1.0, *phase)).real();
        signal += y * y;
        error += (out[i] - y) * (out[i] - y);
    }
    return 10 * std::log10(signal / std::max(error, 1e-300));
}

struct Signal {
    std::string name;
    std::vector<double> components;  // empty: noise
    std::vector<double> samples;
};

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::absolute(argv[0]).parent_path();
    const fs::path korvane = argc > 1 ? fs::path(argv[1]) : self / ".." / "bin" / "korvane";
    if (!fs::exists(korvane)) {
        std::fprintf(stderr, "korvane not found at %s\n", korvane.c_str());
        return 1;
    }
    const fs::path work = fs::temp_directory_path() / "krv_fshift_bench";
    fs::create_directories(work);

    const size_t length = size_t(kSeconds * kRate);
    std::vector<Signal> signals;
    for (double f : {200.0, 1000.0, 5000.0}) {
        Signal s{"sine" + std::to_string(int(f)), {f}, std::vector<double>(length)};
        for (size_t i = 0; i < length; ++i) s.samples[i] = 0.5 * std::sin(2 * M_PI * f * double(i) / kRate);
        signals.push_back(s);
    }
    Signal harmonic{"harm220", {}, std::vector<double>(length, 0.0)};
    for (int k = 1; k <= 6; ++k) {
        harmonic.components.push_back(220.0 * k);
        for (size_t i = 0; i < length; ++i) harmonic.samples[i] += 0.2 / k * std::sin(2 * M_PI * 220.0 * k * double(i) / kRate);
    }
    signals.push_back(harmonic);
    Signal noise{"noise", {}, std::vector<double>(length)};
    std::mt19937 random(5);
    std::normal_distribution<double> gauss(0.0, 0.1);
    for (double& v : noise.samples) v = gauss(random);
    signals.push_back(noise);

    std::printf("%-8s %7s %9s | %10s %9s %9s | %10s %9s %9s\n", "signal", "shift", "component", "korv err", "image",
                "spur", "ref err", "image", "spur");
    for (const Signal& signal : signals) {
        const fs::path input = work / (signal.name + ".wav");
        benchio::write_mono_wav(input, signal.samples, kRate);
        for (double shift : {50.0, -50.0, 100.0, -100.0, 1000.0, -1000.0}) {
            const fs::path output = work / (signal.name + "_out.wav");
            char shiftText[32];
            std::snprintf(shiftText, sizeof shiftText, "%g", shift);
            std::string command = "'";
            command += korvane.string();
            command += "' -Afft -Z -S '";
            command += input.string();
            command += "' -Ffshift ";
            command += shiftText;
            command += " '";
            command += output.string();
            command += "' >/dev/null 2>&1";
            if (std::system(command.c_str()) != 0) {
                std::printf("%-8s %7g failed\n", signal.name.c_str(), shift);
                continue;
            }
            const std::vector<double> out = benchio::read_mono(output);
            const std::vector<std::complex<double>> shifted = reference_shift(signal.samples, shift);
            if (signal.components.empty()) {
                double phase = 0.0;
                const double snr = snr_db(out, shifted, &phase);
                std::printf("%-8s %7g %9s | SNR against the reference %.1f dB (oscillator phase %+.3f rad)\n",
                            signal.name.c_str(), shift, "-", snr, phase);
                continue;
            }
            std::vector<double> reference(shifted.size());
            for (size_t i = 0; i < shifted.size(); ++i) reference[i] = shifted[i].real();
            const Spectrum so = spectrum(out), sr = spectrum(reference);
            for (double f : signal.components) {
                if (f + shift <= 0.0) continue;
                const Figures k = measure(so, signal.components, f, shift);
                const Figures r = measure(sr, signal.components, f, shift);
                std::printf("%-8s %7g %9g | %10.4f %9.1f %9.1f | %10.4f %9.1f %9.1f\n", signal.name.c_str(), shift, f,
                            k.error, k.image, k.spur, r.error, r.image, r.spur);
            }
        }
    }
    std::printf("\nerr: shifted frequency minus the expected one (Hz); image, spur: dB relative to the shifted\n"
                "component (-999: the image frequency is outside the band).\n");
    return 0;
}
