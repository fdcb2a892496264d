// Template-shaped filtering of white noise (8 s, sigma 0.1, 44.1 kHz): korvane's break-point filter
// ("-Fbreakpt", curves of 1, 3 and 9 break points in dB) and template filter ("-Fgabarit", a
// 513-bin template of random gains) against the specified curve, the logarithm of the amplitude
// interpolated linearly in frequency between the points and held beyond the ends. The response is
// the Welch spectrum of the output divided by the input's (Hann window of 4096, half overlap).
// Prints per curve the RMS error in dB over 50 Hz - 20 kHz, the largest error over the Welch bins
// farther than 2 filter bins (86 Hz) from any break point, and the run time per second of sound;
// sox's "equalizer" chain (one peaking band per break point, one octave wide) beside it for
// reference where the curve has more than one point. Target: RMS error below 0.1 dB.
//
//   template_bench [path of korvane]     (default: ../bin/korvane beside this program)
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_io.h"
#include "dsp/spekra_fft.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 8.0;
constexpr int kWelch = 4096;
constexpr double kFilterBin = kRate / 1024.0;

struct Point {
    double freq, db;
};

std::vector<double> welch(const std::vector<double>& x) {
    std::vector<double> block(kWelch), packed(kWelch), power(kWelch / 2 + 1, 0.0);
    const size_t from = x.size() / 20, to = x.size() - x.size() / 20;
    for (size_t start = from; start + kWelch <= to; start += kWelch / 2) {
        for (int i = 0; i < kWelch; ++i) block[i] = x[start + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / kWelch));
        spekra::realfft_double(block.data(), packed.data(), kWelch, 1, nullptr);
        for (int k = 1; k < kWelch / 2; ++k)
            power[k] += packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
    }
    return power;
}

// dB of the curve at f: linear in frequency between points, flat beyond the ends.
double curve_db(const std::vector<Point>& points, double f) {
    if (f <= points.front().freq) return points.front().db;
    for (size_t i = 1; i < points.size(); ++i)
        if (f <= points[i].freq) {
            const Point& a = points[i - 1];
            const Point& b = points[i];
            return a.db + (b.db - a.db) * (f - a.freq) / (b.freq - a.freq);
        }
    return points.back().db;
}

struct Figures {
    double rms = NAN, worst = NAN, secondsPerSecond = NAN;
};

Figures measure(const std::vector<Point>& points, const std::vector<double>& in, const std::vector<double>& out) {
    Figures f;
    if (out.size() < in.size() / 2) return f;
    const std::vector<double> pi = welch(in), po = welch(out);
    double sum = 0.0, worst = 0.0;
    int count = 0;
    for (int k = 1; k < kWelch / 2; ++k) {
        const double freq = double(k) * kRate / kWelch;
        if (freq < 50 || freq > 20000) continue;
        const double error = 10 * std::log10(po[k] / pi[k]) - curve_db(points, freq);
        sum += error * error;
        ++count;
        double nearest = 1e30;
        for (const Point& p : points) nearest = std::min(nearest, std::fabs(p.freq - freq));
        if (nearest > 2 * kFilterBin) worst = std::max(worst, std::fabs(error));
    }
    f.rms = std::sqrt(sum / count);
    f.worst = worst;
    return f;
}

std::string q(const fs::path& p) {
    std::string quoted(1, '\'');
    quoted.append(p.string()).push_back('\'');
    return quoted;
}

void print_row(const char* tool, const Figures& f) {
    std::printf("  %-9s %8.3f %9.3f %9.4f\n", tool, f.rms, f.worst, f.secondsPerSecond);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::canonical("/proc/self/exe").parent_path();
    const fs::path korvane = argc > 1 ? fs::path(argv[1]) : self / ".." / "bin" / "korvane";
    const fs::path work = fs::temp_directory_path() / "krv_template_bench";
    fs::create_directories(work);
    const bool haveSox = std::system("sox --version >/dev/null 2>&1") == 0;

    std::mt19937 random(3);
    std::normal_distribution<double> gauss(0.0, 0.1);
    std::vector<double> noise(static_cast<size_t>(kSeconds * kRate));
    for (double& v : noise) v = gauss(random);
    const fs::path in = work / "noise.wav";
    benchio::write_mono_wav(in, noise, kRate);

    // The random template: 513 bins of 43 Hz, gains from -12 to +6 dB, as a binary template file.
    std::vector<Point> bins;
    {
        std::uniform_real_distribution<double> db(-12.0, 6.0);
        std::ofstream gab(work / "random.gab", std::ios::binary);
        auto put = [&](const void* p) { gab.write(static_cast<const char*>(p), 4); };
        const int32_t mode = 1, textLength = 0, n = 513, unused = 0;
        const float rate = kRate, time = 0.0f;
        put(&mode), put(&rate), put(&textLength), put(&time), put(&n), put(&unused), put(&unused);
        for (int k = 0; k < n; ++k) {
            bins.push_back({k * kFilterBin, db(random)});
            const float gain = static_cast<float>(std::pow(10.0, bins.back().db / 20.0));
            put(&gain);
        }
    }

    struct Job {
        const char* name;
        std::vector<Point> points;
        bool binary;
    };
    const Job jobs[] = {
        {"1 break point: -6 dB", {{1000, -6}}, false},
        {"3 break points: 0, -12, +6 dB at 200, 2000, 10000 Hz", {{200, 0}, {2000, -12}, {10000, 6}}, false},
        {"9 break points, log-spaced 100 Hz - 16 kHz, alternating -10/+4 dB",
         [] {
             std::vector<Point> p;
             for (int i = 0; i < 9; ++i) p.push_back({100 * std::pow(160.0, i / 8.0), i % 2 ? 4.0 : -10.0});
             return p;
         }(),
         false},
        {"513-bin random template, -12 to +6 dB", bins, true},
    };

    for (const Job& job : jobs) {
        std::printf("\n%s\n", job.name);
        std::printf("  %-9s %8s %9s %9s\n", "tool", "RMS dB", "max dB", "s per s");
        fs::path param = work / "random.gab";
        if (!job.binary) {
            param = work / "curve.txt";
            std::ofstream curve(param);
            curve << "0 0 " << job.points.size();
            for (const Point& p : job.points) curve << " " << p.freq << " " << p.db;
            curve << "\n";
        }
        const fs::path kout = work / "korvane.wav";
        fs::remove(kout);
        const double kt = benchio::timed_command(q(korvane) + " -Afft -Z -S " + q(in) +
                                       (job.binary ? " -Fgabarit " : " -Fbreakpt ") + q(param) + " " + q(kout));
        Figures kf = measure(job.points, noise, benchio::read_mono(kout));
        kf.secondsPerSecond = kt >= 0 ? kt / kSeconds : NAN;
        print_row("korvane", kf);

        if (haveSox && !job.binary) {
            const fs::path sout = work / "sox.wav";
            fs::remove(sout);
            std::string effects;
            char band[96];
            if (job.points.size() == 1) {
                std::snprintf(band, sizeof band, " gain %g", job.points[0].db);
                effects = band;
            } else {
                for (const Point& p : job.points) {
                    std::snprintf(band, sizeof band, " equalizer %g 1o %g", p.freq, p.db);
                    effects += band;
                }
            }
            const double st = benchio::timed_command("sox " + q(in) + " -e floating-point -b 32 " + q(sout) + effects);
            Figures sf = measure(job.points, noise, benchio::read_mono(sout));
            sf.secondsPerSecond = st >= 0 ? st / kSeconds : NAN;
            print_row("sox", sf);
        }
    }
    std::printf("\nTarget: korvane's RMS error below 0.1 dB for the break-point curves.\n");
    return 0;
}
