// Formant filters on white noise and on a vowel-like signal (8 s, 44.1 kHz): "-Ffof" and
// "-Ffifof" with three formants (700 Hz 0 dB 80 Hz, 1200 Hz -6 dB 90 Hz, 2600 Hz -12 dB 120 Hz).
// The vowel is a 110 Hz pulse train through three two-pole resonators at the same frequencies.
// For the noise the response is the Welch spectrum of the output over the input's (Hann 8192,
// half overlap, smoothed over +-5 Hz); printed per formant: the measured peak frequency and -3 dB
// width against the file's values, and the level at the centre against the formula's (the given
// dB plus the neighbours' overlap). For the vowel, the gain at the harmonic nearest each centre
// against the formula. Then the run time per second of sound. Targets: peak frequency error
// below 10 Hz, width within 15 %, level within 0.5 dB.
//
//   fof_bench [path of korvane]     (default: ../bin/korvane beside this program)
#include <sndfile.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/spekra_fft.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 8.0;
constexpr int kWelch = 8192;
constexpr double kBin = double(kRate) / kWelch;
const std::array<std::array<double, 3>, 3> kFormants = {{{700, 0, 80}, {1200, -6, 90}, {2600, -12, 120}}};

void write_wav(const fs::path& path, const std::vector<double>& x) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + path.string());
    sf_writef_double(f, x.data(), static_cast<sf_count_t>(x.size()));
    sf_close(f);
}

std::vector<double> read_wav(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    std::vector<double> x(static_cast<size_t>(info.frames));
    sf_readf_double(f, x.data(), info.frames);
    sf_close(f);
    return x;
}

std::vector<double> welch(const std::vector<double>& x) {
    std::vector<double> block(kWelch), packed(kWelch), power(kWelch / 2 + 1, 0.0);
    for (size_t start = x.size() / 20; start + kWelch <= x.size() - x.size() / 20; start += kWelch / 2) {
        for (int i = 0; i < kWelch; ++i) block[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / kWelch));
        spekra::realfft_double(block.data(), packed.data(), kWelch, 1, nullptr);
        for (int k = 1; k < kWelch / 2; ++k)
            power[k] += packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
    }
    return power;
}

// The summed formant response in dB at f (attack 2 ms).
double formula_db(double f) {
    double sum = 0.0;
    for (const auto& [F, dB, B] : kFormants) {
        const double T = 0.002, alpha = M_PI * B, w = 2 * M_PI * (f - F), e = std::exp(-alpha * T);
        const double h = 1 + B * T * B * T, m = (T / M_PI) * (T / M_PI);
        const double p = e / 2 * std::cos(w * T) + (1 + e * e) / 4;
        const double r = m * m * w * w * w * w + 2 * m * (h - 2) * w * w + h * h;
        sum += std::pow(10.0, dB / 20) * (2 * alpha * h) / (1 + e) * std::sqrt(p / (r * (w * w + alpha * alpha)));
    }
    return 20 * std::log10(sum);
}

double timed_system(const std::string& command) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rc == 0 ? seconds : -1.0;
}

std::string q(const fs::path& p) {
    std::string quoted(1, '\'');
    quoted.append(p.string()).push_back('\'');
    return quoted;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::canonical("/proc/self/exe").parent_path();
    const fs::path korvane = argc > 1 ? fs::path(argv[1]) : self / ".." / "bin" / "korvane";
    const fs::path work = fs::temp_directory_path() / "krv_fof_bench";
    fs::create_directories(work);

    const size_t n = static_cast<size_t>(kSeconds * kRate);
    std::mt19937 random(5);
    std::normal_distribution<double> gauss(0.0, 0.1);
    std::vector<double> noise(n), vowel(n, 0.0);
    for (double& v : noise) v = gauss(random);
    for (size_t i = 0; i < n; i += kRate / 110) vowel[i] = 1.0;
    for (const auto& [F, dB, B] : kFormants) {
        // Two-pole resonator of bandwidth B at F, in cascade.
        const double r = std::exp(-M_PI * B / kRate), c = 2 * r * std::cos(2 * M_PI * F / kRate);
        double y1 = 0, y2 = 0;
        for (double& v : vowel) {
            const double y = (1 - r) * v + c * y1 - r * r * y2;
            y2 = y1, y1 = y, v = y;
        }
    }
    write_wav(work / "noise.wav", noise);
    write_wav(work / "vowel.wav", vowel);
    std::ofstream(work / "f3.txt") << "0 3\n700 0 80\n1200 -6 90\n2600 -12 120\n";

    for (const char* filter : {"-Ffof", "-Ffifof"}) {
        std::printf("%s\n", filter);
        double seconds = 0.0;
        for (const char* name : {"noise", "vowel"}) {
            const fs::path in = work / (std::string(name) + ".wav"), out = work / (std::string(name) + "_out.wav");
            const double t = timed_system(q(korvane) + " -Afft -Z -S " + q(in) + " " + filter + " " +
                                          q(work / "f3.txt") + " " + q(out));
            seconds += t / kSeconds;
            const std::vector<double> pi = welch(std::string(name) == "noise" ? noise : vowel), po = welch(read_wav(out));
            if (po.size() != pi.size() || t < 0) {
                std::printf("  %s: run failed\n", name);
                continue;
            }
            std::vector<double> g(pi.size(), -300.0);
            for (size_t k = 3; k + 3 < g.size(); ++k) {
                double a = 0, b = 0;
                for (size_t j = k - 2; j <= k + 2; ++j) a += po[j], b += pi[j];
                g[k] = 10 * std::log10(a / b);
            }
            for (const auto& [F, dB, B] : kFormants) {
                if (std::string(name) == "noise") {
                    size_t peak = size_t((F - 50) / kBin);
                    for (size_t k = peak; k <= size_t((F + 50) / kBin); ++k)
                        if (g[k] > g[peak]) peak = k;
                    size_t lo = peak, hi = peak;
                    while (lo > 0 && g[lo] > g[peak] - 3.0103) --lo;
                    while (hi + 1 < g.size() && g[hi] > g[peak] - 3.0103) ++hi;
                    std::printf("  noise  %5.0f Hz: peak %7.1f Hz (error %5.1f), width %6.1f Hz (%+5.1f %%), "
                                "level %6.2f dB (formula %6.2f, error %+5.2f)\n",
                                F, peak * kBin, peak * kBin - F, (hi - lo) * kBin, 100 * ((hi - lo) * kBin / B - 1),
                                g[size_t(std::lround(F / kBin))], formula_db(F),
                                g[size_t(std::lround(F / kBin))] - formula_db(F));
                } else {
                    const double h = std::round(F / 110) * 110;
                    size_t k = size_t(std::lround(h / kBin));
                    std::printf("  vowel  %5.0f Hz: harmonic %5.0f Hz gain %6.2f dB (formula %6.2f, error %+5.2f)\n",
                                F, h, 10 * std::log10(po[k] / pi[k]), formula_db(h),
                                10 * std::log10(po[k] / pi[k]) - formula_db(h));
                }
            }
        }
        std::printf("  run time per second of sound: %.4f s\n", seconds / 2);
    }
    return 0;
}
