// Transient options: the transient detection of input 1 ("-td_"), the processing of detected
// transients ("-tr_", "-trmdlp", "-trmdle") and the peak ratio used with them.
// Range-checked values are stored first and checked afterwards.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "driver/leccmd_forms.h"
#include "driver/leccmd_scan.h"
#include "dsp/erf_approx.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace leccmd {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The next comma after p, or null.
const char* next_comma(const char* p) { return p ? std::strchr(p, ',') : nullptr; }

}  // namespace

// Reads "lo[,hi]". Without a comma hi keeps its former value and is still tested against the new
// lo. "500,200" is refused, "500,0" passes.
void read_transient_band(const char* text, float& lo, float& hi) {
    lo = to_float(text);
    if (const char* comma = std::strchr(text, ',')) hi = to_float(comma + 1);
    // An upper bound of 0 or less means none.
    if (!(0 <= lo && lo <= 100000) || !(hi <= 0 || hi >= lo)) {
        std::string message;
        fail_text(format_string(message, lang_getmessage("leccmd:parameter_tdband"), lo, hi));
    }
}

// Reads "spec,b1,b2,b0": the third number goes to the front of the array and is read as an
// integer. "x,0.5,2,1.7" gives the spec "x" and beatpos {1, 0.5, 2}. Numbers not given leave their
// elements unchanged, and without a comma the whole text is the spec.
void read_beat_positions(const std::string& text, std::string& spec, float beatpos[3]) {
    const char* begin = text.c_str();
    const char* first = next_comma(begin);
    if (first) {
        beatpos[1] = to_float(first + 1);
        if (const char* second = next_comma(first + 1)) {
            beatpos[2] = to_float(second + 1);
            if (const char* third = next_comma(second + 1)) beatpos[0] = static_cast<float>(to_int(third + 1));
        }
    }
    spec.assign(begin, first ? first : begin + text.size());
}

// Up to six fields are read in a fixed order: "8,0.5,2" sets the first three and leaves the
// others. Apart from the first, they are checked after all are read, so kept values are tested
// along with new ones.
void read_harmonic_bands(const char* text, AnalysisParams& a) {
    a.mTdHarmbdN = to_int(text);
    if (a.mTdHarmbdN < 0 || a.mTdHarmbdN > 100) fail_ranged(0, 100, " -td_harmbd::1 ", a.mTdHarmbdN);
    // Fields not given keep their values.
    const char* field = text;
    // Moves field behind the next comma. Once the commas run out it stays null, since next_comma
    // passes null through, and the remaining reads are skipped. An empty field between two commas
    // counts as given and reads as 0.
    auto nextField = [&field]() {
        field = next_comma(field);
        if (field) ++field;
        return field != nullptr;
    };
    if (nextField()) a.mTdHarmbdBw = to_float(field);
    if (nextField()) a.mTdHarmbdThresh = to_float(field);
    if (nextField()) a.mTdHarmbdCrit = to_int(field);
    if (nextField()) a.mTdHarmbdCover = to_float(field);
    if (nextField()) a.mTdHarmbdInteg = to_float(field);

    const float bw = a.mTdHarmbdBw, thresh = a.mTdHarmbdThresh, cover = a.mTdHarmbdCover;
    // The negated form refuses NaN, for which both comparisons are false.
    if (!(0 <= bw && bw <= 10)) fail_rangef(0, 10, " td_harmbd:2 bwfac", bw);
    // A threshold of 0 or less switches the test off; a real one lies in [1, 20].
    if (!(thresh <= 0 || (1 <= thresh && thresh <= 20))) fail_rangef(-1, 20, " -td_harmbd:3 thresh ", thresh);
    if (a.mTdHarmbdCrit != 0 && a.mTdHarmbdCrit != 1) fail_ranged(0, 1, " -td_harmbd:4 criterion ", a.mTdHarmbdCrit);
    // The coverage must stay below 1; the bound itself is refused.
    if (!(0 <= cover && cover < 1)) fail_rangef(0, 1, " -td_harmbd:5 coverage ", cover);
    if (!(a.mTdHarmbdInteg >= 0)) fail_rangef(0, kInfinity, " -td_harmbd:6 integration ", a.mTdHarmbdInteg);
}

// "0.01-0.05,1-4,0.5" fills model with {0.01, 0.05, 1, 4, 0.5}. A single value stands for both
// ends of its range: "0.01,2" gives {0.01, 0.01, 2, 2} and leaves model[4] as it was. Elements are
// written as they are read, before their checks.
void read_transient_model(const char* text, const char* option, double model[5]) {
    auto fail = [option](const char* key) {
        std::string message;
        fail_text(format_string(message, lang_getmessage(key), option));
    };
    // a[-b],c[-d][,e]
    model[0] = to_real(text);
    // Also catches a text without a number, which reads as 0.
    if (!(model[0] > 0)) fail("leccmd:mdl-invalid");
    const char* comma = std::strchr(text, ',');
    if (!comma) fail("leccmd:mdl-noamp");
    // The search ends at the comma; in "0.01,1-4" the dash of the second field would otherwise be
    // taken for one in the first.
    const char* dash = static_cast<const char*>(std::memchr(text, '-', comma - text));
    model[1] = dash ? to_real(dash + 1) : model[0];
    if (!(model[1] >= model[0])) fail("leccmd:mdl-invalid");

    const char* amplitude = comma + 1;
    const char* second = std::strchr(amplitude, ',');
    // Ends the search for the dash before the third field in the same way.
    const size_t amplitudeLength = second ? second - amplitude : std::strlen(amplitude);
    model[2] = to_real(amplitude);
    if (!(model[2] > 0)) fail("leccmd:mdl-invalid");
    dash = static_cast<const char*>(std::memchr(amplitude, '-', amplitudeLength));
    model[3] = dash ? to_real(dash + 1) : model[2];
    if (!(model[3] >= model[2])) fail("leccmd:mdl-invalid");

    // The exponent matters only for a range of durations or amplitudes.
    if ((model[1] > model[0] || model[3] > model[2]) && second) {
        // Reached only with a range and a third field: in "0.01,2,0" both are single values, so
        // the 0 is neither read nor refused.
        model[4] = to_real(second + 1);
        if (!(model[4] > 0)) fail("leccmd:mdl-invalid");
    }
}

namespace {

AnalysisParams& input1(Scan& scan) { return scan.settings.mAnalysis[0]; }

// The option's name is evaluated before take moves the cursor, so a message about a missing value
// names the option.
const char* takeValue(Scan& scan) { return scan.take(ValueTest::Present, scan.argument()); }

// Stores a real and checks it against [lower, upper]; NaN fails.
void storeInRange(Scan& scan, float& field, double lower, double upper, double shownLower = NAN) {
    // Saved because takeValue moves the cursor. shownLower changes the message only, not the test;
    // its default NaN means "show lower", since it cannot be confused with a real bound.
    const char* option = scan.argument();
    field = to_float(takeValue(scan));
    if (!(lower <= field && field <= upper)) fail_rangef(std::isnan(shownLower) ? lower : shownLower, upper, option, field);
}

void peakSynchronousAnalysis(Scan& scan, const char*) {
    // Presets three settings that also have options of their own, so the order counts: "-td_psa
    // -td_hoff 2" ends with 2, "-td_hoff 2 -td_psa" with 0.
    AnalysisParams& a = input1(scan);
    a.mTdInt = 0;
    a.mPdMinmax = 1.5f;
    a.mTdHoff = 0;
}

// The text is stored as typed, without being read as a number here.
void amplitudeFactor(Scan& scan, const char*) { input1(scan).mTdAmpfac = takeValue(scan); }
void evaluationExponent(Scan& scan, const char*) { input1(scan).mTdEvexp = to_float(takeValue(scan)); }
void maximumKeep(Scan& scan, const char*) { input1(scan).mTdMaxkeep = to_real(takeValue(scan)); }

void evaluationStrength(Scan& scan, const char*) {
    // Some values between 0 and 50 are refused too: 7 has both low bits set and 24 has both bits 3
    // and 4 set, while 18 = 16 + 2 passes.
    int& n = input1(scan).mTdEvstre;
    n = to_int(takeValue(scan));
    // Bits 0-1 and bits 3-4 each choose one of three variants.
    if (n < 0 || n > 50 || (n & 3) == 3 || (n & 0x18) == 0x18) fail_ranged(0, 50, "-td_evstre", n);
}

void offset(Scan& scan, const char*) { storeInRange(scan, input1(scan).mTdHoff, -20, 20); }
void forceRelax(Scan& scan, const char*) { input1(scan).mTdForceRelax = true; }
void minimumRenewal(Scan& scan, const char*) { input1(scan).mTdMinren = takeValue(scan); }

void beatPositions(Scan& scan, const char*) {
    // One value can serve both inputs; an input without a part of its own keeps its spec and
    // positions.
    const SplitValue v = split_value(takeValue(scan), false);
    for (int k = 0; k < 2; ++k) {
        if (!v.given[k]) continue;
        AnalysisParams& a = scan.settings.mAnalysis[k];
        read_beat_positions(v.text[k], a.mTdBeatposSpec, a.mTdBeatpos);
    }
}

void keepScaling(Scan& scan, const char*) { input1(scan).mTdKsc = to_int(takeValue(scan)) != 0; }
void durationFactor(Scan& scan, const char*) { storeInRange(scan, input1(scan).mTdDurfac, 0, 2); }
// The message shows the lower bound as a negative zero.
void minimumOffset(Scan& scan, const char*) { storeInRange(scan, input1(scan).mTdMinoff, 0, 100, -0.0); }
void activation(Scan& scan, const char*) { storeInRange(scan, input1(scan).mTdAct, 0, 20); }
void hysteresis(Scan& scan, const char*) { storeInRange(scan, input1(scan).mTdHis, -1, 20); }
void relaxTo(Scan& scan, const char*) { input1(scan).mTdRelaxto = takeValue(scan); }
void relax(Scan& scan, const char*) { input1(scan).mTdRelax = takeValue(scan); }
void minimumAmplitude(Scan& scan, const char*) { input1(scan).mTdMina = takeValue(scan); }
void noSync(Scan& scan, const char*) { input1(scan).mTdNosync = true; }

void band(Scan& scan, const char*) {
    AnalysisParams& a = input1(scan);
    read_transient_band(takeValue(scan), a.mTdBandLo, a.mTdBandHi);
}

void threshold(Scan& scan, const char*) {
    float& g = input1(scan).mTdG;
    g = to_float(takeValue(scan));
    // Both ends are excluded here, whereas storeInRange accepts its bounds.
    if (!(0 < g && g < 10)) fail_rangef(0, 10, "-td_G", g);
}

// The threshold in standard deviations that a detection confidence asks for.
void confidence(Scan& scan, const char*) {
    float& g = input1(scan).mTdG;
    // A normal variable lies within sqrt(2) * erfinv(c) standard deviations with probability c, so
    // a confidence of 0.95 gives about 1.96. The field is that of "-td_G", and the later option
    // wins.
    g = to_float(std::sqrt(2.0) * erfinv(to_float(takeValue(scan))));
    // The limits apply to g but are shown as confidences through the inverse, erf(g / sqrt(2));
    // for the upper one, 10 / sqrt(2) is 7.071068.
    if (!(0 < g && g < 10))
        fail_rangef(erfFloat(0), erfFloat(7.071068f), "-td_conf", erfFloat(static_cast<float>(g / std::sqrt(2.0))));
}

void integration(Scan& scan, const char*) { input1(scan).mTdInt = to_int(takeValue(scan)); }

void harmonicBands(Scan& scan, const char*) { read_harmonic_bands(takeValue(scan), input1(scan)); }

void entropyCount(Scan& scan, const char*) { storeInRange(scan, input1(scan).mTdNument, 2, 44000); }
void detectionThreshold(Scan& scan, const char*) { storeInRange(scan, input1(scan).mTdThresh, 1, 10); }
void declick(Scan& scan, const char*) { input1(scan).mTdDeclick = to_float(takeValue(scan)); }

void peakRatio(Scan& scan, const char*) {
    float& ratio = input1(scan).mPdMinmax;
    // The Numeric test turns away words such as a file name before they are read. This is the
    // field that "-td_psa" sets to 1.5.
    ratio = to_float(scan.take(ValueTest::Numeric, scan.argument()));
    if (!(ratio >= 1)) fail_rangef(1, kInfinity, "-pd_minmax", ratio);
}

void voicedEnergy(Scan& scan, const char*) { input1(scan).mTrVure = to_float(takeValue(scan)); }
void transientFilter(Scan& scan, const char*) { input1(scan).mTrFilt = to_float(takeValue(scan)); }

void transientModel(Scan& scan, double model[5]) {
    const char* option = scan.argument();
    Globals& g = scan.settings;
    // The flags are set before the value is read. At completion, "-transmo 2" can clear the last
    // two again.
    g.mProc.mTransFlag = true;
    g.mTransposing = true;
    g.mProc.mDilationGiven = true;
    read_transient_model(takeValue(scan), option, model);
}

// The array is passed as a pointer into the settings, so read_transient_model writes straight into
// mProc.
void modelDuration(Scan& scan, const char*) { transientModel(scan, scan.settings.mProc.mTrMdlP); }
void modelEnergy(Scan& scan, const char*) { transientModel(scan, scan.settings.mProc.mTrMdlE); }

const LongOption kLong[] = {
    {"-td_psa", Match::Exact, peakSynchronousAnalysis},
    {"-td_ampfac", Match::Exact, amplitudeFactor},
    {"-td_evexp", Match::Exact, evaluationExponent},
    {"-td_maxkeep", Match::Exact, maximumKeep},
    {"-td_evstre", Match::Exact, evaluationStrength},
    {"-td_hoff", Match::Exact, offset},
    {"-td_forcerelax", Match::Exact, forceRelax},
    {"-td_minren", Match::Exact, minimumRenewal},
    {"-td_beatpos", Match::Exact, beatPositions},
    {"-td_ksc", Match::Exact, keepScaling},
    {"-td_durfac", Match::Exact, durationFactor},
    {"-td_minoff", Match::Exact, minimumOffset},
    {"-td_act", Match::Exact, activation},
    {"-td_his", Match::Exact, hysteresis},
    {"-td_relaxto", Match::Exact, relaxTo},
    {"-td_relax", Match::Exact, relax},
    {"-td_mina", Match::Exact, minimumAmplitude},
    {"-td_nosync", Match::Exact, noSync},
    {"-td_band", Match::Exact, band},
    {"-td_G", Match::Exact, threshold},
    {"-td_conf", Match::Exact, confidence},
    {"-td_int", Match::Exact, integration},
    {"-td_harmbd", Match::Exact, harmonicBands},
    {"-td_nument", Match::Exact, entropyCount},
    {"-td_thresh", Match::Exact, detectionThreshold},
    {"-td_declick", Match::Exact, declick},
    {"-pd_minmax", Match::Exact, peakRatio},
    {"-tr_vure", Match::Exact, voicedEnergy},
    {"-tr_filt", Match::Exact, transientFilter},
    {"-trmdlp", Match::Exact, modelDuration},
    {"-trmdle", Match::Exact, modelEnergy},
};

}  // namespace

// extern gives the const object external linkage, without which other files could not refer to it.
// The empty braces mean that this group has no letter options.
extern const OptionGroup kTransientOptions{"transients", kLong, {}};

}  // namespace leccmd
