/*
 * Converts a frame by a mixture of linear regressions. Inside convert, the likelihoods of the
 * recognition components, weighted by the priors, become posteriors, and these blend the outputs
 * of the transformation components. The three lists therefore run in parallel: index i stands for
 * the same component in all of them. computeGlobalParameters reduces the loaded components to one
 * overall mean and covariance, from which computeLCMatrix derives the matrix that convert applies
 * last when normCoef is positive.
 */
#include "modules/filters/conversion_model.h"

#include <cmath>
#include <cstdio>

#include "modules/filters/conversion_matrix.h"
#include "norvix/norvix_error.h"
#include "norvix/norvix_expr.h"
#include "norvix/norvix_reduce.h"
#include "runtime/outcallbacks.h"

// Posteriors at or below this are skipped, and their weight is not given to the others.
static constexpr double kLowPosterior = 1e-12;

// With covariance R^T R, the squared length of d R^-1 equals d covariance^-1 d^T, so the
// covariance itself is never inverted. For D = 2, an identity covariance and d = (1, 1), q is 2
// and the result is 0.159 * exp(-1), about 0.0585.
double CMRecoComponent::likelihood(const norvix::Vector<float>& x) const {
    const int D = dimension();
    if (x.size() < D) norvix::throwError("CMRecoComponent::likelihood:: recognition vector too short\n");
    norvix::Vector<float> d(D);
    for (int i = 0; i < D; ++i) d[i] = x[i] - mean[i];
    const norvix::Matrix<float> t = d * invFactor;
    norvix::Vector<float> squares(D);
    for (int j = 0; j < D; ++j) squares[j] = t(0, j) * t(0, j);
    const float q = norvix::sum(squares);
    return normaliser * std::exp(-0.5 * double(q));
}

void CMTransfoComponent::transform(const norvix::Vector<double>& x, norvix::Vector<double>& out) const {
    const int D = dimension();
    if (x.size() < D) norvix::throwError("CMTransfoComponent::transform:: source vector too short\n");
    norvix::Vector<double> d(D);
    for (int i = 0; i < D; ++i) d[i] = x[i] - double(mean[i]);
    // regression holds W^T, so the row d times it is W d.
    const norvix::Matrix<double> w = d * regression;
    out.resize(D);
    for (int j = 0; j < D; ++j) out[j] = w(0, j) + double(mean[D + j]);
}

ConversionModel::~ConversionModel() { clear(); }

// The vectors own their components through raw pointers, so they are deleted here before the lists
// are emptied. globalMean, globalCov and lcMatrix keep their old values until
// computeGlobalParameters runs again.
void ConversionModel::clear() {
    for (auto it = recoComponents.rbegin(); it != recoComponents.rend(); ++it) delete *it;
    recoComponents.clear();
    for (auto it = transfoComponents.rbegin(); it != transfoComponents.rend(); ++it) delete *it;
    transfoComponents.clear();
    priors.resize(0);
}

// Needs at least one component, since front() gives the size. The covariance of a mixture is the
// weighted covariance inside the components plus the weighted spread of their means: with priors
// 0.5 and 0.5, means 0 and 2 and both variances 1, the global mean is 1 and the global variance 2.
void ConversionModel::computeGlobalParameters() {
    FILE* err = error_stream();
    std::fputs("Compute global parameters", err);
    const int J = transfoComponents.front()->mean.size();
    const int K = int(transfoComponents.size());
    globalMean = norvix::Vector<float>(J, 0.0f);
    for (int i = 0; i < K; ++i)
        for (int k = 0; k < J; ++k) globalMean[k] += priors[i] * transfoComponents[i]->mean[k];
    globalCov = norvix::Zeros<float>(J, J);
    norvix::Vector<float> d(J);
    for (int i = 0; i < K; ++i) {
        const CMTransfoComponent& c = *transfoComponents[i];
        for (int k = 0; k < J; ++k) d[k] = c.mean[k] - globalMean[k];
        for (int col = 0; col < J; ++col)
            for (int r = 0; r < J; ++r) globalCov(r, col) += priors[i] * (c.covariance(r, col) + d[r] * d[col]);
    }
    std::fputs(", comp LC matrix", err);
    computeLCMatrix();
    std::fputs(", done.\n", err);
}

void ConversionModel::computeLCMatrix() {
    const int D = transfoDimension(), J = 2 * D;
    const norvix::Matrix<float> Sxx = globalCov.block(0, D - 1, 0, D - 1);
    const norvix::Matrix<float> Syy = globalCov.block(D, J - 1, D, J - 1);
    const norvix::Matrix<float> Sxy = globalCov.block(0, D - 1, D, J - 1);
    const norvix::Matrix<float> Syx = globalCov.block(D, J - 1, 0, D - 1);
    norvix::Matrix<float> Ry, invSxx, Rc, invRc;
    // The number 0 tells the global covariance apart from a component, as those are counted from
    // 1.
    if (!choleskyFactor(Syy, Ry) || !inv(Sxx, invSxx)) failNumber("filtre-vconv:modelnotpd", 0);
    const norvix::Matrix<float> explained = norvix::product(norvix::product(Syx, invSxx), Sxy);
    norvix::Matrix<float> C;
    C = Syy - normCoef * explained;
    if (!choleskyFactor(C, Rc) || !inv(Rc, invRc)) failNumber("filtre-vconv:modelnotpd", 0);
    lcMatrix = norvix::product(Ry, invRc);
}

void ConversionModel::convert(const norvix::Vector<float>& xr, const norvix::Vector<double>& xt,
                              norvix::Vector<double>& y) {
    const int K = int(recoComponents.size());
    const int D = xt.size();
    if (D != transfoDimension()) norvix::throwError("ConversionModel::convert:: source vector of a wrong size\n");
    posteriors.resize(K);
    double total = 0.0;
    for (int i = 0; i < K; ++i) {
        posteriors[i] = double(priors[i]) * recoComponents[i]->likelihood(xr);
        total += posteriors[i];
    }
    // No guard for a zero total: the posteriors become NaN and every component is skipped.
    for (int i = 0; i < K; ++i) posteriors[i] /= total;
    y.resize(D);
    for (int j = 0; j < D; ++j) y[j] = 0.0;
    for (int i = 0; i < K; ++i) {
        const double p = posteriors[i];
        // Written as a negated "greater than" so that NaN is skipped too; "p <= kLowPosterior"
        // would let it through into y.
        if (!(p > kLowPosterior)) continue;
        transfoComponents[i]->transform(xt, mWork);
        for (int j = 0; j < D; ++j) y[j] += p * mWork[j];
    }
    if (normCoef > 0.0f) {
        norvix::Vector<double> centred(D);
        for (int i = 0; i < D; ++i) centred[i] = y[i] - double(globalMean[i]);
        const norvix::Matrix<double> corrected = centred * lcMatrix;
        for (int j = 0; j < D; ++j) y[j] = corrected(0, j) + double(globalMean[D + j]);
    }
}
