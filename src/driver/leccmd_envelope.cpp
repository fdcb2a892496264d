// Spectral-envelope options: preservation, envelope transposition, warping, scaling, the
// glottal-source model and its parameter sets, the estimation orders and the envelope output.
// Most of them address both inputs through the "::" form.
#include <cstring>

#include "driver/leccmd_forms.h"
#include "driver/leccmd_scan.h"
#include "runtime/settings/globals.h"

namespace leccmd {

namespace {

// Turns the texts of the envelope options into settings of the two analyses, index 0 for input 1
// and index 1 for input 2. Small readers split a text without touching the settings; option
// functions take the argument from the Scan, call a reader and store the result, and the table at
// the end ties them to option names. Envelope scaling and preservation also leave notes in the
// Scan, from which the completion functions fill in values not given, once all arguments are read.
bool is_switch(char c) { return c == '0' || c == '1'; }

}  // namespace

// Decides whether the argument after "-envp" is its value. "1" and "1::" set input 1, "::1" sets
// input 2 and "0::1" sets both. Anything else, a null pointer included, is not taken and switches
// both on.
EnvPreservationValue read_env_preservation(const char* next) {
    EnvPreservationValue v;
    const char* t = next ? next : "";
    // Each index is read only after the one before it proved not to be the end, so short texts are
    // never overrun.
    const bool separator = t[0] != '\0' && t[1] == ':' && t[2] == ':';
    if (is_switch(t[0]) && (t[1] == '\0' || (separator && t[3] == '\0'))) {
        v.taken = true;
        v.value[0] = t[0] - '0';
        // Input 2 stays unmarked in this form alone, which is what lets
        // complete_envelope_preservation choose its value.
        v.marked[0] = true;
        return v;
    }
    // From here on both inputs count as settled, even for "::1", where value[0] keeps its initial
    // value.
    v.marked[0] = v.marked[1] = true;
    if (is_switch(t[0]) && separator && is_switch(t[3]) && t[4] == '\0') {
        v.taken = true;
        v.value[0] = t[0] - '0';
        v.value[1] = t[3] - '0';
    } else if (t[0] == ':' && t[1] == ':' && is_switch(t[2]) && t[3] == '\0') {
        v.taken = true;
        v.value[1] = t[2] - '0';
    } else {
        v.value[0] = v.value[1] = 1;
    }
    return v;
}

// Splits "a::b" into one text per input; without "::" the text belongs to input 1 only. For "::b"
// the keeping flag matters: when true, input 1 is not given and keeps its setting; when false, it
// is given an empty text that replaces the setting.
SplitValue split_value(const char* text, bool keeping) {
    SplitValue v;
    const char* separator = std::strstr(text, "::");
    if (!separator) {
        v.given[0] = true;
        v.text[0] = text;
        return v;
    }
    v.given[1] = true;
    v.text[1] = separator + 2;
    if (separator == text && keeping) return v;
    v.given[0] = true;
    v.text[0].assign(text, separator);
    return v;
}

// Reads what follows "-envscal". An empty suffix means the same as "-pw", "-dl" alone uses a delay
// of 700, and "-dl,500" one of 500. An unknown suffix is reported through valid, leaving the error
// to the caller.
ScalingSuffix read_scaling_suffix(const char* suffix) {
    ScalingSuffix s;
    s.valid = true;
    if (std::strcmp(suffix, "") == 0 || std::strcmp(suffix, "-pw") == 0) {
        s.mode = 0;
    } else if (std::strcmp(suffix, "-ml") == 0) {
        s.mode = 2;
    } else if (std::strcmp(suffix, "-en") == 0) {
        s.mode = 1;
    } else if (std::strncmp(suffix, "-dl", 3) == 0) {
        s.mode = 3;
        s.delayGiven = true;
        s.delay = suffix[3] == ',' ? to_real(suffix + 4) : 700;
    } else {
        s.valid = false;
    }
    return s;
}

// Cuts at the first comma only: "a,b,c" leaves "a" in text and "b,c" in rest. Without a comma
// neither string changes. The two must be different strings, as rest is filled before text is
// shortened.
bool cut_at_comma(std::string& text, std::string& rest) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return false;
    rest = text.substr(comma + 1);
    text.erase(comma);
    return true;
}

// Expects the whole text in fields[0] and spreads it in place: "1,2,3,0" with withFlag gives "1",
// "2", "3" and a false flag. Fields the text does not reach, and the flag, keep their earlier
// values.
void split_three_fields(std::string fields[3], bool withFlag, bool& flag) {
    if (!cut_at_comma(fields[0], fields[1])) return;
    if (!cut_at_comma(fields[1], fields[2]) || !withFlag) return;
    std::string rest;
    if (cut_at_comma(fields[2], rest)) flag = to_int(rest.c_str()) != 0;
}

namespace {

AnalysisParams& analysis(Scan& scan, int input) { return scan.settings.mAnalysis[input]; }

SplitValue takeSplit(Scan& scan, bool keeping) {
    return split_value(scan.take(ValueTest::Present, scan.argument()), keeping);
}

void preservation(Scan& scan, const char*) {
    const EnvPreservationValue v = read_env_preservation(scan.peekNext());
    // The argument is only peeked at before, so one that is not a switch value remains for the
    // scan.
    if (v.taken) scan.takeNext();
    for (int k = 0; k < 2; ++k) {
        // A negative value means that this input was not named, so its setting stays.
        if (v.value[k] >= 0) analysis(scan, k).mEnvP = v.value[k] != 0;
        if (v.marked[k]) scan.envPreservation[k] = true;
    }
}

void transposition(Scan& scan, const char*) {
    const char* text = scan.take(ValueTest::Present, scan.argument());
    const size_t n = std::strlen(text);
    AnalysisParams& a = analysis(scan, 0);
    // At least three characters are required, so a unit needs something before it and the indices
    // stay in range. "200Hz" sets the flag, "200" clears it.
    a.mEnvTrHz = n >= 3 && (text[n - 2] == 'h' || text[n - 2] == 'H') && (text[n - 1] == 'z' || text[n - 1] == 'Z');
    a.mEnvTr = to_float(text);
}

void preservationLevel(Scan& scan, const char*) {
    const char* option = scan.argument();
    const char* next = scan.peekNext();
    // The first character must be a digit or ':', so a following option is reported as a missing
    // value instead of being consumed.
    if (!next || !((next[0] >= '0' && next[0] <= '9') || next[0] == ':')) fail_missing(option);
    const char* text = scan.takeNext();
    analysis(scan, 0).mEnvPl = to_int(text) != 0;
    if (const char* separator = std::strstr(text, "::")) analysis(scan, 1).mEnvPl = to_int(separator + 2) != 0;
}

void warping(Scan& scan, const char*) {
    const SplitValue v = takeSplit(scan, false);
    for (int k = 0; k < 2; ++k)
        if (v.given[k]) analysis(scan, k).mEnvWarp = v.text[k];
}

void glottalMarks(Scan& scan, const char*) {
    const bool on = to_int(scan.take(ValueTest::Present, scan.argument())) != 0;
    for (AnalysisParams& a : scan.settings.mAnalysis) a.mEnvGlMrk = on;
}

void glottalNew(Scan& scan, const char*) {
    const SplitValue v = takeSplit(scan, false);
    for (int k = 0; k < 2; ++k) {
        if (!v.given[k]) continue;
        AnalysisParams& a = analysis(scan, k);
        a.mEnvGlNew[0] = v.text[k];
        // The splitter needs a flag to refer to, but this option has no fourth field, so nothing
        // is ever written to it.
        bool unused = false;
        split_three_fields(a.mEnvGlNew, false, unused);
    }
}

void rdParameters(Scan& scan, const char*) {
    analysis(scan, 0).mEnvRdPar = scan.take(ValueTest::Present, scan.argument());
}

void rdNew(Scan& scan, const char*) {
    const SplitValue v = takeSplit(scan, false);
    for (int k = 0; k < 2; ++k)
        if (v.given[k]) analysis(scan, k).mEnvRdNew = v.text[k];
}

void rd(Scan& scan, const char*) {
    const SplitValue v = takeSplit(scan, false);
    for (int k = 0; k < 2; ++k) {
        if (!v.given[k]) continue;
        AnalysisParams& a = analysis(scan, k);
        a.mEnvRd = v.text[k];
        std::string rest;
        // "0.5,1" stores "0.5" and sets the flag; without a comma the flag is unchanged. The
        // fourth field of "-envgl" writes the same flag, so the later option wins.
        if (cut_at_comma(a.mEnvRd, rest)) a.mEnvRdFlag = to_int(rest.c_str()) != 0;
    }
}

void glottal(Scan& scan, const char*) {
    const SplitValue v = takeSplit(scan, false);
    for (int k = 0; k < 2; ++k) {
        if (!v.given[k]) continue;
        AnalysisParams& a = analysis(scan, k);
        a.mEnvGl[0] = v.text[k];
        split_three_fields(a.mEnvGl, true, a.mEnvRdFlag);
    }
}

// Does not use split_value, because a single number here applies to both inputs. "::2" changes
// input 2 only, and "1::2" sets each input separately.
void model(Scan& scan, const char*) {
    const char* text = scan.take(ValueTest::Present, scan.argument());
    const char* separator = std::strstr(text, "::");
    if (!separator) {
        for (AnalysisParams& a : scan.settings.mAnalysis) a.mEnvMo = to_int(text);
        return;
    }
    analysis(scan, 1).mEnvMo = to_int(separator + 2);
    if (separator != text) analysis(scan, 0).mEnvMo = to_int(text);
}

void f0Scaling(Scan& scan, const char*) {
    float& factor = analysis(scan, 0).mEnvF0sc;
    factor = to_float(scan.take(ValueTest::Present, "-envf0sc"));
    // Both limits are allowed. Written as a negated range so that a NaN, which fails every
    // comparison, is rejected too.
    if (!(0 <= factor && factor <= 2)) fail_rangef(0, 2, "-envf0sc", factor);
}

void scalingTexts(Scan& scan, const char* missingName) {
    const SplitValue v = split_value(scan.take(ValueTest::Present, missingName), false);
    for (int k = 0; k < 2; ++k) {
        if (!v.given[k]) continue;
        AnalysisParams& a = analysis(scan, k);
        a.mEnvScal = v.text[k];
        std::string rest;
        // Without a comma the second text is not touched; if it is still empty at the end,
        // complete_envelope_scaling supplies it.
        if (cut_at_comma(a.mEnvScal, rest)) a.mEnvScal2 = rest;
    }
}

// Values of envScalingKind; 0 means neither option was given. The later option on the line
// decides.
constexpr int kScalingGiven = 1;
constexpr int kNoScalingGiven = 2;

void noScaling(Scan& scan, const char*) {
    scalingTexts(scan, scan.argument());
    scan.envScalingKind = kNoScalingGiven;
}

// The suffix is checked before the value is taken. "-no" is not a valid suffix here, since
// "-envscal-no" has its own exact entry in the table.
void scaling(Scan& scan, const char* suffix) {
    const ScalingSuffix s = read_scaling_suffix(suffix);
    if (!s.valid) fail_unknown(scan.argument());
    // Mode and delay go to both analyses, even when the text that follows addresses a single
    // input.
    for (AnalysisParams& a : scan.settings.mAnalysis) {
        a.mEnvScalMode = s.mode;
        if (s.delayGiven) a.mEnvScalDl = s.delay;
    }
    scalingTexts(scan, "-envscal");
    scan.envScalingKind = kScalingGiven;
}

// Shared by "-envorder" and "-envf0max". Text and flag are stored together, so the later option
// fully replaces the earlier one. With keeping on, "::b" leaves input 1 as it was.
void orderSpec(Scan& scan, int isF0max) {
    const SplitValue v = takeSplit(scan, true);
    for (int k = 0; k < 2; ++k) {
        if (!v.given[k]) continue;
        analysis(scan, k).mEnvOrderSpec = v.text[k];
        analysis(scan, k).mEnvOrderIsF0max = isF0max;
    }
}

void order(Scan& scan, const char*) { orderSpec(scan, 0); }
void orderFromF0(Scan& scan, const char*) { orderSpec(scan, 1); }

void lpcOrder(Scan& scan, const char*) {
    const SplitValue v = takeSplit(scan, true);
    for (int k = 0; k < 2; ++k)
        if (v.given[k]) analysis(scan, k).mEnvSpec = v.text[k];
}

void output(Scan& scan, const char*) { analysis(scan, 0).mOutputEnv = true; }

const LongOption kLong[] = {
    {"-envp", Match::Exact, preservation},
    {"-envtr", Match::Exact, transposition},
    {"-envpl", Match::Exact, preservationLevel},
    {"-envwarp", Match::Exact, warping},
    {"-envglmrk", Match::Exact, glottalMarks},
    {"-envglnew", Match::Exact, glottalNew},
    {"-envrd_par", Match::Exact, rdParameters},
    {"-envrdnew", Match::Exact, rdNew},
    {"-envrd", Match::Exact, rd},
    {"-envgl", Match::Exact, glottal},
    {"-envmo", Match::Exact, model},
    {"-envf0sc", Match::Exact, f0Scaling},
    {"-envscal-no", Match::Exact, noScaling},
    {"-envscal", Match::Prefix, scaling},
    {"-envorder", Match::WholeText, order},
    {"-envf0max", Match::WholeText, orderFromF0},
    {"-lpcorder", Match::WholeText, lpcOrder},
    {"-output_env", Match::WholeText, output},
};

}  // namespace

extern const OptionGroup kEnvelopeOptions{"spectral envelope", kLong, {}};

// ---- Completion

void complete_envelope_scaling(Scan& scan) {
    if (scan.envScalingKind == 0) return;
    for (int k = 0; k < 2; ++k) {
        std::string& second = analysis(scan, k).mEnvScal2;
        // A second text given after a comma is kept; only an empty one gets a default, decided
        // separately for each input.
        if (!second.empty()) continue;
        // After "-envscal": "0" with an envelope analysis, "1" without; "-envscal-no" the reverse.
        const bool zero = (scan.envScalingKind == kScalingGiven) == scan.envAnalysis[k];
        second.assign(1, zero ? '0' : '1');
    }
}

void complete_envelope_preservation(Scan& scan) {
    Globals& g = scan.settings;
    // Goes on only when there is a second input and "-envp" named input 1 alone, as in "-envp 1".
    // A bare "-envp" marks both and is left alone.
    if (!g.mHasInput2 || !scan.envPreservation[0] || scan.envPreservation[1]) return;
    bool& second = g.mAnalysis[1].mEnvP;
    // The two multiplying types listed first force preservation on for input 2 and the third
    // forces it off, whatever input 1 has; other types copy the setting of input 1.
    switch (g.mProc.mMixerType) {
        case 770:  // mul
        case 802:  // pmul
            second = true;
            break;
        case 786:  // amul
            second = false;
            break;
        default: second = g.mAnalysis[0].mEnvP;
    }
}

}  // namespace leccmd
