// Data-output options: "-O" with a kind letter chooses what the analysis of input 1 writes as
// data and in which file format, "-Os" the sample format of the sound output, and "-avseg"
// the averaged-segment output.
#include <algorithm>
#include <cstring>
#include <string>

#include "driver/leccmd_presets.h"
#include "driver/leccmd_scan.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace leccmd {

namespace {

// Major container codes of the sound-file library.
constexpr int kFormatWav = 0x10000;
constexpr int kFormatAiff = 0x20000;
constexpr int kFormatNext = 0x30000;
constexpr int kFormatRaw = 0x40000;
constexpr int kFormatTavik = 0xA0000;

// Columns of the spectral modes, by mode; mode 7 has none.
const char* const kModeColumns[7] = {"t,amp8db", "t,amp", "t,phase", "t,amp,phase", "t,freq,amp", "t,pr,pi", "t,amp"};

// Plain ASCII ranges, independent of the locale. The terminating zero is not a letter, so loops
// that run while this holds stop at the end of the text.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What one "-O" kind works on.
struct Request {
    Scan& scan;
    const char* argument;  // the whole argument
    const char* kind;      // the text after "-O", the kind letter first
    Globals& g() { return scan.settings; }
    DataOutputParams& out() { return scan.settings.mDataOut; }
    AnalysisParams& an1() { return scan.settings.mAnalysis[0]; }
    // The character at index i of the kind text, or the end of the text when it is shorter.
    const char* at(size_t i) const { return kind + std::min(i, std::strlen(kind)); }
};

[[noreturn]] void fail_with_argument(const char* key, const char* argument) {
    std::string text;
    fail_text(format_string(text, lang_getmessage(key), argument));
}

[[noreturn]] void fail_mode(const char* argument, int bound) {
    std::string text;
    fail_text(format_string(text, lang_getmessage("leccmd:gabmodeerror"), argument, bound));
}

// Sets all three format flags together, so a repeated "-O" cannot leave two formats on. Kind 'b'
// passes false for all three. Data output as a whole is switched on in every case.
void set_formats(DataOutputParams& out, bool ascii, bool gabarit, bool sdif) {
    out.mAsciiOut = ascii;
    out.mGabaritOut = gabarit;
    out.mSdifOut = sdif;
    out.mDataOut = true;
}

// The start of most kinds. Format 8 lies outside the modes 0 to 7 of kindS, which therefore has to
// store its mode after this call.
void sdif_preset(DataOutputParams& out) {
    set_formats(out, false, false, true);
    out.mDataFormat = 8;
}

// A letter at p is the precision; 'f' when there is none. Returns the position after it.
const char* precision(DataOutputParams& out, const char* p) {
    // A digit, ':' or the end of the text is not consumed: "d:" stores 'd' and returns the ':',
    // while ":" stores 'f' and returns the same position.
    if (is_letter(*p)) {
        out.mPrecision = *p;
        return p + 1;
    }
    out.mPrecision = 'f';
    return p;
}

// Gives -1 for anything outside '0' to last, the end of the text included, so callers need no
// separate length check.
int mode_digit(const char* p, char last) { return *p >= '0' && *p <= last ? *p - '0' : -1; }

// Each kind returns the position of its tail character.

const char* kindE(Request& r) {
    sdif_preset(r.out());
    r.out().mOE = true;
    // kindL also sets mOE, so this flag is what tells the two kinds apart. It must be cleared here
    // in case an "-OL" came before.
    r.an1().mLsfOut = false;
    return precision(r.out(), r.kind + 1);
}

// Reads its whole text as signs and precision letters in any order, the last of each winning:
// "F-d" gives sign -1 and precision 'd'. Any other character fails, ':' included, so no column
// list can follow this kind.
const char* kindF(Request& r) {
    DataOutputParams& out = r.out();
    sdif_preset(out);
    out.mDataKind = 7;
    out.mOTMode = 2;
    out.mSign = 1;
    out.mPrecision = 'f';
    r.an1().mSpectrumRep = 512;
    for (const char* p = r.kind + 1; *p; ++p) {
        switch (*p) {
            case '+': out.mSign = 1; break;
            case '-': out.mSign = -1; break;
            case 'd':
            case 'f': out.mPrecision = *p; break;
            default: fail_with_argument("leccmd:unknowndataformat", r.argument);
        }
    }
    r.an1().mOTFlag = false;
    // The loop has used up the text, so the tail is its end and dataOutput goes on to look for a
    // data file.
    return r.at(std::strlen(r.kind));
}

// Letters after "G" may come in any order: 'c' asks for the complex form and turns the glottal
// marks on, any other letter is the precision. "Gcd" therefore gives complex output with precision
// 'd'. complete_glottal_output later checks what this kind needs, recognising it by data kind 10.
const char* kindG(Request& r) {
    DataOutputParams& out = r.out();
    sdif_preset(out);
    out.mDataKind = 10;
    out.mOGcomplex = false;
    // Both analyses are reset first, so marks left by an earlier option do not survive unless 'c'
    // is present.
    for (AnalysisParams& an : r.g().mAnalysis) an.mEnvGlMrk = false;
    r.an1().mSpectrumRep = 1024;
    // These two texts are the same fields that "-envrd" and "-envrdnew" write, so whichever option
    // is handled last decides.
    r.an1().mEnvRd = "-1";
    r.an1().mEnvRdNew = "+0";
    out.mPrecision = 'f';
    for (const char* p = r.kind + 1; is_letter(*p); ++p) {
        if (*p == 'c') {
            out.mOGcomplex = true;
            for (AnalysisParams& an : r.g().mAnalysis) an.mEnvGlMrk = true;
        } else {
            out.mPrecision = *p;
        }
    }
    return r.at(1);
}

// Stores a number only and leaves formats and data kind alone, so it can be combined with another
// "-O". The tail returned is the kind letter itself, which is never ':', so a data file may still
// follow.
const char* kindK(Request& r) {
    r.out().mK = to_int(r.kind + 1);
    return r.kind;
}

const char* kindk(Request& r) {
    r.out().mk = to_int(r.kind + 1);
    return r.kind;
}

// Line spectral frequencies: "L", a precision letter, the order, then the method letters
// 'c' (default method) or 'n' (Newton's method, which ends the text).
const char* kindL(Request& r) {
    DataOutputParams& out = r.out();
    AnalysisParams& an = r.an1();
    sdif_preset(out);
    // Order 44, method 1 and precision 'f' hold for whatever the text leaves out. "Lf30n" gives
    // precision 'f', order 30 and method 2.
    out.mOE = true;
    an.mLsfOut = true;
    an.mLsfOrder = 44;
    an.mLsfMethod = 1;
    out.mPrecision = 'f';
    const char* p = r.kind + 1;
    // The first character after "L" is the precision unless it is a digit or ':', so a method
    // letter is recognised only after a precision letter or an order: "L30n" selects method 2,
    // "Ln" sets precision 'n'.
    if (*p && *p != ':' && !(*p >= '0' && *p <= '9')) out.mPrecision = *p++;
    if (*p >= '0' && *p <= '9') {
        an.mLsfOrder = to_int(p);
        while (*p >= '0' && *p <= '9') ++p;
    }
    for (; *p; ++p) {
        if (*p == 'c') {
            an.mLsfMethod = 1;
        } else if (*p == 'n') {
            an.mLsfMethod = 2;
            break;
        } else {
            std::string text;
            fail_text(format_string(text, "LSF computation: Unknown method '%c'\n\n", *p));
        }
    }
    // Checked after the loop because order and method are only both known then: "Lf31n" fails,
    // "Lf31c" passes.
    if (an.mLsfMethod == 2 && an.mLsfOrder % 2 != 0)
        fail_text("LSF computation: Odd order with Newton's method is not yet implemented\n\n");
    // Bounded by at(), since the text may be just "L"; index 2 would then lie past the terminating
    // zero.
    return r.at(2);
}

const char* kindM(Request& r) {
    const char digit = r.kind[1];
    // Tested before any setting is changed. The difference from '0' turns the character into the
    // number reported: "-OM7" reports 7.
    if (digit != '1' && digit != '2') fail_ranged(1, 2, "-OM", digit - '0');
    sdif_preset(r.out());
    r.out().mOMode = digit - '0';
    precision(r.out(), r.kind + 2);
    return r.kind + 2;
}

const char* kindN(Request& r) {
    DataOutputParams& out = r.out();
    const char* tail;
    // An 'a' here means a text table and is not read as a precision letter. Only this branch can
    // lead to a column list, as the other one selects SDIF, for which dataOutput refuses columns.
    if (r.kind[1] == 'a') {
        set_formats(out, true, false, false);
        out.mDataFormat = 8;
        tail = r.kind + 2;
    } else {
        sdif_preset(out);
        precision(out, r.kind + 1);
        tail = r.kind + 1;
    }
    AnalysisParams& an = r.an1();
    an.mONFlag = true;
    an.mONFlag2 = true;
    out.mDataKind = 9;
    // kindT sets this flag, so it is cleared in case both kinds appear on one command line.
    an.mOTFlag = false;
    an.mSpectrumRep = 512;
    return tail;
}

const char* kindS(Request& r) {
    const int mode = mode_digit(r.kind + 1, '7');
    if (mode < 0) fail_mode(r.argument, 8);
    DataOutputParams& out = r.out();
    sdif_preset(out);
    // Must follow sdif_preset, which would put 8 over the mode.
    out.mDataFormat = mode;
    // Mode 7 asks for the in-memory data frame, which complete_data_frame_output acts on once all
    // arguments are read. It has no column text, so mDataColumns is left as it was.
    if (mode == 7) out.mDataFrame = true;
    if (mode >= 2 && mode <= 5) r.an1().mEnvP = true;
    if (mode <= 6) out.mDataColumns = kModeColumns[mode];
    precision(out, r.kind + 2);
    return r.kind + 2;
}

// An optional 'E' changes the mode from 1 to 5 and is skipped before the precision is read: "TEd"
// gives mode 5 and precision 'd'. The representation 2048 set here is the one value that
// complete_data_frame_output keeps.
const char* kindT(Request& r) {
    DataOutputParams& out = r.out();
    sdif_preset(out);
    out.mDataKind = 7;
    const char* p = r.kind + 1;
    out.mOTMode = 1;
    if (*p == 'E') {
        out.mOTMode = 5;
        ++p;
    }
    precision(out, p);
    r.an1().mOTFlag = true;
    r.an1().mSpectrumRep = 2048;
    return r.kind + 1;
}

const char* kindV(Request& r) {
    DataOutputParams& out = r.out();
    sdif_preset(out);
    out.mDataKind = 8;
    r.an1().mSpectrumRep = 1024;
    r.an1().mOutputV = true;
    precision(out, r.kind + 1);
    return r.kind + 1;
}

// A text table, so the tail right after the letter may start a column list: "-Oa:t,amp" ends with
// the columns "t,amp".
const char* kinda(Request& r) {
    set_formats(r.out(), true, false, false);
    r.out().mDataFormat = 8;
    r.an1().mEnvP = true;
    return r.kind + 1;
}

const char* kindb(Request& r) {
    set_formats(r.out(), false, false, false);
    r.out().mDataFormat = 8;
    r.an1().mEnvP = true;
    return r.kind + 1;
}

const char* kindf(Request& r) {
    DataOutputParams& out = r.out();
    sdif_preset(out);
    out.mDataKind = 5;
    const char* p = r.kind + 1;
    out.mOfVariant = 1;
    // The digit is optional and consumed only from 1 to 4, so that the precision can follow it:
    // "f3d" is variant 3 with precision 'd', "fd" is variant 1 with precision 'd'.
    if (*p >= '1' && *p <= '4') out.mOfVariant = *p++ - '0';
    return precision(out, p);
}

const char* kindg(Request& r) {
    const int mode = mode_digit(r.kind + 1, '7');
    if (mode < 0) fail_mode(r.argument, 7);
    DataOutputParams& out = r.out();
    set_formats(out, false, true, false);
    out.mDataFormat = mode;
    // Modes 0, 1 and 6, with columns of time and amplitude alone, leave envelope preservation as
    // it is; the others switch it on.
    if (mode != 0 && mode != 1 && mode != 6) r.an1().mEnvP = true;
    // The table ends at mode 6, so the test also guards the index. Mode 4, for instance, gives
    // "t,freq,amp".
    out.mDataColumns = mode <= 6 ? kModeColumns[mode] : nullptr;
    return r.kind + 2;
}

// Links a kind letter to its function. The function changes the settings and returns the tail
// position, where dataOutput looks for ':'.
struct DataKind {
    char letter;
    const char* (*apply)(Request& r);
};

const DataKind kKinds[] = {
    {'E', kindE}, {'F', kindF}, {'G', kindG}, {'K', kindK}, {'k', kindk}, {'L', kindL}, {'M', kindM},
    {'N', kindN}, {'S', kindS}, {'T', kindT}, {'V', kindV}, {'a', kinda}, {'b', kindb}, {'f', kindf},
    {'g', kindg},
};

// The sample format of the sound output: the container letter, then the sample type.
void sound_format(OutputParams& out, const char* text) {
    struct Container {
        char letter;
        int format;
    };
    static const Container kContainers[] = {{'A', kFormatAiff}, {'a', kFormatAiff}, {'W', kFormatWav},
                                            {'w', kFormatWav},  {'n', kFormatNext}, {'i', kFormatTavik},
                                            {'r', kFormatRaw}};
    // Writes the three fields together so they cannot disagree; the branches below set a default
    // first and then replace it when the text names another type.
    auto set = [&out](int format, int bytes, bool isInt) {
        out.mSoundFormat = format;
        out.mSampleBytes = bytes;
        out.mSampleIsInt = isInt;
    };
    const Container* container = nullptr;
    for (const Container& c : kContainers)
        if (text[0] && text[0] == c.letter) container = &c;
    // An empty text also ends here, as the lookup skips it. The output falls back to 16-bit AIFF
    // with a warning, and the scan goes on.
    if (!container) {
        set(kFormatAiff, 2, true);
        print_warning(lang_getmessage("leccmd:FileFormatUnknown"), text);
        return;
    }
    const std::string rest = text + 1;
    // TAVIK and RAW have their own short lists of sample types and defaults, so they return before
    // the common table is tried.
    switch (container->format) {
        case kFormatTavik:
            set(kFormatTavik, 2, true);
            if (rest == "f")
                set(kFormatTavik, 4, false);
            else if (rest != "s")
                print_warning(lang_getmessage("leccmd:FilePackUnknown"), text, "TAVIK", "SHORT");
            return;
        case kFormatRaw:
            set(kFormatRaw, 4, false);
            if (rest == "s")
                set(kFormatRaw, 2, true);
            else if (rest != "f")
                print_warning(lang_getmessage("leccmd:FilePackUnknown"), text, "RAW", "FLOAT");
            return;
        default: break;
    }
    static const struct {
        const char* text;
        int bytes;
        bool isInt;
    } kSampleTypes[] = {{"f", 4, false}, {"d", 8, false}, {"8", 1, true},  {"16", 2, true},
                        {"24", 3, true}, {"32", 4, true}, {"", 2, true}};
    // The whole remainder must match: "W24" gives WAV with 3-byte integers, and "W" alone matches
    // the empty entry, 2-byte integers. An unlisted type such as "W12" falls through to 16 bits
    // with a warning.
    for (const auto& type : kSampleTypes) {
        if (rest == type.text) {
            set(container->format, type.bytes, type.isInt);
            return;
        }
    }
    set(container->format, 2, true);
    print_warning(lang_getmessage("leccmd:SampleSizeUnknown"), text, 16);
}

// The next argument when it may be a data file: present, not an option, and not the last
// argument of the line (that one is the output name).
bool data_file_follows(const Scan& scan) {
    const char* next = scan.peekNext();
    return next && next[0] != '-' && !scan.isSecondToLast();
}

// Handles "-Os" apart, then finds the kind by its letter, lets it fill the settings and uses the
// returned tail: ':' starts a column list, anything else allows the next argument to name the data
// file. An unknown or absent letter ends with an error.
void dataOutput(Scan& scan, const char* attached) {
    AnalysisParams& an1 = scan.settings.mAnalysis[0];
    an1.mDataOutSelected = true;
    an1.mOGiven = true;
    if (attached[0] == 's') {
        // Sound output does not count as a data selection, and this also undoes one made by an
        // earlier "-O". averagedSegments reads the flag to decide on its preset.
        an1.mDataOutSelected = false;
        scan.settings.mOutput[0].mSoundOut = true;
        sound_format(scan.settings.mOutput[0], attached + 1);
        // The sound format has no tail: a data file name is left for the scan.
        if (data_file_follows(scan)) print_warning("\n*** WARNING: %s\n", lang_getmessage("leccmd:outputflagskipped"));
        return;
    }
    const DataKind* kind = nullptr;
    for (const DataKind& k : kKinds)
        if (attached[0] && attached[0] == k.letter) kind = &k;
    if (!kind) fail_with_argument("leccmd:unknowndataformat", scan.argument());
    Request request{scan, scan.argument(), attached};
    const char* tail = kind->apply(request);
    DataOutputParams& out = scan.settings.mDataOut;
    if (*tail == ':') {
        // Columns are chosen in text tables only.
        if (out.mGabaritOut || out.mSdifOut)
            print_warning("\n*** WARNING: %s\n", lang_getmessage("leccmd:gabaritformaterror"));
        else
            out.mDataColumns = tail + 1;
    } else if (data_file_follows(scan)) {
        const char* file = scan.takeNext();
        // The name "null" is consumed like any other but leaves the data file setting unchanged.
        if (std::strcmp(file, "null") != 0) out.mDataFile = file;
    }
}

void averagedSegments(Scan& scan, const char*) {
    Globals& g = scan.settings;
    g.mDataOut.mAvSeg = scan.take(ValueTest::Present, scan.argument());
    g.mDataOut.mDataOut = true;
    // Depends on argument order: the preset is applied unless a data kind was selected before
    // "-avseg".
    if (!g.mAnalysis[0].mDataOutSelected) apply_f0_preset(g);
    // Keeps a mode chosen by an earlier "-OM1" or "-OM2"; 0 means that none was chosen.
    if (g.mDataOut.mOMode == 0) g.mDataOut.mOMode = 1;
}

const LongOption kLong[] = {
    {"-avseg", Match::Exact, averagedSegments},
};

const LetterOption kLetters[] = {
    {'O', dataOutput},
};

}  // namespace

extern const OptionGroup kDataOutputOptions{"data output", kLong, kLetters};

// ---- Completion

// The in-memory data-frame output runs the analysis only.
void complete_data_frame_output(Scan& scan) {
    Globals& g = scan.settings;
    if (!g.mDataOut.mDataFrame) return;
    AnalysisParams& an1 = g.mAnalysis[0];
    // The transposing state has to be saved before the next statement clears it.
    if (!an1.mSynTr && g.mProc.mTransFlag) g.mDataOut.mDataFrameTrans = g.mTransposing;
    g.mTransposing = false;
    g.mZ = 0;
    // 2048, as set by "-OT", is kept; every other representation becomes 1024.
    if (an1.mSpectrumRep != 2048) an1.mSpectrumRep = 1024;
}

// Acts only on data kind 10, set by "-OG". The checks wait until completion because the f0 file
// and the true-envelope setting may be given by later arguments.
void complete_glottal_output(Scan& scan) {
    Globals& g = scan.settings;
    if (g.mDataOut.mDataKind != 10) return;
    if (g.mInput[0].mF0File.empty()) fail_text("f0 file is necessary for any glottis analysis");
    if (g.mAnalysis[0].mEnvGlMrk && !g.mAnalysis[0].mEnvTE) fail_text("True-env analysis is necessary for GCI detection");
}

}  // namespace leccmd
