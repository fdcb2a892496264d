// Transient strength: the normalised p-norm of the masked amplitude spectrum, with and without a
// reference, its two variants and the selection the transient step makes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "dsp/transient_strength.h"

namespace {

using Range = norvix::Range<int>;

// Amplitudes interleaved with phases, as a frame's value pairs hold them; viewed with step 2.
struct Spectrum {
    explicit Spectrum(std::vector<float> amplitudes) : pairs(2 * int(amplitudes.size())) {
        for (size_t k = 0; k < amplitudes.size(); ++k) {
            pairs[2 * int(k)] = amplitudes[k];
            pairs[2 * int(k) + 1] = 0.7f;  // a phase that must not count
        }
    }
    // The length handed over is the span in floats, not the number of amplitudes. Eight amplitudes
    // give 16 floats and a span of 15, so step 2 reads indices 0, 2 .. 14 and the last phase at
    // index 15 stays outside.
    norvix::VectorSlice<float> view() const { return {pairs.data(), pairs.size() - 1, 2}; }
    norvix::Vector<float> pairs;
};

// With kMask, bins 1, 2, 4 and 7 count as transient. For exponent 2 the masked sum is 1 + 4 + 9 +
// 16 = 30 and the total 32.5625, so the strength over the whole range is sqrt(30 / 32.5625), about
// 0.960.
const std::vector<float> kAmplitudes = {0.5f, 1.0f, 2.0f, 0.25f, 3.0f, 1.5f, 0.0f, 4.0f};
const norvix::Vector<uint8_t> kMask{0, 1, 1, 0, 1, 0, 0, 1};

// The general strength computed directly.
double direct(double e, const std::vector<float>& x, const std::vector<float>& reference, const std::vector<Range>& bands,
              bool withReference) {
    // Both sums run over the same inclusive ranges, and a bin that lies in two ranges is added
    // twice. The total takes the plain amplitudes even when a reference is given; the reference
    // lowers the transient part alone.
    double total = 0.0, transient = 0.0;
    for (const Range& r : bands) {
        for (int k = r.first; k <= r.last; ++k) {
            total += std::pow(double(x[size_t(k)]), e);
            // The clamp at zero comes before the power, because a negative base with a fractional
            // exponent gives NaN. The reference is read only when withReference is set, so callers
            // may pass an empty vector otherwise.
            const double excess = withReference ? std::max(double(x[size_t(k)]) - reference[size_t(k)], 0.0) : x[size_t(k)];
            transient += kMask[k] * std::pow(excess, e);
        }
    }
    // The floor under the total turns silence into 0 / FLT_EPSILON = 0 instead of 0 / 0.
    return std::pow(transient / std::max(total, double(FLT_EPSILON)), 1.0 / e);
}

TEST(EvalStrength, ExponentMustMatchTheVariant) {
    struct Case {
        const char* name;
        // Construction is wrapped in a function so that the constructor throws inside the try
        // block below and not while the table is being built.
        std::function<void()> make;
        std::string text;
    } cases[] = {
        {"general with 2", [] { EvalStrength<false> s(2.0f); },
         "Korvane::InternalError::EvalStrength::evExp is  close to 2 so norm2 template parameter should be set"},
        {"general within FLT_EPSILON of 2", [] { EvalStrength<false> s(2.0f + 0.5f * FLT_EPSILON); },
         "Korvane::InternalError::EvalStrength::evExp is  close to 2 so norm2 template parameter should be set"},
        {"norm 2 with 3", [] { EvalStrength<true> s(3.0f); },
         "Korvane::InternalError::EvalStrength::evExp is not close to 2 which is inconsistent with norm2 template "
         "parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.make();
            ADD_FAILURE() << "no error";
        } catch (const krv::InternalError& e) {
            EXPECT_EQ(e.exitValue(), -1);
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // The value 2.001 is about 0.001 away from 2, thousands of times FLT_EPSILON, so it still
    // belongs to the general variant.
    EXPECT_NO_THROW(EvalStrength<true>(2.0f));
    EXPECT_NO_THROW(EvalStrength<false>(2.001f));
}

TEST(EvalStrength, KnownSpectra) {
    const Spectrum x(kAmplitudes);
    const std::vector<Range> all = {Range(0, 7)};
    const norvix::Vector<uint8_t> ones(8, 1);
    const norvix::Vector<uint8_t> none(8, 0);
    norvix::Vector<float> same(8);
    for (int k = 0; k < 8; ++k) same[k] = kAmplitudes[size_t(k)];
    const norvix::Vector<float> zeros(8, 0.0f);
    // The phases of this spectrum are still 0.7, so a strength that read them by mistake would not
    // come out as zero.
    const Spectrum silent(std::vector<float>(8, 0.0f));

    for (float e : {1.0f, 1.5f, 2.0f, 3.0f, 0.5f}) {
        SCOPED_TRACE(e);
        auto strength = [&](const norvix::Vector<uint8_t>& mask, const Spectrum& s, const norvix::Vector<float>* ref,
                            const std::vector<Range>& bands) {
            // The constructor refuses an exponent that does not fit its template parameter, so the
            // variant has to be picked here by the same closeness to 2. A null reference selects
            // the call without one.
            if (std::fabs(e - 2.0f) < FLT_EPSILON) {
                const EvalStrength<true> f(e);
                return ref ? f(mask, s.view(), *ref, bands) : f(mask, s.view(), bands);
            }
            const EvalStrength<false> f(e);
            return ref ? f(mask, s.view(), *ref, bands) : f(mask, s.view(), bands);
        };
        // With every bin masked in, the transient sum equals the total and the root of 1 is 1 for
        // any exponent.
        EXPECT_NEAR(strength(ones, x, nullptr, all), 1.0f, 1e-6);
        EXPECT_EQ(strength(none, x, nullptr, all), 0.0f);
        EXPECT_EQ(strength(kMask, x, &same, all), 0.0f);
        EXPECT_FLOAT_EQ(strength(kMask, x, &zeros, all), strength(kMask, x, nullptr, all));
        EXPECT_EQ(strength(ones, silent, nullptr, all), 0.0f);
        EXPECT_EQ(strength(ones, silent, &zeros, all), 0.0f);
        EXPECT_EQ(strength(ones, x, nullptr, {}), 0.0f);
        // The last bin lies before the first, so the inclusive range holds no bin and counts like
        // an empty list.
        EXPECT_EQ(strength(ones, x, nullptr, {Range(3, 2)}), 0.0f);
        EXPECT_NEAR(strength(kMask, x, nullptr, all), direct(e, kAmplitudes, {}, all, false), 1e-6);
    }
}

TEST(EvalStrength, GeneralExponentAgainstADirectComputation) {
    const Spectrum x(kAmplitudes);
    // The reference exceeds the amplitude at bins 1 and 5, and bin 1 is masked in, so the clamp
    // matters. For exponent 3 over all bins the masked excesses 0, 1.5, 2 and 0.5 give 11.5
    // against a total of 103.515625, a strength of about 0.481.
    const std::vector<float> reference = {0.2f, 1.5f, 0.5f, 0.0f, 1.0f, 2.0f, 0.0f, 3.5f};
    norvix::Vector<float> ref(8);
    for (int k = 0; k < 8; ++k) ref[k] = reference[size_t(k)];
    // The last set lists its ranges out of order and leaves out bin 7; the sums must not depend on
    // sorted or complete bands.
    const std::vector<std::vector<Range>> bandSets = {{Range(0, 7)}, {Range(1, 4)}, {Range(2, 6), Range(0, 1)}};
    for (const auto& bands : bandSets) {
        const EvalStrength<false> s(3.0f);
        EXPECT_NEAR(s(kMask, x.view(), ref, bands), direct(3.0, kAmplitudes, reference, bands, true), 1e-6);
        EXPECT_NEAR(s(kMask, x.view(), bands), direct(3.0, kAmplitudes, reference, bands, false), 1e-6);
        const EvalStrength<true> two(2.0f);
        EXPECT_NEAR(two(kMask, x.view(), ref, bands), direct(2.0, kAmplitudes, reference, bands, true), 1e-6);
    }
}

TEST(EvalStrength, OverlappingRangesTogetherAndOneAtATime) {
    const Spectrum x(kAmplitudes);
    const norvix::Vector<float> noReference;
    const std::vector<Range> overlapping = {Range(0, 4), Range(2, 7)};
    // Expected by hand: together sqrt(43 / 45.625), about 0.971; bins 0 .. 4 alone sqrt(14 /
    // 14.3125), about 0.989; bins 2 .. 7 alone sqrt(29 / 31.3125), about 0.962. The maximum of the
    // single ranges therefore differs from the joint value.
    const EvalStrength<true> s(2.0f);
    // Together the common bins 2 .. 4 count twice.
    EXPECT_NEAR(s(kMask, x.view(), overlapping), direct(2.0, kAmplitudes, {}, {Range(0, 1), Range(2, 4), Range(2, 4), Range(5, 7)}, false), 1e-6);
    // One at a time: the larger of the two single-range strengths.
    const double first = direct(2.0, kAmplitudes, {}, {Range(0, 4)}, false);
    const double second = direct(2.0, kAmplitudes, {}, {Range(2, 7)}, false);
    EXPECT_NEAR(transientStrength(0.0f, 2.0f, 1, kMask, x.view(), noReference, overlapping), std::max(first, second),
                1e-6);
}

TEST(EvalStrength, SelectionOfTheTransientStep) {
    const Spectrum x(kAmplitudes);
    const std::vector<float> reference = {0.2f, 1.5f, 0.5f, 0.0f, 1.0f, 2.0f, 0.0f, 3.5f};
    norvix::Vector<float> ref(8);
    for (int k = 0; k < 8; ++k) ref[k] = reference[size_t(k)];
    const norvix::Vector<float> empty;
    const std::vector<Range> bands = {Range(0, 3), Range(4, 7)};
    // The step evaluates band by band and keeps the maximum. For exponent 2 that is about 0.651
    // with the reference and 0.970 without, both from the first band, so the start value 0.99
    // beats either form.
    auto best = [&](double e, bool withReference) {
        double v = 0.0;
        for (const Range& r : bands) v = std::max(v, direct(e, kAmplitudes, reference, {r}, withReference));
        return v;
    };
    struct Case {
        const char* name;
        float start, exponent;
        int mode;
        const norvix::Vector<float>* reference;
        double expected;
    } cases[] = {
        {"norm 2 against the reference", 0.0f, 2.0f, 1, &ref, best(2.0, true)},
        {"bit value 4: without reference", 0.0f, 2.0f, 5, &ref, best(2.0, false)},
        {"empty reference: without", 0.0f, 2.0f, 1, &empty, best(2.0, false)},
        {"general exponent", 0.0f, 3.0f, 0, &ref, best(3.0, true)},
        {"a larger start stays", 0.99f, 2.0f, 1, &ref, 0.99},
        {"no range", 0.25f, 2.0f, 1, &ref, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is recognised by its name, so renaming it in the table would silently give it
        // the two bands.
        const std::vector<Range> used = std::string(c.name) == "no range" ? std::vector<Range>{} : bands;
        EXPECT_NEAR(transientStrength(c.start, c.exponent, c.mode, kMask, x.view(), *c.reference, used), c.expected,
                    1e-6);
    }
    EXPECT_GT(best(2.0, false), best(2.0, true));  // the cases above tell the forms apart
}

}  // namespace
