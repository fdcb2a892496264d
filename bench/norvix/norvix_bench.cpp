// Measures the library's formulas, reductions and kernels against raw loops built with the same
// flags and with the vectoriser off, and counts the allocations made in the timed loops.
// Run by hand: <build>/bench/norvix_bench
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "norvix/norvix_dense_vector.h"
#include "norvix/norvix_sse.h"
#include "raw_loops.h"

namespace {
// Atomic because operator new can be called from any thread, and constant-initialised, so
// allocations made before main starts are already counted correctly.
std::atomic<long> gAllocations{0};
}

// Replaces the global operator new for the whole program. The default array form forwards here, so
// new[] is counted too. malloc(0) may return null, which would look like exhausted memory, hence
// the minimum of one byte.
void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Over-aligned requests arrive here. aligned_alloc wants a size that is a multiple of the
// alignment, so n is rounded up: n = 20 with alignment 16 gives (20 + 15) / 16 * 16 = 32.
void* operator new(std::size_t n, std::align_val_t a) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t al = std::size_t(a);
    if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
    throw std::bad_alloc();
}
// Memory from malloc and from aligned_alloc is both released with free, so the four forms share
// one body. They must stay paired with the replacements above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

using namespace norvix;

namespace {

// Reductions store their result here. A volatile write has to be carried out, so the optimiser
// cannot drop the call whose time is being measured.
volatile float gSink;

// Nanoseconds per element of f over n elements, best of several timed batches.
double nsPerElement(int n, const std::function<void()>& f, long* allocations = nullptr) {
    using clock = std::chrono::steady_clock;
    // Calibration doubles the batch until it lasts over 2 ms, long enough to drown the clock's own
    // cost. A 100 ns call takes 1.6 ms at 16384 repetitions, so it settles on 32768.
    long reps = 1;
    for (;;) {
        const auto t0 = clock::now();
        for (long r = 0; r < reps; ++r) f();
        if (std::chrono::duration<double>(clock::now() - t0).count() > 2e-3) break;
        reps *= 2;
    }
    double best = 1e30;
    // Read after calibration, so one-time allocations made by the first calls are left out of the
    // count.
    const long before = gAllocations.load();
    for (int trial = 0; trial < 7; ++trial) {
        const auto t0 = clock::now();
        for (long r = 0; r < reps; ++r) f();
        const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count() / double(reps) / n;
        // Interruptions only ever add time, so the smallest of the seven trials is the closest to
        // the true cost.
        if (ns < best) best = ns;
    }
    // Adds the total over all seven trials, not a count per call, so even one allocation per call
    // shows up as a large number.
    if (allocations) *allocations += gAllocations.load() - before;
    return best;
}

// Repeatable test data in [lo, hi), with no random generator. 7919 shares no factor with 1000, so
// each run of 1000 elements visits every step once, and salt shifts the starting point. For k = 1,
// salt = 1, lo = 0.5, hi = 2: 112648 % 1000 = 648, giving 1.472.
Vector<float> filled(int n, float lo, float hi, int salt) {
    Vector<float> v(n);
    for (int k = 0; k < n; ++k) v[k] = lo + (hi - lo) * float((k * 7919 + salt * 104729) % 1000) / 1000.0f;
    return v;
}

// Formulas behind non-inlined calls, like the raw loops in their own unit.
__attribute__((noinline)) void nvAxpb(Vector<float>& y, const Vector<float>& x, float a, float b) { y = a * x + b; }
__attribute__((noinline)) void nvMulSubDiv(Vector<float>& y, const Vector<float>& x1, const Vector<float>& x2,
                                           const Vector<float>& x3, const Vector<float>& x4) {
    y = (x1 * x2 - x3) / x4;
}
// Reads and writes y, so results carry over between repetitions. With a = 0.999 they level off
// near 1000 * x, about 2000 at most, and never overflow however long the batch.
__attribute__((noinline)) void nvScaleAdd(Vector<float>& y, const Vector<float>& x, float a) { y = y * a + x; }
__attribute__((noinline)) void nvPower(Vector<float>& y, const Vector<float>& re, const Vector<float>& im) {
    y = ipow(re, 2) + ipow(im, 2);
}
__attribute__((noinline)) float nvSum(const Vector<float>& x) { return sum(x); }
__attribute__((noinline)) float nvMaxValue(const Vector<float>& x) { return max_value(x); }
__attribute__((noinline)) int nvMaxElem(const Vector<float>& x) { return max_elem(x); }
__attribute__((noinline)) void nvLog10(Vector<float>& y, const Vector<float>& x) { y = log10(x); }
// Works in whole groups of four, so n = 33 writes y[0] to y[31]. The aligned load and store
// require both vectors' data to start on a 16-byte boundary.
__attribute__((noinline)) void nvExp(Vector<float>& y, const Vector<float>& x) {
    for (int i = 0; i + 4 <= x.size(); i += 4) _mm_store_ps(y.data() + i, exp4_sse(_mm_load_ps(x.data() + i)));
}
__attribute__((noinline)) void nvCos(Vector<float>& y, const Vector<float>& x) {
    for (int i = 0; i + 4 <= x.size(); i += 4) _mm_store_ps(y.data() + i, cos4f(_mm_load_ps(x.data() + i)));
}

// One printed line: the same operation as a library call, a raw loop and a raw loop built without
// the vectoriser.
struct Row {
    const char* name;
    std::function<void(int)> setup;
    std::function<void()> lib, raw, novec;
};

}  // namespace

int main() {
    // Apart from 8, each size is a multiple of four plus one, so four-wide loops also meet a
    // leftover element.
    const int sizes[] = {8, 33, 513, 1025, 4097, 16385};
    std::printf("ns per element: norvix | raw loop | raw loop without vectoriser | norvix/raw | novec/norvix | allocations\n");
    for (int n : sizes) {
        // Ranges suit the operations: x4 stays away from zero as a divisor, pos is positive for
        // the logarithm, and big keeps exp within normal float range (e^80 is about 5.5e34).
        Vector<float> x = filled(n, 0.5f, 2.0f, 1), x2 = filled(n, 0.5f, 2.0f, 2), x3 = filled(n, 0.5f, 2.0f, 3),
                      x4 = filled(n, 0.5f, 2.0f, 4), y(n), big = filled(n, -80.0f, 80.0f, 5),
                      angle = filled(n, -1000.0f, 1000.0f, 6), pos = filled(n, 1e-3f, 1e4f, 7);
        const float a = 0.999f, b = 0.25f;
        // The closures capture the vectors by reference, so the rows must not outlive this pass of
        // the size loop. All variants write the same y.
        const Row rows[] = {
            {"y = a*x + b", nullptr, [&] { nvAxpb(y, x, a, b); }, [&] { raw::axpb(y.data(), x.data(), a, b, n); },
             [&] { novec::axpb(y.data(), x.data(), a, b, n); }},
            {"y = (x1*x2 - x3)/x4", nullptr, [&] { nvMulSubDiv(y, x, x2, x3, x4); },
             [&] { raw::mulSubDiv(y.data(), x.data(), x2.data(), x3.data(), x4.data(), n); },
             [&] { novec::mulSubDiv(y.data(), x.data(), x2.data(), x3.data(), x4.data(), n); }},
            {"y = y*a + x", nullptr, [&] { nvScaleAdd(y, x, a); }, [&] { raw::scaleAdd(y.data(), x.data(), a, n); },
             [&] { novec::scaleAdd(y.data(), x.data(), a, n); }},
            {"y = ipow(re,2) + ipow(im,2)", nullptr, [&] { nvPower(y, x, x2); },
             [&] { raw::power(y.data(), x.data(), x2.data(), n); }, [&] { novec::power(y.data(), x.data(), x2.data(), n); }},
            {"sum (four lanes)", nullptr, [&] { gSink = nvSum(x); }, [&] { gSink = raw::sum4(x.data(), n); },
             [&] { gSink = novec::sum4(x.data(), n); }},
            {"max_value", nullptr, [&] { gSink = nvMaxValue(x); }, [&] { gSink = raw::maxValue(x.data(), n); },
             [&] { gSink = novec::maxValue(x.data(), n); }},
            {"max_elem", nullptr, [&] { gSink = float(nvMaxElem(x)); }, [&] { gSink = float(raw::maxElem(x.data(), n)); },
             [&] { gSink = float(novec::maxElem(x.data(), n)); }},
            {"exp4_sse vs expf", nullptr, [&] { nvExp(y, big); }, [&] { raw::libExp(y.data(), big.data(), n); },
             [&] { novec::libExp(y.data(), big.data(), n); }},
            {"cos4f vs cosf", nullptr, [&] { nvCos(y, angle); }, [&] { raw::libCos(y.data(), angle.data(), n); },
             [&] { novec::libCos(y.data(), angle.data(), n); }},
            {"log10 kernel vs log10f", nullptr, [&] { nvLog10(y, pos); }, [&] { raw::libLog10(y.data(), pos.data(), n); },
             [&] { novec::libLog10(y.data(), pos.data(), n); }},
        };
        std::printf("\nn = %d\n", n);
        for (const Row& r : rows) {
            long allocations = 0;
            // Only the library variant passes the counter; the raw loops are timed without it.
            const double lib = nsPerElement(n, r.lib, &allocations);
            const double raw = nsPerElement(n, r.raw);
            const double nov = nsPerElement(n, r.novec);
            // The two ratios read in opposite directions. With 0.2, 0.1 and 0.6 ns they print
            // 2.00x (library slower than the raw loop) and 3.00x (library faster than the
            // unvectorised one).
            std::printf("  %-28s %8.3f %8.3f %8.3f   %5.2fx  %5.2fx  %ld\n", r.name, lib, raw, nov, lib / raw, nov / lib,
                        allocations);
        }
    }
    // The targets are only printed for the reader to compare; no measurement changes the exit
    // status.
    std::printf("\nTargets: formulas at n >= 513 within 1.2x of the raw loop and 2x faster than the unvectorised one at\n"
                "n = 1025; n = 8 and 33 within 2x; sum 1.2x, max_value and max_elem 1.5x of the raw loop; kernels at\n"
                "least 2x faster than the library function (norvix/raw below 0.5); no allocations.\n");
    return 0;
}
