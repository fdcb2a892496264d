// Transformation options: transposition and dilation, the voice shortcuts, the filters of
// both inputs, the mixer, the amplifier, cross-synthesis and subtraction settings.
#include <cmath>
#include <cstring>

#include "driver/leccmd.h"
#include "driver/leccmd_scan.h"
#include "runtime/cnumber.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

namespace leccmd {

namespace {

// ---- Transposition and dilation

void transposeWith(Scan& scan, char code) {
    // The name is evaluated before the cursor moves on to the value. The letter tells fileornumber
    // which option the value belongs to.
    const char* value = scan.take(ValueTest::Present, scan.argument());
    fileornumber(value, code, scan.settings);
}

void trans(Scan& scan, const char*) {
    scan.settings.mTransposing = true;
    scan.settings.mProc.mDilationGiven = true;
    transposeWith(scan, 'H');
}

void transUncorrected(Scan& scan, const char*) {
    scan.settings.mTransposing = true;
    // This option leaves mDilationGiven alone; noCorrectionSeen is what keeps mTransposing set
    // when mode 2 is completed.
    scan.noCorrectionSeen = true;
    transposeWith(scan, 'h');
}

void transKeepEnvelope(Scan& scan, const char*) {
    scan.settings.mTransposing = true;
    scan.settings.mTransEnvKeep = true;
    scan.settings.mProc.mDilationGiven = true;
    transposeWith(scan, 'k');
}

void transEnvelope(Scan& scan, const char*) {
    scan.settings.mTransposing = true;
    scan.settings.mTransEnvKeep = true;
    scan.settings.mProc.mDilationGiven = true;
    transposeWith(scan, 'e');
}

void transMode(Scan& scan, const char*) {
    int mode = to_int(scan.take(ValueTest::Present, scan.argument()));
    // Other numbers than 0 and 2 become 1, so 5 selects mode 1. The result waits in scan, because
    // its effect on the flags depends on options that may still follow.
    scan.transMode = mode == 0 || mode == 2 ? mode : 1;
}

void dilation(Scan& scan, const char* attached) {
    scan.settings.mProc.mDilationGiven = true;
    // mDilationGiven is set by the transposition options as well, so the completion needs this
    // separate mark to know that "-D" itself was given.
    scan.dilationSeen = true;
    fileornumber(attached, 'D', scan.settings);
}

void ratio(Scan& scan, const char* attached) {
    // Tested first, because a test of the characters finds nothing to refuse in an empty text, and
    // to_real would turn it into 0.
    if (!*attached) fail_missing_attached(scan.argument());
    if (!is_numeric_text(attached)) fail_unknown(scan.argument());
    Globals& g = scan.settings;
    g.mTransposing = true;
    // Besides announcing mH, this keeps mTransposing set in mode 2.
    g.mHGiven = true;
    g.mProc.mH = to_real(attached);
}

// "-age", "-male", "-female": x = v * k cents, added to the transposition and taken from the
// envelope transposition, so that the envelope stays where it was.
void voiceShortcut(Scan& scan, double k, bool signChecked) {
    const char* option = scan.argument();
    const char* text = scan.take(ValueTest::Present, option);
    // These errors carry the context "checkpar::\n" where the shared fail_ functions use another,
    // so they are thrown directly; the exit value is -1 in both cases.
    auto fail = [option](const char* key) {
        std::string message;
        throw krv::ParameterError("checkpar::\n", format_string(message, lang_getmessage(key), option), -1);
    };
    const char* end = nullptr;
    const double v = krv::c_strtod(text, &end);
    // take has only shown that there is an argument; an end still at the start means that it holds
    // no number.
    if (end == text) fail("leccmd:parametermissing");
    const double x = v * k;
    // Infinite or NaN cents would fill the slots with values no later stage can use.
    if (!std::isfinite(x) || (signChecked && !(v >= 0))) fail("leccmd:badtransenv");
    // Zero returns before the flags are set, so a shortcut without effect does not switch the
    // transposition on.
    if (v == 0) return;
    Globals& g = scan.settings;
    g.mTransposing = true;
    g.mProc.mDilationGiven = true;
    g.mProc.mTransFlag = true;
    g.mBPF.slots[BPT_TRANSPOSITION].addConstant(x);
    g.mBPF.slots[BPT_ENV_TRANSPOSITION].subtractConstant(x);
}

// "-age" accepts negative values, so -10 gives -10 * -12 = 120 cents. The two options below refuse
// them, as their direction lies in the sign of k: "-female 5" gives 60 cents.
void age(Scan& scan, const char*) { voiceShortcut(scan, -12, false); }
void male(Scan& scan, const char*) { voiceShortcut(scan, -12, true); }
void female(Scan& scan, const char*) { voiceShortcut(scan, 12, true); }

// These letter options pass the attached text on unread. Case is part of the code: 'X' and 'x' are
// different settings.
void crossX(Scan& scan, const char* attached) { fileornumber(attached, 'X', scan.settings); }
void crossX2(Scan& scan, const char* attached) { fileornumber(attached, 'x', scan.settings); }
void crossY(Scan& scan, const char* attached) { fileornumber(attached, 'Y', scan.settings); }
void crossY2(Scan& scan, const char* attached) { fileornumber(attached, 'y', scan.settings); }
void crossQ(Scan& scan, const char* attached) { fileornumber(attached, 'q', scan.settings); }

// ---- Filters, mixer and amplifier

constexpr int kFilterFamily = 0x200;
// Bits 8 to 11 of a module code give its family: 523 is 0x20b and so a filter, 768 and 769 are
// 0x300 and 0x301 and so mixers.
constexpr int kMixerFamily = 0x300;
constexpr int kFrequencyShift = 523;
constexpr int kCrossMixer = 768;
constexpr int kAddMixer = 769;

void addFilter(Scan& scan, const char* type, int input) {
    const int code = get_moduletype(type);
    if ((code & 0xf00) != kFilterFamily) fail_unknown(scan.argument());
    // Looked at before it is taken, because a missing value has its own message for each input.
    // With the frequency shift, "-100" is accepted as the value.
    const char* next = scan.peekNext();
    // The frequency shift takes a plain value, which may be negative.
    if (!next || (next[0] == '-' && code != kFrequencyShift))
        fatal_error("\n*** ERROR: %s\n", lang_getmessage(input == 0 ? "leccmd:needfilterfile1" : "leccmd:needfilterfile2"));
    FilterSpec spec;
    spec.type = type;
    spec.param = scan.takeNext();
    // Repeated options append, so the list keeps the order of the command line. The subtraction
    // fields are filled in later by complete_subtraction.
    scan.settings.mFilters[input].push_back(spec);
}

void filter1(Scan& scan, const char* attached) { addFilter(scan, attached, 0); }
void filter2(Scan& scan, const char* attached) { addFilter(scan, attached, 1); }

// "-FCombine..." and "-fCombine..." write two settings whose names differ only in the case of the
// F; the last option given for a setting wins.
void combineMax1(Scan& scan, const char*) { scan.settings.mFCombineMax = 1; }
void combineMul1(Scan& scan, const char*) { scan.settings.mFCombineMax = 0; }
void combineMax2(Scan& scan, const char*) { scan.settings.mfCombineMax = 1; }
void combineMul2(Scan& scan, const char*) { scan.settings.mfCombineMax = 0; }

void mixer(Scan& scan, const char* type) {
    Globals& g = scan.settings;
    g.mGGiven = true;
    g.mProc.mMixerName = type;
    const int code = get_moduletype(type);
    g.mProc.mMixerType = code;
    if ((code & 0xf00) != kMixerFamily) {
        std::string message;
        fail_text(format_string(message, lang_getmessage("leccmd:unknow_mixer"), type));
    }
    // The parameter file is optional: a last argument after it is the output.
    const char* next = scan.peekNext();
    // In "-G<type> a b" the a is taken as the parameter file, since b still follows; in "-G<type>
    // a" it is the last argument and is left as the output.
    if (!next || next[0] == '-' || scan.isSecondToLast()) return;
    const char* file = scan.takeNext();
    if (code == kCrossMixer) {
        g.mProc.mMixFile = file;
    } else if (code == kAddMixer) {
        g.mProc.mXFile = file;
    } else {
        std::string message;
        fail_text(format_string(message, lang_getmessage("leccmd:mixaddfromfile"), file));
    }
    g.mMixFileGiven = 1;
}

void amplifier(Scan& scan, const char* type) {
    Globals& g = scan.settings;
    const char* argument = scan.argument();
    // An unknown type is refused here: the words after it would otherwise be read as other
    // arguments and refused for the wrong reason.
    const bool known = std::strcmp(type, "envelop") == 0 || std::strcmp(type, "gain") == 0 ||
                       std::strcmp(type, "filter") == 0 || std::strcmp(type, "tremolo") == 0;
    if (!known) fail_text(lang_getmessage("krv:badamptype"));
    // Applies to "envelop" too, which takes no value itself: something must follow, but it is left
    // to the scanner.
    if (!scan.peekNext()) fail_missing(argument);
    g.mAmpGiven = 1;
    g.mProc.mAmpName = type;
    // The one type with two values, first the shape and then the file. The cursor has moved by the
    // time the second is taken, hence the saved argument for its message.
    if (std::strcmp(type, "tremolo") == 0) {
        g.mProc.mTremoloShape = tremolo_shape(scan.takeNext());
        g.mProc.mAmpFile = scan.take(ValueTest::Present, argument);
        g.mAmpFileGiven = 1;
    } else if (std::strcmp(type, "gain") == 0) {
        fileornumber(scan.takeNext(), 'g', g);
    } else if (std::strcmp(type, "filter") == 0) {
        g.mProc.mAmpFile = scan.takeNext();
        g.mAmpFileGiven = 1;
    }
}

// ---- Cross-synthesis and subtraction

template <int Index>
void subtractionText(Scan& scan, const char*) {
    // The option rows hold plain function pointers, so the index has to be a template argument. It
    // must agree with the order of the array in complete_subtraction, from 0 for avsfac to 4 for
    // avdet.
    scan.subtractionTexts[Index] = scan.take(ValueTest::Present, scan.argument());
}

void subtractionGamma(Scan& scan, const char*) {
    int gamma = to_int(scan.take(ValueTest::Present, scan.argument()));
    if (gamma != 1 && gamma != 2) fail_ranged(1, 2, "-avgamma", gamma);
    scan.subtractionGamma = gamma;
}

void crossPhase(Scan& scan, const char*) {
    // Serves two spellings: a missing value is reported under "-ps_cross", a range error under the
    // name that was typed.
    const char* option = scan.argument();
    float& ps = scan.settings.mProc.mCrossPs;
    ps = to_float(scan.take(ValueTest::Present, "-ps_cross"));
    if (!(0 <= ps && ps <= 0.5f)) fail_rangef(0, 0.5, option, ps);
}

void crossExponent(Scan& scan, const char*) {
    scan.settings.mProc.mCrossExp = scan.take(ValueTest::Present, scan.argument());
}

void phaseFactor(Scan& scan, const char*) {
    float& factor = scan.settings.mAnalysis[0].mPsFac;
    factor = to_float(scan.take(ValueTest::Present, scan.argument()));
    // NaN makes both comparisons false and is therefore refused as well.
    if (!(0 <= factor && factor <= 0.9f)) fail_rangef(0, 0.9, "-ps_fac", factor);
}

void frequencyLimit(Scan& scan, const char*) {
    float& factor = scan.settings.mMaxFreqDevFac_In_filterFreqLim;
    factor = to_float(scan.take(ValueTest::Present, scan.argument()));
    if (!(factor >= -2)) fail_rangef(-1, 1e10, "-filterFreqLimFac", factor);
    print_info(",flag.mMaxFreqDevFac_In_filterFreqLim %f\n", factor);
}

const LongOption kLong[] = {
    {"-trans", Match::Exact, trans},
    {"-transnc", Match::Exact, transUncorrected},
    {"-transke", Match::Exact, transKeepEnvelope},
    {"-transenv", Match::Exact, transEnvelope},
    {"-transmo", Match::Exact, transMode},
    {"-age", Match::Exact, age},
    {"-male", Match::Exact, male},
    {"-female", Match::Exact, female},
    {"-FCombineMax", Match::Exact, combineMax1},
    {"-FCombineMul", Match::Exact, combineMul1},
    {"-fCombineMax", Match::Exact, combineMax2},
    {"-fCombineMul", Match::Exact, combineMul2},
    {"-avsfac", Match::Exact, subtractionText<0>},
    {"-avalpha", Match::Exact, subtractionText<1>},
    {"-avbeta", Match::Exact, subtractionText<2>},
    {"-avrelax", Match::Exact, subtractionText<3>},
    {"-avdet", Match::Exact, subtractionText<4>},
    {"-avgamma", Match::Exact, subtractionGamma},
    {"-cross_ps", Match::Exact, crossPhase},
    {"-ps_cross", Match::Exact, crossPhase},
    {"-cross_exp", Match::Exact, crossExponent},
    {"-ps_fac", Match::Exact, phaseFactor},
    {"-filterFreqLimFac", Match::Exact, frequencyLimit},
};

// Some long names start with these letters: read as a letter option, "-FCombineMax" would be 'F'
// with the filter type "CombineMax". Long names therefore have to be tried before these rows.
const LetterOption kLetters[] = {
    {'D', dilation}, {'H', ratio},   {'X', crossX},  {'x', crossX2},    {'Y', crossY},     {'y', crossY2},
    {'q', crossQ},   {'F', filter1}, {'f', filter2}, {'G', mixer},      {'g', amplifier},
};

}  // namespace

extern const OptionGroup kTransformOptions{"transformation", kLong, kLetters};

// ---- Completion

void complete_transposition_mode(Scan& scan) {
    // Needs the state after the last argument. "-trans 200 -transmo 2" sets mTransposing and
    // mDilationGiven and loses both here; a "-D" option would keep the second, "-transnc" or "-H"
    // the first.
    Globals& g = scan.settings;
    g.mAnalysis[0].mTransMode = scan.transMode;
    if (scan.transMode != 2) return;
    // The spectral-domain mode needs no resampler unless a ratio or an uncorrected
    // transposition asks for one.
    if (!scan.dilationSeen) g.mProc.mDilationGiven = false;
    if (!g.mHGiven && !scan.noCorrectionSeen) g.mTransposing = false;
}

void complete_subtraction(Scan& scan) {
    // The "-av" options apply to the filters of both inputs, whether they stand before or after
    // them, so their values are collected in scan and copied at the end.
    for (std::vector<FilterSpec>& filters : scan.settings.mFilters) {
        for (FilterSpec& spec : filters) {
            // Same order as the indices of subtractionText. A text that was not given is null and
            // leaves the field alone; the gamma has no such mark and is overwritten in each
            // filter.
            const char** texts[5] = {&spec.avsfac, &spec.avalpha, &spec.avbeta, &spec.avrelax, &spec.avdet};
            for (int k = 0; k < 5; ++k)
                if (scan.subtractionTexts[k]) *texts[k] = scan.subtractionTexts[k];
            spec.avgamma = scan.subtractionGamma;
        }
    }
}

void complete_envelope_transposition(Scan& scan) {
    BPFTable& table = scan.settings.mBPF;
    // Done after the last argument, because the voice shortcuts can change both slots until then.
    table.slots[BPT_TRANSPOSITION].add(table.slots[BPT_ENV_TRANSPOSITION]);
}

}  // namespace leccmd
