/*
 * Shifts the frequencies of a frame by a fixed, time-varying or slot-controlled amount in Hz. For
 * each frame run_ad() brings the oscillator buffer up to the window, turns the spectrum into an
 * analytic time signal, multiplies it by the oscillator and transforms the real part back.
 * increment() supplies the phase step of each sample from the break points that fct_read() and
 * fct_copy() advance. Oscillator phase, buffers and break points carry over between frames, so
 * windows have to move forward.
 */
#include "modules/filters/fshift.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>
#include <numbers>
#include <string>

#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/settings/filterspec.h"
#include "runtime/settings/globals.h"
#include "runtime/util.h"

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

[[noreturn]] void shift_error(const char* key) { fatal_error("\n*** ERROR: %s\n", lang_getmessage(key)); }

std::complex<float>* pairs_of(float* data) { return reinterpret_cast<std::complex<float>*>(data); }

}  // namespace

Module* new_fshift_filtre(const FilterSpec& spec, bool seekBack, Globals* settings, int channel, int track) {
    std::string options = spec.type ? spec.type : "";
    const bool noExtrapolation = erase_substring(options, "-noex");
    try {
        return new FShift(spec.param, !noExtrapolation, seekBack, settings, channel, track);
    } catch (const std::bad_alloc&) {
        shift_error("filtre-fshift:allocerror");
    }
}

FShift::FShift(const char* paramText, bool extrapolate, bool seekBack, Globals* settings, int channel, int track)
    : Module_Filtre(nullptr, seekBack, settings, extrapolate, false, channel, track, kType) {
    paramDriven = 0;
    ampOnly = 0;
    shiftParam.setText(paramText ? paramText : "");
    shiftParam.read(settings->mHostUserData, mChannel, 0.0f);
    mDescription = "fshift filter module";
}

FShift::~FShift() { spekra::deletePlanHandle(mPlan); }

DataFrame* FShift::connect(DataFrame* left) {
    Module_Filtre::connect(left);
    // fct_read() divides by nyquist, so the base has to be connected first.
    fct_init();
    return left;
}

void FShift::printParams() {
    print_info("\n%s\n", lang_getmessage("filtre-fshift:moduletype"));
    Module_Filtre::printParams();
    if (!shiftParam.isDefined())
        print_param_line(lang_getmessage("filtre-fshift:shiftparam"), "off");
    else if (shiftParam.size() > 1)
        print_param_line(lang_getmessage("filtre-fshift:shiftparam_bpf"), shiftParam.minValue(),
                         shiftParam.maxValue());
    else if (shiftParam.slotIndex() >= 0)
        print_param_line(lang_getmessage("filtre-fshift:shiftparam"), "real time control");
    else
        print_param_line(lang_getmessage("filtre-fshift:shiftparam"), shiftParam.text().c_str());
    print_param_line(lang_getmessage("filtre-para:extrapolate"), extrapolate ? "yes" : "no");
}

double FShift::slotValue() {
    // Before the first frame the settings' slots hold what the frames will carry.
    const norvix::Vector<double>& slots = mInFrame && mInFrame->mHeader.mVecF.size() > shiftParam.slotIndex()
                                              ? mInFrame->mHeader.mVecF
                                              : mGlobals->mHostUserData;
    return shiftParam.getValue(curTime, slots);
}

// Shifts are stored as radians per sample: 100 Hz with a nyquist of 24000 is about 0.01309. Break
// points are taken one by one until the list is used up, which returns -1. The other two sources
// do not run out.
int FShift::fct_read() {
    const bool defined = shiftParam.isDefined();
    if (defined && shiftParam.size() > 1) {
        if (bpfIndex == shiftParam.size()) return -1;
        nextTime = shiftParam.times()[bpfIndex];
        if (prevTime > nextTime) fatal_error(lang_getmessage("general:badtimeorder"), shiftParam.text().c_str());
        nextShift = shiftParam.values()[bpfIndex] * std::numbers::pi / nyquist;
        ++bpfIndex;
        return 1;
    }
    if (defined && shiftParam.slotIndex() >= 0) {
        // One value per frame, for every sample appended while filling this frame's window.
        nextShift = slotValue() * std::numbers::pi / nyquist;
        prevShift = nextShift;
        // Time of the window's last sample. With specSize 1025 the window has 2048 samples and
        // ends at winStart + 2047, so increment() stays on this value for the whole window.
        nextTime = static_cast<double>(winStart + 2 * specSize - 3) / sampleRate;
        return 1;
    }
    // A constant has no break points, so it is read again whenever this time has passed.
    nextTime = curTime + 100.0;
    nextShift = defined ? shiftParam.getValue(curTime, mGlobals->mHostUserData) * std::numbers::pi / nyquist : 0.0;
    return 1;
}

int FShift::fct_copy() {
    prevShift = nextShift;
    prevTime = nextTime;
    return 1;
}

int FShift::fct_init() {
    prevTime = -100000.0;
    bpfIndex = 0;
    paramEnd = false;
    if (fct_read() == -1) shift_error("filtre-fshift:fileempty");
    firstTime = nextTime;
    // Copying the first point and moving prevTime far back makes the shift constant up to that
    // point.
    if (nextTime >= 0.0) {
        fct_copy();
        prevTime = -100000.0;
    }
    return 1;
}

// Gives the phase step at an absolute sample index. With 0 Hz at 0 s, 100 Hz at 1 s and 48000
// samples per second, index 24000 gives about 0.006545. Break points already passed are not
// revisited, so calls must come with rising indices. False means that the points have ended and
// extrapolation is off; w is then not set.
bool FShift::increment(int64_t c, float& w) {
    const double t = static_cast<double>(c) / sampleRate;
    for (;;) {
        if (paramEnd) {
            if (!extrapolate) return false;
            w = static_cast<float>(nextShift);
            return true;
        }
        if (t <= nextTime) {
            const double span = nextTime - prevTime;
            // Two points at the same time have no span, and the later value is taken.
            const double value = span > 0.0 ? prevShift + (t - prevTime) / span * (nextShift - prevShift) : nextShift;
            w = static_cast<float>(value);
            return true;
        }
        fct_copy();
        if (fct_read() == -1) {
            nextTime = curTime;
            paramEnd = true;
        }
    }
}

void FShift::advancePhase(float w) {
    oscPhase += w;
    // Wrapping keeps the phase small in long runs, so that adding a tiny step loses no precision.
    // A phase of 3.2 becomes about -3.083, the same angle.
    if (oscPhase > std::numbers::pi || oscPhase < -std::numbers::pi) oscPhase = std::remainder(oscPhase, kTwoPi);
}

void FShift::append(float w) {
    if (oscLen >= oscCapacity) fatal_error(lang_getmessage("filtre-fshift:moduloverflow"), static_cast<long long>(oscStart));
    // The phase moves before it is stored, so each sample includes its own step.
    advancePhase(w);
    oscIncrements[oscLen] = w;
    oscValues[2 * oscLen] = static_cast<float>(std::cos(oscPhase));
    oscValues[2 * oscLen + 1] = static_cast<float>(std::sin(oscPhase));
    ++oscLen;
}

// Moves the buffer start to winStart and keeps the samples that both windows share. False means
// that the skipped stretch had no shift value, and the caller passes the input through.
bool FShift::advanceBuffers(int n) {
    // A larger window starts a fresh oscillator with phase 0 at its first sample.
    if (n > oscCapacity) {
        oscValues.resize_fill(2 * n, 0.0f);
        oscIncrements.resize_fill(n, 0.0f);
        analyticWork.resize_fill(2 * n, 0.0f);
        oscCapacity = n;
        oscStart = winStart;
        oscLen = 0;
        oscPhase = 0.0;
        return true;
    }
    if (winStart < oscStart)
        fatal_error(lang_getmessage("filtre-fshift:forwardonly"), static_cast<long long>(winStart),
                    static_cast<long long>(oscStart));
    const int64_t drop = winStart - oscStart;
    if (drop <= oscLen) {
        // With 2048 samples buffered and a window 512 further on, 1536 are kept and 512 remain to
        // be appended. Source and target overlap, hence memmove.
        const int kept = oscLen - static_cast<int>(drop);
        std::memmove(oscValues.data(), oscValues.data() + 2 * drop, sizeof(float) * 2 * kept);
        std::memmove(oscIncrements.data(), oscIncrements.data() + drop, sizeof(float) * kept);
        oscLen = kept;
        oscStart = winStart;
        return true;
    }
    // A jump past the buffered span: the phase moves on by the skipped samples' increments, so
    // the oscillator stays tied to the absolute sample index.
    for (int64_t c = oscStart + oscLen; c < winStart; ++c) {
        float w;
        if (!increment(c, w)) {
            oscStart = winStart;
            oscLen = 0;
            return false;
        }
        advancePhase(w);
    }
    oscStart = winStart;
    oscLen = 0;
    return true;
}

void FShift::run_ad() {
    DataFrame& in = *mInFrame;
    DataFrame& out = *mOutFrame;
    const int n = 2 * specSize - 2;
    const int window = in.mHeader.getExtHeader("FShift::run_ad").mWinLength;

    if (!extrapolate && firstTime > curTime) {
        copyInputSpectrum();
        return;
    }
    if (!advanceBuffers(n)) {
        copyInputSpectrum();
        return;
    }
    // A slot value is fetched once for each frame and before the buffer is filled, so the samples
    // appended below use the current one.
    if (shiftParam.isDefined() && shiftParam.size() <= 1 && shiftParam.slotIndex() >= 0) fct_read();
    // Only the samples missing at the end are computed; those kept from the last window retain the
    // shift they were made with.
    while (oscStart + oscLen < winStart + n) {
        float w;
        if (!increment(oscStart + oscLen, w)) {
            copyInputSpectrum();
            return;
        }
        append(w);
    }

    // Bins that the shift would push below 0 Hz or past the Nyquist frequency are dropped.
    const float twoPi = 6.2831855f;
    float largest = oscIncrements[0], smallest = oscIncrements[0];
    for (int k = 1; k < n; ++k) {
        largest = std::max(largest, oscIncrements[k]);
        smallest = std::min(smallest, oscIncrements[k]);
    }
    // Converts radians per sample to whole bins. A shift of 100 Hz at 48000 Hz with n 2048 is 4.27
    // bins, cut to 4; hi is then 1020, so bin 1019 lands near 1023, below the Nyquist bin 1024.
    // For -100 Hz lo is 5, and bin 5 lands near 1. The extremes over the window are used because
    // the shift may vary within it.
    const int smax = static_cast<int>(std::trunc(largest / twoPi * static_cast<float>(n)));
    const int smin = static_cast<int>(std::trunc(smallest / twoPi * static_cast<float>(n)));
    const int lo = std::max(0, -smin) + 1;
    const int hi = std::min(specSize, specSize - smax) - 1;

    // The analytic signal of the windowed frame, time origin at the window's first sample.
    std::complex<float>* work = pairs_of(analyticWork.data());
    const int half = n / 2;
    const int available = std::min(half, in.mData.size() / 2);
    const std::complex<float>* spectrum = pairs_of(in.mData.data());
    spekra::spectrumCenterShift(spectrum, spectrum + available, work, window, n, -1);
    // Keeping positive frequencies alone, at double weight, makes the real part of the inverse
    // transform equal the original signal for the kept bins. Bins outside the range are zeroed,
    // the upper half included.
    for (int k = 0; k < n; ++k) work[k] = k >= lo && k < hi && k < available ? work[k] * 2.0f : 0.0f;
    if (!mPlan) mPlan = spekra::newPlanHandle();
    if (!spekra::complexfft(analyticWork.data(), analyticWork.data(), n, -1, mPlan)) shift_error("filtre-fshift:allocerror");

    const std::complex<float>* osc = pairs_of(oscValues.data());
    float* result = out.mData.data();
    const int samples = std::min(oscLen, n);
    // The complex product moves each component by the oscillator's frequency without a mirror
    // image; a real multiplication would give both sum and difference.
    for (int k = 0; k < samples; ++k) result[k] = (work[k] * osc[k]).real();
    // The spectrum buffer is longer than n samples, and its tail must not carry old values into
    // the transform.
    for (int k = samples; k < out.mData.size(); ++k) result[k] = 0.0f;
    if (!spekra::realfft(result, result, n, 1, mPlan)) shift_error("filtre-fshift:allocerror");
    std::complex<float>* shifted = pairs_of(result);
    // Moves the time origin back, reversing the shift made before the inverse transform.
    spekra::spectrumCenterShift(shifted, shifted + half, shifted, window, n, 1);
}
