// General and run-control options: help and version, verbosity, channels and threads,
// normalisation and metadata of the sound output, output name patterns and a few switches.
#include <cmath>
#include <cstring>
#include <limits>

#include "driver/leccmd.h"
#include "driver/leccmd_scan.h"
#include "runtime/cnumber.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/globals.h"

namespace leccmd {

namespace {

// Each handler turns one option into changes of the settings that the scan carries, and the two
// tables at the end bind option spellings to handlers. A handler gets the text attached to its
// option, fetches a required value with take, or looks at the next argument with peekNext and
// consumes it only when it fits. Values are written straight to the shared settings, so a repeated
// "-numC" replaces the earlier count, while "-ofilepat" items and "-dup" entries accumulate.
constexpr const char* kDigits = "0123456789";

// Passes the whole argument on, because print_help reads the topic from its third character and
// looks for "html" after that: "-ha" prints topic a, "-hahtml" the same as markup. The attached
// text is not used, so psn may pass null.
void help(Scan& scan, const char*) {
    print_help(scan.programPath(), scan.argument());
    scan.finishWithSuccess();
}

void psn(Scan& scan, const char*) { help(scan, nullptr); }

// Only "-v" and "-vv" are accepted, and both have the same effect.
void verbose(Scan& scan, const char* attached) {
    if (std::strcmp(attached, "") != 0 && std::strcmp(attached, "v") != 0) fail_unknown(scan.argument());
    if (scan.controlOnly) {
        // Has to stay alive across the banner call, as in print_help.
        const HelpOutput toStandardOutput;
        print_version_banner();
    } else {
        scan.settings.mVerbose = 1;
    }
}

// For options that need no action here. "-quiet" has already taken effect in leccmd_initverb; its
// table entry keeps the scan from refusing it.
void nothing(Scan&, const char*) {}

void logfile(Scan& scan, const char*) {
    // The pre-pass has opened the log; only its name is passed over here.
    if (scan.peekNext()) scan.takeNext();
}

void channels(Scan& scan, const char*) {
    int count = to_int(scan.take(ValueTest::Present, scan.argument()));
    // A negative count would size the per-channel state of the graph.
    if (count < 0) fail_ranged(0, std::numeric_limits<double>::infinity(), "-numC", count);
    scan.settings.mNumChannels = count;
}

void threads(Scan& scan, const char*) {
    scan.settings.mProc.mThreads = 2;
    const char* next = scan.peekNext();
    // A bare "-mt" means 2 threads. The next argument is consumed only if it is made of digits, so
    // "-mt 8" gives 8 and "-mt -info" leaves "-info" to the scan.
    if (next && consists_of(next, kDigits)) scan.settings.mProc.mThreads = to_int(scan.takeNext());
}

void oneThread(Scan& scan, const char*) { scan.settings.mProc.mThreads = 1; }

void info(Scan& scan, const char*) {
    scan.settings.mOutput[0].mInfo = to_int(scan.take(ValueTest::Present, scan.argument())) != 0;
}

void meta(Scan& scan, const char*) {
    scan.settings.mOutput[0].mMeta = to_int(scan.take(ValueTest::Present, scan.argument())) != 0;
}

void normalize(Scan& scan, const char*) {
    OutputParams& out = scan.settings.mOutput[0];
    out.mNormalize = 1;
    // Reset first, so that a bare "-norm" after "-norm 0.5" goes back to level 0. A text with a
    // sign or exponent does not count as a level and stays for the scan.
    out.mNormLevel = 0;
    const char* next = scan.peekNext();
    if (next && consists_of(next, "0123456789.")) out.mNormLevel = static_cast<float>(to_real(scan.takeNext()));
}

void noNormalize(Scan& scan, const char*) {
    scan.settings.mOutput[0].mNormalize = 0;
    print_warning("\n*** WARNING: %s\n", lang_getmessage("leccmd:nnFlag"));
}

void inPlace(Scan& scan, const char*) { scan.settings.mOutput[0].mInPlace = 1; }

void tirel(Scan& scan, const char*) {
    scan.settings.mOutput[0].mTirel = scan.take(ValueTest::Present, scan.argument());
}

void tickTime(Scan& scan, const char* attached) {
    OutputParams& out = scan.settings.mOutput[0];
    if (*attached) {
        if (!consists_of(attached, "0123456789.")) fail_unknown(scan.argument());
        out.mT = static_cast<float>(to_real(attached));
    }
    // A bare "-T" keeps a value set earlier and falls back to 0.1 when there is none; "-T0" also
    // ends as 0.1.
    if (out.mT == 0) out.mT = 0.1f;
}

void outputPattern(Scan& scan, const char*) {
    OutputParams& out = scan.settings.mOutput[0];
    std::string pattern = scan.take(ValueTest::Present, scan.argument());
    size_t equals = pattern.find('=');
    if (equals != std::string::npos) {
        // "out=a,b" appends the items a and b and leaves "out" as the pattern.
        for (std::string& item : split_list(pattern.substr(equals + 1))) out.mOFilePatItems.push_back(std::move(item));
        pattern.erase(equals);
    }
    out.mOFilePat = pattern;
}

void windowCount(Scan& scan, const char*) {
    const char* next = scan.peekNext();
    // The second test skips one leading character, so "-3" gets past this line and is reported as
    // out of range below, not as missing.
    if (!next || !(is_numeric_text(next) || (*next && is_numeric_text(next + 1)))) fail_missing(scan.argument());
    int count = to_int(scan.takeNext());
    if (count <= 0) fail_ranged(1, 0, "-winn", count);
    scan.settings.mWinn = count;
    scan.settings.mWinn2 = count;
}

void vectorCode(Scan& scan, const char*) {
    // The bits switch code off: 0 leaves all four flags true, 1 clears flags 2 and 3, 2 clears
    // flags 0 and 1, and 3 clears all.
    int n = to_int(scan.take(ValueTest::Present, "-nvec"));
    bool* flags = scan.settings.mVectorCode;
    flags[0] = flags[1] = (n & 2) == 0;  // vector unit, second generation
    flags[2] = flags[3] = (n & 1) == 0;  // their simple modes
}

void synthesis(Scan& scan, const char* attached) {
    if (*attached) fail_unknown(scan.argument());
    scan.settings.mZ = 1;
}

void ramp(Scan& scan, const char*) { scan.settings.mProc.mRamp = true; }

// Entries a[,b[,c]] separated by '/' or ';'; b starts at 1 and c at 0; entries with b <= 0
// are dropped.
void duplicate(Scan& scan, const char*) {
    const char* text = scan.take(ValueTest::NotOption, scan.argument());
    auto bad = [text]() {
        std::string message;
        fail_text(format_string(message, lang_getmessage("leccmd:baddupspec"), text));
    };
    // Three parallel lists for a, b and c: entry i is spread over dup[0][i], dup[1][i] and
    // dup[2][i], so each push must reach all three.
    std::vector<double>* dup = scan.settings.mProc.mDup;
    const char* p = text;
    while (*p) {
        // Fresh defaults for each entry: "3/4,2" gives (3, 1, 0) and (4, 2, 0).
        double values[3] = {0, 1, 0};
        for (int n = 0;; ++n) {
            // Refuses a fourth field before it could be written past the end of values.
            if (n == 3) bad();
            const char* end = nullptr;
            values[n] = krv::c_strtod(p, &end);
            // No progress means no number, which catches an empty field as in "1,,2" and a comma
            // at the end.
            if (end == p) bad();
            p = end;
            if (*p == ',') {
                ++p;
                continue;
            }
            // Stepping over the separator here lets the outer loop end normally on a trailing one,
            // so "1/" is a single entry.
            if (*p == '/' || *p == ';')
                ++p;
            else if (*p)
                bad();
            break;
        }
        if (values[1] > 0)
            for (int k = 0; k < 3; ++k) dup[k].push_back(values[k]);
    }
}

void secondOutput(Scan&, const char*) { fatal_error("\n*** ERROR: %s\n", lang_getmessage("leccmd:nooutfromchannel2")); }

const LongOption kLong[] = {
    {"-psn", Match::Exact, psn},
    {"-quiet", Match::Exact, nothing},
    {"-logfile", Match::Exact, logfile},
    {"-xp_pipe", Match::Prefix, nothing},
    {"-numC", Match::Exact, channels},
    {"-mt", Match::Exact, threads},
    {"-nmt", Match::Exact, oneThread},
    {"-info", Match::Exact, info},
    {"-meta", Match::Exact, meta},
    {"-norm", Match::Exact, normalize},
    {"-nn", Match::Exact, noNormalize},
    {"-inplace", Match::Exact, inPlace},
    {"-tirel", Match::Exact, tirel},
    {"-ofilepat", Match::Exact, outputPattern},
    {"-winn", Match::WholeText, windowCount},
    {"-nvec", Match::Exact, vectorCode},
    {"-ramp", Match::Exact, ramp},
    {"-dup", Match::Exact, duplicate},
};

const LetterOption kLetters[] = {
    {'h', help}, {'v', verbose}, {'T', tickTime}, {'Z', synthesis}, {'o', secondOutput},
};

}  // namespace

extern const OptionGroup kGeneralOptions{"general and run control", kLong, kLetters};

}  // namespace leccmd
