#include "modules/mixers/mixercross2.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"

namespace {

constexpr float kEps = FLT_EPSILON;

enum class Side { None, Lower, Centre, Upper };

// The run's kept distance from its centre: code * w' rounded to nearest, ties to even, as
// float. Clamped to the range of the codes so that huge weights stay defined.
int kept_distance(int code, double wPrime) {
    const float t = std::nearbyint(static_cast<float>(code * wPrime));
    return static_cast<int>(std::clamp(t, -256.0f, 256.0f));
}

// Prints bins k - 5 .. k + 5 of a vector, clipped to it.
// The trace stream is the program's error stream.
template <class V, class F>
void trace_bins(const char* label, const V& v, int k, F value) {
    std::fprintf(error_stream(), "%s", label);
    for (int i = std::max(0, k - 5); i <= k + 5 && i < v.size(); ++i) value(v[i]);
    std::fprintf(error_stream(), "\n");
}

[[noreturn]] void broken_coding(const DataFrame& source, const DataFrame& out, int k) {
    const int bins = source.mvPhSyncOffset.size();
    std::fprintf(error_stream(), "mixercross 2 : phase coding error center missing: %d end %d\n", k, bins - 1);
    auto number = [](double v) { std::fprintf(error_stream(), "%g ", v); };
    auto integer = [](int v) { std::fprintf(error_stream(), "%d ", v); };
    trace_bins("pha ", source.mImagView, k, number);
    trace_bins("phasync ", source.mvPhSyncOffset, k, integer);
    trace_bins("restarti ", source.mvPhRestart, k, integer);
    trace_bins("restarto ", out.mvPhRestart, k, integer);
    std::fflush(error_stream());
    fatal_error("\n*** ERROR: %s\n", lang_getmessage("mixercross2:codingerror"));
}

// Largest and smallest source amplitude over the flagged bins, then the threshold at or
// below which a flag is dropped: geometric between the smallest (w' = 1) and largest (w' = 0).
double restart_threshold(const DataFrame& source, double wPrime) {
    const int flags = std::min(source.mvPhRestart.size(), source.mRealView.size());
    double largest = 0.0, smallest = HUGE_VAL;
    for (int k = 0; k < flags; ++k) {
        if (!source.mvPhRestart[k]) continue;
        const double a = source.mRealView[k];
        largest = std::max(largest, a);
        smallest = std::min(smallest, a);
    }
    if (!(largest > 0.0 && largest > smallest)) return 0.0;
    // The ends exactly, so that w' = 1 clears the flags at the smallest amplitude.
    if (wPrime == 1.0) return std::max(smallest, double(kEps));
    if (wPrime == 0.0) return std::max(largest, double(kEps));
    const double low = std::log(std::max(smallest, double(kEps)));
    const double high = std::log(std::max(largest, double(kEps)));
    return std::exp(low + (1.0 - wPrime) * (high - low));
}

// Thins the source's peak regions into out's codes: each side keeps the bins within the
// distance its outermost code times w'; restart flags at or below the threshold are cleared.
void thin_regions(const DataFrame& source, DataFrame& out, double wPrime, double threshold) {
    const norvix::Vector<int8_t>& codes = source.mvPhSyncOffset;
    norvix::Vector<int8_t>& result = out.mvPhSyncOffset;
    const int count = codes.size();
    const int amplitudes = source.mRealView.size();
    Side side = Side::None;
    int runStart = 0;
    int lastCode = 0;

    auto closeLower = [&](int end) {
        const int t = kept_distance(codes[runStart], wPrime);
        int i = runStart;
        for (; i < end && codes[i] > t; ++i) result[i] = 0;
        for (; i < end; ++i) result[i] = codes[i];
    };
    auto closeUpper = [&](int end) {
        const int t = kept_distance(lastCode, wPrime);
        int i = runStart;
        for (; i < end && codes[i] >= t; ++i) result[i] = codes[i];
        for (; i < end; ++i) result[i] = 0;
    };

    for (int k = 0; k < count; ++k) {
        if (!out.mvPhRestart.empty() && k < out.mvPhRestart.size() && out.mvPhRestart[k] && k < amplitudes &&
            source.mRealView[k] <= threshold)
            out.mvPhRestart[k] = 0;
        const int c = codes[k];
        if (c > 0) {
            if (side == Side::Upper) closeUpper(k);
            if (side != Side::Lower) runStart = k;
            side = Side::Lower;
        } else if (c == 0) {
            if (side == Side::Upper) closeUpper(k);
            if (side == Side::Lower) closeLower(k);
            result[k] = 0;
            side = Side::Centre;
        } else {
            if (side == Side::Centre) runStart = k;
            else if (side != Side::Upper) broken_coding(source, out, k);
            side = Side::Upper;
            lastCode = c;
        }
    }
    // A region still open at the last bin ends as if a centre followed.
    if (side == Side::Upper) closeUpper(count);
    if (side == Side::Lower) closeLower(count);
}

void zero_phase_data(DataFrame& out) {
    out.mvPhSyncOffset = int8_t(0);
    out.mImagView = 0.0f;
}

}  // namespace

void mixercross2(DataFrame& left, DataFrame& right, DataFrame& out, float a1, float a2, float p1, float p2, float c,
                 double e, float s) {
    if (out.mData.size() != left.mData.size()) {
        out.resize(left.mData.size(), true);
        out.setComplexViews();
    }

    // 1. Amplitudes.
    const int bins = out.mRealView.size();
    const int shared = std::min({bins, left.mRealView.size(), right.mRealView.size()});
    const bool power = std::fabs(e - 1.0) >= 10.0 * kEps;
    for (int k = 0; k < bins; ++k) {
        const float A1 = k < left.mRealView.size() ? left.mRealView[k] : 0.0f;
        const float A2 = k < shared ? right.mRealView[k] : 0.0f;
        if (power) {
            // A stored DC amplitude keeps its sign (the signed DC real): the power of a negative
            // product is taken on its size and given its sign, not left as NaN.
            const double product = double(A1) * double(A2);
            const double cross = std::copysign(std::pow(std::fabs(product), e), product);
            out.mRealView[k] = static_cast<float>(a1 * A1 + a2 * A2 + c * cross);
        } else {
            out.mRealView[k] = a1 * A1 + a2 * A2 + c * A1 * A2;
        }
    }

    // 2. Frequencies.
    const int freqs = left.mFreq.size();
    out.mFreq.resize(freqs);
    for (int k = 0; k < freqs; ++k) {
        const float F2 = k < right.mFreq.size() ? right.mFreq[k] : 0.0f;
        out.mFreq[k] = p1 * left.mFreq[k] + p2 * F2;
    }

    // 3. Phase data only with phase-synchronised input 1 and positive weights.
    const float firstPhase1 = left.mImagView.size() > 0 ? left.mImagView[0] : 0.0f;
    const float firstPhase2 = right.mImagView.size() > 0 ? right.mImagView[0] : 0.0f;
    if ((left.mCode & kReprMask) != kReprAmpFreqSync || p1 + p2 <= kEps) {
        zero_phase_data(out);
    } else {
        // 4. The dominant input is the source of the phase data.
        double w = double(p1) / (double(p1) + double(p2));
        const int codes = std::max(left.mvPhSyncOffset.size(), right.mvPhSyncOffset.size());
        out.mvPhSyncOffset.resize(codes);
        const DataFrame* source = nullptr;
        if (w > 1.0 - s) {
            source = &left;
        } else if (w < s) {
            source = &right;
            w = 1.0 - w;
        }
        if (!source) {
            zero_phase_data(out);
        } else {
            const int phases = std::min(out.mImagView.size(), source->mImagView.size());
            for (int k = 0; k < phases; ++k) out.mImagView[k] = source->mImagView[k];
            for (int k = phases; k < out.mImagView.size(); ++k) out.mImagView[k] = 0.0f;
            out.mvPhRestart.resize(source->mvPhRestart.size());
            std::copy_n(source->mvPhRestart.data(), source->mvPhRestart.size(), out.mvPhRestart.data());
            // s = 0 only reaches here with w above 1 (a negative weight): keep the regions whole.
            const double wPrime = s > 0.0f ? (w - 1.0 + s) / s : 1.0;
            const double threshold = restart_threshold(*source, wPrime);
            thin_regions(*source, out, wPrime, threshold);
            // Codes past the source's, when the other input has more, are not left from an earlier frame.
            for (int k = source->mvPhSyncOffset.size(); k < codes; ++k) out.mvPhSyncOffset[k] = 0;
        }
    }

    // 5. The first phase mixes both inputs in every case.
    if (out.mImagView.size() > 0) out.mImagView[0] = p1 * firstPhase1 + p2 * firstPhase2;
}
