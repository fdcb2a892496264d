// Synthesis options: oversampling of analysis and synthesis, shape-invariant processing,
// phase randomisation, the residual, the resampler and the inter-channel phase synchronisation.
#include <algorithm>
#include <cstring>

#include "driver/leccmd_forms.h"
#include "driver/leccmd_scan.h"
#include "runtime/cnumber.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace leccmd {

// Reads "A[/As][,[S][/Ss][,skip]]" from left to right; a field left out is derived from those
// before it. The text "8" gives 8 for analysis, synthesis and both starts, and a skip of 1.33 * 8
// = 10.64. The range tests are written as !(in range) so that NaN is refused too.
Oversampling read_oversampling(const char* text) {
    const char* p = text;
    // Leaves p on the first character after the number, so that the code below can decide by the
    // separator standing there.
    auto number = [&p]() {
        const char* end = nullptr;
        const double value = krv::c_strtod(p, &end);
        p = end;
        return value;
    };
    Oversampling o;
    const double a = number();
    o.analysis = a;
    if (!(2 <= a && a <= 64.0001)) fail_rangef(2, 64, "-oversamp", a);
    o.analysisStart = a;
    if (*p == '/') {
        ++p;
        // A negative start passes the test below and from then on counts as "not given": the
        // synthesis start then follows the synthesis oversampling.
        o.analysisStart = number();
        if (!(o.analysisStart <= a))
            fail_text("refuse to set analyzer oversampling for startup larger than standard analyzer oversampling");
    }
    // Small factors still get a skip of 6: a = 4 gives only 5.32.
    const double defaultSkip = std::max(1.33 * a, 6.0);
    if (*p != ',') {
        o.synthesis = a;
        o.synthesisStart = o.analysisStart < 0 ? a : o.analysisStart;
        o.skip = defaultSkip;
        return o;
    }
    ++p;
    // The synthesis field may be empty: "8,,4" keeps 8 and goes on to a skip of 4, "8,/4" changes
    // just the start.
    double s = a;
    if (*p != ',' && *p != '/') {
        s = number();
        if (!(1.5 <= s && s <= 64.0001)) fail_rangef(3, 64, "-oversamp x,minsynt,x", s);
        if (s > a) fail_text("refused to set synthesizer oversampling larger than analyzer oversampling");
    }
    o.synthesis = s;
    if (*p == '/') {
        ++p;
        o.synthesisStart = number();
        if (!(o.synthesisStart <= s))
            fail_text(
                "refuse to set synthesizer oversampling for startup larger than standard  synthesizer oversampling");
    } else {
        // Keeps the analysis's ratio of start to standard value: "8/4,6" gives 6 * 4 / 8 = 3. The
        // first range test has made a at least 2, so the division is defined.
        o.synthesisStart = o.analysisStart >= 0 ? s * o.analysisStart / a : s;
    }
    o.skip = defaultSkip;
    if (*p == ',') {
        ++p;
        o.skip = number();
        if (!(3 <= o.skip && o.skip <= 64.00001)) fail_rangef(3.9, 64, "-oversamp x,syntskip", o.skip);
    }
    return o;
}

// Turns "1200,1,2" into the value 1200 and the channels {0, 1}. The conversions stop at a comma,
// so the fields are read in place.
PhaseSyncValue read_phase_sync(const char* text) {
    PhaseSyncValue value;
    value.icps = to_real(text);
    if (!(value.icps <= 10000)) fail_rangef(0, 10000, "-icps", value.icps);
    for (const char* comma = std::strchr(text, ','); comma; comma = std::strchr(comma + 1, ',')) {
        const int channel = to_int(comma + 1);
        // An empty field or one without a number reads as 0 and is refused here, which keeps
        // negative indices out of the list.
        if (channel < 1) fail_rangei(1, 10000, "-icps channel list", channel);
        value.channels.push_back(channel - 1);
    }
    return value;
}

namespace {

void oversampling(Scan& scan, const char*) {
    // The whole value is read into a local first, so a refused text leaves the five settings as
    // they were.
    const Oversampling o = read_oversampling(scan.take(ValueTest::Present, "-oversamp"));
    Globals& g = scan.settings;
    g.mOversamp = o.analysis;
    g.mOversampStart = o.analysisStart;
    g.mSynOversamp = o.synthesis;
    g.mSynOversampStart = o.synthesisStart;
    g.mSynSkip = o.skip;
}

float takeReal(Scan& scan, ValueTest test, const char* missingName) {
    return to_float(scan.take(test, missingName));
}

void shapeRandom(Scan& scan, const char*) {
    scan.settings.mProc.mShRand = scan.take(ValueTest::Present, scan.argument());
}

void shapeIntensity(Scan& scan, const char*) {
    scan.settings.mProc.mShIntth = takeReal(scan, ValueTest::Present, scan.argument());
}

void shapeAmplitudeSum(Scan& scan, const char*) {
    // Fetched before the value is taken: after that the cursor stands on the value, and argument()
    // would put the value into the message as the option's name.
    const char* option = scan.argument();
    float& threshold = scan.settings.mProc.mShAmpsumth;
    threshold = takeReal(scan, ValueTest::Present, option);
    if (!(0 <= threshold && threshold <= 1)) fail_rangef(0, 1, option, threshold);
}

void shapeOverlap(Scan& scan, const char*) {
    const char* option = scan.argument();
    const int mode = to_int(scan.take(ValueTest::Present, option));
    if (mode < 0 || mode > 2) fail_range(0, 2, option, mode);
    scan.settings.mProc.mShOvmod = mode;
}

// 0, 1, 2 or a power of two: the synthesis sizes its tables from it.
void shape(Scan& scan, const char*) {
    // n & (n - 1) clears the lowest set bit and so is 0 for a power of two: 8 & 7 = 0 passes, 12 &
    // 11 = 8 is refused.
    const int n = to_int(scan.take(ValueTest::Present, scan.argument()));
    scan.settings.mProc.mShape = n;
    if (n < 0 || (n >= 3 && (n & (n - 1)) != 0)) {
        std::string message;
        fail_text(format_string(message, lang_getmessage("leccmd:parametershape"), n));
    }
}

void randomStart(Scan& scan, const char*) {
    scan.settings.mProc.mRndStval = takeReal(scan, ValueTest::Numeric, "-rnd_stval");
}

void randomForce(Scan& scan, const char*) { scan.settings.mProc.mRndForce = true; }
void forceOriginalPhases(Scan& scan, const char*) { scan.settings.mProc.mForceOrigPhases = true; }

void randomVoicedKeep(Scan& scan, const char*) {
    const int value = to_int(scan.take(ValueTest::Numeric, "-rnd_vufke"));
    // Records that the option was given, so that a value of 0 can be told from no option.
    scan.settings.mProc.mRndVufkeSet = true;
    scan.settings.mProc.mRndVufke = value != 0;
}

void randomFrequency(Scan& scan, const char*) {
    // Kilohertz become hertz: "4" is stored as 4000.
    scan.settings.mProc.mRndFreq = to_float(to_real(scan.take(ValueTest::Numeric, "-rnd_ff")) * 1000);
}

void randomNormalisedFrequency(Scan& scan, const char*) {
    // Writes the same field as "-rnd_ff", so the later of the two wins. A value of 0.5 gives
    // 11025.
    scan.settings.mProc.mRndFreq = to_float(to_real(scan.take(ValueTest::Numeric, "-rnd_nfbp")) * 22050);
    print_warning("\n*** WARNING: %s\n",
                  "interpretation of -rnd_nfbp flag has been changed. Normalized frequency reference is now 22kHz.  "
                  "-rnd_nfbp will soon be removed, use -rnd_ff and specify maximum randomization frequency in kHz");
}

void randomSinusoids(Scan& scan, const char*) {
    scan.settings.mProc.mRndSin = takeReal(scan, ValueTest::Present, scan.argument());
}

void randomVoiced(Scan& scan, const char*) {
    scan.settings.mProc.mRndVoi = takeReal(scan, ValueTest::Present, scan.argument());
}

void randomPolynomial(Scan& scan, const char*) { scan.settings.mProc.mRndCalcPoly = true; }
void synthesisTransients(Scan& scan, const char*) { scan.settings.mAnalysis[0].mSynTr = true; }

void synthesisResidual(Scan& scan, const char*) {
    int& level = scan.settings.mProc.mSynSub;
    level = to_int(scan.take(ValueTest::Present, scan.argument()));
    if (level < 0 || level > 100) fail_ranged(0, 100, "-synsub", level);
}

// Matched by prefix, so whatever follows "-resW" in the argument ends up here; no value is taken
// and nothing is stored.
void resamplerWindow(Scan&, const char*) { fatal_error("\n*** ERROR: %s\n", lang_getmessage("leccmd:reswindow")); }

void resamplerReference(Scan& scan, const char*) {
    scan.settings.mProc.mResM = to_real(scan.take(ValueTest::Present, scan.argument()));
}

void resamplerStopBand(Scan& scan, const char*) {
    scan.settings.mProc.mResS = to_real(scan.take(ValueTest::Present, "-resS"));
}

void phaseSyncChannels(Scan& scan, const char*) {
    // With NotOption a following option is reported as a missing value instead of being read as 0.
    const bool on = to_int(scan.take(ValueTest::NotOption, scan.argument())) != 0;
    for (InputParams& input : scan.settings.mInput) input.mSyncPc = on;
}

void interChannelPhaseSync(Scan& scan, const char*) {
    ProcessingParams& proc = scan.settings.mProc;
    const char* next = scan.peekNext();
    // The value is optional and is recognised by its first digit. Otherwise the next argument,
    // perhaps an option or a file name, is left for the scanner and 1200 is used.
    if (!next || !(next[0] >= '0' && next[0] <= '9')) {
        proc.mIcps = 1200;
        return;
    }
    const PhaseSyncValue value = read_phase_sync(scan.takeNext());
    // Repeating the option replaces this value but appends to the channels already listed.
    proc.mIcps = value.icps;
    // Each channel is made 0-based once, as it is appended.
    proc.mIcpsChannels.insert(proc.mIcpsChannels.end(), value.channels.begin(), value.channels.end());
}

// The handlers are local to this file, so a new one can be reached only through a row here.
const LongOption kLong[] = {
    {"-oversamp", Match::Exact, oversampling},
    {"-sh_rand", Match::Exact, shapeRandom},
    {"-sh_intth", Match::Exact, shapeIntensity},
    {"-sh_ampsumth", Match::Exact, shapeAmplitudeSum},
    {"-sh_ovmod", Match::Exact, shapeOverlap},
    {"-shape", Match::Exact, shape},
    {"-rnd_stval", Match::Exact, randomStart},
    {"-rnd_force", Match::Exact, randomForce},
    {"-force_orig_phases", Match::Exact, forceOriginalPhases},
    {"-rnd_vufke", Match::Exact, randomVoicedKeep},
    {"-rnd_ff", Match::Exact, randomFrequency},
    {"-rnd_nfbp", Match::Exact, randomNormalisedFrequency},
    {"-rnd_sin", Match::Exact, randomSinusoids},
    {"-rnd_voi", Match::Exact, randomVoiced},
    {"-rnd_calcpoly", Match::Exact, randomPolynomial},
    {"-syntr", Match::Exact, synthesisTransients},
    {"-synsub", Match::Exact, synthesisResidual},
    {"-resW", Match::Prefix, resamplerWindow},
    {"-resM", Match::Exact, resamplerReference},
    {"-resS", Match::Exact, resamplerStopBand},
    {"-sync_pc", Match::Exact, phaseSyncChannels},
    {"-icps", Match::Exact, interChannelPhaseSync},
};

}  // namespace

// A const object at namespace scope is local to its file by default; extern lets other files refer
// to this one.
extern const OptionGroup kSynthesisOptions{"synthesis", kLong, {}};

void complete_synthesis_oversampling(Scan& scan) {
    Globals& g = scan.settings;
    // Negative means still unset: read_oversampling yields at least 1.5 here and 3 for the skip.
    // The choice waits for the last argument because "-shape" may stand after any other option.
    if (g.mSynOversamp < 0) g.mSynOversamp = g.mProc.mShape != 0 ? 6 : 7;
    if (g.mSynSkip < 0) g.mSynSkip = 10;
}

// Inter-channel locking builds on the locking within each channel and pairs two channels: "-Pn"
// turns the one off, and a list of fewer than two channels leaves nothing to pair.
void complete_phase_sync(Scan& scan) {
    const ProcessingParams& proc = scan.settings.mProc;
    if (!(proc.mIcps > 0)) return;
    // Tested at the end, since "-Pn" may stand before or after "-icps".
    if (scan.phaseSwitch[0] == -1) fail_text(lang_getmessage("leccmd:icpswithoutphasesync"));
    const std::vector<int>& listed = proc.mIcpsChannels;
    // Naming no channels is accepted; the test below concerns an explicit list.
    if (listed.empty()) return;
    // Comparing with the first entry, not counting, keeps a repeated channel from passing as a
    // pair: "1200,2,2" stores {1, 1} and is refused, "1200,2,3" stores {1, 2} and passes.
    const bool paired = std::any_of(listed.begin(), listed.end(), [&](int c) { return c != listed[0]; });
    if (!paired) fail_text(lang_getmessage("leccmd:icpsonechannel"));
}

}  // namespace leccmd
