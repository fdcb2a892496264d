// The true-envelope estimator on a voiced frame. Run by hand: bench/trueenv_bench [seconds per measurement].
//
// The frame: harmonics of 150 Hz through a five-formant all-pole filter, Hann window of 1024 samples,
// FFT of 2048, 44.1 kHz (tests/support/harmonic_spectrum.h). For the decimated, full and nofast paths,
// each with and without presmoothing and the lin-log axis, it prints the iterations of the last pass,
// the time per call and the largest excess of the spectrum over the envelope at the harmonics (dB).
// With the threshold of 2 dB that excess stays within 2 dB on the full and nofast paths on the bin
// axis; the decimated grid (window maxima) and the warped grid (a resampled spectrum) bound it on
// their own grids only.
//
// When SPTK (Debian package sptk) is installed, the plain cepstrum of the same frame and order
// (fftcep, then c2sp) is evaluated the same way: it runs through the mean of the log spectrum and so
// lies far under the harmonics.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "dsp/spekra_fft.h"
#include "dsp/true_envelope.h"
#include "platform/system.h"
#include "tests/support/harmonic_spectrum.h"

namespace {

using krv::platform::clock_seconds;

double gSeconds = 0.2;
constexpr double kThresholdDb = 2.0;
constexpr double kDbPerNeper = 8.685889638065035;

// Microseconds per call of `body`: the best of five rounds of about gSeconds / 5 each.
double usPerCall(const std::function<void()>& body) {
    body();
    double best = 0.0;
    for (int round = 0; round < 5; ++round) {
        long calls = 0;
        long batch = 1;
        const double start = clock_seconds();
        double elapsed = 0.0;
        while (elapsed < gSeconds / 5) {
            for (long i = 0; i < batch; ++i) body();
            calls += batch;
            batch *= 2;
            elapsed = clock_seconds() - start;
        }
        const double us = elapsed * 1e6 / calls;
        if (round == 0 || us < best) best = us;
    }
    return best;
}

// The largest excess of the spectrum over an envelope at the harmonic peaks, in dB.
double excessDb(const krvtest::HarmonicSpectrum& h, const std::vector<float>& envelope) {
    double worst = -1e9;
    for (int bin : h.peakBin) worst = std::max(worst, double(h.logAmplitude[bin] - envelope[bin]));
    return worst * kDbPerNeper;
}

struct Row {
    const char* path;
    int flags;  // besides log input
    int order;
};

void measure(const krvtest::HarmonicSpectrum& h, const Row& row, int presmooth, int mellog) {
    int flags = row.flags | presmooth | mellog | TrueEnvelope::kLogInput;
    int order = row.order;
    if (mellog && order > 400) {
        // Full-size cepstra on the lin-log axis need the nuttall lifter's order factor.
        flags = (flags & ~TrueEnvelope::kHamming) | TrueEnvelope::kNuttall;
        order = 1600;
    }
    TrueEnvelope te;
    te.setCepWindow(flags);
    te.mFlags |= flags & ~(TrueEnvelope::kHamming | TrueEnvelope::kNuttall);
    te.mMaxSize = h.window;
    spekra::PlanHandle* plan = spekra::newPlanHandle();
    norvix::Vector<float> in(int(h.logAmplitude.size())), out;
    for (int i = 0; i < in.size(); ++i) in[i] = h.logAmplitude[i];
    const double us = usPerCall([&] {
        te.getTrueEnv(in, out, kThresholdDb, order, plan);
        spekra::releasePlanHandle(plan);
    });
    spekra::deletePlanHandle(plan);
    const std::vector<float> envelope(out.begin(), out.end());
    std::printf("%-10s %6d %6d %5d  %-4s %-4s %5d %9.1f %9.2f %9.3f\n", row.path, order, te.mOrder, te.mCepFftSize,
                presmooth ? "on" : "off", mellog ? "on" : "off", te.mIterations, us, excessDb(h, envelope),
                te.mLastDiff * kDbPerNeper);
}

bool sptkInstalled() { return std::system("command -v sptk >/dev/null 2>&1") == 0; }

// The plain cepstrum of the frame by SPTK, as ln |H| on the bins; empty when it fails.
std::vector<float> sptkEnvelope(const krvtest::HarmonicSpectrum& h, int order) {
    const std::string folder = krv::platform::get_env("TMPDIR").value_or("/tmp");
    const std::string frame = folder + "/trueenv_bench_frame.f";
    const std::string envelope = folder + "/trueenv_bench_envelope.f";
    std::vector<float> samples(h.samples.begin(), h.samples.end());
    if (std::FILE* f = std::fopen(frame.c_str(), "wb")) {
        std::fwrite(samples.data(), sizeof(float), samples.size(), f);
        std::fclose(f);
    } else {
        return {};
    }
    const std::string size = std::to_string(h.fftSize), m = std::to_string(order);
    const std::string command = "sptk fftcep -m " + m + " -l " + size + " '" + frame + "' | sptk c2sp -m " + m +
                                " -l " + size + " -o 1 > '" + envelope + "' 2>/dev/null";
    std::vector<float> values(h.fftSize / 2 + 1);
    bool ok = std::system(command.c_str()) == 0;
    if (std::FILE* f = std::fopen(envelope.c_str(), "rb")) {
        ok = ok && std::fread(values.data(), sizeof(float), values.size(), f) == values.size();
        std::fclose(f);
    } else {
        ok = false;
    }
    std::remove(frame.c_str());
    std::remove(envelope.c_str());
    return ok ? values : std::vector<float>();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) gSeconds = std::max(0.01, std::atof(argv[1]));
    const krvtest::HarmonicSpectrum h = krvtest::makeHarmonicSpectrum(150.0, 2048, 1024, 44100.0);
    std::printf("True envelope of a voiced frame: f0 150 Hz, five formants, window 1024, N 2048, 44.1 kHz, "
                "threshold %.1f dB, hamming lifter\n\n",
                kThresholdDb);
    std::printf("%-10s %6s %6s %5s  %-4s %-4s %5s %9s %9s %9s\n", "path", "order", "t", "C", "pre", "mel", "iter",
                "us/call", "excess", "last diff");
    std::printf("%-10s %6s %6s %5s  %-4s %-4s %5s %9s %9s %9s\n", "", "", "", "", "", "", "", "", "dB", "dB");
    const Row rows[] = {
        {"decimated", TrueEnvelope::kHamming, 40},
        {"decimated", TrueEnvelope::kHamming, 147},
        {"full", TrueEnvelope::kHamming, 430},
        {"nofast", TrueEnvelope::kHamming | TrueEnvelope::kNoFast, 40},
        {"nofast", TrueEnvelope::kHamming | TrueEnvelope::kNoFast, 147},
        {"nofast", TrueEnvelope::kHamming | TrueEnvelope::kNoFast, 430},
    };
    for (const Row& row : rows) {
        for (int presmooth : {0, int(TrueEnvelope::kPresmooth)}) {
            for (int mellog : {0, int(TrueEnvelope::kMelLog)}) measure(h, row, presmooth, mellog);
        }
    }

    // One plain cepstral smoothing of the same order, for comparison.
    const int order = int(h.sampleRate / (2 * h.f0));
    TrueEnvelope once;
    once.mFlags = TrueEnvelope::kLogInput;
    once.mMaxIter = 1;
    once.mMaxSize = h.window;
    norvix::Vector<float> in(int(h.logAmplitude.size())), out;
    for (int i = 0; i < in.size(); ++i) in[i] = h.logAmplitude[i];
    once.getTrueEnv(in, out, kThresholdDb, order, nullptr);
    std::printf("\nPlain cepstrum of order %d (rectangular lifter), excess at the harmonics:\n", order);
    std::printf("  korvane, one smoothing:  %7.2f dB\n", excessDb(h, std::vector<float>(out.begin(), out.end())));
    if (!sptkInstalled()) {
        std::printf("  SPTK fftcep + c2sp:      not installed (Debian package sptk)\n");
        return 0;
    }
    const std::vector<float> sptk = sptkEnvelope(h, order);
    if (sptk.empty()) {
        std::printf("  SPTK fftcep + c2sp:      failed\n");
    } else {
        std::printf("  SPTK fftcep + c2sp:      %7.2f dB\n", excessDb(h, sptk));
    }
    return 0;
}
