// Conversion model files for the tests, written byte by byte: int32 version and count, float64
// priors, then the recognition and the transformation Gaussians (int32 dimension, float64 mean,
// float64 covariance row after row), all little-endian. Builders cover the usual models and the
// malformed ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace krvtest {

// A count or dimension taken from the data that follows it.
constexpr int32_t kFromData = INT32_MIN;

struct ModelGaussian {
    std::vector<double> mean;
    std::vector<double> covariance;  // dimension x dimension, row after row
    int32_t dimension = kFromData;  // the int32 written
};

struct ConversionModelSpec {
    int32_t version = 7;
    int32_t count = kFromData;  // the int32 written
    std::vector<double> priors;
    std::vector<ModelGaussian> reco;
    std::vector<ModelGaussian> transfo;
    std::size_t keepBytes = std::size_t(-1);  // cut the file after this many bytes
};

std::string conversion_model_bytes(const ConversionModelSpec& model);
// Writes the file; a failure throws std::runtime_error.
void write_conversion_model(const std::string& path, const ConversionModelSpec& model);

// A Gaussian with a diagonal covariance.
ModelGaussian diagonal_gaussian(const std::vector<double>& mean, const std::vector<double>& variances);
// A joint Gaussian over (source, target), each of dimension d, from its four d x d blocks
// given row after row: Sxx, Sxy, Syx, Syy.
ModelGaussian joint_gaussian(const std::vector<double>& meanX, const std::vector<double>& meanY,
                             const std::vector<double>& Sxx, const std::vector<double>& Sxy,
                             const std::vector<double>& Syx, const std::vector<double>& Syy);
// The d x d matrix s I, row after row.
std::vector<double> scaled_identity(int d, double s);

// One component: recognition mean 0 with the given variances; joint mean 0 and the joint
// covariance diag(variances of source, then target), so the regression is 0.
ConversionModelSpec diagonal_model(const std::vector<double>& recoVariances, int order, double variance = 1.0);
// One component whose regression is the identity (Sxx = I, Syx = Sxy = I, Syy = 2I, means 0):
// y = x. Recognition: mean 0, unit variances, dimension recoDimension.
ConversionModelSpec identity_regression_model(int recoDimension, int order);
// One component whose regression is 0 and whose target mean is the given one: y = target.
ConversionModelSpec constant_target_model(int recoDimension, const std::vector<double>& target);
// Two components with identical recognition Gaussians (unit, mean 0) and the given priors;
// component i maps every x to the constant targets[i].
ConversionModelSpec two_component_model(int recoDimension, double prior0, double prior1,
                                        const std::vector<double>& target0, const std::vector<double>& target1);

}  // namespace krvtest
