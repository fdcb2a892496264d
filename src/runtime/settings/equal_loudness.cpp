/*
 * Turns the equal-loudness parameter table into one weight per FFT bin. The constructor copies the
 * table into the member vectors; compute evaluates the contour at the table frequencies,
 * interpolates it to the bins and converts decibels into weights. computeShared and setModeOnce
 * wrap such work so that it happens once per object, using a bit of flags and the caller's mutex.
 * compute itself neither locks nor touches flags.
 */
#include "runtime/settings/equal_loudness.h"

#include <algorithm>
#include <cmath>

namespace {

// The four arrays are parallel: entry i of each belongs to kFreq[i], so rows can only be added or
// moved in all of them together.
constexpr float kFreq[EqualLoudnessCurve::kTableSize] = {
    20,   25,   31.5f, 40,   50,   63,   80,   100,  125,  160,  200,   250,   315,   400,   500,
    630,  800,  1000,  1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 18000};

constexpr float kAlphaF[EqualLoudnessCurve::kTableSize] = {
    0.532f, 0.506f, 0.480f, 0.455f, 0.432f, 0.409f, 0.387f, 0.367f, 0.349f, 0.330f,
    0.315f, 0.301f, 0.288f, 0.276f, 0.267f, 0.259f, 0.253f, 0.250f, 0.246f, 0.244f,
    0.243f, 0.243f, 0.243f, 0.242f, 0.242f, 0.245f, 0.254f, 0.271f, 0.301f, 0.532f};

constexpr float kLU[EqualLoudnessCurve::kTableSize] = {
    -31.6f, -27.2f, -23.0f, -19.1f, -15.9f, -13.0f, -10.3f, -8.1f, -6.2f,  -4.5f,
    -3.1f,  -2.0f,  -1.1f,  -0.4f,  0.0f,   0.3f,   0.5f,   0.0f,  -2.7f,  -4.1f,
    -1.0f,  1.7f,   2.5f,   1.2f,   -2.1f,  -7.1f,  -11.2f, -10.7f, -3.1f, -31.6f};

constexpr float kTF[EqualLoudnessCurve::kTableSize] = {
    78.5f, 68.7f, 59.5f, 51.1f, 44.0f, 37.5f, 31.5f, 26.5f, 22.1f, 17.9f,
    14.4f, 11.4f, 8.6f,  6.2f,  4.4f,  3.0f,  2.2f,  2.4f,  3.5f,  1.7f,
    -1.3f, -4.2f, -6.0f, -5.4f, -1.5f, 6.0f,  12.6f, 13.9f, 12.3f, 78.5f};

void fill(norvix::Vector<float>& v, const float (&values)[EqualLoudnessCurve::kTableSize]) {
    v.resize(EqualLoudnessCurve::kTableSize);
    for (int i = 0; i < EqualLoudnessCurve::kTableSize; ++i) v[i] = values[i];
}

}  // namespace

EqualLoudnessCurve::EqualLoudnessCurve() {
    fill(freq, kFreq);
    fill(alphaF, kAlphaF);
    fill(LU, kLU);
    fill(TF, kTF);
}

void EqualLoudnessCurve::computeShared(std::mutex& mutex, int fftSize, double sampleRate,
                                       const ComputeFunction& compute) {
    if (isComputed()) return;
    std::lock_guard<std::mutex> lock(mutex);
    // Another thread may have finished between the first test and the lock. The mutex already
    // orders the two threads, so a relaxed load is enough. This works only if callers pass the
    // same mutex for the same object.
    if (flags.load(std::memory_order_relaxed) & kComputed) return;
    // The callback runs with the mutex held and must not lock it again.
    compute(*this, fftSize / 2 + 1, sampleRate, kSharedLevel);
    // fetch_or leaves the mode bit as it is; a plain store would erase it.
    flags.fetch_or(kComputed, std::memory_order_release);
}

void EqualLoudnessCurve::computeShared(std::mutex& mutex, int fftSize, double sampleRate) {
    computeShared(mutex, fftSize, sampleRate, [fftSize](EqualLoudnessCurve& curve, int bins, double rate, float phon) {
        curve.compute(bins, static_cast<float>(rate / fftSize), phon, true);
    });
}

void EqualLoudnessCurve::setModeOnce(std::mutex& mutex, int mode) {
    if (isModeSet()) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (flags.load(std::memory_order_relaxed) & kModeSet) return;
    scalingMode = mode;
    flags.fetch_or(kModeSet, std::memory_order_release);
}

// The loudness-level formulas of ISO 226:2003: the sound pressure level Lp at which each table
// frequency has the loudness of `level` phon.
void EqualLoudnessCurve::compute(int n, float binWidth, float loudnessLevel, bool normalise) {
    float L = loudnessLevel;
    if (!(L > 0.0f)) {
        L = 0.0f;  // NaN too
    } else if (L > 90.0f) {
        L = 90.0f;
    }
    level = L;

    const double A0 = 0.00447 * (std::pow(10.0, 0.025 * L) - 1.15);
    Af.resize(kTableSize);
    for (int i = 0; i < kTableSize; ++i) {
        // At 1000 Hz and 50 phon, A0 is about 0.0743 and the power term about 0.0051, so Af is
        // about 0.0795 and Lp comes out near 50 dB.
        const float transfer = 0.4f * std::pow(10.0f, (TF[i] + LU[i]) / 10.0f - 9.0f);
        Af[i] = static_cast<float>(A0 + std::pow(transfer, alphaF[i]));
    }
    Lp = 10.0f / alphaF * norvix::log10(Af) - LU + 94.0f;

    const int bins = std::max(n, 0);
    norvix::Vector<float> binFrequencies(bins);
    for (int k = 0; k < bins; ++k) binFrequencies[k] = k * binWidth;
    ampWeights.resize(bins);
    powWeights.resize(bins);
    if (bins == 0) return;
    // Until the loop below rewrites it, ampWeights holds decibel levels, not weights.
    norvix::interp1m(freq, Lp, binFrequencies, ampWeights);

    // The quietest contour point is the most sensitive frequency: weight 1 there, less elsewhere.
    const float quietest = norvix::min_value(ampWeights);
    // A bin 20 dB above the quietest gets amplitude weight 0.1 and power weight 0.01.
    for (int k = 0; k < bins; ++k) ampWeights[k] = std::pow(10.0f, -(ampWeights[k] - quietest) / 20.0f);
    powWeights = norvix::ipow(ampWeights, 2);
    if (normalise) {
        // Each vector has its own sum, so normalised power weights are no longer the squares of
        // the normalised amplitude weights.
        powWeights /= norvix::sum(powWeights);
        ampWeights /= norvix::sum(ampWeights);
    }
}
