/*
 * Tabulates, for each overlap count, how much energy neighbouring frames add to a transient at the
 * window's peak. The tables are built on first demand from the input's last window and then kept.
 */
#include "dsp/overlap_tables.h"

#include <mutex>

#include "dsp/krv_window.h"
#include "runtime/settings/globals.h"

void build_overlap_tables(const norvix::Vector<float>& w, norvix::Vector<float>& index,
                          norvix::Vector<float>& factor) {
    index.clear();
    factor.clear();
    index.reserve(kOverlapTableSize);
    factor.reserve(kOverlapTableSize);
    index.push_back(0.0f);
    factor.push_back(1.0f);

    const int length = w.size();
    int peak = 0;
    for (int j = 1; j < length; ++j)
        if (w[j] > w[peak]) peak = j;
    const float O = length > 0 ? w[peak] * w[peak] : 0.0f;

    // Frames lie s = length / k samples apart. Only those after the peak are summed, and 2N counts
    // the other side by symmetry: O = 1 and N = 0.5 give 2 / 1.5 = 1.33.
    for (int k = 1; k < kOverlapTableSize; ++k) {
        index.push_back(static_cast<float>(k));
        const int s = length / k;
        float N = 0.0f;
        // s is 0 for a window shorter than k: no frame centre lies inside it.
        if (s > 0)
            for (int j = peak + s; j < length; j += s) N += w[j] * w[j];
        factor.push_back(N + O > 0.0f ? (2.0f * N + O) / (N + O) : 1.0f);
    }
}

void ensure_overlap_tables(Globals& settings, int input) {
    if (!settings.mTransientComp[0].empty()) return;
    std::lock_guard<std::recursive_mutex> lock(settings.mInputMutex[input]);
    if (!settings.mTransientComp[0].empty()) return;
    const auto& windows = settings.mWindows[input];
    static const norvix::Vector<float> kNoWindow;
    const norvix::Vector<float>& largest = windows.empty() ? kNoWindow : windows.back()->window();
    norvix::Vector<float> index, factor;
    build_overlap_tables(largest, index, factor);
    // The index table is stored last because its being non-empty marks the pair as built.
    settings.mTransientComp[1] = factor;
    settings.mTransientComp[0] = index;
}
