// krv_lpc_bench blocks ORDER DIR          all-pole noise of the order (44.1 kHz, 2 s): DIR/blocks.f32 (Hann-
//                                         windowed 1024-sample blocks, hop 512), DIR/korvane.f64 and .f32
//                                         (p + 1 values per block: sqrt(err), a1 .. ap) and DIR/lsf.f64 (p LSFs)
// krv_lpc_bench compare ORDER A B SKIP     largest difference of a1 .. ap (relative to max |a|) between two
//                                         files of p + 1 values per block (A doubles, B floats); SKIP 1
//                                         compares LSF files of p values (B with a leading gain when SKIP 2)
// krv_lpc_bench vowel SET F0 OUT.wav       the vowel of formant set SET (0 .. 4) at F0 Hz, 16 kHz, 2 s
// krv_lpc_bench formants SET FILE KIND     errors of F1 - F3 against set SET, one line per frame between 0.2
//                                         and 1.8 s: "e1 e2 e3 r1 r2 r3" (Hz, bandwidth ratios); FILE is
//                                         korvane's SDIF (KIND sdif) or praat's table (KIND praat)
// krv_lpc_bench speed                      frames per second of both LSF methods at p 44
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "PELMAR_SDIF/pelmar/sdifentity.h"
#include "driver/krv.h"
#include "dsp/krv_window.h"
#include "dsp/lpc.h"
#include "dsp/lsf.h"
#include "lpc_signals.h"

namespace {

const double kSets[5][3] = {{700, 1220, 2600}, {300, 2300, 3000}, {500, 900, 2500}, {400, 1900, 2600}, {600, 1000, 2400}};
const double kSetBandwidths[3] = {60, 80, 120};

// Random stable all-pole filter of an even order: pole radii 0.8 - 0.97, angles spread over (0, pi).
std::vector<double> random_filter(int order, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> radius(0.8, 0.97), jitter(-0.3, 0.3);
    std::vector<double> radii, angles;
    const int pairs = order / 2;
    for (int j = 0; j < pairs; ++j) {
        radii.push_back(radius(random));
        angles.push_back(M_PI * (j + 0.5 + jitter(random)) / pairs);
    }
    return lpcsig::all_pole(radii, angles);
}

template <class T>
std::vector<T> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<T> values;
    T v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) values.push_back(v);
    return values;
}

int blocks(int order, const std::string& dir) {
    const std::vector<double> x = lpcsig::all_pole_noise(random_filter(order, 100 + order), 2 * 44100);
    const int M = 1024, hop = 512;
    SWindow window;
    window.initByName("hanning", M, 0.0f);
    std::FILE* f32 = std::fopen((dir + "/blocks.f32").c_str(), "wb");
    std::FILE* coefs = std::fopen((dir + "/korvane.f64").c_str(), "wb");
    std::FILE* lsfs = std::fopen((dir + "/lsf.f64").c_str(), "wb");
    std::FILE* coefs32 = std::fopen((dir + "/korvane.f32").c_str(), "wb");
    if (!f32 || !coefs || !lsfs || !coefs32) return 1;
    std::vector<float> single(order + 1);
    norvix::Vector<double> block(M), a, r, lsf;
    std::vector<float> samples(M);
    int count = 0;
    for (int start = 0; start + M <= int(x.size()); start += hop, ++count) {
        for (int i = 0; i < M; ++i) {
            samples[i] = float(x[start + i]) * window.window()[i];
            block[i] = samples[i];
        }
        std::fwrite(samples.data(), sizeof(float), M, f32);
        const double err = lpc_vec(block, order, a, r, nullptr);
        a[0] = std::sqrt(err);
        std::fwrite(a.data(), sizeof(double), order + 1, coefs);
        for (int k = 0; k <= order; ++k) single[k] = float(a[k]);
        std::fwrite(single.data(), sizeof(float), order + 1, coefs32);
        a[0] = 1.0;
        poly2lsf_cm(a, lsf);
        std::fwrite(lsf.data(), sizeof(double), order, lsfs);
    }
    std::fclose(f32);
    std::fclose(coefs);
    std::fclose(lsfs);
    std::fclose(coefs32);
    std::printf("%d\n", count);
    return 0;
}

int compare(int order, const std::string& fileA, const std::string& fileB, int mode) {
    const std::vector<double> A = read_all<double>(fileA);
    const std::vector<float> B = read_all<float>(fileB);
    const int strideA = mode == 0 ? order + 1 : order;
    const int strideB = mode == 1 ? order : order + 1;
    const int skip = mode == 1 ? 0 : 1;
    const size_t frames = std::min(A.size() / strideA, B.size() / strideB);
    if (frames == 0) {
        std::printf("no frames\n");
        return 1;
    }
    double worst = 0.0;
    for (size_t f = 0; f < frames; ++f) {
        double scale = 0.0;
        for (int k = 0; k < order; ++k) scale = std::max(scale, std::fabs(A[f * strideA + (mode == 0) + k]));
        for (int k = 0; k < order; ++k) {
            const double a = A[f * strideA + (mode == 0) + k], b = B[f * strideB + skip + k];
            worst = std::max(worst, mode == 0 ? std::fabs(a - b) / scale : std::fabs(a - b));
        }
    }
    std::printf("%.3g\n", worst);
    return 0;
}

int vowel(int set, double f0, const std::string& out) {
    const double bandwidths[5] = {kSetBandwidths[0], kSetBandwidths[1], kSetBandwidths[2], 160, 200};
    const double formants[5] = {kSets[set][0], kSets[set][1], kSets[set][2], 3300, 3750};
    const std::vector<double> x = lpcsig::vowel(2.0, 16000.0, f0, formants, bandwidths, 5);
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(out.c_str(), SFM_WRITE, &info);
    if (!file) return 1;
    sf_writef_double(file, x.data(), sf_count_t(x.size()));
    sf_close(file);
    return 0;
}

void print_errors(int set, const double* f, const double* b) {
    for (int i = 0; i < 3; ++i) std::printf("%g ", f[i] - kSets[set][i]);
    for (int i = 0; i < 3; ++i) std::printf("%g ", b[i] / kSetBandwidths[i]);
    std::printf("\n");
}

int formants(int set, const std::string& path, const std::string& kind) {
    if (kind == "sdif") {
        sdif_library_setup();
        Pelmar::SDIFEntity file;
        if (file.OpenRead(path) != 1) return 1;
        Pelmar::SDIFFrame frame;
        try {
            while (file.IsOpen()) {
                if (file.ReadNextFrame(frame) <= 0) continue;
                if (std::string(sdif::SdifSignatureAsText(frame.GetSignature())) != "1REB") continue;
                const double t = frame.GetTime();
                const Pelmar::SDIFMatrix& rows = frame.GetMatrix(0u);
                if (t < 0.2 || t > 1.8 || rows.RowCount() < 3) continue;
                double f[3], b[3];
                for (int i = 0; i < 3; ++i) {
                    f[i] = rows.Get<double>(i, 0);
                    b[i] = rows.Get<double>(i, 2) / M_PI;
                }
                print_errors(set, f, b);
            }
        } catch (const Pelmar::SDIFEof&) {
        }
        return 0;
    }
    // praat: "time F1 B1 F2 B2 F3 B3" per line, "--undefined--" where a formant is missing.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        double t, f[3], b[3];
        if (!(words >> t >> f[0] >> b[0] >> f[1] >> b[1] >> f[2] >> b[2])) continue;
        if (t >= 0.2 && t <= 1.8) print_errors(set, f, b);
    }
    return 0;
}

int speed() {
    const int order = 44, count = 2000;
    std::vector<norvix::Vector<double>> filters;
    for (int i = 0; i < 50; ++i) {
        const std::vector<double> a = random_filter(order, 1000 + i);
        norvix::Vector<double> v(order + 1);
        for (int k = 0; k <= order; ++k) v[k] = a[k];
        filters.push_back(v);
    }
    norvix::Vector<double> lsf, xP, xQ;
    for (int method = 0; method < 2; ++method) {
        const auto start = std::chrono::steady_clock::now();
        int done = 0;
        for (int i = 0; i < count; ++i) {
            try {
                if (method == 0)
                    poly2lsf_newton(filters[i % filters.size()], lsf, xP, xQ, -1.0, 100, false);
                else
                    poly2lsf_cm(filters[i % filters.size()], lsf);
                ++done;
            } catch (...) {
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s %.0f %d\n", method == 0 ? "newton" : "companion", done / seconds, count - done);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "blocks" && argc == 4) return blocks(std::atoi(argv[2]), argv[3]);
    if (command == "compare" && argc == 6) return compare(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
    if (command == "vowel" && argc == 5) return vowel(std::atoi(argv[2]), std::atof(argv[3]), argv[4]);
    if (command == "formants" && argc == 5) return formants(std::atoi(argv[2]), argv[3], argv[4]);
    if (command == "speed") return speed();
    std::fprintf(stderr, "usage: see the head of bench/lpc/lpc_bench_tool.cpp\n");
    return 2;
}
