// The f0 analysis method: factory, parameter text, connection, printout and reset. The per-frame
// run is in analyse-f0-run.cpp, the confidence rating in analyse-f0-rater.cpp.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "modules/analysis/f0/analyse-f0-internal.h"
#include "modules/analysis/f0/analyse-f0-rater.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/inputparams.h"

using krv_2_99_94::ParameterError;

namespace f0analysis {

namespace {

// A token shorter than the prefix does not match, since compare then sees two strings of different
// length.
bool starts_with(const std::string& token, const char* prefix) {
    return token.compare(0, std::strlen(prefix), prefix) == 0;
}

// Where the value of a long-name token begins: after the longest leading run of characters that
// occur in the long name, so that "erb229" and "erbfreq=229" both read 229.
const char* after_name(const std::string& token, const char* longName) {
    // Only membership in the name counts, not order or repetition. Digits, the minus sign and the
    // decimal point occur in none of the names passed in, so the number itself is never eaten.
    size_t i = 0;
    while (i < token.size() && std::strchr(longName, token[i]) != nullptr) ++i;
    // The pointer refers to the token's own buffer, so it must be used while the token is alive.
    return token.c_str() + i;
}

// Lets a bare "E" or "M" select its method without overwriting the default weight with the 0 that
// atof returns for empty text.
bool has_digit(const char* text) {
    for (; *text; ++text)
        if (*text >= '0' && *text <= '9') return true;
    return false;
}

}  // namespace

int candidateCount(const std::string& token) {
    // The estimator keeps at most three candidates: anything but "n1", "n2" or "n3" is refused.
    if (token.size() == 2 && token[1] >= '1' && token[1] <= '3') return token[1] - '0';
    std::string message;
    format_string(message, lang_getmessage("analyse-f0:badfreqcount"), token.c_str());
    throw ParameterError("analyseurf0::init\n", message, -1);
}

analyseurf0::analyseurf0(Module_Analyseur* owner, int channel)
    : Fft(owner, channel), mCentre(mResults.end()), mEstimator(std::make_unique<F0>()) {}

// Defined here, where ConfidenceRater is a complete type, as deleting it through mRater requires.
analyseurf0::~analyseurf0() = default;

// Splits the text at separators and matches each token against the branches from top to bottom,
// case-sensitively. Longer prefixes must come before the single letters that would swallow them:
// "Fl" before F, "erb" before e, "max" before m. A later token overrides an earlier one for the
// same setting. Some values land in s for init to check, others go straight to the estimator, the
// rater or the members.
void analyseurf0::parseParams(const std::string& text, F0Settings& s, std::unique_ptr<ConfidenceRater>& spare) {
    static const char* const kSeparators = ",;/ ";
    auto rater = [&]() -> ConfidenceRater& {
        // The first C token takes over the spare rater if there is one, and later C tokens find
        // mRater set and change that same object.
        if (!mRater) mRater = spare ? std::move(spare) : std::make_unique<ConfidenceRater>(this);
        return *mRater;
    };
    int tokens = 0;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(kSeparators, pos)) != std::string::npos) {
        const size_t end = text.find_first_of(kSeparators, pos);
        const std::string token = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // After the last token pos is npos, and the next search from there returns npos and ends
        // the loop.
        pos = end;
        ++tokens;
        const char* t = token.c_str();
        const char first = token[0];
        if (starts_with(token, "Fl")) {
            s.Fl = static_cast<float>(std::atof(t + 2));
        } else if (first == 'F') {
            s.Fmax = static_cast<float>(std::atof(t + 1));
        } else if (starts_with(token, "erb")) {
            s.erbfreq = static_cast<float>(std::atof(after_name(token, "erbfreq=")));
        } else if (starts_with(token, "anti")) {
            s.anti = static_cast<float>(std::atof(after_name(token, "anti_harmonic_peak_weight=")));
        } else if (starts_with(token, "dip")) {
            s.dip = true;
            // Turning the histogram off is what makes init reach its method choice, where s.dip
            // and s.vi are looked at.
            mEstimator->setUseHisto(false);
        } else if (starts_with(token, "vi")) {
            s.vi = true;
            mEstimator->setUseHisto(false);
        } else if (starts_with(token, "pre")) {
            s.pre = static_cast<float>(std::atof(after_name(token, "pre_process_exp=")));
            // Remembers that the exponent was given, because the spectral method replaces a
            // missing one with 0.5 while the dip method takes s.pre as it stands.
            s.preGiven = true;
        } else if (starts_with(token, "ip")) {
            s.iprimes = static_cast<float>(std::atof(after_name(token, "iprimes_weight=")));
        } else if (starts_with(token, "dif")) {
            s.diff = static_cast<float>(std::atof(after_name(token, "diff_stat_weight=")));
        } else if (starts_with(token, "max")) {
            s.maxAbsFreqDif = static_cast<float>(std::atof(after_name(token, "max_abs_freq_dif=")));
        } else if (starts_with(token, "df")) {
            s.dfStd = static_cast<float>(std::atof(after_name(token, "df_std=")));
        } else if (first == 'E' || first == 'e') {
            if (has_digit(t + 1)) s.envwei = static_cast<float>(std::atof(t + 1));
            mEstimator->setUseHisto(false);
        } else if (first == 'M' || first == 'm') {
            if (has_digit(t + 1)) s.specma = static_cast<float>(std::atof(t + 1));
            mEstimator->setUseHisto(false);
        } else if (starts_with(token, "fm")) {
            s.f0min = static_cast<float>(std::atof(t + 2));
        } else if (starts_with(token, "sm")) {
            // Setting the lowest bit makes the length odd, so that the median window has a centre:
            // "sm4" gives 5. "sm0" gives 1, which means no smoothing, as does any negative value.
            mSmooth = std::atoi(after_name(token, "smoth")) | 1;
        } else if (starts_with(token, "cgn")) {
            s.cgnorm = static_cast<float>(std::atof(t + 3));
            mEstimator->setUseHisto(false);
        } else if (starts_with(token, "fM")) {
            s.f0max = static_cast<float>(std::atof(t + 2));
        } else if (starts_with(token, "sn")) {
            const double dB = std::atof(t + 2);
            // A negative value is ignored and leaves the 50 set by init; zero is raised to a tiny
            // positive threshold.
            if (dB >= 0) mEstimator->setNormThres(std::max(dB, 1.1920929e-07));
        } else if (first == 'n') {
            mFreqCount = candidateCount(token);
        } else if (starts_with(token, "sub")) {
            mSub = std::atoi(t + 3);
        } else if (token == "C") {
            // The bare "C" is compared as a whole, since as a prefix it would also catch "Cdem",
            // "Cnp", "Cwf" and "Cws".
            rater();
        } else if (starts_with(token, "wf")) {
            s.wfexp = static_cast<float>(std::atof(after_name(token, "wfexp=")));
            mEstimator->setUseHisto(false);
        } else if (starts_with(token, "ps")) {
            // Any nonzero number counts as on. An explicit 0 is kept apart from an absent token,
            // so "ps0" can switch off what "dip" would otherwise switch on.
            s.ps = std::atoi(after_name(token, "psalience=")) != 0 ? 1 : 0;
        } else if (token == "Cdem") {
            rater().mDemodulate = true;
        } else if (starts_with(token, "Cnp")) {
            ConfidenceRater& r = rater();
            // Giving a partial number implies demodulation, so "Cnp8" works without "Cdem".
            r.mDemodulate = true;
            r.mPartialNum = std::atoi(t + 3);
        } else if (starts_with(token, "Cwf")) {
            rater().mWindowFactor = std::atoi(t + 3);
        } else if (starts_with(token, "Cws")) {
            rater().mQuantStep = static_cast<float>(std::atof(t + 3));
        } else {
            // An unknown token only causes a warning, and parsing goes on with the next one.
            print_warning(lang_getmessage("analyse-f0:unknownpar"), t);
        }
    }
    // Reached with text made of separators alone; init does not call this method for an empty
    // text.
    if (tokens == 0) {
        std::string message;
        format_string(message, lang_getmessage("analyse-f0:badparam"), text.c_str());
        throw ParameterError("analyseurf0::init\n", message, -1);
    }
}

void analyseurf0::init(const AnalysisParams& settings) {
    // 1. A rater of an earlier init is kept aside for reuse.
    std::unique_ptr<ConfidenceRater> spare = std::move(mRater);
    // Clears the options of the earlier init, so that a reused rater starts from the same state as
    // a new one.
    if (spare) spare->resetSettings();
    mSmooth = 1;
    mFreqCount = 1;
    F0& est = *mEstimator;
    // The estimator defaults must be set before the text is parsed, because parseParams writes to
    // the estimator directly and a later reset would undo it.
    est.resetDefaults();
    est.setNormThres(50.0);
    est.setUseHisto(true);

    // 2 - 4.
    F0Settings s;
    if (!settings.mF0Params.empty()) parseParams(settings.mF0Params, s, spare);

    // 5. Amplitude and phase, no transient handling.
    AnalysisParams own = settings;
    // The changes go into a copy, so the caller's settings stay as they were and only the base
    // analysis sees these values.
    own.mSpectrumRep = kReprAmpPhase;
    own.mOTFlag = false;
    own.mP = false;
    Fft::init(own);

    // 6.
    if (s.f0min <= 0 || s.f0max <= 0 || s.Fmax <= 0)
        fatal_error(lang_getmessage("analyse-f0:f0paramerror"), static_cast<double>(s.f0max),
                    static_cast<double>(s.f0min), static_cast<double>(s.Fmax));
    // Fl is compared only when positive; zero or less passes without a check.
    if ((s.Fl > 0 && s.Fl >= s.Fmax) || s.f0min >= s.Fmax)
        fatal_error(lang_getmessage("analyse-f0:fmaxtoosmall"), static_cast<double>(s.Fmax));
    // Equal limits are refused too, as the search range would be empty.
    if (s.f0min >= s.f0max) fatal_error(lang_getmessage("analyse-f0:f0maxtoosmall"), static_cast<double>(s.f0max));

    // 7.
    est.setHarmoFloor(0.3);
    est.setTolerance(0.4f);
    est.setSubFactor(mSub);
    // Mind the argument order: the upper spectral limit comes first and the lower one last, with
    // the f0 range between them.
    est.setFreqLimits(s.Fmax, s.f0min, s.f0max, s.Fl);

    // 8. Method choice.
    if (!est.isUseHisto()) {
        // If both "vi" and "dip" were given, "vi" wins here. With the histogram off and neither
        // given, as after "E", "M", "cgn" or "wf" alone, the spectral parameters apply.
        if (s.vi)
            est.setDeviationParams(s.dfStd, s.maxAbsFreqDif, 0.0, s.wfexp, mFreqCount);
        else if (s.dip)
            est.setDIPr(s.iprimes, s.diff, s.pre, s.anti, s.wfexp, s.erbfreq, mFreqCount);
        else
            est.setSpecParams(s.specma, s.envwei, s.cgnorm, mFreqCount, s.preGiven ? s.pre : 0.5f);
    }
    // 9.
    est.setPeakSalience(s.ps >= 0 ? s.ps == 1 : s.dip);

    // 10.
    if (mFreqCount > 1) {
        // Smoothing queues one four-value record per frame and writes only that one, so it cannot
        // be combined with several candidates. The warning comes first because it prints the
        // length about to be overwritten.
        if (mSmooth > 1) {
            print_warning(lang_getmessage("analyse-f0:smoothdisabled"), mFreqCount, mSmooth);
            mSmooth = 1;
        }
        if (mRater && !est.isUseHisto()) print_warning(lang_getmessage("analyse-f0:confdisabled"), mFreqCount);
    }
    // 11.
    if (mRater) mRater->init();
}

// Needs init to have run, since the candidate count and the estimator's limits are used here.
void analyseurf0::fct_connect(Module_Analyseur* module, DataFrame* input) {
    // 1. The base analysis frame becomes the private work frame.
    Fft::fct_connect(module, input);
    mAnaFrame.reset(static_cast<AnaFrame*>(module->mOutFrame));
    // mAnaFrame now owns the frame, and clearing the module's pointer leaves it with a single
    // owner until the new output is set below.
    module->mOutFrame = nullptr;
    mSpectrum.resize(mAnaFrame->mData.size());

    // 2. The module's output: a plain data frame carrying the candidate records.
    DataFrame* out = new_dataframe(0, 0, true);
    module->mOutFrame = out;
    out->mWriter = module;
    out->mHeader.mSampleRate = mAnaFrame->mHeader.mSampleRate;
    FrameExtHeader& ext = out->mHeader.getExtHeader("analyseurf0::fct_connect");
    ext.mInfo = 6;
    // Four values per candidate: "n3" gives 12. writeCandidates uses the same layout for every
    // unsmoothed frame.
    ext.mSpecInfo.resize(4 * mFreqCount);
    mAnaFrame->mHeader.getExtHeader("analyseurf0::fct_connect").mSpecInfo.resize(4 * mFreqCount);

    // 3. Limits against the sample rate.
    F0& est = *mEstimator;
    const double nyquist = module->mInputSampleRate / 2.0;
    const double f0min = est.getF0min(), f0max = est.getF0max();
    // Both f0 limits must lie strictly below half the sample rate, for example below 4000 at a
    // rate of 8000. Unlike Fmax, they are not lowered to fit.
    if (f0min >= nyquist || f0max >= nyquist || f0min >= f0max)
        fatal_error(lang_getmessage("analyse-f0:badf0limits"), f0min, f0max);
    if (est.getFmax() >= nyquist) est.setFreqLimits(nyquist, f0min, f0max, -1.0);
    // Fmax is read again because the line above may have changed it. With f0max 5000 and Fmax
    // 4000, f0max becomes 4000; f0min stays below it, as init required f0min < Fmax.
    if (est.getF0max() > est.getFmax()) est.setFreqLimits(est.getFmax(), f0min, est.getFmax(), -1.0);

    // 4.
    est.setSampleRate(module->mInputSampleRate);
    // A real signal's spectrum has mFftSize / 2 + 1 distinct bins: 513 for a size of 1024.
    est.setFftGeometry(mFftSize, mFftSize / 2 + 1);
    // Comes after the limits, rate and geometry are final, so that the estimator is set up with
    // the values adjusted above.
    est.prepare();
    est.allocate();

    // 5.
    if (mRater) mRater->connect(input);
}

// The limits are read from the estimator, not from the parameter text, so after connection the
// adjusted values are printed.
void analyseurf0::printParams(Module_Analyseur* module) {
    Fft::printParams(module);
    const F0& est = *mEstimator;
    print_info("\n%s\n", lang_getmessage("analyse-f0:moduletype"));
    print_param_line(lang_getmessage("analyse-f0:f0min"), static_cast<double>(est.getF0min()));
    print_param_line(lang_getmessage("analyse-f0:f0max"), static_cast<double>(est.getF0max()));
    print_param_line(lang_getmessage("analyse-f0:Fmax"), static_cast<double>(est.getFmax()));
    print_param_line(lang_getmessage("analyse-f0:normthres"), static_cast<double>(est.getNormThres()));
    print_param_line(lang_getmessage("analyse-f0:Smooth"), mSmooth);
    print_param_line(lang_getmessage("analyse-f0:freqcount"), mFreqCount);
    print_param_line(lang_getmessage("analyse-f0:usehisto"), on_off_text(est.isUseHisto()));
    // The parameters below are handed to the estimator only when the histogram is off, so they are
    // printed only then.
    if (!est.isUseHisto()) {
        if (est.isDIP()) {
            print_param_line(lang_getmessage("analyse-f0:dip"), 1);
            print_param_line(lang_getmessage("analyse-f0:wfexp"), static_cast<double>(est.getWfexp()));
            print_param_line(lang_getmessage("analyse-f0:iprimes_weight"), static_cast<double>(est.getIprimesWeight()));
            print_param_line(lang_getmessage("analyse-f0:diff_stat_weight"),
                             static_cast<double>(est.getDiffStatWeight()));
        } else {
            print_param_line(lang_getmessage("analyse-f0:specma"), static_cast<double>(est.getSpecma()));
            print_param_line(lang_getmessage("analyse-f0:envwei"), static_cast<double>(est.getEnvwei()));
            print_param_line(lang_getmessage("analyse-f0:cgnorm"), static_cast<double>(est.getCgnorm()));
        }
        if (est.isPeakSalience()) {
            print_param_line("%s", lang_getmessage("analyse-f0:use_peak_salience"));
            print_param_line(lang_getmessage("analyse-f0:erb_freq_ctrl"), static_cast<double>(est.getErbFreqCtrl()));
        }
    }
    print_param_line(lang_getmessage("analyse-f0:confidence"), on_off_text(mRater != nullptr));
    // The lines below dereference the rater, which exists only if a C token asked for it.
    if (!mRater) return;
    print_param_line(lang_getmessage("analyse-f0:windowfactor"), mRater->mWindowFactor);
    print_param_line(lang_getmessage("analyse-f0:quantstep"), static_cast<double>(mRater->mQuantStep));
    print_param_line(lang_getmessage("analyse-f0:demodulate"), on_off_text(mRater->mDemodulate));
    if (mRater->mDemodulate) print_param_line(lang_getmessage("analyse-f0:partialnum"), mRater->mPartialNum);
}

void analyseurf0::reset() {
    // The candidate count stays: the output vectors keep the connection's layout.
    if (mRater) mRater->reset();
    mResults.clear();
    // Clearing the queue leaves the old iterator without a record, so it goes back to the end as
    // in the constructor.
    mCentre = mResults.end();
    // Both counters must return to zero together with the queue, because smoothedOutput tells the
    // start, middle and tail of the signal from them.
    mFrameCount = 0;
    mOutCount = 0;
    Fft::reset();
}

}  // namespace f0analysis

// The lambda holds settings by reference, so it may run only while the caller's object exists.
Module_Analyseur* new_f0(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    return make_analysis_module<f0analysis::analyseurf0>(
        settings, globals, channel, input, kModuleTypeF0, "f0 analysis module", "run_f0", "new_f0",
        [&](Module_Analyseur&, f0analysis::analyseurf0& f0) { f0.init(settings); });
}
