// Mixing and scoring for the noise-reduction benchmark (bench/noisesub).
//   krv_noisesub mix CLEAN.wav NOISE.wav NOISEONLY.wav SNR NOISY.wav NOISEONLY_OUT.wav
//     NOISY = CLEAN + g NOISE at SNR dB (clean power over noise power, whole sound); the separate
//     noise-only take is scaled by the same g.
//   krv_noisesub score CLEAN.wav NOISY.wav OUT.wav
//     Prints "snr_gain segsnr_gain pause_db lsd_db": the global and the segmental (20 ms frames on the
//     syllables, each clamped to [-10, 35] dB) SNR improvement against the clean sound, the output's
//     energy in the pauses in dB re the noisy input's, and the log-spectral distance in dB between
//     output and clean on the syllables. The output is aligned by cross-correlation first.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "measures.h"
#include "signals.h"
#include "soundfile.h"

namespace {

using pvbench::Sound;

constexpr int kFrame = 882;  // 20 ms at 44.1 kHz

double power(const Sound& s) {
    double sum = 0.0;
    for (float v : s.samples) sum += double(v) * v;
    return sum / std::max<std::size_t>(1, s.samples.size());
}

int mix(char** argv) {
    const Sound clean = pvbench::read_sound(argv[2]);
    const Sound noise = pvbench::read_sound(argv[3]);
    Sound noiseOnly = pvbench::read_sound(argv[4]);
    const double snr = std::atof(argv[5]);
    const double gain = std::sqrt(power(clean) / (power(noise) * std::pow(10.0, snr / 10.0)));
    Sound noisy = clean;
    for (std::size_t i = 0; i < noisy.samples.size(); ++i)
        noisy.samples[i] += static_cast<float>(gain * (i < noise.samples.size() ? noise.samples[i] : 0.0f));
    for (float& v : noiseOnly.samples) v = static_cast<float>(gain * v);
    pvbench::write_wav(argv[6], noisy, pvbench::SampleFormat::Float32);
    pvbench::write_wav(argv[7], noiseOnly, pvbench::SampleFormat::Float32);
    return 0;
}

// The first channel of s from lag on, as long as the reference; missing samples are 0.
std::vector<double> aligned(const Sound& s, long lag, std::size_t length) {
    std::vector<double> out(length, 0.0);
    for (std::size_t i = 0; i < length; ++i) {
        const long j = static_cast<long>(i) + lag;
        if (j >= 0 && j < static_cast<long>(s.frames())) out[i] = s.at(static_cast<std::size_t>(j), 0);
    }
    return out;
}

double snr_db(const std::vector<double>& clean, const std::vector<double>& x, std::size_t from, std::size_t to) {
    double signal = 0.0, error = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        signal += clean[i] * clean[i];
        error += (x[i] - clean[i]) * (x[i] - clean[i]);
    }
    return 10 * std::log10(std::max(signal, 1e-30) / std::max(error, 1e-30));
}

// 20 ms frames lying wholly inside a syllable.
std::vector<std::size_t> syllable_frames(std::size_t length, int rate) {
    std::vector<std::size_t> frames;
    for (double start : pvbench::syllable_starts(double(length) / rate)) {
        const auto first = static_cast<std::size_t>(std::llround(start * rate));
        const auto end = static_cast<std::size_t>(std::llround((start + pvbench::kSyllableLength) * rate));
        for (std::size_t f = first; f + kFrame <= end && f + kFrame <= length; f += kFrame) frames.push_back(f);
    }
    return frames;
}

double segmental_snr(const std::vector<double>& clean, const std::vector<double>& x,
                     const std::vector<std::size_t>& frames) {
    double sum = 0.0;
    for (std::size_t f : frames) sum += std::clamp(snr_db(clean, x, f, f + kFrame), -10.0, 35.0);
    return frames.empty() ? 0.0 : sum / double(frames.size());
}

// Power spectrum of a Hann-windowed frame of kFrame samples, zero-padded to 1024 (plain DFT).
std::vector<double> frame_spectrum(const std::vector<double>& x, std::size_t from) {
    const int n = 1024;
    std::vector<std::complex<double>> buffer(n);
    for (int i = 0; i < kFrame; ++i)
        buffer[i] = x[from + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / (kFrame - 1)));
    // Radix-2 FFT in place.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(buffer[i], buffer[j]);
    }
    for (int len = 2; len <= n; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * M_PI / len);
        for (int i = 0; i < n; i += len) {
            std::complex<double> w = 1.0;
            for (int k = 0; k < len / 2; ++k, w *= step) {
                const std::complex<double> a = buffer[i + k], b = buffer[i + k + len / 2] * w;
                buffer[i + k] = a + b;
                buffer[i + k + len / 2] = a - b;
            }
        }
    }
    std::vector<double> p(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) p[k] = std::norm(buffer[k]);
    return p;
}

// Over the bins up to 5 kHz (where the syllables have their partials), both spectra floored 60 dB
// below the clean frame's peak.
double log_spectral_distance(const std::vector<double>& clean, const std::vector<double>& x,
                             const std::vector<std::size_t>& frames, int rate) {
    const std::size_t top = static_cast<std::size_t>(5000.0 * 1024 / rate);
    double sum = 0.0;
    for (std::size_t f : frames) {
        const std::vector<double> pc = frame_spectrum(clean, f), px = frame_spectrum(x, f);
        const double floor = 1e-6 * std::max(*std::max_element(pc.begin(), pc.end()), 1e-30);
        double squares = 0.0;
        for (std::size_t k = 1; k <= top; ++k) {
            const double d = 10 * std::log10(std::max(px[k], floor) / std::max(pc[k], floor));
            squares += d * d;
        }
        sum += std::sqrt(squares / double(top));
    }
    return frames.empty() ? 0.0 : sum / double(frames.size());
}

// Energy of x in the middle 80 ms of every pause.
double pause_energy(const std::vector<double>& x, int rate) {
    double sum = 0.0;
    for (double start : pvbench::syllable_starts(double(x.size()) / rate)) {
        const double pauseStart = start + pvbench::kSyllableLength + 0.01;
        const auto first = static_cast<std::size_t>(std::llround(pauseStart * rate));
        const auto end = std::min(x.size(), static_cast<std::size_t>(std::llround((pauseStart + 0.08) * rate)));
        for (std::size_t i = first; i < end; ++i) sum += x[i] * x[i];
    }
    return sum;
}

int score(char** argv) {
    const Sound clean = pvbench::read_sound(argv[2]);
    const Sound noisy = pvbench::read_sound(argv[3]);
    const Sound out = pvbench::read_sound(argv[4]);
    const std::size_t length = clean.frames();
    const long lag = pvbench::reconstruction(clean, out, 2048).lag;
    const std::vector<double> c = aligned(clean, 0, length), y = aligned(noisy, 0, length), o = aligned(out, lag, length);
    const std::vector<std::size_t> frames = syllable_frames(length, clean.rate);
    const double snrGain = snr_db(c, o, 0, length) - snr_db(c, y, 0, length);
    const double segGain = segmental_snr(c, o, frames) - segmental_snr(c, y, frames);
    const double pause = 10 * std::log10(std::max(pause_energy(o, clean.rate), 1e-30) /
                                         std::max(pause_energy(y, clean.rate), 1e-30));
    std::printf("%.2f %.2f %.2f %.2f\n", snrGain, segGain, pause, log_spectral_distance(c, o, frames, clean.rate));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "mix" && argc == 8) return mix(argv);
        if (command == "score" && argc == 5) return score(argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "krv_noisesub: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: krv_noisesub mix CLEAN NOISE NOISEONLY SNR NOISY NOISEONLY_OUT\n"
                 "       krv_noisesub score CLEAN NOISY OUT\n");
    return 2;
}
