/*
 * Turns model descriptions into the bytes of a conversion model file and builds the descriptions
 * that tests start from. The builders fill a ConversionModelSpec, whose fields a test may then
 * alter, and write_conversion_model saves what conversion_model_bytes produces from it. Sizes are
 * not cross-checked on the way, so a description can deliberately contradict itself. Matrices are
 * stored row after row throughout.
 */
#include "conversion_model_file.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace krvtest {

namespace {

// Shifting an unsigned copy gives the same bytes on every host and also suits negative values: 7
// becomes 07 00 00 00 and -1 becomes ff ff ff ff.
void putInt(std::string& out, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) out.push_back(char((u >> (8 * k)) & 0xff));
}

// Copies the bit pattern into an integer so that the shifts fix the byte order: 1.0 ends with the
// bytes f0 3f.
void putReal(std::string& out, double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    for (int k = 0; k < 8; ++k) out.push_back(char((u >> (8 * k)) & 0xff));
}

void putGaussian(std::string& out, const ModelGaussian& g) {
    // An explicit dimension changes only this integer; the values written after it still follow
    // the vectors. kFromData itself can therefore not be written as a dimension.
    putInt(out, g.dimension != kFromData ? g.dimension : int32_t(g.mean.size()));
    for (double v : g.mean) putReal(out, v);
    for (double v : g.covariance) putReal(out, v);
}

}  // namespace

std::string conversion_model_bytes(const ConversionModelSpec& model) {
    std::string out;
    putInt(out, model.version);
    putInt(out, model.count != kFromData ? model.count : int32_t(model.priors.size()));
    for (double p : model.priors) putReal(out, p);
    for (const auto& g : model.reco) putGaussian(out, g);
    for (const auto& g : model.transfo) putGaussian(out, g);
    // Guards against growth, since resize would pad a short file with zeros, and the default
    // keepBytes is the largest size_t. With one component, diagonal_model({1}, 1) takes 16 + 20 +
    // 52 = 88 bytes; keepBytes = 10 leaves the version, the count and two bytes of the prior.
    if (model.keepBytes < out.size()) out.resize(model.keepBytes);
    return out;
}

void write_conversion_model(const std::string& path, const ConversionModelSpec& model) {
    const std::string bytes = conversion_model_bytes(model);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), std::streamsize(bytes.size()));
    // A failed open is caught here too, because the stream keeps its error state through the
    // write.
    if (!file) throw std::runtime_error("cannot write the conversion model " + path);
}

// variances needs at least as many entries as mean, whose length sets the dimension.
ModelGaussian diagonal_gaussian(const std::vector<double>& mean, const std::vector<double>& variances) {
    const std::size_t d = mean.size();
    ModelGaussian g;
    g.mean = mean;
    g.covariance.assign(d * d, 0.0);
    for (std::size_t k = 0; k < d; ++k) g.covariance[k * d + k] = variances[k];
    return g;
}

// meanX sets d for every block, so the other arguments must match it. For d = 2 a joint row has 4
// entries, and r = 1, c = 0 lands at 4 for Sxx, 6 for Sxy, 12 for Syx and 14 for Syy.
ModelGaussian joint_gaussian(const std::vector<double>& meanX, const std::vector<double>& meanY,
                             const std::vector<double>& Sxx, const std::vector<double>& Sxy,
                             const std::vector<double>& Syx, const std::vector<double>& Syy) {
    const std::size_t d = meanX.size(), J = 2 * d;
    ModelGaussian g;
    g.mean = meanX;
    g.mean.insert(g.mean.end(), meanY.begin(), meanY.end());
    g.covariance.assign(J * J, 0.0);
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c) {
            g.covariance[r * J + c] = Sxx[r * d + c];
            g.covariance[r * J + d + c] = Sxy[r * d + c];
            g.covariance[(d + r) * J + c] = Syx[r * d + c];
            g.covariance[(d + r) * J + d + c] = Syy[r * d + c];
        }
    return g;
}

std::vector<double> scaled_identity(int d, double s) {
    std::vector<double> m(std::size_t(d) * d, 0.0);
    for (int k = 0; k < d; ++k) m[std::size_t(k) * d + k] = s;
    return m;
}

ConversionModelSpec diagonal_model(const std::vector<double>& recoVariances, int order, double variance) {
    ConversionModelSpec m;
    m.priors = {1.0};
    m.reco = {diagonal_gaussian(std::vector<double>(recoVariances.size(), 0.0), recoVariances)};
    // The joint vector holds source and target, hence twice the order: order 2 gives 4 means and a
    // 4 x 4 covariance.
    m.transfo = {diagonal_gaussian(std::vector<double>(2 * order, 0.0), std::vector<double>(2 * order, variance))};
    return m;
}

ConversionModelSpec identity_regression_model(int recoDimension, int order) {
    ConversionModelSpec m;
    m.priors = {1.0};
    m.reco = {diagonal_gaussian(std::vector<double>(recoDimension, 0.0), std::vector<double>(recoDimension, 1.0))};
    const std::vector<double> zero(order, 0.0), I = scaled_identity(order, 1.0);
    m.transfo = {joint_gaussian(zero, zero, I, I, I, scaled_identity(order, 2.0))};
    return m;
}

ConversionModelSpec constant_target_model(int recoDimension, const std::vector<double>& target) {
    ConversionModelSpec m;
    m.priors = {1.0};
    const int d = int(target.size());
    m.reco = {diagonal_gaussian(std::vector<double>(recoDimension, 0.0), std::vector<double>(recoDimension, 1.0))};
    // Here zero is a d x d matrix, used for both cross blocks, so x has no influence on y.
    const std::vector<double> zero = scaled_identity(d, 0.0), I = scaled_identity(d, 1.0);
    m.transfo = {joint_gaussian(std::vector<double>(d, 0.0), target, I, zero, zero, I)};
    return m;
}

ConversionModelSpec two_component_model(int recoDimension, double prior0, double prior1,
                                        const std::vector<double>& target0, const std::vector<double>& target1) {
    ConversionModelSpec a = constant_target_model(recoDimension, target0);
    const ConversionModelSpec b = constant_target_model(recoDimension, target1);
    // Replaces the single prior of 1, and the written count becomes 2 with it. Because the
    // recognition Gaussians are equal, the component posteriors equal the priors when these sum to
    // 1: priors 0.25 and 0.75 with targets 0 and 4 have the weighted mean 3.
    a.priors = {prior0, prior1};
    a.reco.push_back(b.reco[0]);
    a.transfo.push_back(b.transfo[0]);
    return a;
}

}  // namespace krvtest
