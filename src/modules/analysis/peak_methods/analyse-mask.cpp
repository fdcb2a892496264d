/*
 * Rates each spectral peak by how far the other peaks and the threshold in quiet mask it. The
 * inherited analysis fills a private peak frame, run_analysis copies its peaks into wider records
 * and turns the amplitudes into levels in dB, and rateFrame adds the ratings chosen by the mask
 * type. The free functions hold the formulas: those with capital F take kHz, pitchWeight and
 * perceivedFrequency take Hz. Masking is summed as amplitude and converted to dB where it is
 * compared with a level.
 */
#include "modules/analysis/peak_methods/analyse-mask.h"

#include <cmath>
#include <new>
#include <vector>

#include "runtime/langmessages.h"
#include "runtime/settings/inputparams.h"

// Position on the Bark scale for F in kHz; 1 kHz gives about 8.5.
double barkRate(double F) { return 13.0 * std::atan(0.76 * F) + 3.5 * std::atan((F / 7.5) * (F / 7.5)); }

double thresholdInQuiet(double F) {
    // In dB. The first term goes to infinity at 0 Hz, so a peak there ends up with a mask
    // amplitude of minus infinity and a pitch weight of 0.
    return 3.64 * std::pow(F, -0.8) - 6.5 * std::exp(-0.6 * (F - 3.3) * (F - 3.3)) + 0.001 * std::pow(F, 4);
}

double maskingAmplitude(double Fi, double Fj, double Lj) {
    // Towards lower frequencies masking falls by 27 dB per Bark. Towards higher ones the Bark
    // difference is negative, as is the slope at ordinary levels, and louder maskers spread
    // further: 60 dB at 1 kHz gives -12.23, a fall of 12.23 dB per Bark.
    const double slope = Fi <= Fj ? 27.0 : -24.0 - 0.23 / Fj + 0.2 * Lj;
    return std::pow(10.0, (Lj - slope * (barkRate(Fj) - barkRate(Fi))) / 20.0);
}

double pitchWeight(double M, double f) {
    if (M < 0.0) return 0.0;
    // At exactly 0 the formula's limit would give 0; the weight is full there.
    const double lambda = M > 0.0 ? 1.0 - std::exp(-M / 15.0) : 1.0;
    // d is 0 at 700 Hz, where the weight peaks. M = 15 gives 0.63 there and about 0.59 at 1400 Hz.
    const double d = f / 700.0 - 700.0 / f;
    return lambda / std::sqrt(1.0 + 0.07 * d * d);
}

double perceivedFrequency(double f, double L, double below, double above) {
    const double F = f / 1000.0;
    // A sum of exactly 0 means no masker on that side. It is treated as 0 dB, because its
    // logarithm would be infinite.
    const double Elo = below == 0.0 ? L : L - 20.0 * std::log10(below);
    const double Ehi = above == 0.0 ? L : L - 20.0 * std::log10(above);
    const double lnF = std::log(F);
    return f * (1.0 + 0.0002 * (F - 2.0) * (L - 60.0) + 0.015 * std::exp(-Elo / 20.0) * (3.0 - lnF) +
                0.03 * std::exp(-Ehi / 20.0) * (lnF + 0.36));
}

double peakLevel(float amplitude, float scale) {
    const float scaled = scale * amplitude;
    // The factor is 20 / ln 10, which turns a natural logarithm into dB. With the scale 32767 an
    // amplitude of 1 gives about 90.3 dB; silence stops at the smallest normal float, about -759
    // dB.
    return 8.685889 * std::log(static_cast<double>(std::fmax(scaled, 1.17549435e-38f)));
}

PicMask::PicMask(Module_Analyseur* owner, int channel) : TrackPic(owner, channel) {}

PicMask::~PicMask() = default;

void PicMask::init(const AnalysisParams& settings) {
    mMaskType = settings.mMaskType;
    mAmpScale = 32767.0f;
    TrackPic::init(settings);
}

void PicMask::fct_connect(Module_Analyseur* module, DataFrame* input) {
    TrackPic::fct_connect(module, input);
    mPeakFrame.reset(module->mOutFrame);
    module->mOutFrame = nullptr;
    // Sized for mNmax peaks; each step resizes it to the peaks found.
    DataFrame* out = new_dataframe(kMaskRecord * mNmax, mRepresentation, true);
    module->mOutFrame = out;
    out->mWriter = module;
    out->mHeader.mSampleRate = mPeakFrame->mHeader.mSampleRate;
}

void PicMask::rateFrame(const float* frequencies, const float* levels, int n, float* records) const {
    // The weight is derived from the mask amplitude, so asking for the weight computes the
    // amplitude as well.
    const bool amplitude = (mMaskType & (kMaskAmplitude | kMaskWeight)) != 0;
    const bool frequency = (mMaskType & kMaskFrequency) != 0;
    const bool weight = (mMaskType & kMaskWeight) != 0;
    for (int i = 0; i < n; ++i) {
        const double f = frequencies[i], Fi = f / 1000.0, L = levels[i];
        double below = 0.0, above = 0.0;
        if (amplitude || frequency)
            for (int j = 0; j < n; ++j) {
                // A peak does not mask itself. The split into below and above goes by index, so it
                // relies on peaks in ascending frequency.
                if (j == i) continue;
                const double a = maskingAmplitude(Fi, frequencies[j] / 1000.0, levels[j]);
                (j < i ? below : above) += a;
            }
        float* record = records + kMaskRecord * i;
        double M = 0.0;
        if (amplitude) {
            const double masking = below + above;
            // Threshold and masking add as powers, hence the square of the summed amplitudes. A
            // lone 60 dB peak at 1 kHz faces a threshold of about 3.4 dB and gets M near 56.6.
            M = L - 10.0 * std::log10(std::pow(10.0, thresholdInQuiet(Fi) / 10.0) + masking * masking);
            record[2] = static_cast<float>(M);
        } else {
            record[2] = -1.0f;
        }
        // The weight reads the mask amplitude as stored.
        M = record[2];
        record[3] = frequency ? static_cast<float>(perceivedFrequency(f, L, below, above)) : -1.0f;
        record[4] = weight ? static_cast<float>(pitchWeight(M, f)) : -1.0f;
    }
}

int PicMask::run_analysis(DataFrame* input, DataFrame* output) {
    DataFrame& out = *output;
    DataFrame& peaks = *mPeakFrame;
    peaks.mHeader = out.mHeader;
    // 1.
    const int status = TrackPic::run_analysis(input, &peaks);
    if (status == kNothingReady || status == kCollecting || status == kEnd) return status;
    if (mLookAhead) takeFrameIdentity(out, peaks);
    // 2.
    const int n = peaks.mData.size() / 2;
    out.resize(kMaskRecord * n);
    out.mFreq.resize(n);
    if (n == 0) return status;
    // 3.
    float* records = out.mData.data();
    // The original pairs have to be copied before the next step overwrites the peak frame's
    // amplitudes with levels.
    for (int i = 0; i < n; ++i) {
        records[kMaskRecord * i] = peaks.mData[2 * i];
        records[kMaskRecord * i + 1] = peaks.mData[2 * i + 1];
        out.mFreq[i] = peaks.mFreq[i];
    }
    out.mFreq.setOrientation(peaks.mFreq.orientation());
    // 4. Levels in place of the amplitudes.
    for (int i = 0; i < n; ++i) peaks.mData[2 * i] = static_cast<float>(peakLevel(peaks.mData[2 * i], mAmpScale));
    std::vector<float> levels(n);
    for (int i = 0; i < n; ++i) levels[i] = peaks.mData[2 * i];
    // 5.
    rateFrame(peaks.mFreq.data(), levels.data(), n, records);
    return status;
}

void PicMask::printParams(Module_Analyseur* module) {
    TrackPic::printParams(module);
    print_info("\n%s\n", lang_getmessage("analyse-mask:moduletype"));
    // The label goes by the whole value, not by single bits; 6 is 4 and 2 together.
    const char* key = mMaskType == 6   ? "analyse-mask:maskweightfreq"
                      : mMaskType == 4 ? "analyse-mask:maskweight"
                      : mMaskType == 1 ? "analyse-mask:maskamp"
                      : mMaskType == 2 ? "analyse-mask:maskfreq"
                                       : "analyse-mask:unknown";
    print_param_line(lang_getmessage("analyse-mask:masktype"), lang_getmessage(key));
}

Module_Analyseur* new_mask(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    // A type with none of the three bits would leave every rating at -1, so it is refused before
    // the module is made.
    if ((settings.mMaskType & (kMaskAmplitude | kMaskFrequency | kMaskWeight)) == 0)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("analyse-mask:badmasktype"));
    return make_analysis_module<PicMask>(settings, globals, channel, input, kModuleTypeMask, "Mask analysis module",
                                         "run_mask", "new_mask",
                                         [&](Module_Analyseur&, PicMask& mask) { mask.init(settings); });
}
