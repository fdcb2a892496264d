// The voice-conversion filter's cost: the real-time factor of "-A -Z -Fvconv" with the companion
// matrix and with Newton's method (and how many frames fell back from Newton's method), then the
// share of each stage of a frame, timed on the filter's own members over the same frames.
//
// build/bench/vconv_bench [korvane]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../bench_io.h"
#include "conversion_model_file.h"
#include "dsp/lpc.h"
#include "dsp/lsf.h"
#include "dsp/spekra_fft.h"
#include "modules/connexion.h"
#include "modules/filters/conversion_model.h"
#include "modules/filters/filtre-vconv.h"
#include "modules/filters/lsf_polynomial.h"
#include "modules/filters/vconv_fixtures.h"
#include "norvix/norvix_error.h"
#include "norvix/norvix_fft.h"
#include "norvix/norvix_routines.h"
#include "runtime/settings/globals.h"

namespace fs = std::filesystem;
namespace vc = krvtest::vconv;
using Clock = std::chrono::steady_clock;

namespace {

// The heading printed by main spells out the length, frame size and hop as text, so a change to
// these constants needs the same change there. kN and kHop shape only the in-process stage timing;
// they are not put on the korvane command lines.
constexpr double kSeconds = 10.0;
constexpr int kN = 1024;
constexpr int kHop = 256;

// 16 components over D_r = 25, D_t = 24: recognition means spread around the regular LSF, each
// joint Gaussian mapping its source mean onto a target 5 % higher with W = 0.5 I.
krvtest::ConversionModelSpec sixteen_components() {
    // The fixed seed gives the same model on each run, so timings can be compared between runs.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> spread(-0.05, 0.05);
    krvtest::ConversionModelSpec spec;
    for (int c = 0; c < 16; ++c) {
        std::vector<double> reco = vc::regular_features(24);
        // Starts at 1 because element 0 is the gain slot, which stage_shares fills with the
        // Levinson gain; only the 24 LSF are shifted.
        for (size_t i = 1; i < reco.size(); ++i) reco[i] += spread(random);
        std::vector<double> variances(25, 0.05);
        // So wide a variance takes the gain out of the choice of component: a gain 1000 away from
        // the mean adds only 1e6 / 1e12 = 1e-6 to the squared distance.
        variances[0] = 1e12;
        spec.reco.push_back(krvtest::diagonal_gaussian(reco, variances));
        // The joint Gaussian covers the LSF alone, so the gain slot is dropped: 25 features become
        // 24.
        const std::vector<double> x(reco.begin() + 1, reco.end());
        std::vector<double> y(x);
        // The cap keeps the raised frequencies below pi: 3.0 would become 3.15 and is held at 3.1.
        for (double& v : y) v = std::min(v * 1.05, 3.1);
        // W is the cross covariance over the source covariance, 0.005 / 0.01 = 0.5. The variance
        // left in the target, 0.01 - 0.5 * 0.005 = 0.0075, stays positive, so the joint covariance
        // is a valid one.
        spec.transfo.push_back(krvtest::joint_gaussian(x, y, krvtest::scaled_identity(24, 0.01),
                                                       krvtest::scaled_identity(24, 0.005),
                                                       krvtest::scaled_identity(24, 0.005),
                                                       krvtest::scaled_identity(24, 0.01)));
        spec.priors.push_back(1.0 / 16);
    }
    return spec;
}

// Hann-windowed amplitude spectra of the signal, hop kHop.
std::vector<std::vector<float>> frames_of(const std::vector<double>& x) {
    std::vector<std::vector<float>> frames;
    std::vector<double> block(kN), packed(kN);
    // Only whole blocks are taken and the tail is dropped: 441000 samples give 1719 frames, a
    // signal shorter than kN none.
    for (size_t start = 0; start + kN <= x.size(); start += kHop) {
        for (int i = 0; i < kN; ++i) block[size_t(i)] = x[start + size_t(i)] * (0.5 - 0.5 * std::cos(2 * M_PI * i / kN));
        spekra::realfft_double(block.data(), packed.data(), kN, 1, nullptr);
        std::vector<float> a(kN / 2 + 1);
        // The packed transform keeps its two purely real bins, DC and Nyquist, in elements 0 and
        // 1; bin k in between is the pair 2k, 2k + 1.
        a[0] = float(std::fabs(packed[0]));
        a[kN / 2] = float(std::fabs(packed[1]));
        for (int k = 1; k < kN / 2; ++k) a[size_t(k)] = float(std::hypot(packed[2 * k], packed[2 * k + 1]));
        frames.push_back(a);
    }
    return frames;
}

std::string shell_quoted(const fs::path& path) {
    std::string text(1, '\'');
    text += path.string();
    text += '\'';
    return text;
}

// Counts matching lines, not matches: a line holding the text twice counts once. A file that
// cannot be opened gives 0.
size_t count_lines(const fs::path& path, const std::string& part) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

// Seconds per stage over every frame, as run_ad runs them.
void stage_shares(const std::string& modelPath, const std::vector<std::vector<float>>& spectra, bool newton) {
    Globals g;
    g.mProc.mOutName = "stage.wav";
    const std::string options = modelPath + (newton ? ",n" : "");
    VConv_Filtre f(options.c_str(), g.mFilterLinks[0], g.mFilterChainFlag[0], true, kCombineDirect, true, false, &g,
                   0, 0);
    // Room for kN / 2 + 1 bins of two values each: 1026 values for 513 bins.
    DataFrame frame(kN + 2, kReprAmpPhase, true);
    frame.mHeader.mSampleRate = vc::kRate;
    frame.mData.resize(kN + 2);
    frame.setComplexViews();
    // The loop below reads the model, the bin and warp axes and the Leja order without setting
    // them, so the filter has to be constructed and connected first.
    f.connect(&frame);

    // The enumerators index both names and seconds, so a new stage goes before kStages and needs
    // its name at the same position.
    enum { kEnvelope, kLevinson, kLsf, kConversion, kPolynomial, kInterpolation, kStages };
    const char* names[kStages] = {"envelope", "Levinson", "LSF", "conversion", "polynomial and FFT", "interpolation"};
    double seconds[kStages] = {};
    size_t fallbacks = 0;
    // The start vectors are the filter's own members, passed by reference, so what one frame
    // leaves in them is there for the next.
    auto lsf = [&](const norvix::Vector<double>& a, norvix::Vector<double>& out, norvix::Vector<double>& sa,
                   norvix::Vector<double>& sb) {
        if (!newton) return poly2lsf_cm(a, out);
        try {
            poly2lsf_newton(a, out, sa, sb, 1e-12, 64, true);
        } catch (const norvix::error&) {
            // A frame that falls back pays for both methods: the failed Newton attempt and the
            // companion matrix are both charged to the LSF stage.
            ++fallbacks;
            poly2lsf_cm(a, out);
        }
    };
    for (const std::vector<float>& a : spectra) {
        for (int k = 0; k <= kN / 2; ++k) frame.mRealView[k] = a[size_t(k)];
        auto t = Clock::now();
        // Charges the time since the previous lap to one stage and restarts the clock, so each
        // step between two laps belongs to the later one. Copying the spectrum into the frame
        // happens before the clock starts and is not counted.
        auto lap = [&](int stage) {
            const auto now = Clock::now();
            seconds[stage] += std::chrono::duration<double>(now - t).count();
            t = now;
        };
        f.mTrueEnv.mBandLimit = 1.0;
        f.mTrueEnv.getTrueEnv(frame.mRealView, f.mInEnv, f.mEnvPrecision, f.frameOrder(), nullptr);
        // The estimator delivers the natural logarithm of the envelope; the power spectrum and the
        // final division need linear amplitudes.
        for (int k = 0; k < f.mInEnv.size(); ++k) f.mInEnv[k] = std::exp(f.mInEnv[k]);
        lap(kEnvelope);
        f.mPowerSpec.resize(kN);
        for (int k = 0; k <= kN / 2; ++k) f.mPowerSpec[k] = double(f.mInEnv[k]) * f.mInEnv[k];
        // Mirrors the upper half (bin 513 takes bin 511, bin 1023 takes bin 1). The inverse
        // transform of this even power spectrum is the real autocorrelation that levinson works
        // on.
        for (int k = kN / 2 + 1; k < kN; ++k) f.mPowerSpec[k] = f.mPowerSpec[kN - k];
        f.mAutocorr = norvix::ifft_vec(f.mPowerSpec, nullptr);
        f.mRecoPoly.resize(25);
        // The root of the prediction error is the gain of the all-pole model; fabs keeps a result
        // rounded below zero from turning into NaN.
        const float gain = float(std::sqrt(std::fabs(levinson(f.mAutocorr.halfRealView(), f.mRecoPoly))));
        lap(kLevinson);
        lsf(f.mRecoPoly, f.mRecoLsf, f.mNewtonStartRecoA, f.mNewtonStartRecoB);
        lap(kLsf);
        f.mRecoFeatures.resize(25);
        f.mRecoFeatures[0] = gain;
        // Shifted by one because the gain holds slot 0, the layout the model's recognition means
        // were built with.
        for (int k = 0; k < 24; ++k) f.mRecoFeatures[k + 1] = float(f.mRecoLsf[k]);
        f.mModel->convert(f.mRecoFeatures, f.mRecoLsf, f.mConvLsf);
        lap(kConversion);
        lsf2poly(f.mConvLsf, f.mConvPoly, f.mLejaOrder);
        const norvix::Vector<std::complex<double>> s = norvix::fft_vec(f.mConvPoly, kN, nullptr);
        f.mConvEnv.resize(kN / 2 + 1);
        // The converted all-pole envelope is gain / |A|, with the 25 coefficients zero-padded to
        // kN. The gain is the source frame's, so conversion changes the shape and not this factor.
        for (int k = 0; k <= kN / 2; ++k) f.mConvEnv[k] = gain / float(std::abs(s[k]));
        lap(kPolynomial);
        norvix::interp1m(f.mBinAxis, f.mConvEnv, f.mWarpAxis, f.mConvEnvBins);
        // Both envelopes are read at the same warped positions, so the division below compares
        // matching points.
        norvix::interp1m(f.mBinAxis, norvix::absolute_values(f.mInEnv), f.mWarpAxis, f.mInEnvBins);
        f.mConvGain.resize(kN / 2 + 1);
        for (int k = 0; k <= kN / 2; ++k) f.mConvGain[k] = f.mConvEnvBins[k] / f.mInEnvBins[k];
        lap(kInterpolation);
    }
    // The percentages refer to the sum of the timed stages, not to the wall time of the loop.
    double total = 0.0;
    for (double s : seconds) total += s;
    std::printf("%s: %zu frames, %.1f us per frame, fallbacks %zu\n", newton ? "newton" : "companion",
                spectra.size(), 1e6 * total / double(spectra.size()), fallbacks);
    for (int i = 0; i < kStages; ++i) std::printf("  %-20s %5.1f %%\n", names[i], 100.0 * seconds[i] / total);
}

}  // namespace

int main(int argc, char** argv) {
    // Resolving the running executable makes the default korvane path independent of the working
    // directory.
    const fs::path self = fs::canonical("/proc/self/exe").parent_path();
    const fs::path korvane = argc > 1 ? fs::path(argv[1]) : self / ".." / "bin" / "korvane";
    const fs::path work = fs::temp_directory_path() / "krv_vconv_bench";
    fs::create_directories(work);

    const std::vector<double> vowel = vc::vowel(kSeconds);
    benchio::write_mono_wav(work / "vowel.wav", vowel, vc::kRate);
    const fs::path model = work / "model16.bin";
    krvtest::write_conversion_model(model.string(), sixteen_components());

    std::printf("10 s vowel at 44.1 kHz, 16 components, D_r = 25, D_t = 24, -M1024 -N1024 hop 256\n");
    const std::string in = shell_quoted(work / "vowel.wav");
    std::string plainArguments = "-A -Z -S ";
    plainArguments += in;
    plainArguments += ' ';
    plainArguments += shell_quoted(work / "plain.wav");
    const double plain = benchio::timed_program(korvane.string(), plainArguments);
    std::printf("without the filter: real-time factor %.3f\n", plain / kSeconds);
    for (const char* method : {"c", "n"}) {
        const fs::path err = work / (std::string("err-") + method + ".txt");
        // Built by hand because the run's standard error has to land in a file, where the fallback
        // messages are counted afterwards.
        std::string command = shell_quoted(korvane);
        command += " -A -Z -S ";
        command += in;
        command += " -Fvconv ";
        command += shell_quoted(model.string() + "," + method);
        command += ' ';
        command += shell_quoted(work / "out.wav");
        command += " >/dev/null 2>";
        command += shell_quoted(err);
        const auto start = Clock::now();
        const int status = std::system(command.c_str());
        // Includes starting the shell and the program and the file access; 2.5 s for the 10 s
        // vowel gives a factor of 0.25.
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("-Fvconv %s: %sreal-time factor %.3f, fallbacks %zu\n", method,
                    status == 0 ? "" : "(run failed) ", t / kSeconds, count_lines(err, "Fall back"));
    }
    const std::vector<std::vector<float>> spectra = frames_of(vowel);
    stage_shares(model.string(), spectra, false);
    stage_shares(model.string(), spectra, true);
    return 0;
}
