// The per-bin accumulators of the window unit: a stored response follows a new one.
#include <algorithm>

#include "dsp/krv_window.h"
#include "runtime/krverror.h"

namespace {

// Longer vectors are accepted; their elements past the input's length stay untouched.
void checkRoom(const char* caller, int inputSize, int otherSize, int outputSize) {
    if (otherSize < inputSize || outputSize < inputSize) {
        throw krv_2_99_94::InternalError(caller,
                                         " a state, reference or output vector holds fewer elements than the "
                                         "input; please report this with your command line\n",
                                         -1);
    }
}

// Element i of the input is input[i * stride].
void limitedDelta(const float* input, int count, int stride, norvix::Vector<float>& state, float limit, double gain,
                  norvix::Vector<float>& output) {
    // Tested before the room check, so an empty output switches the call off instead of raising an
    // error, and the state does not move either.
    if (output.empty()) return;
    checkRoom("accumulateLimitedDelta::", count, state.size(), output.size());
    float* const s = state.data();
    float* const out = output.data();
    // A limit of 0 takes this branch and freezes the state, while a negative one means unlimited.
    if (limit >= 0.0f) {
        for (int i = 0; i < count; ++i) {
            // The index is widened before multiplying, so a large i * stride does not overflow
            // int.
            const float delta = input[std::ptrdiff_t(i) * stride] - s[i];
            // With limit 0.5, state 1 and input 3, the delta 2 is cut to 0.5: the state becomes
            // 1.5 and, at gain 2, the output grows by 1.
            const float step = std::min(limit, std::max(delta, -limit));
            s[i] += step;
            out[i] = float(out[i] + step * gain);
        }
    } else {
        for (int i = 0; i < count; ++i) {
            const float value = input[std::ptrdiff_t(i) * stride];
            // Must precede the state update, since the difference needs the old state. The product
            // and sum are formed in double and rounded to float on storing.
            out[i] = float(out[i] + (value - s[i]) * gain);
            s[i] = value;
        }
    }
}

}  // namespace

void accumulateLimitedDelta(const norvix::Vector<float>& input, norvix::Vector<float>& state, float limit,
                            double gain, norvix::Vector<float>& output) {
    limitedDelta(input.data(), input.size(), 1, state, limit, gain, output);
}

void accumulateLimitedDelta(const norvix::VectorSlice<float>& input, norvix::Vector<float>& state, float limit,
                            double gain, norvix::Vector<float>& output) {
    limitedDelta(input.data(), input.size(), input.step(), state, limit, gain, output);
}

void accumulateDelta(const norvix::VectorSlice<float>& input, const norvix::Vector<float>& reference, double gain,
                     norvix::Vector<float>& output) {
    if (output.empty()) return;
    const int count = input.size();
    // The reference is only read, but it needs one element per input element, just as the output
    // does.
    checkRoom("accumulateDelta::", count, reference.size(), output.size());
    const float* const in = input.data();
    const std::ptrdiff_t stride = input.step();
    const float* const ref = reference.data();
    float* const out = output.data();
    for (int i = 0; i < count; ++i) out[i] = float(out[i] + (in[i * stride] - ref[i]) * gain);
}
