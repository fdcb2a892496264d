// What the envelope kernels cost and how close the four-lane logarithm comes to the library's.
// Run by hand: bench/envscaling_bench [seconds per measurement].
//
// Prints the largest relative error of fastLog4f against log over a sweep of positive floats, ns per
// envelope of 1025 bins for the log conversion of a component (four lanes) beside a plain std::log
// loop, and ns per call of scaleAmpEnvelope in the static (mean log level) and dynamic modes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "modules/analysis/envelope/envcomponent.h"
#include "modules/analysis/envelope/envdistort.h"
#include "modules/analysis/envelope/envscaling.h"
#include "platform/system.h"
#include "runtime/settings/equal_loudness.h"
#include "runtime/settings/globals.h"

namespace {

using krv::platform::clock_seconds;

double gSeconds = 0.2;

// ns per call: the best of five rounds after a warm-up.
double nsPerCall(const std::function<void()>& body) {
    for (int i = 0; i < 3; ++i) body();
    double best = 0.0;
    for (int round = 0; round < 5; ++round) {
        long calls = 0, batch = 1;
        const double start = clock_seconds();
        double elapsed = 0.0;
        while (elapsed < gSeconds / 5) {
            for (long i = 0; i < batch; ++i) body();
            calls += batch;
            batch *= 2;
            elapsed = clock_seconds() - start;
        }
        const double ns = elapsed * 1e9 / calls;
        if (round == 0 || ns < best) best = ns;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) gSeconds = std::max(0.01, std::atof(argv[1]));

    // Accuracy over 2^-60 .. 2^60 in steps of 1.0001.
    double worst = 0.0, worstAt = 0.0;
    for (double x = std::ldexp(1.0, -60); x < std::ldexp(1.0, 60); x *= 1.0001) {
        const float in[4] = {float(x), float(x), float(x), float(x)};
        float out[4];
        fastLog4f(in, out);
        const double want = std::log(double(in[0]));
        const double error = std::fabs(out[0] - want) / std::max(1.0, std::fabs(want));
        if (error > worst) {
            worst = error;
            worstAt = x;
        }
    }
    std::printf("fastLog4f: largest error %.3g (relative, absolute below 1) at %.6g\n", worst, worstAt);

    const int bins = 1025;
    norvix::Vector<float> linear(bins);
    for (int k = 0; k < bins; ++k) linear[k] = 0.001f + 0.5f * (1.0f + std::sin(0.05f * k));
    EnvComponent<false> component;
    component.mIsLog = 1;
    EnvComponent<false> source;
    source.mvPart = linear;
    source.mCont = 5;
    norvix::Vector<float> plain(bins);
    const double fourLanes = nsPerCall([&] {
        component.clear();
        component.addComponent(source);
    });
    const double library = nsPerCall([&] {
        for (int k = 0; k < bins; ++k) plain[k] = std::log(linear[k]);
    });
    std::printf("log of %d bins: four lanes %.0f ns, std::log loop %.0f ns\n", bins, fourLanes, library);

    Globals globals;
    EqualLoudnessCurve curve;
    curve.compute(bins, 44100.0f / 2048, 50.0f, true);
    norvix::Vector<float> envelope(bins);
    const auto refill = [&] {
        for (int k = 0; k < bins; ++k) envelope[k] = std::log(linear[k]);
    };
    curve.scalingMode = kEnvLevelMeanLog;
    const double fill = nsPerCall(refill);
    const double staticNs = nsPerCall([&] {
        refill();
        scaleAmpEnvelope(&curve, envelope, 1.5f, 0.8f, 2.0f, 1.0f, false, false, nullptr);
    });
    krv::FBpf_DynScale model(&globals);
    model.initWindow(700.0, 44100.0, 2048);
    model.mvFreq = norvix::Vector<float>{0.0f, 22050.0f};
    model.mvParam1 = norvix::Vector<float>{2.0f, 1.0f};
    model.mvParam2 = norvix::Vector<float>{0.5f, 1.0f};
    curve.scalingMode = kEnvLevelDynamic;
    const double dynamicNs = nsPerCall([&] {
        refill();
        scaleAmpEnvelope(&curve, envelope, -1.0f, 1.0f, 2.0f, 1.0f, false, false, &model);
    });
    std::printf("scaleAmpEnvelope, %d bins: static %.0f ns, dynamic %.0f ns (refilling the envelope: %.0f ns)\n",
                bins, staticNs - fill, dynamicNs - fill, fill);
    return 0;
}
