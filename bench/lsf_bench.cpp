// Prediction polynomials from line spectral frequencies. Run by hand: bench/lsf_bench [sets per order].
//
// For each order in 10, 16, 20, 30, 40 and 44 it draws (fixed seed) stable vowel-like prediction
// polynomials: pole pairs with formant-like angles spread over (0, pi) and radii 0.90 .. 0.995. Each
// goes to LSF (poly2lsf_cm) and back (lsf2poly). It prints the largest coefficient error with the
// regular Leja order (the one the conversion filter uses for every frame), the same with an exact
// Leja order computed per LSF set, and the microseconds per lsf2poly call.
//
// When SPTK (Debian package sptk) is installed, its lsp2lpc converts the same LSF sets (written as
// float32, the gain 1 first and the frequencies in radians: its "-k" and "-q 0" defaults) and its error is
// printed beside ours. The target is a regular-order error within ten times SPTK's up to order 30;
// the orders that miss it are listed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/lsf.h"
#include "modules/filters/lsf_polynomial.h"
#include "norvix/norvix_dense_vector.h"

namespace {

using norvix::Vector;
using Poly = std::vector<double>;

constexpr double kPi = std::numbers::pi;

Poly multiply(const Poly& a, const Poly& b) {
    Poly c(a.size() + b.size() - 1, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j) c[i + j] += a[i] * b[j];
    return c;
}

// p / 2 resonances (p even): angles spread over (0, pi) with jitter, radii 0.90 .. 0.995.
Poly vowelLikePolynomial(int p, std::mt19937& random) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int pairs = p / 2;
    Poly a{1.0};
    for (int k = 0; k < pairs; ++k) {
        const double theta = kPi * (k + 0.15 + 0.7 * unit(random)) / pairs;
        const double r = 0.90 + 0.095 * unit(random);
        a = multiply(a, {1.0, -2.0 * r * std::cos(theta), r * r});
    }
    return a;
}

// Greedy Leja order of the given points: start at index 0, then each next point maximises the
// product of its distances to those already taken.
std::vector<int> exactLejaOrder(const std::vector<std::complex<double>>& w) {
    const int n = int(w.size());
    std::vector<int> order;
    std::vector<bool> taken(n, false);
    std::vector<double> product(n, 1.0);
    int current = 0;
    for (int i = 0; i < n; ++i) {
        order.push_back(current);
        taken[current] = true;
        int best = -1;
        for (int j = 0; j < n; ++j) {
            if (taken[j]) continue;
            product[j] *= std::abs(w[j] - w[current]);
            if (best < 0 || product[j] > product[best]) best = j;
        }
        current = best;
    }
    return order;
}

Poly fromRoots(const std::vector<std::complex<double>>& roots) {
    Vector<std::complex<double>> r(int(roots.size()));
    for (int k = 0; k < r.size(); ++k) r[k] = roots[k];
    Vector<double> out;
    poly(r, out);
    return Poly(out.begin(), out.end());
}

// lsf2poly with each root set multiplied out in its own exact Leja order (p even).
Poly lsf2polyExact(const Vector<double>& lsf) {
    const int p = lsf.size();
    std::vector<std::complex<double>> sum, diff;
    for (int k = 0; k < p; ++k) {
        const std::complex<double> z(std::cos(lsf[k]), std::sin(lsf[k]));
        auto& set = k % 2 == 0 ? sum : diff;
        set.push_back(z);
    }
    for (auto* set : {&sum, &diff}) {
        const std::size_t m = set->size();
        for (std::size_t k = 0; k < m; ++k) set->push_back(std::conj((*set)[k]));
        std::vector<std::complex<double>> ordered;
        for (int i : exactLejaOrder(*set)) ordered.push_back((*set)[i]);
        *set = ordered;
    }
    const Poly Q = multiply(fromRoots(sum), {1.0, 1.0});
    const Poly P = multiply(fromRoots(diff), {1.0, -1.0});
    Poly a(p + 1);
    for (int j = 0; j <= p; ++j) a[j] = 0.5 * (P[j] + Q[j]);
    return a;
}

double largestError(const Poly& a, const Poly& b) {
    double e = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) e = std::max(e, std::fabs(a[k] - (k < b.size() ? b[k] : 0.0)));
    return e;
}

std::string sptkCommand() {
    if (std::system("command -v lsp2lpc >/dev/null 2>&1") == 0) return "lsp2lpc";
    if (std::system("command -v sptk >/dev/null 2>&1") == 0) return "sptk lsp2lpc";
    return "";
}

// SPTK's largest coefficient error on the sets; negative when the run fails.
double sptkError(const std::string& tool, int p, const std::vector<Vector<double>>& lsfs,
                 const std::vector<Poly>& originals) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = tmp && *tmp ? tmp : "/tmp";
    const std::string in = folder + "/lsf_bench_lsp.f", out = folder + "/lsf_bench_lpc.f";
    std::vector<float> values;
    for (const auto& lsf : lsfs) {
        values.push_back(1.0f);  // gain
        for (int k = 0; k < p; ++k) values.push_back(float(lsf[k]));
    }
    if (std::FILE* f = std::fopen(in.c_str(), "wb")) {
        std::fwrite(values.data(), sizeof(float), values.size(), f);
        std::fclose(f);
    } else {
        return -1.0;
    }
    const std::string command =
        tool + " -m " + std::to_string(p) + " -q 0 '" + in + "' > '" + out + "' 2>/dev/null";
    bool ok = std::system(command.c_str()) == 0;
    std::vector<float> result(values.size());
    if (std::FILE* f = std::fopen(out.c_str(), "rb")) {
        ok = ok && std::fread(result.data(), sizeof(float), result.size(), f) == result.size();
        std::fclose(f);
    } else {
        ok = false;
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    if (!ok) return -1.0;
    double e = 0.0;
    for (std::size_t s = 0; s < originals.size(); ++s) {
        const float* a = result.data() + s * (p + 1);  // gain, then a1 .. ap
        for (int k = 1; k <= p; ++k) e = std::max(e, std::fabs(originals[s][k] - double(a[k])));
    }
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    const int sets = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const std::string tool = sptkCommand();
    std::printf("LSF -> polynomial round trips (poly2lsf_cm, then lsf2poly), %d stable vowel-like polynomials per order\n",
                sets);
    std::printf("%6s %16s %16s %12s %16s\n", "order", "regular Leja", "exact Leja", "us/call", "SPTK lsp2lpc");
    std::vector<int> missed;
    for (int p : {10, 16, 20, 30, 40, 44}) {
        std::mt19937 random(1234u + unsigned(p));
        std::vector<Poly> originals;
        std::vector<Vector<double>> lsfs;
        for (int s = 0; s < sets; ++s) {
            const Poly a = vowelLikePolynomial(p, random);
            Vector<double> av(int(a.size()));
            for (int k = 0; k < av.size(); ++k) av[k] = a[k];
            Vector<double> lsf;
            poly2lsf_cm(av, lsf);
            originals.push_back(a);
            lsfs.push_back(lsf);
        }
        Vector<int> order;
        leja_order_regular(p, order);
        double regular = 0.0, exact = 0.0;
        Vector<double> back;
        const auto start = std::chrono::steady_clock::now();
        for (int s = 0; s < sets; ++s) {
            lsf2poly(lsfs[s], back, order);
            regular = std::max(regular, largestError(originals[s], Poly(back.begin(), back.end())));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (int s = 0; s < sets; ++s) exact = std::max(exact, largestError(originals[s], lsf2polyExact(lsfs[s])));
        std::string sptkCell = "not installed (apt-get install sptk)";
        if (!tool.empty()) {
            const double e = sptkError(tool, p, lsfs, originals);
            char text[32];
            std::snprintf(text, sizeof text, "%.3e", e);
            sptkCell = e < 0.0 ? "failed" : text;
            if (e >= 0.0 && p <= 30 && regular > 10.0 * e) missed.push_back(p);
        }
        std::printf("%6d %16.3e %16.3e %12.3f %16s\n", p, regular, exact, seconds * 1e6 / sets, sptkCell.c_str());
    }
    if (!tool.empty()) {
        if (missed.empty()) {
            std::printf("Regular-order error within ten times SPTK's up to order 30.\n");
        } else {
            std::printf("Regular-order error above ten times SPTK's at order(s):");
            for (int p : missed) std::printf(" %d", p);
            std::printf("\n");
        }
    }
    return 0;
}
