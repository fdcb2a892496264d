/*
 * Waits for an attack, sums the logarithmic amplitude spectra of the frames that follow it within
 * a short window, and turns the average into one fundamental frequency and amplitude. run_analysis
 * drives this: the base FFT analysis fills mAnaFrame, an attack frame closes the note before it
 * and clears mLogSum and mNumAccum, later frames add to them, and the first frame past the window
 * calls computeResult. With no partial positions the strongest peak decides, otherwise the peaks
 * are matched against the positions. init has to read the parameters before fct_connect checks the
 * frequency limits.
 */
#include "modules/analysis/f0/analyse-f0p.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsp/round_to_int.h"
#include "dsp/spectral_extrema.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/inputparams.h"

using krv_2_99_94::ParameterError;

namespace {

constexpr double kEps = FLT_EPSILON;  // 2^-23

int nint(double x) { return round_to_int(x); }

bool has_prefix(const std::string& token, const char* prefix) {
    return token.compare(0, std::strlen(prefix), prefix) == 0;
}

// Parabola through y[n - 1], y[n], y[n + 1]: the offset of its vertex and the value there.
void parabolic(const float* y, int n, double& delta, double& value) {
    // Around bin n the curve is c x^2 + g x + y[n], with its vertex at -g / (2c). The values 1, 3,
    // 2 give c = -1.5, g = 0.5, delta = 0.167 and a vertex value of 3.042. A curvature within kEps
    // counts as flat and keeps bin n, which avoids a division by zero. Both neighbours are read,
    // so n must not be the first or last element.
    const double c = (y[n - 1] + y[n + 1] - 2.0 * y[n]) / 2.0;
    const double g = (y[n + 1] - y[n - 1]) / 2.0;
    delta = std::fabs(c) > kEps ? -g / (2.0 * c) : 0.0;
    value = y[n] + delta * (g + c * delta);
}

// The triangle through (lo, 0), (mid, 1), (hi, 0) at x, 0 outside.
double triangle(double x, double lo, double mid, double hi) {
    if (x <= lo || x >= hi) return 0.0;
    // The two sides may differ in width: with 2, 4, 8 the result is 0.5 both at x = 3 and at x =
    // 6.
    return x <= mid ? (mid > lo ? (x - lo) / (mid - lo) : 1.0) : (hi > mid ? (hi - x) / (hi - mid) : 1.0);
}

// Index of the first largest value over [first, last]; NaN never wins. -1 for an empty range.
int first_max(const float* values, int first, int last) {
    int best = -1;
    // The second test in the loop lets a range of nothing but minus infinity still yield its first
    // element. If every value is NaN, first is returned, so -1 does mean an empty range.
    float top = -HUGE_VALF;
    for (int k = first; k <= last; ++k)
        if (values[k] > top || (best < 0 && !std::isnan(values[k]))) {
            top = values[k];
            best = k;
        }
    return best < 0 && first <= last ? first : best;
}

}  // namespace

analyseurf0p::analyseurf0p(Module_Analyseur* owner, int channel) : Fft(owner, channel) {}

analyseurf0p::~analyseurf0p() = default;

// The order of the tests matters: "sn" has to come before the single letter s, which would
// otherwise swallow it. The longer prefixes are matched with their case, d, t, s, b and p in
// either case, and F as a capital only.
void analyseurf0p::parseParams(const std::string& text) {
    static const char* const kSeparators = ",;/ ";
    int tokens = 0;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(kSeparators, pos)) != std::string::npos) {
        const size_t end = text.find_first_of(kSeparators, pos);
        const std::string token = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // At the last token end is npos, and the next search from npos finds nothing, which ends
        // the loop.
        pos = end;
        ++tokens;
        const char first = token[0];
        auto rest = [&](size_t skip) { return token.c_str() + skip; };
        if (first == 'd' || first == 'D') {
            mWinEnd = std::atof(rest(1));
        } else if (first == 't' || first == 'T') {
            mFreqFactor = static_cast<float>(std::atof(rest(1)));
        } else if (has_prefix(token, "sn")) {
            mSnr = std::atof(rest(2));
        } else if (first == 's' || first == 'S') {
            mHold = std::atoi(rest(1)) > 0;
        } else if (first == 'b' || first == 'B') {
            mRelBand = static_cast<float>(std::atof(rest(1)));
        } else if (has_prefix(token, "cm")) {
            mSubstFactor = static_cast<float>(std::atof(rest(2)));
        } else if (first == 'p' || first == 'P') {
            // atof stops at the star, so "p2.76*0.5" gives position 2.76 and weight 0.5; without a
            // star the weight is 1. Both vectors grow together, since partialPositionResult reads
            // them with the same index.
            mPartPos.push_back(static_cast<float>(std::atof(rest(1))));
            const size_t star = token.find('*');
            mPartWeights.push_back(star == std::string::npos ? 1.0f
                                                             : static_cast<float>(std::atof(token.c_str() + star + 1)));
        } else if (has_prefix(token, "fm")) {
            mF0Min = static_cast<float>(std::atof(rest(2)));
        } else if (has_prefix(token, "fM")) {
            mF0Max = static_cast<float>(std::atof(rest(2)));
        } else if (first == 'F') {
            mFMax = static_cast<float>(std::atof(rest(1)));
        } else if (has_prefix(token, "off")) {
            mWinStartParam = std::atof(rest(3));
        } else {
            print_warning(lang_getmessage("analyse-f0:unknownpar"), token.c_str());
        }
    }
    // One position leaves nothing to match, so it replaces mFreqFactor, even one set by a t token,
    // and its weight is dropped. The emptied vector makes computeResult choose singlePeakResult;
    // partialPositionResult therefore sees at least two positions.
    if (mPartPos.size() == 1) {
        mFreqFactor = mPartPos[0];
        mPartPos.clear();
        mPartWeights.clear();
    }
    // An empty text is accepted and keeps the defaults; a text of separators alone, such as ", ;",
    // throws.
    if (!text.empty() && tokens == 0) {
        std::string message;
        format_string(message, lang_getmessage("analyse-f0:badparam"), text.c_str());
        throw ParameterError("analyseurf0p::init\n", message, -1);
    }
}

void analyseurf0p::init(const AnalysisParams& settings) {
    parseParams(settings.mF0Params);
    // The attacks are what the method waits for: detection and preservation on, frequencies kept.
    AnalysisParams own = settings;
    // run_analysis reads the even floats of the analysis frame as amplitudes, so it depends on
    // this representation.
    own.mSpectrumRep = kReprAmpFreq;
    own.mOTFlag = true;
    own.mP = true;
    Fft::init(own);
}

void analyseurf0p::fct_connect(Module_Analyseur* module, DataFrame* input) {
    Fft::fct_connect(module, input);
    // The base has just set up its output frame; this object takes ownership of it as the private
    // analysis frame, and the module gets a separate frame for the f0 records.
    mAnaFrame.reset(module->mOutFrame);
    DataFrame* out = new_dataframe(0, 0, true);
    module->mOutFrame = out;
    out->mWriter = module;
    out->mHeader.mSampleRate = mAnaFrame->mHeader.mSampleRate;
    out->mHeader.getExtHeader("analyseurf0p::fct_connect").mInfo = 6;
    const double nyquist = module->mInputSampleRate / 2.0;
    // From here on 0 <= f0min < f0max < half the sample rate holds, and the searches build their
    // bin ranges on that.
    if (mF0Min >= nyquist || mF0Min < 0 || mF0Max >= nyquist || mF0Max <= mF0Min)
        fatal_error(lang_getmessage("analyse-f0:badf0limits"), static_cast<double>(mF0Min),
                    static_cast<double>(mF0Max));
    // The partials cannot be cut off below the highest fundamental allowed.
    mFMax = std::max(mFMax, mF0Max);
}

bool analyseurf0p::computeResult(DataFrame& out) {
    if (mOnsetTime == kNoOnset) return false;
    const float A = out.mHeader.getExtHeader("analyseurf0p::createF0Results").mNormFact;
    const double onset = mOnsetTime;
    // Cleared before the test for an empty average, so a note is closed exactly once, whether or
    // not it yields a record.
    mOnsetTime = kNoOnset;
    // No frame averaged (an attack right after another): nothing to divide by, no record.
    if (mNumAccum <= 0 || mLogSum.empty()) return false;
    if (mPartPos.empty())
        singlePeakResult(A);
    else
        partialPositionResult(A);
    out.mHeader.origTimes.resize(1);
    out.mHeader.origTimes[0] = onset;
    out.mHeader.mTime = onset;
    out.mHeader.inSegEndTime = onset;
    return true;
}

void analyseurf0p::singlePeakResult(float A) {
    std::fill(std::begin(mResult), std::end(mResult), 0.0f);
    const int B = static_cast<int>(mLogSum.size());
    const int N = mFftSize;
    const double fs = mOwner->mInputSampleRate;
    const double K = mNumAccum;
    const float* S = mLogSum.data();
    if (B < 4) return;
    // The limits are divided by the factor because the peak frequency is multiplied by it
    // afterwards. With N = 4096, fs = 44100, factor 1 and limits of 50 and 2000 Hz, bins 5 to 186
    // are searched. The clamp keeps bin 0 out, so the parabola has a left neighbour.
    const int lo = std::clamp(nint(N * mF0Min / fs / mFreqFactor), 1, B - 2);
    const int hi = std::clamp(nint(N * mF0Max / fs / mFreqFactor), 2, B - 1);
    if (hi < lo) return;
    const int n = first_max(S, lo, hi);
    // S[n + 1] is read below; with N / 2 + 1 bins this test keeps that index inside the spectrum.
    if (n >= N / 2) return;
    double f0, amplitude;
    // first_max returns the left edge of a plateau, so when three bins are equal, or the last two
    // of the spectrum, the centre n + 1 is taken and no parabola is fitted.
    if (S[n + 1] == S[n] && (n + 2 == B || S[n + 2] == S[n])) {
        f0 = (n + 1) * fs / N * mFreqFactor;
        amplitude = std::exp(S[n + 1] / K) * A;
    } else {
        double delta, v;
        parabolic(S, n, delta, v);
        f0 = (n + delta) * fs / N * mFreqFactor;
        // S holds a sum of K logarithms; dividing by K before the exponential gives the geometric
        // mean of the amplitudes, which A then scales.
        amplitude = std::exp(v / K) * A;
    }
    // Slots 1 and 3 of the record stay 0, as this method works out neither of them.
    mResult[0] = static_cast<float>(f0);
    mResult[2] = static_cast<float>(amplitude);
}

// Early returns leave mResult at zero, and computeResult still reports a record then. The steps
// work in three units: FFT bins, grid points of 1 / OV bin, and hertz only at the end.
void analyseurf0p::partialPositionResult(float A) {
    std::fill(std::begin(mResult), std::end(mResult), 0.0f);
    const int B = static_cast<int>(mLogSum.size());
    const int N = mFftSize;
    const double fs = mOwner->mInputSampleRate;
    const double K = mNumAccum;
    const float* S = mLogSum.data();
    const int P = static_cast<int>(mPartPos.size());
    const double rb = mRelBand;
    // The upper end of the peak band follows the position given last in the text, whichever is the
    // largest.
    const double posLast = mPartPos.back();

    // 1. Bands.
    const int lo = std::max(nint(N * mF0Min / fs), 1);
    const int hi = std::min(nint(N * std::min(posLast * mF0Max, static_cast<double>(mFMax)) / fs), B - 1);
    // The factors 1 - kEps and 1 + kEps keep a limit that falls exactly on a bin from being lost
    // to rounding. For N = 4096, fs = 44100 and the default limits, lo2 = 5, hi2 = 185 and hi3 =
    // 371.
    const int lo2 = static_cast<int>(std::ceil(N * (1 - kEps) * mF0Min / fs));
    const int hi2 = static_cast<int>(std::floor(N * (1 + kEps) * mF0Max / fs));
    const int hi3 = static_cast<int>(std::floor(N * (1 + kEps) * mFMax / fs));
    const float Smax = *std::max_element(mLogSum.begin(), mLogSum.end());
    if (hi - lo < 2 || hi2 < 1) return;

    // 2. Peak spectrum and its local maxima.
    std::vector<float> W(B, 0.0f);
    // This exponent halves W for every 10 dB below the strongest bin: 20 dB down gives 0.25. Weak
    // partials thus still count, but less than strong ones.
    const double scale = 2.0 * std::log10(2.0) / K;
    for (int k = lo; k <= hi; ++k) W[k] = static_cast<float>(std::exp((S[k] - Smax) * scale));
    norvix::Vector<float> band(hi - lo + 1);
    for (int k = lo; k <= hi; ++k) band[k - lo] = W[k];
    norvix::Vector<int32_t> minima, maxima;
    findSpectralExtrema(band, minima, maxima);
    std::vector<int> Q;
    for (int j = 0; j < maxima.size(); ++j) {
        const int q = maxima[j] + lo;
        // The outermost bins are dropped because parabolic reads a neighbour on each side.
        if (q > 0 && q < B - 1) Q.push_back(q);
    }

    // 3. Threshold, 4. grid.
    const double T = Smax - std::log(10.0) * K * mSnr / 20.0;
    // Chosen so that one grid step is at most about 1.5 % of the lowest fundamental. lo2 = 5 gives
    // 13.83, rounded to 14 points per bin; from lo2 = 100 one point per bin is enough.
    const int OV = nint(std::max(1.0 / (0.015 * std::max(lo2, 1)) + 0.5, 1.0));
    const int M = hi2 * OV;
    const int Mlo = OV * lo2;
    if (Mlo > M) return;
    std::vector<float> total(M + 1, 0.0f), partial(M + 1);

    // 5. Scores of the partials.
    for (int i = 0; i < P; ++i) {
        const double pos = mPartPos[i];
        std::fill(partial.begin(), partial.end(), 0.0f);
        for (int q : Q) {
            if (!(S[q] > T)) continue;
            double delta, value;
            parabolic(W.data(), q, delta, value);
            // The fundamental, in grid points, that would place this partial on the peak. A peak
            // at bin 40 with position 2 and OV = 14 gives 280, which is bin 20.
            const double c = (q + delta) * OV / pos;
            const double left = c * (1 - rb / 2), right = c * (1 + rb / 2);
            const int g0 = std::max(nint(left), Mlo), g1 = std::min(nint(right), M);
            for (int g = g0; g <= g1; ++g) {
                const float v = static_cast<float>(W[q] * triangle(g, left, c, right));
                // The maximum, not the sum, so several peaks close together cannot outvote one
                // strong peak.
                partial[g] = std::max(partial[g], v);
            }
        }
        // From bin u upwards this partial would lie at or above the frequency limit, where no peak
        // can support it. Those fundamentals get at least mSubstFactor times the partial's best
        // score up to there, so they are not ruled out for lack of data. With hi3 = 371 and
        // position 2.76, u is 135.
        const int u = static_cast<int>(std::ceil(hi3 / pos));
        if (u <= hi2 && u >= 0) {
            const int from = OV * u;
            const float top = *std::max_element(partial.begin(), partial.begin() + from + 1);
            for (int g = from; g <= M; ++g) partial[g] = std::max(partial[g], mSubstFactor * top);
        }
        for (int g = Mlo; g <= M; ++g) total[g] += mPartWeights[i] * partial[g];
    }

    // 6. The best grid point.
    const int G = first_max(total.data(), Mlo, M);
    if (G <= 0 || G >= (N / 2) * OV) return;

    // 7. Refinement over the partials.
    const double f0Bins = static_cast<double>(G) / OV;
    double sumV = 0, sumVF = 0, sumA = 0;
    for (int i = 0; i < P; ++i) {
        const double pos = mPartPos[i];
        // Here the band width is relative to the fundamental, not to the partial as in the
        // scoring: bin 20, position 2 and mRelBand = 1 give 30, 40, 50.
        const double left = f0Bins * (pos - rb / 2), mid = f0Bins * pos, right = f0Bins * (pos + rb / 2);
        const int b0 = std::max(nint(left), lo2), b1 = std::min(nint(right), hi3);
        if (b1 < b0) continue;
        int n = -1;
        double best = 0;
        for (int q : Q) {
            if (q < b0 || q > b1) continue;
            const double score = S[q] * triangle(q, left, mid, right);
            if (n < 0 || score > best) {
                n = q;
                best = score;
            }
        }
        if (n < 0) continue;
        double v, f, a;
        if (S[n + 1] == S[n] && (n + 2 == B || S[n + 2] == S[n])) {
            v = W[n];
            f = (n + 1) * fs / N;
            a = std::exp(S[n] / K) * A;
        } else {
            double delta;
            parabolic(W.data(), n, delta, v);
            f = (n + delta) * fs / N;
            a = std::exp(std::max({S[n - 1], S[n], S[n + 1]}) / K) * A;
        }
        // Each peak votes for f / pos, weighted by its height. Peaks at 100 Hz (position 1, weight
        // 1) and 204 Hz (position 2, weight 0.5) give 100.67 Hz.
        sumV += v;
        sumVF += v * f / pos;
        sumA += a;
        if (sumV > kEps) {
            mResult[0] = static_cast<float>(sumVF / sumV);
            // Divided by all positions, so a partial without a peak counts as amplitude 0.
            mResult[2] = static_cast<float>(sumA / P);
        } else {
            std::fill(std::begin(mResult), std::end(mResult), 0.0f);
        }
    }
}

int analyseurf0p::run_analysis(DataFrame* input, DataFrame* output) {
    DataFrame& out = *output;
    DataFrame& ana = *mAnaFrame;
    // 1.
    ana.mHeader = out.mHeader;
    // The base analysis takes the identity of its queued frames from the module's output frame:
    // let it see its own analysis frame there while it runs.
    struct OutputSwap {
        Module_Analyseur* module;
        DataFrame* saved;
        ~OutputSwap() { module->mOutFrame = saved; }
    } swap{mOwner, mOwner->mOutFrame};
    mOwner->mOutFrame = &ana;
    const int status = Fft::run_analysis(input, &ana);
    // Put back before any result is written; the destructor does the same if the base analysis
    // throws.
    mOwner->mOutFrame = swap.saved;
    // 2.
    FrameExtHeader& outExt = out.mHeader.getExtHeader("analyseurf0p::run_analysis::out");
    const FrameExtHeader& anaExt = ana.mHeader.getExtHeader("analyseurf0p::run_analysis:fftout");
    outExt.mSpecInfo.clear();
    outExt.mInfo = 6;
    // computeResult reads this factor from the output header, so it has to be copied before step
    // 3.
    outExt.mNormFact = anaExt.mNormFact;

    // 3. Attacks, averaging, results.
    bool result = false;
    if (status == kDelivered || status == kDeliveredMore) {
        const double t = ana.mHeader.mTime;
        const double fs = mOwner->mInputSampleRate;
        if (anaExt.mInfo == 1 && !anaExt.mSpecInfo.empty()) {
            // The earlier note is finished first, since the next lines wipe its sums.
            result = computeResult(out);
            mNumAccum = 0;
            mLogSum.assign(ana.mData.size() / 2, 0.0f);
            // The start is held at least 1.1 hops before the end, so a regular hop cannot step
            // over the window. Without an off parameter it is a quarter of the analysis window:
            // 4096 samples at 44100 Hz give 0.023 s.
            const double hopEnd = mWinEnd - 1.1 * ana.mHeader.frameStep / fs;
            mWinStart = std::min(hopEnd, mWinStartParam < 0 ? anaExt.mWinLength / (4.0 * fs) : mWinStartParam);
            mOnsetTime = t + (anaExt.mSpecInfo.size() > 1 ? anaExt.mSpecInfo[1] : 0.0f);
        } else if (mOnsetTime + mWinStart <= t && t <= mOnsetTime + mWinEnd) {
            const int B = std::min<int>(static_cast<int>(mLogSum.size()), ana.mData.size() / 2);
            const float* pairs = ana.mData.data();
            // The floor FLT_MIN keeps a silent bin finite; one log of zero would hold the whole
            // sum at minus infinity.
            for (int k = 0; k < B; ++k) mLogSum[k] += std::log(std::max(pairs[2 * k], FLT_MIN));
            ++mNumAccum;
        } else if (t > mOnsetTime + mWinEnd) {
            // Not reached without a pending note, because kNoOnset is far beyond the frame times.
            result = computeResult(out);
        }
    }

    // 4. Delivery.
    auto put = [&](const float* record) {
        outExt.mSpecInfo.resize(4);
        for (int i = 0; i < 4; ++i) outExt.mSpecInfo[i] = record[i];
    };
    auto stamp = [&](double time) {
        out.mHeader.origTimes.resize(1);
        out.mHeader.origTimes[0] = time;
        out.mHeader.mTime = time;
        out.mHeader.inSegEndTime = time;
    };
    if (status == kEnd) {
        if (!mHeldValid) return kEnd;
        // In hold mode the last value is repeated at the end time, so it spans the rest of the
        // sound.
        stamp(ana.mHeader.mTime);
        put(mHeld);
        mHeldValid = false;
        mResultWaiting = false;
        return kDelivered;
    }
    if (!result) {
        if (!mHold) return kNothingReady;
        if (mResultWaiting) {
            // Second half of a change of value: the new record follows the repeated old one at the
            // same attack time.
            stamp(mResultTime);
            put(mResult);
            std::copy(std::begin(mResult), std::end(mResult), mHeld);
            mHeldValid = true;
            mResultWaiting = false;
        }
        return status;
    }
    // Hold mode draws steps. With R1 held and R2 arriving at time T2, R1 is written once more at
    // T2, and the next call without a result writes R2, also at T2, and holds it.
    if (mHold && mHeldValid) {
        mResultTime = out.mHeader.mTime;
        put(mHeld);
        mResultWaiting = true;
        mHeldValid = false;
    } else {
        put(mResult);
        if (mHold) {
            std::copy(std::begin(mResult), std::end(mResult), mHeld);
            mHeldValid = true;
        }
    }
    return status;
}

void analyseurf0p::printParams(Module_Analyseur* module) {
    Fft::printParams(module);
    print_info("\n%s\n", lang_getmessage("analyse-f0p:moduletype"));
    print_param_line(lang_getmessage("analyse-f0:f0min"), static_cast<double>(mF0Min));
    print_param_line(lang_getmessage("analyse-f0:f0max"), static_cast<double>(mF0Max));
    print_param_line(lang_getmessage("analyse-f0:Fmax"), static_cast<double>(mFMax));
    print_param_line(lang_getmessage("analyse-f0p:relband"), static_cast<double>(mRelBand));
    // Prints nothing after a single p token, since parseParams has turned that into mFreqFactor.
    for (size_t i = 0; i < mPartPos.size(); ++i)
        print_param_line(lang_getmessage("analyse-f0p:partpos"), static_cast<int>(i), static_cast<double>(mPartPos[i]));
}

// Drops the note being averaged while the parameters stay. With kNoOnset set, nothing is
// accumulated until the next attack.
void analyseurf0p::reset() {
    std::fill(mLogSum.begin(), mLogSum.end(), 0.0f);
    mOnsetTime = kNoOnset;
    mNumAccum = 0;
    Fft::reset();
}

Module_Analyseur* new_f0p(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    // settings is captured by reference, so the lambda may only be used during this call.
    return make_analysis_module<analyseurf0p>(settings, globals, channel, input, kModuleTypeF0p,
                                              "f0 pitched percussions analysis module", "run_f0p", "new_f0p",
                                              [&](Module_Analyseur&, analyseurf0p& f0p) { f0p.init(settings); });
}
