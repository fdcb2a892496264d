/*
 * Turns one amplitude spectrum into a list of interpolated peaks and hands that list to the peak
 * histogram or to the candidate evaluation. The setters only store into a shared State. From it
 * prepare() derives the band, bin width and grid size, and allocate() sizes the buffers, so the
 * order is setters, prepare(), allocate(), then processFrame() for every spectrum. Within a frame
 * the amplitudes are normalised in place before peaks are picked, because peak levels and the lobe
 * limits rely on a floor of 1. The gain of that step travels along so that energies can return to
 * the caller's scale.
 */
#include "dsp/f0subroutine.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "dsp/f0heuris.h"
#include "dsp/f0histo.h"
#include "runtime/krverror.h"
#include "runtime/outcallbacks.h"
#include "runtime/sdif_setup.h"

using namespace f0lib;

namespace {

// The generic category of the exception family.
constexpr int kErrorCategory = 48;
// No single buffer may exceed this; larger sizes come from settings such as a tiny f0min.
constexpr uint64_t kBlockLimit = uint64_t(1) << 31;

// The estimator's own reports go straight to the error stream (stderr or the log file), past the
// catalogue and whatever the verbosity.
void report(const char* text) {
    // The flush puts the text out before an exception that may follow it ends the run.
    FILE* stream = error_stream();
    std::fputs(text, stream);
    std::fflush(stream);
}

// Callers rely on this not returning: no code after a failed size check expects to run. The same
// text goes to the error stream and into the exception.
[[noreturn]] void allocationFailed(const char* text, bool blockPrefix) {
    if (blockPrefix) report("0  ");
    report("\t");
    report(text);
    report("\n");
    throw krv::KRVError("F0::", text, kErrorCategory, -1);
}

constexpr const char* kPeaksText = "erreur: allocation memoire pour pics";
constexpr const char* kHistoText = "erreur: allocation memoire pour histo";
constexpr const char* kSumsText = "erreur: allocation memoire pour somme_histo";
constexpr const char* kMaximaText = "erreur: allocation memoire pour pics_histo";

template <class T>
void allocateBuffer(State& st, Buffer which, std::vector<T>& buffer, uint64_t count, const char* text,
                    bool blockPrefix = false) {
    std::vector<T>().swap(buffer);  // release first, so that old and new never coexist
    // The hook is asked after the release, so a forced failure leaves the buffer empty, just as a
    // failed resize does.
    if (st.allocationHook && st.allocationHook(which)) allocationFailed(text, blockPrefix);
    try {
        // The buffer is empty here, so resize value-initialises every element: numbers become 0
        // and records take their member defaults.
        buffer.resize(count);
    } catch (const std::bad_alloc&) {
        allocationFailed(text, blockPrefix);
    } catch (const std::length_error&) {
        allocationFailed(text, blockPrefix);
    }
}

// A bin index from a frequency ratio, kept inside 0 .. binCount so that no setting can make a
// scan start outside the spectrum.
int binIndex(double x, int binCount) {
    // The negated test also catches NaN, which could not be converted to an integer.
    if (!(x > 0.0)) return 0;
    const double b = std::floor(x);
    // The comparison is made in double, before the cast, so a huge or infinite ratio cannot
    // overflow int.
    if (b >= binCount) return std::max(binCount, 0);
    return static_cast<int>(b);
}

// The number of histogram points; absurd values stay absurd without overflowing.
int64_t pointCount(double ftop, double f0min) {
    // Rounds the ratio to the nearest whole number for positive input. With the defaults, 16000 /
    // 50 + 0.5 = 320.5 gives 320 points, and grid point 0 then stands for 16000 / 320 = 50 Hz,
    // which is f0min.
    const double count = std::trunc(ftop / f0min + 0.5);
    constexpr double kBound = 4.0e18;
    if (std::isnan(count)) return 0;
    // The bound lies below the int64_t maximum, so the cast is defined even for an infinite ratio
    // from an f0min of 0; allocate() then rejects the count.
    if (count > kBound) return static_cast<int64_t>(kBound);
    if (count < -kBound) return -static_cast<int64_t>(kBound);
    return static_cast<int64_t>(count);
}

// 0 becomes 1; above 3, a negative count included, 3.
int clampCount(int count) {
    // Conversion to unsigned turns -1 into 4294967295, so the single test against 3 covers
    // negative counts too.
    const unsigned u = static_cast<unsigned>(count);
    if (u == 0) return 1;
    return u > 3 ? 3 : static_cast<int>(u);
}

std::once_flag gSdifSetUp;

// The threshold keeps zero and negative amplitudes out of the logarithm. Amplitude 1, the floor
// after normalisation, gives 0 dB, and the default normalisation level of about 316.23 gives 50
// dB.
float levelOf(double amplitude) { return amplitude < 1e-20 ? 0.0f : static_cast<float>(20.0 * std::log10(amplitude)); }

// The index must lie within the allocated list, which the pickers ensure through their room limit.
// lobeSum is reset because the list is reused between frames and computeLobeSums() does not run in
// every mode.
void recordPeak(State& st, int index, double frequency, double value) {
    Peak& peak = st.peaks[static_cast<size_t>(index)];
    peak.freq = static_cast<float>(frequency);
    peak.amp = static_cast<float>(value);
    peak.level = levelOf(value);
    peak.lobeSum = 0.0f;
    st.scratchPos = peak.freq;
    st.scratchValue = peak.amp;
}

// Occupying index 0 lets the harmonic tables use 0 for "no peak". Its level of 0 dB matches its
// amplitude of 1.
void setDummyPeak(State& st) { st.peaks[0] = Peak{0.0f, 0.0f, 1.0f, 0.0f}; }

}  // namespace

F0::F0() : mState(std::make_unique<State>()) {}

F0::~F0() = default;

void F0::setUseHisto(bool on) { mState->usehisto = on; }
void F0::setPeakSalience(bool on) { mState->usePeakSalience = on; }
void F0::setTolerance(float tolerance) { mState->tolerance = tolerance; }
void F0::setSampleRate(double sampleRate) { mState->sampleRate = static_cast<float>(sampleRate); }

// Stores only; the bin width, band and peak capacity keep their old values until prepare() runs.
void F0::setFftGeometry(int fftSize, int binCount) {
    mState->fftSize = fftSize;
    mState->binCount = binCount;
}

void F0::setFreqLimits(double Fmax, double f0min, double f0max, double lowLimit) {
    mState->Fmax = static_cast<float>(Fmax);
    mState->f0min = static_cast<float>(f0min);
    mState->f0max = static_cast<float>(f0max);
    mState->lowLimit = static_cast<float>(lowLimit);
}

// Converts to a linear ratio, 50 dB becoming about 316.23; getNormThres() converts back.
void F0::setNormThres(double dB) { mState->normthres = static_cast<float>(std::pow(10.0, dB / 20.0)); }
void F0::setSubFactor(double factor) { mState->subFactor = static_cast<float>(factor); }
void F0::setHarmoFloor(double ratio) { mState->harmoFloor = static_cast<float>(ratio); }

// This setter, setDIPr() and setDeviationParams() each select a criterion by clearing the switches
// of the others, so the last successful call decides.
void F0::setSpecParams(double specma, double envwei, double cgnorm, int count, double preExp) {
    State& st = *mState;
    st.specma = static_cast<float>(specma);
    st.envwei = static_cast<float>(envwei);
    st.cgnorm = static_cast<float>(cgnorm);
    st.candidateCount = clampCount(count);
    st.preExp = static_cast<float>(preExp);
    st.useIprimes = st.useDiffStat = false;
    st.iprimesWeight = st.diffStatWeight = 1.0f;
    st.pathMode = false;
}

void F0::setDIPr(double iprimesWeight, double diffStatWeight, double preExp, double antiHarmonicWeight,
                 double wfexp, double erbFreqCtrl, int count) {
    State& st = *mState;
    st.iprimesWeight = static_cast<float>(iprimesWeight);
    st.diffStatWeight = static_cast<float>(diffStatWeight);
    // The switch is taken from the stored float, so a positive double too small for a float counts
    // as 0 and leaves the criterion off.
    st.useIprimes = st.iprimesWeight > 0.0f;
    st.useDiffStat = st.diffStatWeight > 0.0f;
    st.preExp = static_cast<float>(preExp);
    st.antiHarmonicWeight = static_cast<float>(antiHarmonicWeight);
    // A throw here leaves wfexp, erbFreqCtrl, the candidate count and the path mode as they were.
    if (!st.useIprimes && !st.useDiffStat)
        throw std::runtime_error(
            "F0::setDIPr at least one of the weights for iprimes and freq_diff_stat has to be > 0");
    st.wfexp = static_cast<float>(wfexp);
    st.erbFreqCtrl = static_cast<float>(erbFreqCtrl);
    st.candidateCount = clampCount(count);
    st.pathMode = false;
}

void F0::setDeviationParams(double dfStd, double maxAbsFreqDif, double spare, double wfexp, int count) {
    State& st = *mState;
    st.dfStd = static_cast<float>(dfStd);
    st.maxAbsFreqDif = static_cast<float>(maxAbsFreqDif);
    st.pathSpare = static_cast<float>(spare);
    st.wfexp = static_cast<float>(wfexp);
    st.candidateCount = clampCount(count);
    st.pathMode = true;
    st.useIprimes = st.useDiffStat = false;
    st.iprimesWeight = st.diffStatWeight = 1.0f;
}

float F0::getF0min() const { return mState->f0min; }
float F0::getF0max() const { return mState->f0max; }
float F0::getFmax() const { return mState->Fmax; }

float F0::getNormThres() const {
    const float ratio = mState->normthres;
    return ratio < 1e-20f ? 0.0f : static_cast<float>(20.0 * std::log10(static_cast<double>(ratio)));
}

float F0::getSpecma() const { return mState->specma; }
float F0::getEnvwei() const { return mState->envwei; }
float F0::getCgnorm() const { return mState->cgnorm; }
float F0::getWfexp() const { return mState->wfexp; }
float F0::getErbFreqCtrl() const { return mState->erbFreqCtrl; }
bool F0::isUseHisto() const { return mState->usehisto; }
bool F0::isPeakSalience() const { return mState->usePeakSalience; }
bool F0::isDIP() const { return mState->useIprimes || mState->useDiffStat; }
float F0::getIprimesWeight() const { return mState->useIprimes ? mState->iprimesWeight : 0.0f; }
float F0::getDiffStatWeight() const { return mState->useDiffStat ? mState->diffStatWeight : 0.0f; }

// Assigns only the Params part of the state; the buffers and the allocation hook survive. N
// returns to 0, so processFrame() throws until prepare() has run again.
void F0::resetDefaults() { static_cast<Params&>(*mState) = Params{}; }

void F0::prepare() {
    State& st = *mState;
    const double sampleRate = st.sampleRate;
    // Without an FFT size, the FFT is taken as four times half the bin count: 512 bins at 16000 Hz
    // give 16000 / 1024 = 15.625 Hz. The integer halving makes 513 bins give the same width.
    st.binWidth = static_cast<float>(st.fftSize != 0 ? sampleRate / st.fftSize : sampleRate / (4.0 * (st.binCount / 2)));
    st.peakCapacity = std::max(st.binCount / 2, 0);
    const double binWidth = st.binWidth;
    // With the defaults, 0.25 * 50 / 15.625 = 0.8, so the scan starts at bin 0.
    st.lowBin = binIndex(st.lowLimit > 0.0f ? st.lowLimit / binWidth : 0.25 * st.f0min / binWidth, st.binCount);
    // Must be resolved before highBin, Ftop and N, which derive from it. The result is stored, so
    // getFmax() reports it and a later prepare() keeps it.
    if (st.Fmax == 0.0f) st.Fmax = static_cast<float>(sampleRate / 2.0);
    st.highBin = binIndex(st.Fmax / binWidth, st.binCount);
    st.Ftop = static_cast<float>(static_cast<double>(st.Fmax) * st.subFactor);
    st.N = pointCount(st.Ftop, st.f0min);
    // The SDIF library is set up once per process; nothing else of it is used here.
    std::call_once(gSdifSetUp, sdif_library_setup);
}

void F0::allocate() {
    State& st = *mState;
    // At least one record is needed even at capacity 0, because the pickers write the dummy peak
    // first.
    const uint64_t peakRecords = static_cast<uint64_t>(std::max(st.peakCapacity, 1));
    // N must fit an int because State::rows() and the grid indices use that type.
    const bool rowsValid = st.N >= 1 && st.N <= INT_MAX;
    const uint64_t rows = rowsValid ? static_cast<uint64_t>(st.N) : 0;
    const uint64_t rowLength = static_cast<uint64_t>(st.peakCapacity);

    // Every size is checked before anything is allocated.
    if (peakRecords * sizeof(Peak) > kBlockLimit) allocationFailed(kPeaksText, false);
    if (st.usehisto) {
        if (!rowsValid) allocationFailed(kHistoText, false);
        // The product cannot wrap in 64 bits: rows stay below 2^31 and the row length is at most
        // half an int. The defaults need 320 * 256 * 4 = 327680 bytes.
        if (rows * rowLength * sizeof(int32_t) > kBlockLimit) allocationFailed(kHistoText, true);
        if (rows * sizeof(float) > kBlockLimit) allocationFailed(kSumsText, false);
    }
    // The maxima list is sized in both modes, so an invalid N fails here even when the histogram
    // is off.
    if (!rowsValid || rows * sizeof(HistoMax) > kBlockLimit) allocationFailed(kMaximaText, false);

    allocateBuffer(st, Buffer::Peaks, st.peaks, peakRecords, kPeaksText);
    if (st.usehisto) {
        allocateBuffer(st, Buffer::HistoBlock, st.histogram, rows * rowLength, kHistoText, true);
        allocateBuffer(st, Buffer::HistoSums, st.histoSums, rows, kSumsText);
    } else {
        // Swapping with an empty vector gives the memory back, which clear() would not do.
        std::vector<int32_t>().swap(st.histogram);
        std::vector<float>().swap(st.histoSums);
    }
    allocateBuffer(st, Buffer::HistoMaxima, st.histoMaxima, rows, kMaximaText);
    st.maximaCount = 0;
    st.topRow = 0;
}

void F0::processFrame(double /*time*/, float* spectrum, F0SlotArray& slotsA, F0SlotArray& slotsB) {
    State& st = *mState;
    // Catches a prepare() that changed sizes without a following allocate(). The histogram must
    // match exactly because row() steps by the peak capacity, while a longer peak list does no
    // harm.
    const bool sized = st.N >= 1 && st.N <= INT_MAX && st.histoMaxima.size() == static_cast<size_t>(st.N) &&
                       st.peaks.size() >= static_cast<size_t>(std::max(st.peakCapacity, 1)) &&
                       (!st.usehisto || st.histogram.size() == static_cast<size_t>(st.N) * st.peakCapacity);
    if (!sized) throw krv::InternalError("F0::processFrame", " called before allocate\n", -1);

    // Old records must go first: insertCandidate() compares scores with what the slot holds, so a
    // high score from the previous frame would keep new candidates out.
    for (F0Slot& slot : slotsA) slot.fill(F0Candidate{});
    const double gain = normaliseSpectrum(st, spectrum);
    const int n = st.usePeakSalience ? pickPeaksThreePoint(st, spectrum) : pickPeaksFourPoint(st, spectrum);
    // The sum of all peak levels, the total against which max_fft() can measure the share a
    // harmonic series explains.
    double energie = 0.0;
    if (st.usehisto)
        for (int i = 1; i <= n; ++i) energie += st.peaks[static_cast<size_t>(i)].level;

    // Returns before the histogram is touched, so there is nothing to clear. Only the first record
    // of each slot is written.
    if (n == 0) {
        for (int s = 0; s < 3; ++s) {
            slotsA[static_cast<size_t>(s)][0].f0 = st.noF0;
            slotsB[static_cast<size_t>(s)][0].f0 = st.noF0;
        }
        return;
    }
    if (st.usehisto) {
        buildHisto(st, n);
        sumHisto(st, n);
        findHistoMaxima(st);
        max_fft(st, n, gain, energie, slotsA);
        // Votes left in place would count again in the next frame, since buildHisto() starts from
        // a cleared histogram.
        clearHisto(st, n);
        return;
    }
    if (st.usePeakSalience) computeLobeSums(st, spectrum, n);
    evaluateCandidates(st, n, slotsA);
    // Energies are squared amplitudes, so the gain is undone squared: a gain of 632.46 means
    // dividing by about 400000. The histogram path passes the gain to max_fft() instead.
    const double gain2 = gain * gain;
    if (gain2 > 0.0)
        for (F0Slot& slot : slotsA) slot[0].energy = static_cast<float>(slot[0].energy / gain2);
}

namespace f0lib {

// b, c and d are the coefficients of the cubic y0 + b x + c x^2 + d x^3 through the samples. Its
// extrema are the roots of b + 2 c x + 3 d x^2.
Interpolated lagrange(double y0, double y1, double y2, double y3) {
    const double b = (-11.0 * y0 + 18.0 * y1 - 9.0 * y2 + 2.0 * y3) / 6.0;
    const double c = y0 - 2.5 * y1 + 2.0 * y2 - 0.5 * y3;
    const double d = (-y0 + 3.0 * y1 - 3.0 * y2 + y3) / 6.0;
    auto cubic = [&](double x) { return y0 + x * (b + x * (c + x * d)); };
    // Without a cubic term the root formula would divide by almost 0, so the vertex of the
    // parabola is used. Samples 1, 3, 3, 1 give b = 3, c = -1, d = 0, hence position 1.5 and value
    // 3.25.
    if (std::fabs(d) < 1e-12) {
        const double x = -b / (2.0 * c);
        return {x, cubic(x)};
    }
    const double discriminant = c * c - 3.0 * b * d;
    if (!(discriminant >= 0.0)) {
        char text[512];
        std::snprintf(text, sizeof text, "error:lagrange->descriminant negatif %e %e %e %e, %e %e %e %e\n", y0, y1, y2,
                      y3, b, c, d, 3.0 * b);
        report(text);
        throw krv::KRVError("F0::", text, kErrorCategory, -1);
    }
    const double s = std::sqrt(discriminant);
    const double x1 = (-c + s) / (3.0 * d);
    const double x2 = (-c - s) / (3.0 * d);
    const double p1 = cubic(x1);
    const double p2 = cubic(x2);
    // A cubic's local maximum always lies above its local minimum, so comparing the two values
    // picks the right root whatever the sign of d.
    const Interpolated best = p1 > p2 ? Interpolated{x1, p1} : Interpolated{x2, p2};
    if (best.position < 0.0 || best.position > 3.0) {
        report("error:lagrange->abscisse en dehors des limites \n");
    }
    return best;
}

double normaliseSpectrum(State& st, float* spectrum) {
    const int bins = std::max(st.binCount, 0);
    int strongest = -1;
    float maximum = 0.0f;
    // The search runs to the last bin, not to highBin, so a strong bin above Fmax can set the
    // gain.
    for (int k = st.lowBin; k < bins; ++k) {
        const float a = spectrum[2 * k];
        if (strongest < 0 || a > maximum) {
            strongest = k;
            maximum = a;
        }
    }
    if (strongest >= 0) {
        st.scratchPos = static_cast<float>(static_cast<double>(strongest) * st.binWidth);
        st.scratchValue = maximum;
    }
    // Also covers an empty scan. The floor of 1 is not applied in this case.
    if (!(maximum > 0.0f)) return 1.0;

    const double normthres = st.normthres;
    // A maximum of 0.5 at the default level gives a gain of about 632.46. Bins more than 50 dB
    // below the maximum then end up on the flat floor, where no bin exceeds its neighbours.
    const double gain = normthres / maximum;
    for (int k = 0; k < bins; ++k) {
        const double scaled = spectrum[2 * k] * gain;
        spectrum[2 * k] = static_cast<float>(std::max(scaled, 1.0));
    }
    // These bins took no part in the maximum search and could exceed the level, yet pickers may
    // read them as neighbours of the first bins scanned.
    for (int k = 0; k < std::min(st.lowBin, bins); ++k) spectrum[2 * k] = std::min(spectrum[2 * k], st.normthres);
    return gain;
}

int pickPeaksFourPoint(State& st, const float* spectrum) {
    auto a = [spectrum](int k) { return spectrum[2 * k]; };
    setDummyPeak(st);
    // Tolerance for amplitudes that are equal but for rounding.
    const float c = 1.0f - 20.0f * 0x1p-24f;
    // Keeps the read at k + 3 inside the spectrum.
    const int end = std::min(st.binCount - 3, st.highBin);
    // One record is taken by the dummy. When the list is full the scan stops, so the highest
    // frequencies are the ones dropped.
    const int room = st.peakCapacity - 1;
    int n = 0;
    for (int k = st.lowBin; k < end && n < room; ++k) {
        const float a0 = a(k), a1 = a(k + 1), a2 = a(k + 2), a3 = a(k + 3);
        // The candidate is bin k + 1, lowered slightly so that it must exceed its neighbours by
        // more than rounding.
        const float rise = c * a1;
        if (!(rise > a0)) continue;
        const bool clearMaximum = a2 < rise;
        const bool plateau = a1 >= a2 && a2 >= rise && a3 < c * a2;
        if (!clearMaximum && !plateau) continue;

        // A plateau is interpolated from k; a clear maximum from k - 1 when that side fits better.
        int start = k;
        // The peak lies near position 1 when starting at k and near 2 when starting at k - 1. The
        // choice favours the higher outer sample and avoids a side that rises again: for 3, 5, 9,
        // 4, 2 from bin k - 1 on, 3 > 2 selects k - 1; with 1 in place of 3 it stays k. The test k
        // > 0 protects the read of a(k - 1).
        if (clearMaximum && k > 0) {
            const float am = a(k - 1);
            if (a0 > am)
                start = (a3 > a2 || am > a3) ? k - 1 : k;
            else
                start = (a3 > am && a3 > a2) ? k - 1 : k;
        }
        const Interpolated top = lagrange(a(start), a(start + 1), a(start + 2), a(start + 3));
        ++n;
        recordPeak(st, n, (start + top.position) * st.binWidth, top.value);
    }
    return n;
}

int pickPeaksThreePoint(State& st, const float* spectrum) {
    auto a = [spectrum](int i) { return spectrum[2 * i]; };
    setDummyPeak(st);
    constexpr double kMaxOffset = 0.49999994f;
    // Starting two bins in keeps the read of a(i - 2) within the band.
    const int first = st.lowBin + 2;
    const int end = std::min(st.highBin, st.binCount - 1);
    const int room = st.peakCapacity - 1;
    int n = 0;
    for (int i = first; i < end && n < room; ++i) {
        const float left = a(i - 1), centre = a(i), right = a(i + 1);
        bool isPeak = left < centre && centre > right;
        if (!isPeak) {
            // A two-bin plateau is accepted at its second bin: 4, 7, 7, 3 yields a peak at the
            // second 7. The test on a(i - 2) rejects wider ones.
            if (i != first)
                isPeak = centre == left && right < centre && a(i - 2) < centre;
            else  // a plateau at the first bin scanned; its second bin is found as well
                isPeak = i + 2 < st.binCount && centre == right && left < centre && a(i + 2) < centre;
        }
        if (!isPeak) continue;

        double l = left, m = centre, r = right;
        // The parabola is fitted to logarithms when all three samples allow it, and the value is
        // converted back with exp below.
        const bool logDomain = l > DBL_MIN && m > DBL_MIN && r > DBL_MIN;
        if (logDomain) {
            l = std::log(l);
            m = std::log(m);
            r = std::log(r);
        }
        const double curvature = l - 2.0 * m + r;
        double offset = 0.0;
        double value = centre;
        if (curvature != 0.0) {
            offset = 0.5 * (l - r) / curvature;
            value = m + 0.5 * (r - l) * offset + 0.5 * curvature * offset * offset;
            if (logDomain) value = std::exp(value);
        }
        // Keeps the peak within half a bin of its centre. For a plateau found at its second bin
        // the offset is -0.5 before the clamp, which puts the peak midway between the equal bins.
        offset = std::clamp(offset, -kMaxOffset, kMaxOffset);
        ++n;
        recordPeak(st, n, (i + offset) * st.binWidth, value);
    }
    return n;
}

void computeLobeSums(State& st, const float* spectrum, int n) {
    auto a = [spectrum](int k) { return spectrum[2 * k]; };
    const int upEnd = std::min(st.highBin, st.binCount - 3);
    for (int p = 1; p <= n; ++p) {
        Peak& peak = st.peaks[static_cast<size_t>(p)];
        // Truncation picks the bin at or just below the interpolated frequency, so the walks below
        // start at most one bin from the top.
        const int j = std::clamp(static_cast<int>(peak.freq / st.binWidth), 0, std::max(st.binCount - 1, 0));
        double sum = a(j);
        // Walks down in frequency. A valley bin counts half because it borders two lobes: for 5,
        // 2, 8, 1 with the peak at 8, the sum is 8 + 1 = 9, the final 1 being the floor. The exact
        // comparison with 1 works because normalisation writes that very value.
        for (int k = j - 1; k > st.lowBin; --k) {
            const float ak = a(k), below = a(k - 1);
            if (ak == 1.0f) break;  // the floor
            if (ak < below) {       // the valley: the slope turns upward
                sum += 0.5 * ak;
                break;
            }
            sum += ak;
            // Two equal bins end the lobe after the first is added, except right beside the start,
            // where they may belong to a flat top.
            if (ak == below && k != j - 1) break;
        }
        // The same walk upwards; its end limit keeps the read of a(l + 1) inside the spectrum.
        for (int l = j + 1; l < upEnd; ++l) {
            const float al = a(l), above = a(l + 1);
            if (al == 1.0f) break;
            if (al < above) {
                sum += 0.5 * al;
                break;
            }
            sum += al;
            if (al == above && l != j + 1) break;
        }
        peak.lobeSum = static_cast<float>(sum);
    }
}

}  // namespace f0lib
