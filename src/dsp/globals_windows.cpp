// The analysis-window tables of the settings object: per input, windows whose sizes are
// spaced geometrically between the smallest and the largest size the input can ask for.
#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <string>

#include "dsp/krv_window.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::InternalError;
using krv_2_99_94::ParameterError;

// The production window builder. The tables give no shape parameter: a Kaiser window of the table
// has beta 0.
LateOwned<SWindow> build_analysis_window(const char* windowType, int size) {
    LateOwned<SWindow> window = make_late_owned(new SWindow);
    window->initByName(windowType, size, 0.0f);
    return window;
}

namespace {

void check_input(int input, const char* context) {
    if (input != 0 && input != 1)
        throw InternalError(context, "input index " + std::to_string(input) + " is neither 0 nor 1\n", -1);
}

}  // namespace

void Globals::initWindows(int input, double sampleRate) {
    check_input(input, "Globals::initWindows::");
    if (mWindowsBuilt[input].load(std::memory_order_acquire)) return;
    std::unique_lock<std::recursive_mutex> lock(mInputMutex[input]);
    if (mWindowsBuilt[input].load(std::memory_order_relaxed)) return;

    const BPTypeE slot = input == 0 ? BPT_WINSIZE_IN1 : BPT_WINSIZE_IN2;
    const int steps = input == 0 ? mWinn : mWinn2;
    if (steps < 1) throw InternalError("Globals::initWindows::", "window-step count below 1\n", -1);

    const double largest = std::rint(mBPF.readBPmaxval(slot) * sampleRate);
    double smallest = std::rint(mBPF.readBPminval(slot) * sampleRate);
    if (std::fmod(smallest - largest, 2.0) != 0.0) smallest += 1.0;  // every size takes the parity of the largest
    // Written so that a NaN is refused too.
    if (!(largest >= 2.0) || !(smallest >= 2.0))
        throw ParameterError("Globals::initWindows", "window size of less then a sample requested", -1);

    try {
        // A size beyond int cannot be allocated either.
        if (largest > INT_MAX - 1) throw std::bad_alloc();
        const int L = static_cast<int>(largest);
        const int S = static_cast<int>(std::min(smallest, largest + 1.0));

        const float logStep = static_cast<float>((std::log(static_cast<double>(L)) - std::log(static_cast<double>(S))) / steps);
        const int count = S >= L ? 1 : steps + 1;

        // Build aside, so that a failure leaves the table empty and unmarked.
        std::vector<LateOwned<SWindow>> windows;
        windows.reserve(count);
        std::vector<LateOwned<PeakSLInfo2>> slopes(count);
        norvix::Vector<int> sizes;
        sizes.reserve(count);
        const double logS = std::log(static_cast<double>(S));
        for (int i = 0; i < count; ++i) {
            double rounded = std::rint(std::exp(logS + i * static_cast<double>(logStep)));
            if (rounded >= L) rounded = L;
            int size = static_cast<int>(rounded);
            if ((size - L) % 2 != 0) ++size;
            sizes.push_back(size);
            windows.push_back(mWindowBuilder(mAnalysis[input].mWindowType.c_str(), size));
        }

        mWindowSizes[input] = sizes;
        mWindows[input].swap(windows);
        mPeakSLInfo[input].swap(slopes);
        mWinLogStep[input] = logStep;
        mWinSizeMax[input] = L;
        mWinSizeMin[input] = S;
        mWindowsBuilt[input].store(true, std::memory_order_release);
    } catch (const std::bad_alloc& failure) {
        lock.unlock();
        fatal_error(lang_getmessage("general:bad_alloc"), "initWindows", failure.what());
    }
}

int Globals::findWindowIndex(int input, int length) const {
    check_input(input, "Globals::findWindowIndex::");
    return norvix::min_elem(norvix::abs(mWindowSizes[input] - length));
}
