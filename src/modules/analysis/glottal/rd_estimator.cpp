/*
 * Estimates the glottal shape parameter Rd of a frame by minimising rdCost over a range of
 * candidates. initParams has to run first: it reads the settings string, then builds the candidate
 * grid and, from that, the model table. For each frame getRdFromSpectrum extracts the harmonics
 * into mHarmonics, and optimizeRd decides how many of them enter the cost, may trim the array, and
 * starts a grid or a Brent search. Both searches reach the harmonics through members that rdCost
 * reads. With Viterbi on, the grid search also queues the frame's costs; with it off, a frame with
 * too few reliable harmonics can reuse the last searched Rd.
 */
#include "modules/analysis/glottal/rd_estimator.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <memory>
#include <string_view>

#include "dsp/spekra_fft.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

namespace krv {

namespace {

constexpr const char* kBadParameterContext = "EstimRdData::initParams\n";
constexpr const char* kBadParameterText = "bad parameter for envelope estimation: <%s>";
constexpr const char* kSetupContext = "Error in EnvelopeProcessor::initParams::";
constexpr const char* kTooFewPartialsText =
    "number of harmonic partials to be extracted from the signal (%d) is required to be larger than number of "
    "partials to be used for rd analysis (%d) ";

enum class Setting {
    RdMax, RdMin, RdStep, ResidualMethod, OptimizationMethod, MaxFrequency, MaxPartial, OptimMin, OptimMax,
    WeightD2I0, WeightD2I1, WeightD2I2, Viterbi, ReplaceTime, ErrorStd, TransitionStd
};

struct ParameterKey {
    const char* name;
    Setting setting;
};

// Compared in this order, each over its own length, so that "vitx" is "vit".
constexpr ParameterKey kKeys[] = {
    {"rmax", Setting::RdMax},          {"rmin", Setting::RdMin},
    {"rstep", Setting::RdStep},        {"resmet", Setting::ResidualMethod},
    {"optmet", Setting::OptimizationMethod}, {"mhfreq", Setting::MaxFrequency},
    {"mhpart", Setting::MaxPartial},   {"ohmin", Setting::OptimMin},
    {"ohmax", Setting::OptimMax},      {"wd2i0", Setting::WeightD2I0},
    {"wd2i1", Setting::WeightD2I1},    {"wd2i2", Setting::WeightD2I2},
    {"vit", Setting::Viterbi},         {"ldt", Setting::ReplaceTime},
    {"v_estd", Setting::ErrorStd},     {"v_rstd", Setting::TransitionStd},
};

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isSeparator(char c) { return c == ',' || c == ';' || c == '/'; }

// The run of digits from the first digit (or '-' where a sign is allowed); 0 when there is none.
// Saturates at the int range.
int readCount(std::string_view text, bool signedValue) {
    size_t i = 0;
    while (i < text.size() && !isDigit(text[i]) && !(signedValue && text[i] == '-')) ++i;
    bool negative = false;
    // Without signedValue the scan above stops only at a digit, so "=-3" reads as 3; with it,
    // "=-3" reads as -3. A '-' with no digit after it gives 0.
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    long long value = 0;
    // Clamping after each digit keeps the product far inside long long however long the run is,
    // and makes the narrowing to int lossless.
    for (; i < text.size() && isDigit(text[i]); ++i) value = std::min<long long>(value * 10 + (text[i] - '0'), INT_MAX);
    return int(negative ? -value : value);
}

// The longest unsigned decimal number (digits, point, exponent) from the first digit or point,
// read in the "C" locale; 0 when there is none.
double readReal(std::string_view text) {
    // A leading sign is skipped like any other character, so "=-0.5" reads as 0.5.
    size_t start = 0;
    while (start < text.size() && !isDigit(text[start]) && text[start] != '.') ++start;
    size_t end = start;
    while (end < text.size() && isDigit(text[end])) ++end;
    if (end < text.size() && text[end] == '.') {
        ++end;
        while (end < text.size() && isDigit(text[end])) ++end;
    }
    bool negativeExponent = false, hasExponent = false;
    // The exponent joins the number only when a digit follows it: "1.5e-3" is taken whole, while
    // "2e" and "2e+x" both read as 2.
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        size_t e = end + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) {
            negativeExponent = text[e] == '-';
            ++e;
        }
        if (e < text.size() && isDigit(text[e])) {
            hasExponent = true;
            end = e;
            while (end < text.size() && isDigit(text[end])) ++end;
        }
    }
    double value = 0.0;
    const auto [stop, error] = std::from_chars(text.data() + start, text.data() + end, value);
    (void)stop;
    // from_chars leaves value untouched on a range error, so the direction has to come from the
    // text: "1e999" becomes infinity and "1e-999" zero.
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero, as the number says.
        bool large = hasExponent ? !negativeExponent : false;
        // With no exponent, a nonzero digit before the point means the number was too large;
        // otherwise it was a fraction too small to represent.
        if (!hasExponent) {
            for (size_t i = start; i < end && text[i] != '.'; ++i) large = large || text[i] != '0';
        }
        value = large ? HUGE_VAL : 0.0;
    } else if (error != std::errc()) {
        value = 0.0;
    }
    return value;
}

[[noreturn]] void refuseString(const std::string& params) {
    std::string text;
    format_string(text, kBadParameterText, params.c_str());
    throw ParameterError(kBadParameterContext, text, -1);
}

}  // namespace

// Builds the candidates and the transition table from the range and step. A refused range returns
// false before mCount and the tables are touched, so an earlier grid survives.
bool RdSearchGrid::init() {
    // Rounds to whole steps: 0.3 to 2.5 by 0.1 gives 22 steps and 23 values. When the step does
    // not divide the range the last value misses mRdMax: by 0.5, 4.4 steps round to 4 and the grid
    // ends at 2.3.
    const double count = std::nearbyint((mRdMax - mRdMin) / mRdTol) + 1.0;
    // Written as a negated condition so that NaN is refused too, along with the infinite count of
    // a zero step and the count below 2 of a reversed range.
    if (!(count >= 2.0 && count <= kMaxCount)) return false;
    const int n = int(count);
    // A step below the float resolution of the range would give equal neighbours.
    if (!(float(mRdMin + (n - 1) * mRdTol) > float(mRdMin))) return false;
    mCount = n;
    mGrid.resize(n);
    for (int i = 0; i < n; ++i) mGrid[i] = float(mRdMin + i * mRdTol);
    // One entry for each possible move between two grid values, from 1-n to n-1 steps, stored at j
    // + n - 1. With n = 3 and a step of 0.1 it holds -0.04, -0.01, 0, -0.01, -0.04. mRdTransStd is
    // not applied here.
    mTransTable.resize(2 * n - 1);
    for (int j = 1 - n; j <= n - 1; ++j) {
        const double change = j * mRdTol;
        mTransTable[j + n - 1] = float(-(change * change));
    }
    return true;
}

// Only notes the wanted table size; the table itself is computed in initParams, once the grid is
// known.
EstimRdData::EstimRdData(int numTableHarmonics) : mNumTableHarmonics(numTableHarmonics) {}

EstimRdData::~EstimRdData() { spekra::deletePlanHandle(mPlan); }

void EstimRdData::setOptimizationMethod(int method) {
    mOptimizationMethod = method;
    if (method < kGridSearch || method > kBrent) {
        std::string text;
        format_string(text, "Glottal RD parameter optimization method <%d> is invalid valid range is [%d,%d] \n", method,
                      kGridSearch, kBrent);
        throw ParameterError("EstimRdData::setOptimizationMethod::error\n", text, -1);
    }
}

// Settings not named in the string keep their present values, so an empty string runs with what
// the object already holds. Values are stored while the string is being read, so an exception can
// leave some of them changed.
void EstimRdData::initParams(const std::string& params) {
    const std::string_view all(params);
    std::vector<std::string_view> entries;
    // Splits at separators and drops spaces in front of an entry. A comma always separates, so
    // "rmin=0,3" yields the entries "rmin=0" and "3", and the second is refused as unknown.
    for (size_t i = 0; i < all.size();) {
        while (i < all.size() && (isSeparator(all[i]) || all[i] == ' ')) ++i;
        if (i >= all.size()) break;
        size_t end = i;
        while (end < all.size() && !isSeparator(all[end])) ++end;
        entries.push_back(all.substr(i, end - i));
        i = end;
    }
    // A string made only of separators and spaces is refused, unlike an empty one.
    if (!all.empty() && entries.empty()) refuseString(params);

    int residualMethod = 0;
    for (std::string_view entry : entries) {
        const ParameterKey* key = nullptr;
        for (const ParameterKey& candidate : kKeys) {
            if (entry.substr(0, std::string_view(candidate.name).size()) == candidate.name) {
                key = &candidate;
                break;
            }
        }
        if (!key) {
            std::string text;
            format_string(text, "EnvelopeProcessor:unknown parameter <%s> in parameter string <%s>\n",
                          std::string(entry).c_str(), params.c_str());
            throw ParameterError(text, -1);
        }
        // Cutting off the key first keeps its own digits out of the number: "wd2i0=1" leaves "=1",
        // not the 2 of the key.
        const std::string_view value = entry.substr(std::string_view(key->name).size());
        switch (key->setting) {
            case Setting::RdMax: mGrid.mRdMax = readReal(value); break;
            case Setting::RdMin: mGrid.mRdMin = readReal(value); break;
            case Setting::RdStep: mGrid.mRdTol = readReal(value); break;
            case Setting::MaxFrequency: mModelMaxFreq = float(readReal(value)); break;
            case Setting::WeightD2I0: mWD2I0 = float(readReal(value)); break;
            case Setting::WeightD2I1: mWD2I1 = float(readReal(value)); break;
            case Setting::WeightD2I2: mWD2I2 = float(readReal(value)); break;
            case Setting::ReplaceTime: mReplaceTimeDiff = readReal(value); break;
            case Setting::ErrorStd: mRdErrorStd = float(readReal(value)); break;
            case Setting::TransitionStd: mGrid.mRdTransStd = readReal(value); break;
            // The key alone switches smoothing on; the text after it is not read.
            case Setting::Viterbi: mViterbi = 1; break;
            // The one count that may be negative: any value below 1 means no fixed limit, and
            // getRdFromSpectrum then goes by the maximum frequency.
            case Setting::MaxPartial: mModelMaxPart = readCount(value, true); break;
            case Setting::OptimMin: mOptimMinPart = readCount(value, false); break;
            case Setting::OptimMax: mOptimMaxPart = readCount(value, false); break;
            case Setting::OptimizationMethod: setOptimizationMethod(readCount(value, false)); break;
            case Setting::ResidualMethod:
                residualMethod = readCount(value, false);
                if (residualMethod % 2 == 1) {
                    std::string text;
                    format_string(text,
                                  "EnvelopeProcessor:residual methods 1 and 3 are currently disabled due to "
                                  "systematic errors <%s>\n",
                                  std::string(entry).c_str());
                    throw ParameterError(text, -1);
                }
                break;
        }
    }

    // Checked here only when the partial count is fixed. A limit given by frequency depends on f0,
    // so getRdFromSpectrum repeats the test for each frame.
    if (mModelMaxPart > 0 && mOptimMaxPart >= mModelMaxPart) {
        std::string text;
        format_string(text, kTooFewPartialsText, int(mModelMaxPart), int(mOptimMaxPart));
        throw ParameterError(kSetupContext, text, -1);
    }
    if (!mGrid.init()) refuseString(params);
    // Zero stands for "not given" and keeps the present method.
    if (residualMethod > 0) {
        mResidualMethod = residualMethod;
        if (mGrid.mCount > 0) mNumTableHarmonics = mGrid.mCount;
    }
    // Only the two costs exist; each needs enough harmonics to be a number (MSP2DI divides by
    // J - 1, the regression by the sum of k^2 over 0..J), and the decoder a positive error spread.
    const bool costDefined =
        (mResidualMethod == kMsp2di && mOptimMinPart >= 2 && mOptimMaxPart >= 2) ||
        (mResidualMethod == kRegression && mOptimMaxPart >= 1);
    if (!costDefined || (mViterbi && !(mRdErrorStd > 0.0f))) refuseString(params);

    // Has to follow mGrid.init(), because the table holds one model spectrum for each grid value.
    initModelTable();

    // Scales the weights to a sum of 1, so 1, 2, 1 become 0.25, 0.5, 0.25 and the cost stays a
    // weighted mean of the three terms. The scaled values are stored, so a later call that sets
    // just one weight combines it with the scaled others.
    const float sum = mWD2I0 + mWD2I1 + mWD2I2;
    if (!(sum > 0.0f)) {
        std::string text;
        format_string(text, "part algo sum of weigts mWD2I0 + mWD2I1 + mWD2I2  (%g + %g + %g) = %g < 0", mWD2I0,
                      mWD2I1, mWD2I2, sum);
        throw ParameterError(kSetupContext, text, -1);
    }
    mWD2I0 /= sum;
    mWD2I1 /= sum;
    mWD2I2 /= sum;
    // Reached only when every check has passed and the table is built.
    mInitialized = 1;
}

void EstimRdData::printParams() const {
    const int m = mResidualMethod;
    const char* quotient = (m == 1 || m == 3) ? "(Sl/Sl-) / (G/Gl-)" : (m == 2 || m == 4) ? "(Sl/Gl) / (Sl/Gl)-" : "unknown";
    const char* scheme = (m == 1 || m == 2) ? "MSP2DI" : (m == 3 || m == 4) ? "regression" : "unknown";
    print_param_line("Glottic Puls Estimator :");
    print_param_line("  Residual Method :  %s scheme with %s", quotient, scheme);
    if (m == 1 || m == 2) print_param_line("  Weights D2I0/D2I1/D2I2 :  %g/%g/%g", mWD2I0, mWD2I1, mWD2I2);
    const char* search = mOptimizationMethod == kGridSearch ? "Grid" : mOptimizationMethod == kBrent ? "Brent" : "unknown";
    print_param_line("  Optimization :  %s", search);
    print_param_line("  RdMin :  %g", mGrid.mRdMin);
    print_param_line("  RdMax :  %g", mGrid.mRdMax);
    print_param_line("  RdTol :  %g", mGrid.mRdTol);
    print_param_line("  model max freq :  %g", double(mModelMaxFreq));
    print_param_line("  model max part :  %d", int(mModelMaxPart));
    print_param_line("  optim min part :  %d", int(mOptimMinPart));
    print_param_line("  optim max part :  %d", int(mOptimMaxPart));
    print_param_line("  PreRemLips :  %d", int(mPreRemLips));
    if (mViterbi) {
        print_param_line("  Viterbi Smoothing :  On");
        print_param_line("    rd error std :  %f", double(mRdErrorStd));
        print_param_line("    rd trans std :  %f", mGrid.mRdTransStd);
    } else {
        print_param_line("  Viterbi Smoothing :  Off");
        // Shown only with Viterbi off, since optimizeRd does not reuse an earlier Rd while
        // smoothing is on.
        if (mReplaceTimeDiff > 0) {
            print_param_line("  Replace unreliable: On ");
            print_param_line("    replacement time diff :  %f", mReplaceTimeDiff);
        } else {
            print_param_line("  Replace unreliable: Off ");
        }
    }
}

// Works out how many partials the frame can supply, extracts them and hands over to optimizeRd.
// Throws ParameterError when there are not more partials than the cost may use.
float EstimRdData::getRdFromSpectrum(SpectrumView amp, SpectrumView phase, const norvix::Vector<uint8_t>& flags,
                                     double time, double step, float sampleRate, float f0, float /*unused*/) {
    const int half = std::max(amp.size() - 1, 0);
    int partials = mModelMaxPart;
    if (!(f0 > 0.0f)) {
        partials = 0;  // no harmonics without a fundamental
    } else if (mModelMaxFreq > 0.0f || std::isnan(mModelMaxFreq)) {
        // The limit is capped at half the sample rate, and fmin also picks that value when the
        // setting is NaN. For example 4000 Hz over an f0 of 110 Hz gives 36.4, hence 36 partials.
        const double q = std::fmin(double(mModelMaxFreq), sampleRate / 2.0) / f0;
        // Halves away from zero; never more harmonics than bins.
        const int byFrequency = int(std::min(std::floor(std::fabs(q) + 0.5), double(half)));
        partials = partials < 1 ? byFrequency : std::min(partials, byFrequency);
    }
    // initParams accepts only an mOptimMaxPart of at least 1, so a frame without a positive f0,
    // which has 0 partials, ends here with the exception.
    if (mOptimMaxPart >= partials) {
        std::string text;
        format_string(text, kTooFewPartialsText, partials, int(mOptimMaxPart));
        throw ParameterError("Error in EstimRdData::getRdFromSpectrum::", text, -1);
    }
    int reliableCount = 0;
    HarmonicPartials harmonics;
    harmonics.mMaxPartials = partials;
    harmonics.extract(amp, phase, flags, sampleRate, f0, reliableCount, mHarmonics);
    return float(optimizeRd(time, step, f0, reliableCount));
}

double EstimRdData::optimizeRd(double time, double step, float /*f0*/, int reliableCount) {
    int L = mHarmonics.size();
    mNumOptimHarmonics = reliableCount;
    // The sum is formed in 64 bits because readCount can return the largest int for mOptimMinPart,
    // and adding 2 would overflow it.
    const bool unreliable = int64_t(reliableCount) < int64_t(mOptimMinPart) + 2;
    // Reuse leaves mLastRdTime alone, so the age is counted from the last real search: with a
    // limit of 0.05 and a search at 1.00, a frame at 1.03 reuses its Rd and one at 1.06 searches
    // again. Under Viterbi every frame is searched.
    if (unreliable && !mViterbi && mLastRd > 0.0 && std::fabs(time - mLastRdTime) < mReplaceTimeDiff) return mLastRd;

    // Keeps the reliable count within the two limits: with 3 and 10, a count of 1 gives 3, 7 stays
    // 7 and 25 gives 10. If the limits cross, the maximum wins.
    const int J = std::min(mOptimMaxPart, std::max(mOptimMinPart, int32_t(reliableCount)));
    mNumOptimHarmonics = J;

    // Keep the transforms of the minimum phase at a power of two when that still leaves room for
    // the harmonics the cost uses.
    const int g = 2 * L - 2;
    // Skips the logarithm for one harmonic or none, where g is not positive.
    if (g > 0) {
        const float p = std::exp2(std::floor(std::log2(float(g))));
        if (p < float(g) && double(p) > std::max(8.0, 2.0 * J)) {
            // rdCost transforms L + 1 points, a length of 2L, which now equals p. With L = 50, g
            // is 98 and p is 64, so L becomes 32. The condition p > 2J keeps L above J; with J =
            // 32 the array would stay at 50.
            L = int(p) / 2;
            mHarmonics.resize(L);
        }
    }
    // Follows the trimming so that there are exactly L frequencies, the size rdCost looks for when
    // it computes a model directly.
    setHarmonicFrequencies(L - 1);

    double rd;
    if (mOptimizationMethod == kBrent) {
        rd = searchBrent();
    } else {
        rd = searchGrid(step * 1000.0);
    }
    mLastRd = rd;
    mLastRdTime = time;
    return rd;
}

// Evaluates the cost at every grid value and returns the cheapest. Under Viterbi each call also
// adds one cost record and one time step, which keeps the two queues in pace.
double EstimRdData::searchGrid(double stepMilliseconds) {
    const int count = mGrid.mCount;
    RdCostRecord* record = nullptr;
    if (mViterbi) {
        record = mCostQueue.takeFree();
        if (record) {
            mCostQueue.push_back(record);
        } else {
            // The unique_ptr holds the new record until the queue has its pointer, so a throwing
            // push_back does not leak it.
            auto fresh = std::make_unique<RdCostRecord>(count);
            mCostQueue.push_back(fresh.get());
            record = fresh.release();
        }
        // A recycled record may come from a grid of another size.
        if (record->mCosts.size() != count) record->mCosts.resize(count);
        record->mScale = 1.0f;
        mStepQueue.push_back(stepMilliseconds);
    }
    int best = 0;
    float bestCost = 0.0f;
    for (int i = 0; i < count; ++i) {
        const float c = rdCost(mGrid.mGrid[i]);
        if (record) record->mCosts[i] = c;
        // The strict comparison keeps the lower Rd when two candidates cost the same.
        if (i == 0 || c < bestCost) {
            best = i;
            bestCost = c;
        }
    }
    if (record) costsToLogWeights(*record);
    // rdCost overwrites mCost at each call, so the winner's cost has to be put back over that of
    // the last candidate.
    mCost = bestCost;
    return mGrid.mGrid[best];
}

// Brent's minimiser: parabolic steps with golden-section steps as the fallback, inside a shrinking
// interval [a, b] that always contains x. The result need not be a grid value, since rdCost
// interpolates its table or computes the model.
double EstimRdData::searchBrent() {
    constexpr double kGolden = 0.381966;
    constexpr double kRelativeStep = 1.4901161193847656e-08;  // 2^-26
    double a = mGrid.mRdMin, b = mGrid.mRdMax;
    // For a range of 0.3 to 2.5 the first costs are taken at x = 1.4 and w = 1.1403.
    double x = 0.5 * (a + b);
    double w = a + kGolden * (b - a), v = w;
    double fx = rdCost(float(x));
    double fw = rdCost(float(w)), fv = fw;
    double d = 0.0, e = 0.0;
    for (int iter = 0; iter < mMaxBrentIter; ++iter) {
        const double middle = 0.5 * (a + b);
        const double tol1 = kRelativeStep * std::fabs(x);
        const double tol2 = 2.0 * tol1;
        bool golden = true;
        // e is the step before last. It starts at 0, so the first pass is a golden one: from x =
        // 1.4 in 0.3 to 2.5, e = -1.1, d = -0.4202 and u = 0.9798.
        if (std::fabs(e) > tol1) {
            // A parabola through x, w and v.
            const double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            q = std::fabs(q);
            const double previous = e;
            // The parabola is used only if it moves less than half the step before last and lands
            // strictly inside (a, b). When q is 0 the first test fails, so the division below
            // cannot be by zero.
            if (std::fabs(p) < std::fabs(0.5 * q * previous) && p > q * (a - x) && p < q * (b - x)) {
                e = d;
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2) d = middle - x >= 0.0 ? tol1 : -tol1;
                golden = false;
            }
        }
        if (golden) {
            e = x >= middle ? a - x : b - x;
            d = kGolden * e;
        }
        // Moves at least tol1 away from x, so that u is a new point.
        const double u = std::fabs(d) >= tol1 ? x + d : x + (d >= 0.0 ? tol1 : -tol1);
        const double fu = rdCost(float(u));
        // If u is no worse, it replaces x and the old x becomes the end of the interval on the far
        // side; otherwise u itself becomes the end on its side. w and v keep earlier points for
        // the next parabola.
        if (fu <= fx) {
            if (u >= x) a = x; else b = x;
            v = w; fv = fw;
            w = x; fw = fx;
            x = u; fx = fu;
        } else {
            if (u < x) a = u; else b = u;
            if (fu <= fw || w == x) {
                v = w; fv = fw;
                w = u; fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u; fv = fu;
            }
        }
        // Stops once the interval is no wider than one grid step; mMaxBrentIter bounds the work
        // otherwise.
        if (b - a <= mGrid.mRdTol) break;
    }
    // The last call of rdCost may have been for a rejected point, so the cost of x is restored.
    mCost = float(fx);
    return x;
}

}  // namespace krv
