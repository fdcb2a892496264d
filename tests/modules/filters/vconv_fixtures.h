// Signals and conversion models for the voice-conversion filter checks: a flat harmonic comb, a
// three-formant vowel, a model whose target is a single resonance, and an identity model.
#pragma once

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "conversion_model_file.h"
#include "dsp/lsf.h"
#include "norvix/norvix_dense_vector.h"

namespace krvtest::vconv {

inline constexpr double kRate = 44100.0;

// Partials k x 100 Hz up to 20 kHz, amplitude 0.01 each, random phases from a fixed seed.
inline std::vector<double> flat(double seconds = 2.0) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> phase(0.0, 2 * M_PI);
    std::vector<double> phases;
    for (int k = 1; k * 100.0 <= 20000.0; ++k) phases.push_back(phase(random));
    std::vector<double> x(size_t(seconds * kRate), 0.0);
    for (size_t k = 0; k < phases.size(); ++k) {
        const double w = 2 * M_PI * 100.0 * double(k + 1) / kRate;
        for (size_t i = 0; i < x.size(); ++i) x[i] += 0.01 * std::sin(w * double(i) + phases[k]);
    }
    return x;
}

// |1 / A(f)| of two-pole resonators at 700, 1200 and 2600 Hz.
inline double vowel_gain(double f) {
    const double centres[] = {700.0, 1200.0, 2600.0}, widths[] = {80.0, 90.0, 120.0};
    const std::complex<double> z = std::polar(1.0, -2 * M_PI * f / kRate);
    double g = 1.0;
    for (int i = 0; i < 3; ++i) {
        const double r = std::exp(-M_PI * widths[i] / kRate), theta = 2 * M_PI * centres[i] / kRate;
        g /= std::abs(1.0 - 2 * r * std::cos(theta) * z + r * r * z * z);
    }
    return g;
}

// f0 150 Hz, harmonics through the three resonances; the strongest harmonic at 0.1.
inline std::vector<double> vowel(double seconds = 2.0) {
    std::vector<double> amplitudes;
    double top = 0.0;
    for (int k = 1; k * 150.0 < 20000.0; ++k) {
        amplitudes.push_back(vowel_gain(k * 150.0) / k);
        top = std::max(top, amplitudes.back());
    }
    std::vector<double> x(size_t(seconds * kRate), 0.0);
    for (size_t k = 0; k < amplitudes.size(); ++k) {
        const double w = 2 * M_PI * 150.0 * double(k + 1) / kRate, a = 0.1 * amplitudes[k] / top;
        for (size_t i = 0; i < x.size(); ++i) x[i] += a * std::sin(w * double(i) + 0.3 * double(k));
    }
    return x;
}

// The lin-log warped coordinate of bin position b at fs, FFT size n.
inline double warped(double b, double fs, int n) {
    const double h = n / 2, t = double(float(1000.0 / fs)), c = std::min(h, t * n);
    const double s = c * (1.0 + std::log(h / c)) / h;
    return b <= c ? b / s : (1.0 + std::log(b / c)) * (c / s);
}

// Regular LSF k pi / (d + 1) with the gain first: a recognition mean of dimension d + 1.
inline std::vector<double> regular_features(int d) {
    std::vector<double> mean{0.0};
    for (int k = 1; k <= d; ++k) mean.push_back(k * M_PI / (d + 1));
    return mean;
}

// A recognition Gaussian that accepts every frame: variance 1e12 for the gain, 10 for each LSF.
inline ModelGaussian wide_recognition(int dimension) {
    std::vector<double> variances(size_t(dimension), 10.0);
    variances[0] = 1e12;
    return diagonal_gaussian(regular_features(dimension - 1), variances);
}

// One component, W = 0, target = the LSF of a single resonance (r 0.97) at the warped place of
// `hz` (fs 44100, N 1024), padded with zeros to order 10.
inline ConversionModelSpec target_model(double hz = 1500.0) {
    const double theta = M_PI * warped(hz / kRate * 1024, kRate, 1024) / 512, r = 0.97;
    norvix::Vector<double> a(11);
    a = 0.0;
    a[0] = 1.0;
    a[1] = -2 * r * std::cos(theta);
    a[2] = r * r;
    norvix::Vector<double> lsf;
    poly2lsf_cm(a, lsf);
    std::vector<double> target(lsf.begin(), lsf.end());
    const std::vector<double> features = regular_features(10);
    const std::vector<double> source(features.begin() + 1, features.end());
    ConversionModelSpec spec;
    spec.priors = {1.0};
    spec.reco = {wide_recognition(11)};
    spec.transfo = {joint_gaussian(source, target, scaled_identity(10, 1.0), scaled_identity(10, 0.0),
                                   scaled_identity(10, 0.0), scaled_identity(10, 1.0))};
    return spec;
}

// One component with W = I and equal means (y = x); recognition of dimension d_r, order d_t.
inline ConversionModelSpec identity_model(int recoDimension = 25, int order = 24) {
    const std::vector<double> features = regular_features(order);
    std::vector<double> mean(features.begin() + 1, features.end());
    ConversionModelSpec spec;
    spec.priors = {1.0};
    spec.reco = {wide_recognition(recoDimension)};
    spec.transfo = {joint_gaussian(mean, mean, scaled_identity(order, 1.0), scaled_identity(order, 1.0),
                                   scaled_identity(order, 1.0), scaled_identity(order, 2.0))};
    return spec;
}

// A recognition component far from every frame: every likelihood underflows.
inline ConversionModelSpec unreachable_model() {
    ConversionModelSpec spec = identity_model(25, 24);
    std::vector<double> mean = regular_features(24);
    mean[0] = 1e6;
    spec.reco = {diagonal_gaussian(mean, std::vector<double>(25, 1e-6))};
    return spec;
}

}  // namespace krvtest::vconv
