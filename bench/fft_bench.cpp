// What the FFT service costs over FFTW itself. Run by hand: bench/fft_bench [seconds per measurement].
//
// For each length, precision and transform it prints ns per transform of
//   (a) FFTW called directly: a plan made once with the service's flags on its own aligned arrays
//       (the inverse includes the 1/n pass every caller needs),
//   (b) the service through a held handle, (c) the service without a handle on one thread,
// the ratios b/a and c/a, the throughput without a handle on 1, 2 and 4 threads at once, and the cost
// of the first call of a length (planning). For the real forward transform it also times FFTW's r2r
// halfcomplex kind, the other way to reach the packed layout.
#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "dsp/spekra_fft.h"
#include "platform/system.h"
#include "platform/thread.h"

namespace {

using krv::platform::clock_seconds;

double gSeconds = 0.2;

// ns per call of `body`: the best of five rounds of about gSeconds / 5 each after a warm-up, so that
// other load on the machine disturbs the figure less.
double nsPerCall(const std::function<void()>& body) {
    for (int i = 0; i < 3; ++i) body();
    double best = 0.0;
    for (int round = 0; round < 5; ++round) {
        long calls = 0;
        long batch = 1;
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

enum class Op { RealForward, RealInverse, ComplexForward };
const char* opName(Op op) {
    switch (op) {
        case Op::RealForward: return "real fwd";
        case Op::RealInverse: return "real inv";
        default: return "cplx fwd";
    }
}

template <typename T>
struct Direct;

template <>
struct Direct<float> {
    static const char* name() { return "float"; }
    fftwf_plan plan = nullptr;
    float* in;
    float* out;
    int n;
    Op op;
    Direct(int n_, Op op_, bool halfcomplex = false) : n(n_), op(op_) {
        in = static_cast<float*>(fftwf_malloc(2 * sizeof(float) * n));
        out = static_cast<float*>(fftwf_malloc(2 * sizeof(float) * n));
        std::fill(in, in + 2 * n, 0.25f);
        auto* cin = reinterpret_cast<fftwf_complex*>(in);
        auto* cout = reinterpret_cast<fftwf_complex*>(out);
        if (halfcomplex) {
            plan = fftwf_plan_r2r_1d(n, in, out, FFTW_R2HC, FFTW_ESTIMATE);
        } else if (op == Op::RealForward) {
            plan = fftwf_plan_dft_r2c_1d(n, in, cout, FFTW_ESTIMATE);
        } else if (op == Op::RealInverse) {
            plan = fftwf_plan_dft_c2r_1d(n, cin, out, FFTW_ESTIMATE);
        } else {
            plan = fftwf_plan_dft_1d(n, cin, cout, FFTW_FORWARD, FFTW_ESTIMATE);
        }
    }
    ~Direct() {
        fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    }
    void run() {
        fftwf_execute(plan);
        if (op == Op::RealInverse) {
            const float scale = static_cast<float>(1.0 / n);
            for (int j = 0; j < n; ++j) out[j] *= scale;
        }
    }
};

template <>
struct Direct<double> {
    static const char* name() { return "double"; }
    fftw_plan plan = nullptr;
    double* in;
    double* out;
    int n;
    Op op;
    Direct(int n_, Op op_, bool halfcomplex = false) : n(n_), op(op_) {
        in = static_cast<double*>(fftw_malloc(2 * sizeof(double) * n));
        out = static_cast<double*>(fftw_malloc(2 * sizeof(double) * n));
        std::fill(in, in + 2 * n, 0.25);
        auto* cin = reinterpret_cast<fftw_complex*>(in);
        auto* cout = reinterpret_cast<fftw_complex*>(out);
        if (halfcomplex) {
            plan = fftw_plan_r2r_1d(n, in, out, FFTW_R2HC, FFTW_ESTIMATE);
        } else if (op == Op::RealForward) {
            plan = fftw_plan_dft_r2c_1d(n, in, cout, FFTW_ESTIMATE);
        } else if (op == Op::RealInverse) {
            plan = fftw_plan_dft_c2r_1d(n, cin, out, FFTW_ESTIMATE);
        } else {
            plan = fftw_plan_dft_1d(n, cin, cout, FFTW_FORWARD, FFTW_ESTIMATE);
        }
    }
    ~Direct() {
        fftw_destroy_plan(plan);
        fftw_free(in);
        fftw_free(out);
    }
    void run() {
        fftw_execute(plan);
        if (op == Op::RealInverse) {
            const double scale = 1.0 / n;
            for (int j = 0; j < n; ++j) out[j] *= scale;
        }
    }
};

bool service(float* a, float* b, int n, Op op, spekra::PlanHandle* h) {
    if (op == Op::ComplexForward) return spekra::complexfft(a, b, n, 1, h);
    return spekra::realfft(a, b, n, op == Op::RealForward ? 1 : -1, h);
}

bool service(double* a, double* b, int n, Op op, spekra::PlanHandle* h) {
    if (op == Op::ComplexForward) return spekra::complexfft_double(a, b, n, 1, h);
    return spekra::realfft_double(a, b, n, op == Op::RealForward ? 1 : -1, h);
}

// Transforms per second of all threads together, each without a handle on its own buffers.
template <typename T>
double throughput(int threads, int n, Op op) {
    std::atomic<bool> go{false};
    std::atomic<long> done{0};
    std::vector<std::thread> workers;
    std::vector<double> seconds(threads);
    for (int t = 0; t < threads; ++t) {
        workers.push_back(krv::platform::start_thread([&, t] {
            std::vector<T> a(2 * n, T(0.25)), b(2 * n, T(0.5));
            while (!go.load()) std::this_thread::yield();
            const double start = clock_seconds();
            long calls = 0;
            while (clock_seconds() - start < gSeconds) {
                for (int i = 0; i < 16; ++i) service(a.data(), b.data(), n, op, nullptr);
                calls += 16;
            }
            seconds[t] = clock_seconds() - start;
            done += calls;
        }));
    }
    go = true;
    for (auto& w : workers) w.join();
    return done.load() / *std::max_element(seconds.begin(), seconds.end());
}

template <typename T>
void runCase(int n, Op op) {
    std::vector<T> a(2 * n, T(0.25)), b(2 * n, T(0.5));

    const double first0 = clock_seconds();
    service(a.data(), b.data(), n, op, nullptr);  // the first call of this length and precision plans it
    const double firstUs = (clock_seconds() - first0) * 1e6;

    Direct<T> direct(n, op);
    const double nsA = nsPerCall([&] { direct.run(); });
    double nsHalfcomplex = 0.0;
    if (op == Op::RealForward) {
        Direct<T> hc(n, op, true);
        nsHalfcomplex = nsPerCall([&] { hc.run(); });
    }

    spekra::PlanHandle* handle = spekra::newPlanHandle();
    const double nsB = nsPerCall([&] { service(a.data(), b.data(), n, op, handle); });
    spekra::deletePlanHandle(handle);
    const double nsC = nsPerCall([&] { service(a.data(), b.data(), n, op, nullptr); });

    const double t1 = throughput<T>(1, n, op);
    const double t2 = throughput<T>(2, n, op);
    const double t4 = throughput<T>(4, n, op);

    // Targets: (b) within 1.25x for forward transforms from 1024 on, 1.5x otherwise; (c) 1.3x at 1024.
    const double limitB = (op != Op::RealInverse && n >= 1024) ? 1.25 : 1.5;
    const bool overB = nsB / nsA > limitB;
    const bool overC = n == 1024 && nsC / nsA > 1.3;
    std::printf("%6d %-6s %-8s %10.1f %10.1f %5.2f%s %10.1f %5.2f%s %8.2f %8.2f %8.2f %10.1f", n, Direct<T>::name(),
                opName(op), nsA, nsB, nsB / nsA, overB ? "!" : " ", nsC, nsC / nsA, overC ? "!" : " ", t1 / 1e6,
                t2 / 1e6, t4 / 1e6, firstUs);
    if (op == Op::RealForward) std::printf("   r2r-hc %.1f ns", nsHalfcomplex);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) gSeconds = std::max(0.01, std::atof(argv[1]));
    std::printf("FFT service against FFTW, %.2f s per measurement, %u hardware threads\n", gSeconds,
                std::thread::hardware_concurrency());
    std::printf("(a) FFTW direct  (b) service, held handle  (c) service, no handle  (d) no handle, M/s on 1/2/4 "
                "threads\n");
    std::printf("%6s %-6s %-8s %10s %10s %6s %10s %6s %8s %8s %8s %10s\n", "n", "prec", "op", "a ns", "b ns", "b/a",
                "c ns", "c/a", "d1 M/s", "d2 M/s", "d4 M/s", "first us");
    for (int n : {64, 256, 1024, 4096, 16384, 65536}) {
        for (Op op : {Op::RealForward, Op::RealInverse, Op::ComplexForward}) {
            runCase<float>(n, op);
            runCase<double>(n, op);
        }
    }
    std::printf("'!' marks a ratio above its target (b: 1.25 forward from n 1024, else 1.5; c: 1.3 at n 1024).\n");
    return 0;
}
