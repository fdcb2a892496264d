// krv_formant_measure generate OUT.wav [seconds]   writes the benchmark vowel (5 Hz, 10-cent vibrato)
// krv_formant_measure pulses OUT.wav RATE          writes the noise-free pulse vowel (2 s, floats)
// krv_formant_measure measure IN.wav OUT.wav       prints "f0ratio F1ratio F2ratio F3ratio error duration"
//                                                  (both files of one rate)
// krv_formant_measure peak IN.wav OUT.wav          prints the change of the peak in dB
// krv_formant_measure h1h2 IN.wav OUT.wav F0       prints the change of H1 - H2 in dB (output - input)
// krv_formant_measure loudness IN.wav OUT.wav      prints "median worst" of |L_out / L_in - 1| per frame
#include <fftw3.h>
#include <sndfile.h>

#include <algorithm>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dsp/critical_bands.h"
#include "runtime/settings/equal_loudness.h"
#include "vowel_measures.h"

namespace {

// Keeps the first channel and drops the rest. A file that can't be opened ends the whole process
// with status 1, so callers get no error to check. The sample rate comes back through rate.
std::vector<double> readMono(const char* path, int& rate) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path, SFM_READ, &info);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    // sf_readf_double counts in frames, not single values, so the buffer needs frames times
    // channels. The samples are interleaved: in a stereo file, sample 3 of the first channel sits
    // at index 6.
    std::vector<double> data(size_t(info.frames) * size_t(info.channels));
    sf_readf_double(file, data.data(), info.frames);
    sf_close(file);
    std::vector<double> mono(size_t(info.frames));
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = data[i * size_t(info.channels)];
    rate = info.samplerate;
    return mono;
}

// Loudness of each 2048-sample Hann frame (hop 1024): the sum over the critical bands of the band
// energy^0.23 of the spectrum weighted by the 50-phon equal-loudness contour.
std::vector<double> frameLoudness(const std::vector<double>& x) {
    // A real transform of 2048 points has 1025 distinct bins, from 0 Hz up to half the rate. The
    // contour and the band table are both built for that count.
    constexpr int N = 2048, hop = 1024, L = N / 2 + 1;
    const float bw = 44100.0f / N;
    EqualLoudnessCurve curve;
    curve.compute(L, bw, 50.0f, true);
    norvix::Vector<norvix::Range<norvix::INDEX>> bands;
    makeCriticalBands(bands, L, bw);
    std::vector<double> in(N), window(N);
    std::vector<fftw_complex> spectrum(L);
    // The plan stays bound to these two buffers, so neither vector may be resized while it is in
    // use. FFTW_ESTIMATE leaves the arrays untouched during planning; the loop then refills in
    // before each run.
    fftw_plan plan = fftw_plan_dft_r2c_1d(N, in.data(), spectrum.data(), FFTW_ESTIMATE);
    // Dividing by N rather than N - 1 makes the window periodic: at a hop of N / 2, overlapping
    // windows add up to exactly 1.
    for (int n = 0; n < N; ++n) window[size_t(n)] = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / N);
    std::vector<double> loudness;
    // Only full frames count, and a shorter tail is dropped. 4096 samples give three frames
    // (starts 0, 1024, 2048); fewer than 2048 give an empty result.
    for (size_t start = 0; start + N <= x.size(); start += hop) {
        for (int n = 0; n < N; ++n) in[size_t(n)] = x[start + size_t(n)] * window[size_t(n)];
        fftw_execute(plan);
        double sum = 0.0;
        for (int b = 0; b < bands.size(); ++b) {
            double e = 0.0;
            // The last bin of a band is inclusive; the test against L keeps a band that reaches
            // past the spectrum from reading beyond it.
            for (int k = int(bands[b].first); k <= int(bands[b].last) && k < L; ++k) {
                const double a = std::hypot(spectrum[size_t(k)][0], spectrum[size_t(k)][1]) * curve.ampWeights[k];
                e += a * a;
            }
            // The power is taken per band, before the sum, so level changes are compressed:
            // doubling the amplitude multiplies a band's energy by 4 but its share of the loudness
            // by only about 1.38.
            sum += std::pow(e, 0.23);
        }
        loudness.push_back(sum);
    }
    fftw_destroy_plan(plan);
    return loudness;
}

}  // namespace

// A mono 32-bit float WAV of the signal.
bool writeFloatWav(const char* path, const std::vector<double>& x, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    // Float samples keep values beyond +-1 unclipped, so peaks and levels survive the round trip
    // through the file.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path, SFM_WRITE, &info);
    if (!file) return false;
    sf_writef_double(file, x.data(), sf_count_t(x.size()));
    sf_close(file);
    return true;
}

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "generate" && argc >= 3) {
        // The optional arguments are positional: seconds, then f0, then vibrato depth. Setting the
        // vibrato therefore means giving the other two as well.
        const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
        const double f0 = argc > 4 ? std::atof(argv[4]) : vowel::kF0;
        const double vibrato = argc > 5 ? std::atof(argv[5]) : 10.0;
        const std::vector<double> x = vowel::make(seconds, 5.0, vibrato, 1, f0);
        return writeFloatWav(argv[2], x, 44100) ? 0 : 1;
    }
    if (command == "pulses" && argc >= 4) {
        const int rate = std::atoi(argv[3]);
        const std::vector<double> x = vowel::makePulses(2.0, rate);
        return writeFloatWav(argv[2], x, rate) ? 0 : 1;
    }
    if (command == "measure" && argc >= 4) {
        int rateIn = 0, rateOut = 0;
        const std::vector<double> in = readMono(argv[2], rateIn);
        const std::vector<double> out = readMono(argv[3], rateOut);
        if (rateIn != rateOut) {
            std::fprintf(stderr, "the two files have different rates\n");
            return 1;
        }
        const double rate = rateIn;
        const std::vector<double> fi = vowel::formants(in, 3, true, rate), fo = vowel::formants(out, 3, true, rate);
        double error = 0.0;
        // Mean absolute deviation of the three ratios from 1, so opposite shifts don't cancel:
        // ratios 1.10, 1.00 and 0.98 give (0.10 + 0 + 0.02) / 3 = 0.04.
        for (int i = 0; i < 3; ++i) error += std::fabs(fo[size_t(i)] / fi[size_t(i)] - 1.0) / 3.0;
        // The last figure divides sample counts, which equals the ratio of durations only because
        // the rates were found equal above.
        std::printf("%.4f %.4f %.4f %.4f %.4f %.4f\n", vowel::f0(out, rate) / vowel::f0(in, rate), fo[0] / fi[0],
                    fo[1] / fi[1], fo[2] / fi[2], error, double(out.size()) / double(in.size()));
        return 0;
    }
    if (command == "peak" && argc >= 4) {
        int rate = 0;
        double peakIn = 0.0, peakOut = 0.0;
        for (double v : readMono(argv[2], rate)) peakIn = std::max(peakIn, std::fabs(v));
        for (double v : readMono(argv[3], rate)) peakOut = std::max(peakOut, std::fabs(v));
        std::printf("%+.2f\n", 20.0 * std::log10(peakOut / peakIn));
        return 0;
    }
    if (command == "formants" && argc >= 3) {
        int rate = 0;
        const std::vector<double> x = readMono(argv[2], rate);
        const std::vector<double> f = vowel::formants(x, 5, true);
        std::printf("%.1f %.1f %.1f %.1f %.1f f0 %.2f\n", f[0], f[1], f[2], f[3], f[4], vowel::f0(x));
        return 0;
    }
    if (command == "envcheck" && argc >= 4) {
        // Each harmonic's level against the generating envelope (source tilt and resonators).
        int rate = 0;
        const std::vector<double> x = readMono(argv[2], rate);
        const double f0 = std::atof(argv[3]);
        for (int h = 1; h <= 30; ++h) {
            const double f = h * f0;
            // The source falls by 6 dB per octave, with 0 dB at kF0: a harmonic at twice kF0
            // starts from -6.02 dB.
            double db = 20.0 * std::log10(vowel::kF0 / f);
            for (int r = 0; r < 5; ++r) {
                // Pole radius for a bandwidth: 100 Hz gives exp(-0.00712), about 0.993. A narrower
                // bandwidth moves the pole closer to the unit circle and sharpens the peak.
                const double radius = std::exp(-M_PI * vowel::kBandwidths[r] / 44100.0);
                // One sample of delay at frequency f, hence the negative angle; d below is the
                // two-pole denominator evaluated there.
                const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / 44100.0);
                const std::complex<double> d = 1.0 - 2.0 * radius * std::cos(2.0 * M_PI * vowel::kFormants[r] / 44100.0) * z +
                                               radius * radius * z * z;
                // The resonators act in cascade, so their gains multiply and their decibels add.
                db += 20.0 * std::log10((1.0 - radius) / std::abs(d));
            }
            const double measured = vowel::harmonicDb(x, f0, h);
            std::printf("%2d %7.1f Hz  measured %7.2f  envelope %7.2f  diff %7.2f\n", h, f, measured, db, measured - db);
        }
        return 0;
    }
    if (command == "distance" && argc >= 4) {
        int rate = 0;
        const std::vector<double> a = readMono(argv[2], rate);
        const std::vector<double> b = readMono(argv[3], rate);
        std::printf("%.2f\n", vowel::envelopeDistanceDb(vowel::lpcEnvelope(a), vowel::lpcEnvelope(b)));
        return 0;
    }
    if (command == "loudness" && argc >= 4) {
        int rate = 0;
        const std::vector<double> a = frameLoudness(readMono(argv[2], rate));
        const std::vector<double> b = frameLoudness(readMono(argv[3], rate));
        // Frames are paired by index, so the files should run in step; surplus frames of the
        // longer one are ignored.
        const size_t n = std::min(a.size(), b.size());
        std::vector<double> deviation;
        // Leaves out the first and last tenth, where onsets and endings would dominate: of 50
        // frames, 5 to 44 are used.
        for (size_t i = n / 10; i < n - n / 10; ++i)
            if (a[i] > 0.0) deviation.push_back(std::fabs(b[i] / a[i] - 1.0));
        // Too few samples, or a silent input, leave nothing to compare; without this exit the
        // median and back() would read an empty vector.
        if (deviation.empty()) return 1;
        std::sort(deviation.begin(), deviation.end());
        std::printf("%.4f %.4f\n", deviation[deviation.size() / 2], deviation.back());
        return 0;
    }
    if (command == "h1h2" && argc >= 5) {
        int rate = 0;
        const std::vector<double> in = readMono(argv[2], rate);
        const std::vector<double> out = readMono(argv[3], rate);
        const double f0 = std::atof(argv[4]);
        // Taking the difference within each file cancels overall gain: levels of -10 and -16 dB,
        // or -13 and -19 dB, both give 6. Both files are probed at the same f0, so the output must
        // have kept the input's pitch.
        const double before = vowel::harmonicDb(in, f0, 1) - vowel::harmonicDb(in, f0, 2);
        const double after = vowel::harmonicDb(out, f0, 1) - vowel::harmonicDb(out, f0, 2);
        std::printf("%.2f\n", after - before);
        return 0;
    }
    // Also reached when a known command has too few arguments. Status 2 sets wrong usage apart
    // from a failed run, which returns 1.
    std::fprintf(stderr, "usage: krv_formant_measure generate OUT.wav [seconds] | measure IN OUT | h1h2 IN OUT F0\n");
    return 2;
}
