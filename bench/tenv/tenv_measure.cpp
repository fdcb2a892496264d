// krv_tenv_measure generate OUT.wav OUT.raw F0 ENV [seconds]
//     a harmonic tone (partials k F0 below 15 kHz, amplitudes from known envelope ENV = 0..4), also
//     as raw little-endian floats for other tools
// krv_tenv_measure envelope ENV F0 BINS FILE.raw [ln]
//     FILE holds frames of BINS floats (linear amplitudes, or natural-log ones with "ln"); prints
//     "mean max between" in dB over the middle half of the frames: the mean and largest error at
//     the partials (after the median offset is removed) and the mean error half-way between them
// krv_tenv_measure renyi BINS FILE.raw
//     the order-3 Renyi entropy (bits) of the power distribution of all frames of amplitudes
// krv_tenv_measure chirp|click OUT.wav   the reassignment signals (1 s)
// Run by bench/tenv/run; not a test.
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 44100;

// Five smooth envelopes (linear amplitude): bumps over a floor, wide enough for an order-30 cepstrum.
double envelope(int which, double f) {
    struct Bump {
        double centre, width, height;
    };
    static const std::vector<std::vector<Bump>> shapes = {
        {{600, 400, 1.0}, {1500, 500, 0.6}, {2800, 600, 0.4}, {0, 1000, 0.3}},
        {{300, 300, 0.8}, {2300, 500, 0.7}, {3200, 600, 0.5}},
        {{800, 500, 1.0}, {1200, 500, 0.9}, {2600, 700, 0.3}, {6000, 2000, 0.1}},
        {{500, 400, 0.6}, {1800, 600, 1.0}, {3500, 800, 0.5}, {9000, 3000, 0.05}},
        {{0, 3000, 1.0}, {4000, 1500, 0.2}},
    };
    double v = 0.05;
    for (const Bump& b : shapes[size_t(which) % shapes.size()]) v += b.height * std::exp(-std::pow((f - b.centre) / b.width, 2));
    return v;
}

void write_wav(const char* path, const std::vector<float>& x) {
    SF_INFO info{};
    info.samplerate = int(kRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path, SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", path);
        std::exit(1);
    }
    sf_writef_float(file, x.data(), sf_count_t(x.size()));
    sf_close(file);
}

std::vector<float> read_floats(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

int generate(const char* wav, const char* raw, double f0, int which, double seconds) {
    const int n = int(seconds * kRate);
    std::vector<double> amplitude;
    double sum = 0;
    for (int k = 1; k * f0 < 15000; ++k) {
        amplitude.push_back(envelope(which, k * f0));
        sum += amplitude.back();
    }
    std::vector<float> x(size_t(n), 0.0f);
    for (size_t k = 0; k < amplitude.size(); ++k) {
        // Phases spread so that the peaks stay moderate.
        const double phase = M_PI * double(k * k) / double(amplitude.size());
        const double a = 0.9 * amplitude[k] / sum, w = 2 * M_PI * double(k + 1) * f0 / kRate;
        for (int i = 0; i < n; ++i) x[size_t(i)] += float(a * std::sin(w * i + phase));
    }
    write_wav(wav, x);
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(x.data()), std::streamsize(x.size() * 4));
    return 0;
}

int measure(int which, double f0, int bins, const char* path, bool isLog) {
    const std::vector<float> v = read_floats(path);
    const int frames = int(v.size() / size_t(bins));
    if (frames < 4) {
        std::printf("nan nan nan\n");
        return 1;
    }
    const int N = 2 * (bins - 1);
    auto level = [&](const float* a, double f) {
        // Linear interpolation between bins, in dB.
        const double x = f * N / kRate;
        const int b = std::min(int(x), bins - 2);
        const double t = x - b;
        auto db = [&](int i) { return isLog ? 20 / std::log(10.0) * a[i] : 20 * std::log10(std::max(a[i], 1e-20f)); };
        return (1 - t) * db(b) + t * db(b + 1);
    };
    double sumErr = 0, maxErr = 0, sumBetween = 0;
    int count = 0, countBetween = 0;
    for (int j = frames / 4; j < 3 * frames / 4; ++j) {
        const float* a = &v[size_t(j) * size_t(bins)];
        std::vector<double> diff;
        for (int k = 2; (k + 1) * f0 < 14000; ++k) diff.push_back(level(a, k * f0) - 20 * std::log10(envelope(which, k * f0)));
        std::vector<double> sorted = diff;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double offset = sorted[sorted.size() / 2];
        for (double d : diff) {
            sumErr += std::fabs(d - offset);
            maxErr = std::max(maxErr, std::fabs(d - offset));
            ++count;
        }
        for (int k = 2; (k + 1) * f0 < 14000; ++k) {
            const double f = (k + 0.5) * f0;
            sumBetween += std::fabs(level(a, f) - 20 * std::log10(envelope(which, f)) - offset);
            ++countBetween;
        }
    }
    std::printf("%.2f %.2f %.2f\n", sumErr / count, maxErr, sumBetween / countBetween);
    return 0;
}

int renyi(int bins, const char* path) {
    const std::vector<float> v = read_floats(path);
    double total = 0, cubes = 0;
    for (float a : v) total += double(a) * a;
    for (float a : v) cubes += std::pow(double(a) * a / total, 3);
    std::printf("%.3f\n", -0.5 * std::log2(cubes));
    (void)bins;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "generate" && argc >= 6)
        return generate(argv[2], argv[3], std::atof(argv[4]), std::atoi(argv[5]), argc > 6 ? std::atof(argv[6]) : 2.0);
    if (what == "envelope" && argc >= 6)
        return measure(std::atoi(argv[2]), std::atof(argv[3]), std::atoi(argv[4]), argv[5],
                       argc > 6 && std::string(argv[6]) == "ln");
    if (what == "renyi" && argc >= 4) return renyi(std::atoi(argv[2]), argv[3]);
    if ((what == "chirp" || what == "click") && argc >= 3) {
        std::vector<float> x(size_t(kRate), 0.0f);
        for (size_t i = 0; i < x.size(); ++i) {
            const double t = double(i) / kRate;
            x[i] = what == "click" ? (i == 22050 ? 0.8f : 0.0f)
                                   : float(0.5 * std::sin(2 * M_PI * (200 * t + 0.5 * 7800 * t * t)));
        }
        write_wav(argv[2], x);
        return 0;
    }
    std::fprintf(stderr, "usage: see the head of bench/tenv/tenv_measure.cpp\n");
    return 2;
}
