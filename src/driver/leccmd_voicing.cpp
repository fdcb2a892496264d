// Voicing options: estimation and use of the voiced/unvoiced boundary frequency of input 1,
// boundary files of both inputs, what is kept of the unvoiced parts, and the boundary output.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver/leccmd_forms.h"
#include "driver/leccmd_scan.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace leccmd {

namespace {

// A range of partials beyond this is a typing error, not a wish for gigabytes of list.
constexpr int64_t kMaxPartials = 65536;

// The cast matters where char is signed: std::isdigit is undefined for negative values other than
// EOF.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Each run of digits is a partial number or one end of a range, and other characters merely
// separate: "1,3:5" gives 1, 3, 4, 5. Order and duplicates are kept. A minus sign is skipped like
// a comma, so "-2" reads as 2.
void read_partial_list(const char* text, std::vector<float>& list) {
    list.clear();
    const char* p = text;
    // Expects p on a digit and leaves it behind the run, where the caller looks for ':'. The
    // result is widened to 64 bits so that the range arithmetic below cannot overflow.
    auto number = [&p]() {
        const int n = to_int(p);
        while (is_digit(*p)) ++p;
        if (n < 1) fail_text("-vu_repset:: partial numbers need to be >=1");
        return static_cast<int64_t>(n);
    };
    auto rangeError = []() { fail_text("-vu_repset::range specification error"); };
    while (*p) {
        if (!is_digit(*p)) {
            ++p;
            continue;
        }
        const int64_t first = number();
        if (*p != ':') {
            list.push_back(static_cast<float>(first));
            continue;
        }
        ++p;
        // The end must follow the colon directly, so "3:" and "3: 5" are both errors.
        if (!is_digit(*p)) rangeError();
        const int64_t last = number();
        // Checked before the loop appends anything, and counting what the list already holds:
        // after 10 entries a range may add 65526 more. A reversed range such as 5:3 passes and
        // adds nothing.
        if (last - first + 1 > kMaxPartials - static_cast<int64_t>(list.size())) rangeError();
        for (int64_t n = first; n <= last; ++n) list.push_back(static_cast<float>(n));
    }
}

// Reads up to three parts divided by '/': "5/1.5/3" sets count 5, factor 1.5 and multiple 2^3 = 8.
// Parts that are not given leave the caller's values alone, so "5" changes count only.
void read_peak_statistics(const char* text, int& count, double& factor, int& multiple) {
    if (text[0] != '/') count = to_int(text);
    const char* slash = std::strchr(text, '/');
    if (!slash) return;
    if (slash[1] != '/') factor = to_real(slash + 1);
    // For "5/" the text ends here, and slash + 2 would point beyond its terminator.
    if (slash[1] == '\0') return;
    // The search goes on behind the character after the first '/', which is either the
    // start of the factor or a second '/'.
    const char* next = std::strchr(slash + 2, '/');
    if (!next) return;
    const int exponent = to_int(next + 1);
    // 2^30 is the largest power of two an int holds, so the limit has to be tested before the
    // shift. Negative exponents count as 0 and give a multiple of 1.
    if (exponent > 30) fail_ranged(0, 30, "-vu_peakst", exponent);
    multiple = 1 << std::max(0, exponent);
}

// Without a comma hi keeps its earlier value, but the spacing rule still applies to it and may
// raise it. "300,100" has its upper frequency moved to 1.01 * 300 = 303.
void read_voicing_range(const char* text, float& lo, float& hi) {
    lo = to_float(text);
    if (const char* comma = std::strchr(text, ',')) hi = to_float(comma + 1);
    // Keep the upper frequency clear of the lower one.
    if (lo > 0.99 * hi) hi = to_float(std::max(1.01 * lo, 1.01 * hi));
}

namespace {

AnalysisParams& input1(Scan& scan) { return scan.settings.mAnalysis[0]; }

// The option name is fetched before take moves the cursor on, so the message for a missing value
// names the option.
const char* takeNumeric(Scan& scan) { return scan.take(ValueTest::Numeric, scan.argument()); }
const char* takePresent(Scan& scan) { return scan.take(ValueTest::Present, scan.argument()); }

void storeInRange(Scan& scan, float& field, double lower, double upper) {
    // Must be read before takeNumeric, which moves the cursor to the value.
    const char* option = scan.argument();
    field = to_float(takeNumeric(scan));
    // Written as a negated test so that NaN is refused too. The field has already been overwritten
    // when the error is thrown.
    if (!(lower <= field && field <= upper)) fail_rangef(lower, upper, option, field);
}

void boundaryFile1(Scan& scan, const char*) { scan.settings.mInput[0].mVufFile = takePresent(scan); }
void boundaryFile2(Scan& scan, const char*) { scan.settings.mInput[1].mVufFile = takePresent(scan); }

void entropyCount(Scan& scan, const char*) { storeInRange(scan, input1(scan).mVuNument, 2, 44000); }

void f0Limits(Scan& scan, const char*) {
    AnalysisParams& a = input1(scan);
    a.mVuF0lim = takeNumeric(scan);
    std::string rest;
    // The upper limit changes only when a comma was found; both limits are stored as text here.
    if (cut_at_comma(a.mVuF0lim, rest)) a.mVuF0limHi = rest;
}

void factor(Scan& scan, const char*) { storeInRange(scan, input1(scan).mVuFac, 0, 40000); }

void decisionMode(Scan& scan, const char*) {
    int& mode = input1(scan).mVuDem;
    mode = to_int(takeNumeric(scan));
    if (mode < 0 || mode > 11) fail_ranged(0, 11, "-vu_dem", mode);
    // Bit 4 is refused inside the range as well, which leaves 0 to 3 and 8 to 11 as accepted
    // modes.
    if (mode & 4) {
        std::string message;
        fail_text(format_string(message, "invalid parameter bit %d set in %s %d\n", 4, "-vu_dem", mode));
    }
}

void errorLevel(Scan& scan, const char*) { input1(scan).mVuErrlev = takePresent(scan); }
void ratioThreshold(Scan& scan, const char*) { storeInRange(scan, input1(scan).mVuRth, 0, 1); }

void frequencyRange(Scan& scan, const char*) {
    AnalysisParams& a = input1(scan);
    read_voicing_range(takeNumeric(scan), a.mVuFrLo, a.mVuFrHi);
}

void partialSet(Scan& scan, const char*) {
    AnalysisParams& a = input1(scan);
    // Takes any present text, since the ':' of a range would fail the numeric test. A text without
    // digits empties the list and leaves the flag as it was.
    read_partial_list(takePresent(scan), a.mVuRepset);
    if (!a.mVuRepset.empty()) a.mVuRepFlag = true;
}

void replacementLevel(Scan& scan, const char*) {
    AnalysisParams& a = input1(scan);
    // Turns decibels into an amplitude factor: 20 gives 10 and 0 gives 1. Only a factor above 1
    // raises the flag, so 0 dB or less does not touch it.
    a.mVuRep = to_float(std::pow(10.0, to_real(takeNumeric(scan)) / 20));
    if (a.mVuRep > 1) a.mVuRepFlag = true;
}

void remix(Scan& scan, const char*) { input1(scan).mVuRemix = takePresent(scan); }
void residual(Scan& scan, const char*) { input1(scan).mVuRes = to_int(takePresent(scan)) != 0; }

void peakStatistics(Scan& scan, const char*) {
    AnalysisParams& a = input1(scan);
    // The '/' between the parts is not a numeric character, hence the looser Present test.
    read_peak_statistics(takePresent(scan), a.mVuPeakstN, a.mVuPeakstF, a.mVuPeakstM);
}

void keepUnvoiced(Scan& scan, const char*) {
    AnalysisParams& a = input1(scan);
    // Letters combine in either case and order, so "DT" and "td" set both flags. Another letter is
    // reported as a missing parameter, after the flags for the letters before it have been set.
    for (const char* p = scan.take(ValueTest::NotOption, "-keepUV"); *p; ++p) {
        if (*p == 'D' || *p == 'd')
            a.mKeepUVD = true;
        else if (*p == 'T' || *p == 't')
            a.mKeepUVT = true;
        else
            fail_missing("-keepUV");
    }
}

void output(Scan& scan, const char*) { input1(scan).mOutputVuf = true; }

// Handlers take their own values from the scan; output takes none. "-Vuf" and "-vuf" differ only
// in case and select input 1 and input 2.
const LongOption kLong[] = {
    {"-Vuf", Match::Exact, boundaryFile1},
    {"-vuf", Match::Exact, boundaryFile2},
    {"-vu_nument", Match::Exact, entropyCount},
    {"-vu_f0lim", Match::Exact, f0Limits},
    {"-vu_fac", Match::Exact, factor},
    {"-vu_dem", Match::Exact, decisionMode},
    {"-vu_errlev", Match::Exact, errorLevel},
    {"-vu_rth", Match::Exact, ratioThreshold},
    {"-vu_fr", Match::Exact, frequencyRange},
    {"-vu_repset", Match::Exact, partialSet},
    {"-vu_rep", Match::Exact, replacementLevel},
    {"-vu_remix", Match::Exact, remix},
    {"-vu_res", Match::Exact, residual},
    {"-vu_peakst", Match::Exact, peakStatistics},
    {"-keepUV", Match::Exact, keepUnvoiced},
    {"-output_vuf", Match::WholeText, output},
};

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes the group
// visible to other translation units.
extern const OptionGroup kVoicingOptions{"voicing", kLong, {}};

}  // namespace leccmd
