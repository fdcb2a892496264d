// Band filtering of white noise: korvane ("-Afft -Z -N1024 -M1024 -Fbande") against sox's
// windowed-sinc filter ("sinc lo-hi" passes a band, "sinc hi-lo" stops it) on the same files, with
// an ideal STFT mask (the same window, step and FFT size, bins kept or zeroed, weighted overlap-add)
// as the reference column. Prints per tool the pass-band gain error (largest deviation in dB over
// the bins 50 Hz or more inside the kept bands), the stop-band attenuation at 20, 50, 100, 200 and
// 1000 Hz or more from the band edges (Welch spectra, Blackman-Harris window of 8192), and the run
// time per second of sound.
//
//   filter_bench [path of korvane]     (default: ../bin/korvane beside this program)
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_io.h"
#include "dsp/spekra_fft.h"

namespace fs = std::filesystem;

namespace {

constexpr double kSeconds = 8.0;
constexpr int kWelch = 8192;
constexpr int kFrame = 1024;  // window and FFT size
constexpr int kStep = 128;    // korvane's default step for a window of 1024
const double kDistances[] = {20, 50, 100, 200, 1000};

struct Band {
    double lo, hi;
};
struct Job {
    const char* name;
    std::vector<Band> bands;
    bool pass;  // the bands pass (else they are stopped)
};

std::vector<double> welch(const std::vector<double>& x) {
    std::vector<double> window(kWelch), block(kWelch), packed(kWelch), power(kWelch / 2 + 1, 0.0);
    for (int i = 0; i < kWelch; ++i) {
        const double a = 2 * M_PI * i / kWelch;
        window[i] = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    }
    const size_t from = x.size() / 10, to = x.size() * 9 / 10;
    for (size_t s = from; s + kWelch <= to; s += kWelch / 2) {
        for (int i = 0; i < kWelch; ++i) block[i] = x[s + i] * window[i];
        spekra::realfft_double(block.data(), packed.data(), kWelch, 1, nullptr);
        for (int k = 1; k < kWelch / 2; ++k)
            power[k] += packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
    }
    return power;
}

bool inside(const Job& job, double f) {
    for (const Band& b : job.bands)
        if (f >= b.lo && f <= b.hi) return true;
    return false;
}
double edge_distance(const Job& job, double f) {
    double d = 1e30;
    for (const Band& b : job.bands) d = std::min({d, std::fabs(f - b.lo), std::fabs(f - b.hi)});
    return d;
}

struct Figures {
    bool ok = false;
    double passError = 0.0;
    double attenuation[5] = {};
    double secondsPerSecond = 0.0;
};

Figures measure(const Job& job, const std::vector<double>& in, const std::vector<double>& out, int rate) {
    Figures r;
    if (out.size() < in.size() / 2) return r;
    const std::vector<double> pi = welch(in), po = welch(out);
    for (double& a : r.attenuation) a = 1e9;
    for (size_t k = 1; k + 1 < pi.size(); ++k) {
        const double f = k * double(rate) / kWelch;
        const double gain = 10 * std::log10(std::max(po[k], 1e-300) / std::max(pi[k], 1e-300));
        const bool kept = inside(job, f) == job.pass;
        const double d = edge_distance(job, f);
        if (kept && d >= 50) r.passError = std::max(r.passError, std::fabs(gain));
        if (!kept)
            for (int i = 0; i < 5; ++i)
                if (d >= kDistances[i]) r.attenuation[i] = std::min(r.attenuation[i], -gain);
    }
    r.ok = true;
    return r;
}

// The ideal STFT mask: Hann analysis and synthesis windows, bins of the kept bands at gain 1,
// the others 0, weighted overlap-add normalised by the summed squared window.
std::vector<double> ideal_mask(const Job& job, const std::vector<double>& x, int rate) {
    std::vector<double> w(kFrame), frame(kFrame), packed(kFrame), back(kFrame), out(x.size(), 0.0), norm(x.size(), 0.0);
    for (int i = 0; i < kFrame; ++i) w[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / kFrame);
    std::vector<double> gain(kFrame / 2 + 1);
    for (int k = 0; k <= kFrame / 2; ++k) gain[k] = inside(job, k * double(rate) / kFrame) == job.pass ? 1.0 : 0.0;
    for (size_t start = 0; start + kFrame <= x.size(); start += kStep) {
        for (int i = 0; i < kFrame; ++i) frame[i] = x[start + i] * w[i];
        spekra::realfft_double(frame.data(), packed.data(), kFrame, 1, nullptr);
        packed[0] *= gain[0];
        packed[1] *= gain[kFrame / 2];
        for (int k = 1; k < kFrame / 2; ++k) {
            packed[2 * k] *= gain[k];
            packed[2 * k + 1] *= gain[k];
        }
        spekra::realfft_double(back.data(), packed.data(), kFrame, -1, nullptr);
        for (int i = 0; i < kFrame; ++i) {
            out[start + i] += back[i] * w[i];
            norm[start + i] += w[i] * w[i];
        }
    }
    for (size_t i = 0; i < x.size(); ++i) out[i] = norm[i] > 1e-9 ? out[i] / norm[i] : 0.0;
    return out;
}

// The path quoted for the shell (the bench's own temporary paths hold no quote).
std::string q(const fs::path& p) {
    std::string quoted(1, '\'');
    quoted.append(p.string());
    quoted.push_back('\'');
    return quoted;
}

void print_row(const char* tool, const Figures& f) {
    if (!f.ok) {
        std::printf("  %-9s failed or not installed\n", tool);
        return;
    }
    std::printf("  %-9s %8.3f", tool, f.passError);
    for (double a : f.attenuation) {
        if (a >= 1e9)
            std::printf(" %7s", "-");  // no stopped bin that far from the edges
        else
            std::printf(" %7.1f", a);
    }
    if (f.secondsPerSecond > 0)
        std::printf(" %9.4f\n", f.secondsPerSecond);
    else
        std::printf(" %9s\n", "-");
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::canonical("/proc/self/exe").parent_path();
    const fs::path korvane = argc > 1 ? fs::path(argv[1]) : self / ".." / "bin" / "korvane";
    const fs::path work = fs::temp_directory_path() / "krv_filter_bench";
    fs::create_directories(work);
    const bool haveSox = std::system("sox --version >/dev/null 2>&1") == 0;

    const Job jobs[] = {
        {"one band passed, 1000-2000 Hz", {{1000, 2000}}, true},
        {"one band stopped, 1000-2000 Hz", {{1000, 2000}}, false},
        {"three bands passed, 500-800, 1500-2000, 3000-4000 Hz", {{500, 800}, {1500, 2000}, {3000, 4000}}, true},
    };
    for (int rate : {10240, 44100}) {
        std::mt19937 random(1);
        std::normal_distribution<double> gauss(0.0, 0.1);
        std::vector<double> noise(static_cast<size_t>(kSeconds * rate));
        for (double& v : noise) v = gauss(random);
        const fs::path in = work / ("noise" + std::to_string(rate) + ".wav");
        benchio::write_mono_wav(in, noise, rate);

        for (const Job& job : jobs) {
            std::printf("\n%d Hz, %s\n", rate, job.name);
            std::printf("  %-9s %8s %7s %7s %7s %7s %7s %9s\n", "tool", "pass dB", "20 Hz", "50 Hz", "100 Hz",
                        "200 Hz", "1000 Hz", "s per s");

            // korvane
            {
                std::ofstream bands(work / "bands.txt");
                bands << "0 " << 2 * job.bands.size() << " " << (job.pass ? 1 : 0);
                for (const Band& b : job.bands) bands << " " << b.lo << " " << b.hi;
                bands << "\n";
            }
            const fs::path kout = work / "korvane.wav";
            fs::remove(kout);
            const double kt = benchio::timed_command(q(korvane) + " -Afft -Z -N1024 -M1024 -S " + q(in) + " -Fbande " +
                                           q(work / "bands.txt") + " " + q(kout));
            Figures kf = measure(job, noise, benchio::read_mono(kout), rate);
            kf.secondsPerSecond = kt / kSeconds;
            kf.ok = kf.ok && kt >= 0;
            print_row("korvane", kf);

            // sox: one sinc per band; passed bands are mixed, stopped bands chained.
            Figures sf;
            if (haveSox) {
                const fs::path sout = work / "sox.wav";
                fs::remove(sout);
                double st = 0.0;
                auto range = [](const Band& b, bool pass) {
                    char text[64];
                    std::snprintf(text, sizeof text, "%d-%d", int(pass ? b.lo : b.hi), int(pass ? b.hi : b.lo));
                    return std::string(text);
                };
                if (!job.pass || job.bands.size() == 1) {
                    std::string effects;
                    for (const Band& b : job.bands) effects += " sinc " + range(b, job.pass);
                    st = benchio::timed_command("sox " + q(in) + " -e floating-point -b 32 " + q(sout) + effects);
                } else {
                    std::string mix = "sox -m";
                    for (size_t i = 0; i < job.bands.size(); ++i) {
                        const fs::path part = work / ("sox" + std::to_string(i) + ".wav");
                        const double t = benchio::timed_command("sox " + q(in) + " -e floating-point -b 32 " + q(part) +
                                                      " sinc " + range(job.bands[i], true));
                        st = t < 0 || st < 0 ? -1.0 : st + t;
                        mix += " -v 1 " + q(part);
                    }
                    const double t = benchio::timed_command(mix + " -e floating-point -b 32 " + q(sout));
                    st = t < 0 || st < 0 ? -1.0 : st + t;
                }
                sf = measure(job, noise, benchio::read_mono(sout), rate);
                sf.secondsPerSecond = st / kSeconds;
                sf.ok = sf.ok && st >= 0;
            }
            print_row("sox", sf);

            print_row("ideal", measure(job, noise, ideal_mask(job, noise, rate), rate));
        }
    }
    std::printf("\nTarget: korvane's attenuation at 50 Hz beats sox's default sinc; its pass-band error stays "
                "below 0.05 dB.\n");
    return 0;
}
