// Analysis method options: "-A" / "-a" with their method arguments and data-output presets,
// the phase switches "-P" / "-p" behind the spectral representation, "-ns" and "-truelpc".
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "driver/leccmd_presets.h"
#include "driver/leccmd_scan.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace leccmd {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Texts that a method argument may begin with.
bool digit(const char* t) { return is_digit(t[0]); }
bool digit_or_point(const char* t) { return is_digit(t[0]) || t[0] == '.'; }
bool digit_or_plus(const char* t) { return is_digit(t[0]) || t[0] == '+'; }
bool digit_point_or_plus(const char* t) { return digit_or_point(t) || t[0] == '+'; }
// An empty argument passes this test as well, and a negative number does not.
bool not_option(const char* t) { return t[0] != '-'; }

// The next argument when it passes the test (it is then consumed), else null.
const char* take_if(Scan& scan, bool (*test)(const char*)) {
    // An argument that fails the test stays in place, and leccmd_parse then scans it as an
    // argument of its own.
    const char* next = scan.peekNext();
    return next && test(next) ? scan.takeNext() : nullptr;
}

bool ends_with(const std::string& text, const char* tail) {
    size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

[[noreturn]] void fail_method(const char* name, int track) {
    std::string text;
    fail_text(format_string(text, "Invalid analysis method <%s> selected for analysis in track %d\n", name, track));
}

// "+<order>[Hz][,<factor>]": the order of a true envelope, in coefficients or in hertz.
void true_envelope_order(AnalysisParams& an, const char* text) {
    // "+500Hz,1.5" sets mEnvFactor from "1.5", leaves "+500Hz" as head, fills mEnvOrderHz because
    // of the suffix and sets mEnvPlus. Of the two order fields just one is written; the other
    // keeps its value.
    std::string head = text;
    if (size_t comma = head.find(','); comma != std::string::npos) {
        an.mEnvFactor = to_float(text + comma + 1);
        head.erase(comma);
    }
    if (ends_with(head, "Hz"))
        an.mEnvOrderHz = to_real(text);
    else
        an.mEnvOrder = to_int(text);
    if (text[0] == '+') an.mEnvPlus = true;
}

// The envelope of "fft": an order text ending in a digit or 'L' is kept as it is (cepstral
// envelope); anything else asks for the true envelope.
void fft_envelope(AnalysisParams& an, const char* text) {
    // "50" is stored as text with method 260, whereas "50Hz" or "50T" selects 267 with a numeric
    // order. A '+' or a factor has an effect of its own in the second case alone; in the first it
    // merely stays in the stored text.
    std::string head = text;
    size_t comma = head.find(',');
    if (comma != std::string::npos) head.erase(comma);
    // head is not empty here: the caller accepts a text only if it starts with a digit, a point or
    // '+', so the comma cannot come first.
    const char last = head.back();
    if (is_digit(last) || last == 'L' || last == 'l') {
        an.mEnvSpec = text;
        an.mEnvMethod = 260;
        return;
    }
    an.mEnvMethod = 267;
    an.mEnvTE = true;
    if (text[0] == '+') an.mEnvPlus = true;
    // One more character may follow the unit, as in "500HzT", where "Hz" is found at position 3 of
    // 6. The length test keeps size() - 3 from wrapping round.
    const bool hertz = ends_with(head, "Hz") || (head.size() >= 3 && head.compare(head.size() - 3, 2, "Hz") == 0);
    if (hertz)
        an.mEnvOrderHz = to_real(text);
    else
        an.mEnvOrder = to_int(text);
    if (comma != std::string::npos) an.mEnvFactor = to_float(text + comma + 1);
}

// Unlike true_envelope_order, this reads neither a factor after a comma nor a plus flag.
void ced_order(AnalysisParams& an, const char* text) {
    if (ends_with(text, "Hz"))
        an.mEnvOrderHz = to_real(text);
    else
        an.mEnvOrder = to_int(text);
}

// A formant count as a peak count; counts beyond the int range are held at its top.
int peak_count(double count) {
    // Converting a double beyond the int range is undefined, hence the comparison before the cast:
    // 1e30 gives 2147483647.
    return count < 2147483647.0 ? static_cast<int>(count) : 2147483647;
}

// "<letter><number>", the number with an optional sign.
const char* lettered_number(const char* text, char letter) {
    // With 'n', "n12" returns "12" and "n-3" returns "-3", but "new.wav" and "n." return null, so
    // a word that merely starts with the letter is not mistaken for a count.
    if (text[0] != letter) return nullptr;
    const char* number = text + 1;
    const char* p = number + (*number == '+' || *number == '-');
    return is_digit(p[0]) || (p[0] == '.' && is_digit(p[1])) ? number : nullptr;
}

// The next argument when it is "<letter><number>"; returns the number's text.
const char* take_lettered(Scan& scan, char letter) {
    const char* next = scan.peekNext();
    if (!next) return nullptr;
    const char* number = lettered_number(next, letter);
    if (number) scan.takeNext();
    return number;
}

// Names must match in full. An unknown one leaves through fatal_error, which throws, so no value
// is needed after the loop.
int mask_type(const char* name) {
    static const struct {
        const char* name;
        int type;
    } kTypes[] = {{"amp", 1}, {"freq", 2}, {"weight", 4}, {"all", 6}};
    for (const auto& entry : kTypes)
        if (std::strcmp(name, entry.name) == 0) return entry.type;
    fatal_error("\n*** ERROR: %s\n", lang_getmessage("leccmd:badmasktype"));
}

// The frame count of "freeze"; the statistics need at least one frame. The refusal quotes the
// text as typed, since a word reads as 0.
int freeze_count(const char* text, const char* option) {
    const int count = to_int(text);
    if (count < 1) {
        std::string name;
        fail_rangei(1, 2147483647, format_string(name, "%s frame count \"%s\"", option, text).c_str(), count);
    }
    return count;
}

// Arguments of the peak and formant methods, each taken only in its own form, in this order.
void peak_arguments(Scan& scan, const std::string& method) {
    // The order of the tests fixes the order on the command line: "-Amask freq 60 n20" gives mask
    // type 2, an amplitude factor of 0.001 and 20 peaks. An argument that does not fit the current
    // test is left for the next one.
    Globals& g = scan.settings;
    AnalysisParams& an = g.mAnalysis[0];
    DataOutputParams& out = g.mDataOut;
    const bool mask = method == "mask", pic = method == "pic";
    const bool formant = method.compare(0, 8, "formant_") == 0;
    an.mPeakAmpFac = 1;
    if (mask) {
        const char* next = scan.peekNext();
        // A word starting with 'n' is left for the peak count below. Any other letter commits to a
        // mask type, so an unknown word ends in the error of mask_type.
        if (next && is_letter(next[0]) && next[0] != 'n') an.mMaskType = mask_type(scan.takeNext());
    }
    if (mask || pic) {
        if (const char* level = take_if(scan, digit_or_point)) {
            double dB = to_real(level);
            // The level is typed as a positive number of decibels below the reference: 40 gives
            // 10^(-40/20) = 0.01, and 0 gives 1.
            an.mPeakAmpFac = dB <= 0 ? 1.0f : static_cast<float>(std::pow(10.0, -dB / 20));
        }
    }
    // Applied whether or not arguments follow. It must come before the formant_tenv branch, whose
    // envelope preset sets the data format on top of it.
    apply_f0_preset(g);
    if (mask || pic) {
        if (const char* count = take_lettered(scan, 'n')) out.mNumPeaks = std::max(to_int(count), 0);
    }
    if (pic) {
        if (const char* width = take_lettered(scan, 'w')) an.mPicWidth = to_int(width);
    }
    if (formant) {
        if (const char* count = take_lettered(scan, 'n')) {
            // The upper bound keeps the value within float range, and negative counts become 0.
            an.mFormantCount = static_cast<float>(std::clamp(to_real(count), 0.0, 1e30));
            out.mNumPeaks = peak_count(std::nearbyint(an.mFormantCount));
        }
    }
    // The peak count is rounded when no order follows but truncated when one does: "n2.7" alone
    // gives 3 peaks, and "n2.7 14" after formant_lpc gives 2. Without a typed count, the value
    // already in mFormantCount is used.
    const int truncatedCount = peak_count(an.mFormantCount);
    if (method == "formant_lpc") {
        if (const char* order = take_if(scan, digit_or_point)) {
            out.mNumPeaks = truncatedCount;
            an.mEnvSpec = order;
        }
    } else if (method == "formant_ced") {
        if (const char* order = take_if(scan, digit_or_point)) {
            out.mNumPeaks = truncatedCount;
            int value = to_int(order);
            an.mEnvOrder = value < 0 ? 45 : value;
        }
    } else if (method == "formant_tenv") {
        const char* next = scan.peekNext();
        if (next && digit_point_or_plus(next)) {
            // The envelope preset and the envelope mark depend on the next argument here; plain
            // "tenv" applies them in any case.
            out.mNumPeaks = truncatedCount;
            an.mEnvTE = true;
            apply_envelope_preset(g);
            scan.envAnalysis[0] = true;
            if (digit_or_plus(next)) true_envelope_order(an, scan.takeNext());
        }
    }
}

// Method arguments of input 1 ("-A"); false for an unknown name or a missing argument.
bool method_arguments1(Scan& scan, const std::string& name) {
    Globals& g = scan.settings;
    AnalysisParams& an = g.mAnalysis[0];
    // Just the envelope order is optional here; no data-output preset is applied and envAnalysis
    // stays unset, unlike for the lpc, ced and tenv methods.
    if (name == "fft") {
        if (const char* text = take_if(scan, digit_point_or_plus)) fft_envelope(an, text);
    } else if (name == "lpc" || name == "lpc_inv") {
        apply_lpc_preset(g);
        if (const char* text = take_if(scan, digit)) an.mEnvSpec = text;
        scan.envAnalysis[0] = true;
    } else if (name == "ced" || name == "ced_inv") {
        apply_envelope_preset(g);
        if (const char* text = take_if(scan, digit)) ced_order(an, text);
        scan.envAnalysis[0] = true;
    } else if (name == "tenv" || name == "tenv_inv") {
        apply_envelope_preset(g);
        an.mEnvTE = true;
        if (const char* text = take_if(scan, digit_or_plus)) true_envelope_order(an, text);
        scan.envAnalysis[0] = true;
    } else if (name == "f0" || name == "f0p") {
        apply_f0_preset(g);
        if (const char* text = take_if(scan, not_option)) an.mF0Params = text;
    } else if (name == "freeze") {
        const char* text = take_if(scan, not_option);
        // The value is mandatory: returning false makes method1 raise the invalid-method error,
        // the same one an unknown name gets.
        if (!text) return false;
        an.mFreezeParam = freeze_count(text, "-Afreeze");
    } else if (name == "newfreeze") {
        const char* text = take_if(scan, not_option);
        if (!text) return false;
        an.mNewFreezeParams = text;
    } else if (name == "raw") {
        const char* text = take_if(scan, digit);
        // A bare "raw" stands for 2; a following number replaces it.
        g.mRawAnalysis[0] = text ? to_int(text) : 2;
    } else if (name == "mask" || name == "pic" || name == "formant_lpc" || name == "formant_tenv" ||
               name == "formant_ced") {
        peak_arguments(scan, name);
    } else if (name != "reasfft") {
        // "reasfft" falls through to success without taking an argument.
        return false;
    }
    return true;
}

// Method arguments of input 2 ("-a"): fewer methods, and no data-output preset.
bool method_arguments2(Scan& scan, const std::string& name) {
    AnalysisParams& an = scan.settings.mAnalysis[1];
    // No argument is taken, so a number after "-afft" is scanned as an argument of its own, while
    // "-Afft" would consume it as an envelope order.
    if (name == "fft" || name == "reasfft") return true;
    if (name == "lpc" || name == "lpc_inv") {
        if (const char* text = take_if(scan, digit)) an.mEnvSpec = text;
    } else if (name == "ced" || name == "ced_inv") {
        const char* text = take_if(scan, digit);
        // For input 2 the order is required; "-Aced" accepts its absence.
        if (!text) return false;
        ced_order(an, text);
    } else if (name == "tenv" || name == "tenv_inv") {
        an.mEnvTE = true;
        if (const char* text = take_if(scan, digit_or_plus)) true_envelope_order(an, text);
    } else if (name == "freeze") {
        const char* text = take_if(scan, not_option);
        if (!text) return false;
        an.mFreezeParam = freeze_count(text, "-afreeze");
        return true;
    } else if (name == "newfreeze") {
        const char* text = take_if(scan, not_option);
        if (!text) return false;
        an.mNewFreezeParams = text;
        return true;
    } else {
        return false;
    }
    // Reached by the lpc, ced and tenv methods alone; the fft and freeze methods have returned
    // before and leave the mark unset.
    scan.envAnalysis[1] = true;
    return true;
}

// Three forms: "-A-" sets mANone and nothing else, a bare "-A" marks the analysis as given and
// keeps its current name, and "-Alpc" also stores the name and reads the method's arguments.
void method1(Scan& scan, const char* attached) {
    Globals& g = scan.settings;
    if (std::strcmp(attached, "-") == 0) {
        g.mANone = true;
        return;
    }
    if (*attached) {
        // Stored before the arguments are checked, so a failure leaves the name in the settings
        // when the exception passes through.
        g.mAnalysis[0].mAnalysisName = attached;
        g.mAGiven = true;
        if (!method_arguments1(scan, attached)) fail_method(attached, 1);
    }
    g.mAnalysis[0].mAnalysisGiven = true;
}

// There is no "none" form here: "-a-" is taken as a method called "-" and refused. The flag
// maGiven differs from input 1's mAGiven by case alone.
void method2(Scan& scan, const char* attached) {
    Globals& g = scan.settings;
    if (*attached) {
        g.mAnalysis[1].mAnalysisName = attached;
        g.maGiven = true;
        if (!method_arguments2(scan, attached)) fail_method(attached, 2);
    }
    g.mAnalysis[1].mAnalysisGiven = true;
}

// phaseSwitch has three states: 0 when the option was not typed, -1 after "-Pn", 1 otherwise. "-P"
// and "-P0" give 1 with mP false, "-P1" gives 1 with mP true, and "-Pn" leaves mP alone. The index
// k is 0 for "-P" and 1 for "-p".
template <int k>
void phase(Scan& scan, const char* attached) {
    if (attached[0] == 'n') {
        scan.phaseSwitch[k] = -1;
        return;
    }
    if (attached[0] && !is_digit(attached[0])) {
        std::string text;
        fail_text(format_string(text, lang_getmessage("leccmd:notnumber"), scan.argument()));
    }
    scan.settings.mAnalysis[k].mP = attached[0] && to_int(attached) != 0;
    scan.phaseSwitch[k] = 1;
}

// Like trueLpc, this covers every entry of mAnalysis, whichever track was named last.
void noSync(Scan& scan, const char*) {
    for (AnalysisParams& an : scan.settings.mAnalysis) an.mNs = true;
}

void trueLpc(Scan& scan, const char*) {
    for (AnalysisParams& an : scan.settings.mAnalysis) an.mTrueLpc = 1;
}

// Exact makes scan_argument refuse trailing text, so "-ns5" is an error and does not fall back to
// a letter option.
const LongOption kLong[] = {
    {"-ns", Match::Exact, noSync},
    {"-truelpc", Match::Exact, trueLpc},
};

// Case selects the input: capitals act on the first analysis, small letters on the second.
const LetterOption kLetters[] = {
    {'A', method1},
    {'a', method2},
    {'P', phase<0>},
    {'p', phase<1>},
};

bool is_freeze(const AnalysisParams& an) { return an.mAnalysisName == "freeze" || an.mAnalysisName == "newfreeze"; }

}  // namespace

// Without extern a const object at namespace scope has internal linkage, and the declaration in
// leccmd.cpp would find no definition.
extern const OptionGroup kAnalysisOptions{"analysis methods", kLong, kLetters};

// Data output is switched on in any case, but an explicit selection of the output form is left as
// it is.
void apply_lpc_preset(Globals& g) {
    DataOutputParams& out = g.mDataOut;
    out.mDataOut = true;
    if (g.mAnalysis[0].mDataOutSelected) return;
    out.mSdifOut = true;
    out.mAsciiOut = false;
    out.mGabaritOut = false;
    out.mDataFormat = 3;
}

void apply_envelope_preset(Globals& g) {
    apply_lpc_preset(g);
    // The test is repeated because the early return in apply_lpc_preset ends that function alone;
    // here format 3 is replaced by 1.
    if (!g.mAnalysis[0].mDataOutSelected) g.mDataOut.mDataFormat = 1;
}

// Unlike the other two presets, this leaves mDataFormat as it stands and sets the precision
// instead.
void apply_f0_preset(Globals& g) {
    DataOutputParams& out = g.mDataOut;
    out.mDataOut = true;
    if (g.mAnalysis[0].mDataOutSelected) return;
    out.mAsciiOut = false;
    out.mGabaritOut = false;
    out.mSdifOut = true;
    out.mPrecision = 'f';
}

// Which representation the analyses deliver: amplitude and frequency (1024), or with phase
// synchronisation (2048) where phases matter.
void complete_spectrum_representation(Scan& scan) {
    // Reads the phase switches, the mixer type and the output selection, so it needs a finished
    // scan. Input 1 is settled first, because the choice for input 2 looks at its result.
    Globals& g = scan.settings;
    AnalysisParams& an1 = g.mAnalysis[0];
    AnalysisParams& an2 = g.mAnalysis[1];
    const bool dilation = g.mProc.mDilationGiven;
    const bool crossMixed = g.mHasInput2 && g.mProc.mMixerType == 768;
    const bool phaseAttention = dilation || g.mInput[0].mPosDataFrame || !an1.mVuRemix.empty() ||
                                g.mProc.mRndForce || is_freeze(an1) || crossMixed;
    const bool selected = an1.mDataOutSelected;
    if (phaseAttention || (selected && g.mDataOut.mDataFormat == 7)) {
        // An explicit "-Pn" wins over everything. With no switch typed, cross mixing alone gives
        // 1024, but dilation added to it gives 2048, as does a typed "-P".
        if (scan.phaseSwitch[0] == -1 || (scan.phaseSwitch[0] == 0 && crossMixed && !dilation))
            an1.mSpectrumRep = 1024;
        else
            an1.mSpectrumRep = 2048;
    } else if (selected && g.mDataOut.mDataFormat == 4) {
        // Here phases are kept on request alone: no switch and "-Pn" both give 1024. If neither
        // this case nor the one above applies, mSpectrumRep keeps its earlier value.
        an1.mSpectrumRep = scan.phaseSwitch[0] < 1 ? 1024 : 2048;
    }

    if (!is_freeze(an2) && !crossMixed) return;
    if (scan.phaseSwitch[1] == -1) {
        // Under cross mixing "-pn" cannot lower input 2 below input 1: if input 1 holds 2048
        // (0x800), input 2 gets 2048 as well. Otherwise "-pn" gives 1024.
        an2.mSpectrumRep = crossMixed && (an1.mSpectrumRep & 0x1f00) == 0x800 ? 2048 : 1024;
        return;
    }
    an2.mSpectrumRep = 2048;
    // With no "-p" typed, input 2 takes over the mP of input 1, unless "-Pn" switched phases off
    // there.
    if (g.mProc.mMixerType == 768 && scan.phaseSwitch[0] != -1 && scan.phaseSwitch[1] == 0) an2.mP = an1.mP;
}

}  // namespace leccmd
