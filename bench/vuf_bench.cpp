// How the settled voiced/unvoiced frequency finds a known cut-over, with and without vibrato and
// demodulation, and how forced phase randomisation above it keeps the level of the sound.
// Run by hand from the build folder: bench/vuf_bench.
//
// Signals (2 s, 44.1 kHz): partials k x f0 up to a cut-over (1, 2, 3, 5 kHz), 0.1 each, over
// white noise high-passed at the cut-over, 20 dB below the partials; f0 = 200 Hz, or with
// vibrato f0(t) = 200 (1 + 0.03 sin 2 pi 5 t). Hanning 2048, N = 2048, step 512, "-rnd_force";
// "-vu_dem 0..3" with the exact f0 sampled every 5 ms. Per run: median, 10 % and 90 % points of
// the settled values over the frames from 0.2 s to 1.8 s. Then the level change of
// "korvane -Afft -Z -D2 -rnd_force" on noise and on harmonics plus noise, and of rubberband's
// stretch by 2 when that program is installed.
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dsp/rand48.h"
#include "modules/analysis/fft-module.h"
#include "modules/analysis/fft/analyse-fft.h"
#include "modules/idata/ica-num-num.h"
#include "modules/patch.h"
#include "runtime/settings/globals.h"
#include "tests/support/highpassed_noise.h"

namespace fs = std::filesystem;

namespace {

// Samples per second for the written files and for turning sample indices into times.
constexpr double kRate = 44100.0;
// Two seconds at kRate, 2 x 44100; the level test further down uses half of this.
constexpr int kFrames = 88200;

// Records the voiced/unvoiced frequency of frames once the base class has settled them. settle()
// installs it in place of the analyser's own method and reads values after the run.
class SettledFft : public Fft {
public:
    using Fft::Fft;
    void finalizeVUF(Position& needed) override {
        // The old mVufIt is kept because the base call may move it on. The frames between the old
        // and the new position are the ones to record, and if it stays put the loop does nothing.
        Position from = mVufIt;
        Fft::finalizeVUF(needed);
        for (Position p = from; p != mVufIt && p != mFrameQueue.end(); ++p) {
            const AnaFrame& f = **p;
            // End-of-data and zero frames carry no measurement, and the time window leaves out 0.2
            // s at both ends of the 2 s sound, where the analysis window meets the edges.
            if (!f.mHeader.mEndOfData && !f.mZeroFrame && f.mHeader.inSegEndTime >= 0.2 &&
                f.mHeader.inSegEndTime <= 1.8)
                values.push_back(f.mHeader.mExt.mVUFreq);
        }
    }
    std::vector<double> values;
};

// With vibrato the value swings between 194 and 206 Hz, five times a second.
double f0At(double t, bool vibrato) { return vibrato ? 200.0 * (1.0 + 0.03 * std::sin(2 * M_PI * 5.0 * t)) : 200.0; }
// The phase is the integral of 2 pi f0At from 0 to t, so the two functions must be changed
// together. Multiplying the time-varying f0 by t instead would give wrong momentary frequencies.
// The - 1.0 makes the phase start at 0.
double phaseAt(double t, bool vibrato) {
    if (!vibrato) return 2 * M_PI * 200.0 * t;
    return 2 * M_PI * 200.0 * (t - 0.03 / (2 * M_PI * 5.0) * (std::cos(2 * M_PI * 5.0 * t) - 1.0));
}

void writeSound(const fs::path& path, const std::vector<double>& x) {
    SF_INFO info{};
    info.samplerate = int(kRate);
    info.channels = 1;
    // Float samples keep peaks above 1.0, which a sum of up to 25 partials of 0.1 can reach; an
    // integer format would clip them.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    sf_writef_double(file, x.data(), sf_count_t(x.size()));
    sf_close(file);
}

// Returns the samples interleaved by channel, or an empty vector when the file cannot be opened.
std::vector<double> readSound(const fs::path& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<double> x(size_t(info.frames) * info.channels);
    sf_readf_double(file, x.data(), info.frames);
    sf_close(file);
    return x;
}

// The settled values of one analysis run.
std::vector<double> settle(const fs::path& sound, const fs::path& f0File, int demodulation) {
    // The chain is built by hand in the order source, preprocessor, analyser, with the settings
    // written straight into Globals instead of being parsed from a command line.
    Globals g;
    InputParams& in = g.mInput[0];
    const std::string name = sound.string();
    in.mInputType = "num-num";
    in.mWindowMode = true;
    in.mStepAuto = false;
    in.mWindowSize = 2048;
    in.mStepSamples = 512;
    // name is a local of the whole function, so the characters behind c_str() stay valid while the
    // modules run.
    in.mFileName = name.c_str();
    in.mCentred = false;
    in.mF0File = f0File.string();
    g.mNumChannels = 1;
    g.mAnalysis[0].mFftSize = 2048;
    g.mAnalysis[0].mSpectrumRep = kReprAmpFreq;
    g.mAnalysis[0].mVuDem = demodulation;
    g.mChannelState[0].assign(1, nullptr);
    g.mProc.mRndForce = true;

    Module* channel = new_canal_num_num(&g, &g.mInput[0], 0, 0);
    Patch* patch = new_patch(channel);
    Fft_Module* pre = new_fft_preprocessor(&g, 0, 0, g.mAnalysis[0], false);
    pushModule(patch, pre);
    Module_Analyseur* analysis = new_analyseur(g.mAnalysis[0], &g, 0, 0, kModuleTypeFftAnalysis);
    auto method = std::make_unique<SettledFft>(analysis, 0);
    // The raw pointer is taken before the move, since analysis owns the method afterwards and
    // values must still be reachable through it.
    SettledFft* fft = method.get();
    analysis->mMethod = std::move(method);
    fft->init(g.mAnalysis[0]);
    pushModule(patch, analysis);
    // The bound ends the run even if the analyser does not report kRunEnd.
    for (int guard = 0; guard < 1000000; ++guard) {
        channel->run(true);
        pre->run(true);
        // A result of kRunMore means that the analyser has further work on what it already holds,
        // so it is called again with false before the source is run for the next round.
        int status = analysis->run(true);
        while (status == kRunMore) status = analysis->run(false);
        if (status == kRunEnd) break;
    }
    // Copied out before the patch is deleted, because fft points at an object owned by the
    // analyser in that patch.
    std::vector<double> values = fft->values;
    delete patch;
    return values;
}

// Sorts its own copy and takes the nearest rank. With 5 values, q = 0.9 gives int(3.6 + 0.5) = 4,
// the largest. An empty input gives NAN, which is printed as such.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[size_t(q * double(v.size() - 1) + 0.5)];
}

// Mean power in decibels over [from, to), equal to 20 log10 of the RMS value. Silence gives minus
// infinity.
double rmsDb(const std::vector<double>& x, size_t from, size_t to) {
    double p = 0.0;
    for (size_t i = from; i < to && i < x.size(); ++i) p += x[i] * x[i];
    return 10 * std::log10(p / double(std::max<size_t>(to - from, 1)));
}

// Goes from <build>/bench/vuf_bench up two levels to <build>/bin/korvane. If the link cannot be
// read, the bare name leaves the search to the shell's PATH.
fs::path programPath() {
    char self[PATH_MAX] = {};
    // readlink writes no terminating zero, so the string below is built from the returned length
    // n.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "korvane";
    return fs::path(std::string(self, size_t(n))).parent_path().parent_path() / "bin" / "korvane";
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("vuf_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (bool vibrato : {false, true}) {
        const fs::path f0File = dir / (vibrato ? "vibrato_f0.txt" : "f0.txt");
        {
            // The inner block closes the stream, which flushes the file before settle() has it
            // read.
            std::ofstream f0(f0File);
            // The default of six digits would round the vibrato values to 0.001 Hz.
            f0.precision(10);
            // 401 lines from 0 to 2.0 s inclusive, so the table spans the whole sound.
            for (int k = 0; k <= 400; ++k) f0 << k * 0.005 << " " << f0At(k * 0.005, vibrato) << "\n";
        }
        for (double cut : {1000.0, 2000.0, 3000.0, 5000.0}) {
            const int partials = int(cut / 200.0);
            // n sines of amplitude 0.1 have an RMS value of 0.1 sqrt(n / 2), and dividing by 10
            // puts the noise 20 dB lower. For 1000 Hz there are 5 partials, 0.158 RMS, and noise
            // of 0.0158.
            const double rms = 0.1 * std::sqrt(partials / 2.0) / 10.0;
            // The noise starts 100 Hz above the cut-over, half a partial spacing past the top
            // partial's mean frequency.
            const std::vector<double> noise = krvtest::highPassedNoise(kFrames, cut + 100.0, rms, 0x2468ace, kRate);
            std::vector<double> x(kFrames);
            for (int i = 0; i < kFrames; ++i) {
                const double phase = phaseAt(i / kRate, vibrato);
                double v = 0.0;
                for (int k = 1; k <= partials; ++k) v += 0.1 * std::sin(k * phase);
                x[size_t(i)] = v + noise[size_t(i)];
            }
            const fs::path sound = dir / "in.wav";
            writeSound(sound, x);
            for (int mode = 0; mode <= 3; ++mode) {
                const std::vector<double> v = settle(sound, f0File, mode);
                std::printf("%-8s cut-over %5.0f Hz  -vu_dem %d: median %7.1f Hz  10%% %7.1f  90%% %7.1f  (%zu frames)\n",
                            vibrato ? "vibrato" : "steady", cut, mode, quantile(v, 0.5), quantile(v, 0.1),
                            quantile(v, 0.9), v.size());
            }
        }
    }

    // Level of forced phase randomisation.
    Rand48 generator(0x13579);
    std::vector<double> noise(kFrames / 2);
    // Uniform noise in -a..a has an RMS value of a / sqrt(3), so the factor sqrt(3) sets it to
    // 0.1.
    for (double& v : noise) v = 0.1 * std::sqrt(3.0) * (2.0 * generator.next() - 1.0);
    std::vector<double> harm(kFrames / 2);
    for (size_t i = 0; i < harm.size(); ++i) {
        double v = 0.0;
        for (int k = 1; k <= 15; ++k) v += 0.1 * std::sin(2 * M_PI * 200.0 * k * double(i) / kRate);
        // The 15 partials have an RMS value of 0.1 sqrt(7.5) = 0.274. The noise has 0.1, so
        // scaling it by 0.274 puts it 20 dB below them.
        harm[i] = v + 0.274 * noise[i];
    }
    const fs::path korvane = programPath();
    const bool rubberband = std::system("command -v rubberband > /dev/null 2>&1") == 0;
    for (const auto& [name, x] : {std::pair<const char*, const std::vector<double>&>{"noise", noise},
                                  std::pair<const char*, const std::vector<double>&>{"harmonics+noise", harm}}) {
        const fs::path in = dir / "level_in.wav", out = dir / "level_out.wav", rb = dir / "level_rb.wav";
        writeSound(in, x);
        const std::string command = korvane.string() + " -Afft -Z -D2 -rnd_force -S" + in.string() + " " +
                                    out.string() + " > /dev/null 2>&1";
        const double before = rmsDb(x, 4096, x.size() - 4096);
        if (std::system(command.c_str()) == 0) {
            // The cut of 8192 samples at each end is twice the 4096 used for the input, which
            // matches the same stretch of sound when the output is twice as long.
            const std::vector<double> y = readSound(out);
            std::printf("%-16s korvane -D2 -rnd_force: level change %+.2f dB\n", name,
                        rmsDb(y, 8192, y.size() - 8192) - before);
        } else {
            std::printf("%-16s korvane run failed (%s)\n", name, korvane.c_str());
        }
        if (rubberband) {
            const std::string rbCommand = "rubberband -t 2 " + in.string() + " " + rb.string() + " > /dev/null 2>&1";
            if (std::system(rbCommand.c_str()) == 0) {
                const std::vector<double> y = readSound(rb);
                std::printf("%-16s rubberband -t 2:          level change %+.2f dB\n", name,
                            rmsDb(y, 8192, y.size() - 8192) - before);
            }
        } else {
            std::printf("%-16s rubberband not installed\n", name);
        }
    }
    fs::remove_all(dir);
    return 0;
}
