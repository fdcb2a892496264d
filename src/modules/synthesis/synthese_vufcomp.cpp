// The amplitude-compensation tables of the phase randomisation: gain curves over the amount of
// randomisation for the overlaps 2 .. 32 from the built-in models of the window type, and the
// gain of full randomisation for every power-of-two overlap up to the FFT size. They are shared by
// all channels through the settings object and built once, under its lock.
#include <cmath>

#include "dsp/krv_window.h"
#include "modules/synthesis/polyval.h"
#include "modules/synthesis/synthese.h"
#include "modules/synthesis/vufcomp_models.h"
#include "modules/synthesis/vufshape.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

void Module_Synthese::initVUFCompensation(const char* windowName, int N) {
    VufShape& shared = vufShapeOf(*mGlobals);
    const int type = SWindow::nameToType(windowName);
    std::lock_guard<std::mutex> lock(shared.mLock);
    if (shared.mBuilt.load(std::memory_order_acquire) && shared.mWindowType == type && shared.mFftSize == N) return;
    shared.mBuilt.store(false, std::memory_order_relaxed);

    vufCompMu = norvix::Vector<double>{kVufCompCentre, kVufCompScale};
    vufCompWindow.setName(windowName);
    if (vufCompHasModels(type)) {
        vufCompPoly.resize(kVufCompDegree + 1, kVufCompColumns);
        for (int j = 0; j < kVufCompColumns; ++j) {
            const double* model = vufCompModel(type, j);
            for (int k = 0; k <= kVufCompDegree; ++k) vufCompPoly(k, j) = model[k];
        }
    } else {
        print_trace("running initVUFCompensation for %s window\n", windowName);
    }
    bool numeric = mGlobals->mProc.mRndCalcPoly;
    if (numeric) {
        vufCompPolyPrev = vufCompPoly;
        vufCompMuPrev = vufCompMu;
    }
    numeric = numeric || vufCompMu.empty() || vufCompPoly.size() == 0;

    // Every build starts the tables afresh, so that a second build never lengthens the lists.
    shared.vufCompTable.resize(ampCompSteps + 1, kVufCompColumns);
    float* cells = shared.vufCompTable.data();
    for (std::size_t k = 0; k < shared.vufCompTable.size(); ++k) cells[k] = 0.0f;
    shared.vufCompOverlaps.clear();
    shared.vufCompRatios.clear();
    shared.vufCompOverlaps.reserve(N + 2);
    shared.vufCompRatios.reserve(N + 2);

    for (int M = 2, j = 0; N >= 2 && M <= N; M *= 2, ++j) {
        vufCompWindow.init(M + 2, 0.0f);
        const float* w = vufCompWindow.window().data() + 1;  // without the two end points
        mvVufCompSquares.resize(M);
        float s2 = 0.0f, s4 = 0.0f;
        for (int k = 0; k < M; ++k) {
            mvVufCompSquares[k] = w[k] * w[k];
            s2 += mvVufCompSquares[k];
            s4 += mvVufCompSquares[k] * mvVufCompSquares[k];
        }
        shared.vufCompOverlaps.push_back(static_cast<float>(M));
        shared.vufCompRatios.push_back(s2 / std::sqrt(s4));
        if (M <= 32) {
            if (numeric) fatal_error("Module_Synthese::initVUFCompensationNum unavailabe in distributed targets.\n");
            evalVUFCompColumn(j, vufCompPoly, vufCompMu);
        }
    }
    shared.mWindowType = type;
    shared.mFftSize = N;
    shared.mBuilt.store(true, std::memory_order_release);
}

void Module_Synthese::evalVUFCompColumn(int j, const norvix::Matrix<double>& poly, const norvix::Vector<double>& mu) {
    VufShape& shared = vufShapeOf(*mGlobals);
    mvVufCompAbscissa.resize(ampCompSteps + 1);
    for (int k = 0; k <= ampCompSteps; ++k)
        mvVufCompAbscissa[k] = static_cast<float>((double(k) * double(ampCompStep) - mu[0]) / mu[1]);
    norvix::Vector<double> p(poly.rows());
    for (int k = 0; k < poly.rows(); ++k) p[k] = poly(k, j);
    norvix::VectorRef<float> column = shared.vufCompTable.column(j, 0, ampCompSteps);
    polyval(p, mvVufCompAbscissa, column);
}

const char* Module_Synthese::windowNameFor(int length) const {
    const auto& windows = mGlobals->mWindows[0];
    if (windows.empty()) return SWindow::typeToName(kWindowHanning);
    return windows[windowIndex(length)]->name();
}
