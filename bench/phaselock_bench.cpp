// Figures of the phase locking, run by hand: korvane stretches generated sounds and the program
// prints what it measures in the results; nothing is asserted.
//   phaselock_bench [path/to/korvane]   (default: ../bin/korvane beside this program's folder)
//
// 1. Frame-to-frame amplitude modulation of the partial of a vibrato tone (440 Hz, 5 Hz vibrato
//    of +-50 cents) stretched by 2: locked peak regions (default) against "-Pn".
// 2. Side/mid energy of a stretched dual-mono stereo file, with and without "-icps".
// 3. Inter-channel phase error of a stereo harmonic tone whose right channel leads by 30 degrees,
//    with and without "-icps" (the run without it is the control: both channels start from
//    zero phases, so the difference is lost).
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
namespace fs = std::filesystem;

struct Sound {
    int channels = 1;
    std::vector<float> samples;  // interleaved
    int frames() const { return static_cast<int>(samples.size()) / channels; }
    double at(int i, int c) const { return samples[std::size_t(i) * channels + c]; }
};

bool write_wav(const fs::path& path, const Sound& s) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = s.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    sf_writef_float(f, s.samples.data(), s.frames());
    sf_close(f);
    return true;
}

bool read_wav(const fs::path& path, Sound& s) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    s.channels = info.channels;
    s.samples.resize(std::size_t(info.frames) * info.channels);
    sf_readf_float(f, s.samples.data(), info.frames);
    sf_close(f);
    return true;
}

bool run(const std::string& program, const std::string& options, const fs::path& in, const fs::path& out) {
    const std::string command = "'" + program + "' -Afft -Z " + options + " -S'" + in.string() + "' '" +
                                out.string() + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Phase and magnitude of a frequency over frames [first, last) of a channel, Hann-weighted.
std::complex<double> tone(const Sound& s, int c, double frequency, int first, int last) {
    std::complex<double> sum = 0.0;
    const int n = last - first;
    for (int i = first; i < last; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (i - first) / n);
        sum += w * s.at(i, c) * std::polar(1.0, -2 * M_PI * frequency * i / kRate);
    }
    return sum;
}

Sound harmonic(int channels, double seconds, double rightShift) {
    Sound s;
    s.channels = channels;
    const int n = int(seconds * kRate);
    s.samples.resize(std::size_t(n) * channels);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c) {
            double v = 0.0;
            for (int k = 1; k <= 4; ++k)
                v += 0.2 / k * std::sin(2 * M_PI * 220.0 * k * i / kRate + (c == 1 ? rightShift : 0.0));
            s.samples[std::size_t(i) * channels + c] = float(v);
        }
    return s;
}

// Standard deviation in dB of the frame-to-frame level change of the strongest bin near the
// partial (window 2048, hop 512).
double partial_modulation(const Sound& s) {
    const int N = 2048, hop = 512;
    std::vector<double> levels;
    for (int start = N; start + N < s.frames() - N; start += hop) {
        double best = 0.0;
        for (double f = 400.0; f <= 480.0; f += 2.0) best = std::max(best, std::abs(tone(s, 0, f, start, start + N)));
        levels.push_back(20 * std::log10(best + 1e-12));
    }
    double mean = 0.0, square = 0.0;
    const int n = int(levels.size()) - 1;
    for (int k = 0; k < n; ++k) mean += levels[k + 1] - levels[k];
    mean /= std::max(n, 1);
    for (int k = 0; k < n; ++k) square += std::pow(levels[k + 1] - levels[k] - mean, 2);
    return std::sqrt(square / std::max(n, 1));
}

}  // namespace

int main(int argc, char** argv) {
    std::string program = argc > 1 ? argv[1] : (fs::path(argv[0]).parent_path() / ".." / "bin" / "korvane").string();
    char pattern[] = "/tmp/krv_phaselock_XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    const fs::path dir = pattern;

    // 1. Vibrato tone.
    Sound vib;
    const int n = 3 * kRate;
    vib.samples.resize(n);
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
        const double f = 440.0 * std::pow(2.0, 0.5 / 12.0 * std::sin(2 * M_PI * 5.0 * i / kRate));
        phase += 2 * M_PI * f / kRate;
        vib.samples[i] = float(0.5 * std::sin(phase));
    }
    write_wav(dir / "vib.wav", vib);
    std::printf("vibrato tone stretched by 2: frame-to-frame level change of the partial (std, dB)\n");
    for (const char* options : {"-D2", "-D2 -Pn"}) {
        Sound out;
        if (!run(program, options, dir / "vib.wav", dir / "vib_out.wav") || !read_wav(dir / "vib_out.wav", out)) {
            std::printf("  %-12s run failed\n", options);
            continue;
        }
        std::printf("  %-12s %.3f\n", options, partial_modulation(out));
    }

    // 2. Dual mono.
    write_wav(dir / "dual.wav", harmonic(2, 3.0, 0.0));
    std::printf("dual-mono stretched by 2: side/mid energy (dB)\n");
    for (const char* options : {"-D2", "-D2 -icps 1000"}) {
        Sound out;
        if (!run(program, options, dir / "dual.wav", dir / "dual_out.wav") || !read_wav(dir / "dual_out.wav", out)) {
            std::printf("  %-16s run failed\n", options);
            continue;
        }
        double side = 0.0, mid = 0.0;
        for (int i = 0; i < out.frames(); ++i) {
            side += std::pow(out.at(i, 0) - out.at(i, 1), 2);
            mid += std::pow(out.at(i, 0) + out.at(i, 1), 2);
        }
        std::printf("  %-16s %.1f\n", options, 10 * std::log10((side + 1e-30) / (mid + 1e-30)));
    }

    // 3. Right channel 30 degrees ahead.
    write_wav(dir / "shift30.wav", harmonic(2, 3.0, M_PI / 6));
    std::printf("30-degree stereo stretched by 2: inter-channel phase error per partial (degrees)\n");
    for (const char* options : {"-D2", "-D2 -icps 1000"}) {
        Sound out;
        if (!run(program, options, dir / "shift30.wav", dir / "s_out.wav") || !read_wav(dir / "s_out.wav", out)) {
            std::printf("  %-16s run failed\n", options);
            continue;
        }
        const int first = int(out.frames() * 0.2), last = int(out.frames() * 0.8);
        std::printf("  %-16s", options);
        for (int k = 1; k <= 4; ++k) {
            const double f = 220.0 * k;
            const double d = std::arg(tone(out, 1, f, first, last) / tone(out, 0, f, first, last)) * 180 / M_PI;
            std::printf(" %4.0f Hz: %6.2f", f, d - 30.0);
        }
        std::printf("\n");
    }
    fs::remove_all(dir);
    return 0;
}
