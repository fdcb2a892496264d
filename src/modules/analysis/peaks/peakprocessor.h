// This folder holds the processing of spectral peaks that the FFT method and the synthesis share:
// the peak processor (sinusoid extraction, gains, transposition inside the spectrum,
// reconstruction, transient remix, harmonic replacement), the sinusoid/noise classification with
// its demodulated re-analysis, and the spectrum of one sinusoid.
//
// The state behind every peak-based spectral modification of one analysis or synthesis chain:
// the time-varying transient parameters, the partial-replacement settings, the per-bin state
// kept from frame to frame and the work vectors of the per-frame operations.
#pragma once

#include <complex>
#include <cstdint>

#include "norvix/norvix_dense_vector.h"
#include "runtime/settings/paramhandler.h"

class AnaFrame;
class DataFrame;
class DataFrameAna;
class Globals;
class PeakSLInfo2;
struct AnalysisParams;

// Moves the time origin of the frame's complex spectrum to the window centre, where the peak
// processing works; once (a centred spectrum is left alone). An uninitialised origin is an
// internal error reported under `context` ("afpProcessPeaks", "sfpProcessPeaks").
void centreOriginalSpectrum(DataFrameAna& frame, int fftSize, const char* context);

class PeakProcessor {
public:
    // Reads the transient parameters of the input's settings (channel: the column of
    // multi-column parameter files).
    PeakProcessor(Globals* globals, const AnalysisParams& settings, int channel, int input);
    PeakProcessor(const PeakProcessor&) = delete;
    PeakProcessor& operator=(const PeakProcessor&) = delete;
    ~PeakProcessor();

    // Sizes the processor for an FFT size and a sample rate.
    void connect(int fftSize, double sampleRate);
    // Clears the transient state between runs.
    void reset();

    // The sinusoid under peak w of the frame: normalised frequency f (cycles per sample),
    // amplitude a, phase phi at the window centre and slope sigma (frequency change across the
    // window, cycles per sample). Three-bin estimate where the centre is a clear local maximum
    // inside the spectrum, else the centre bin's frequency and phase and the region's energy.
    void estimateSinusoid(const AnaFrame& frame, const PeakSLInfo2& info, int w, double& f, double& a, double& phi,
                          double& sigma) const;
    // Keeps an estimate whose frequency lies in peak w's region (within half a bin) and returns
    // isSin; otherwise takes the frequency of the nearest peak-centre bin, or the parabolic
    // position of the peak (then the result is false), with slope 0 and the phase there.
    bool validateSinusoid(const AnaFrame& frame, bool isSin, int w, double& f, double& phi, double& sigma) const;

    // Evaluates the transient parameters at the frame's time and updates the per-bin relax and
    // remix weights. Throws InternalError while the overlap compensation table is empty.
    void prepareTransientRemix(AnaFrame& frame);

    // Prepares the frame for transposition by transp inside the spectrum: every peak region's
    // content as it must look once moved (sinusoids re-drawn at their new fractional place, restart
    // peaks interpolated and rotated, noise rescaled) into mShiftedSpectrum, the sinusoidal peaks into
    // mSinSpectrum, the whole-bin move of each region into mvBinOffset, the bin frequencies moved.
    // The caller has zeroed both spectra and set element 0. Returns the phase-lock threshold: locked
    // bins farther than that from their centre were released.
    int shiftPeaksAS(AnaFrame& frame, const PeakSLInfo2& info, float transp, float prev, float noiseGain,
                     float sinGain, bool useResidual, const norvix::Vector<uint8_t>& transMask);
    // Rebuilds the frame's amplitudes and phases from its complex spectrum and stores mSinSpectrum
    // as its sinusoid spectrum; with `correct`, moves each bin frequency by the change of the phase
    // offset that the rebuild brought since the previous frame (phaseMemory, offsetMemory carry
    // the state). vectorCode selects the 4-wide loops (same results).
    void reconstructAPF(AnaFrame& frame, norvix::Vector<float>& phaseMemory, norvix::Vector<float>& offsetMemory,
                        bool correct, bool vectorCode);
    // The voiced/unvoiced and transient gains on the peaks of a frame that is not shifted; phases
    // copied into prevPhases; phaseOffsets (may be null) zeroed.
    void scalePeaks(AnaFrame& frame, int input, bool sinMixDefined, float sinGain, float noiseGain, bool useResidual,
                    double limitFreq, norvix::Vector<float>& prevPhases, norvix::Vector<float>* phaseOffsets);
    // The frame's sinusoidal model: per peak the frequency (cycles per sample), amplitude, phase and
    // slope of its sinusoid, and the complex spectrum split into the sinusoids and the residual.
    void extractSinusoidalParameters(AnaFrame& frame, const PeakSLInfo2& info, const norvix::Vector<uint8_t>& transMask,
                                     int input, int windowLength);
    // scalePeaks on the complex spectrum: in each sinusoidal peak region the sinusoid gets its
    // mixed gain and the residual under it the noise gain; noise runs are scaled in amplitude.
    void remixResidual(AnaFrame& frame, int input, float sinGain, float noiseGain, int binLimit,
                       norvix::Vector<float>& prevPhases, norvix::Vector<float>* phaseOffsets);

    // Rebuilds the harmonics of a voiced frame that are missing, too weak for the target envelope
    // (linear, one value per bin) by more than mRepLevel, or listed in mRepSet, from the peaks of
    // reliable neighbours, with phases that fit the frame's pulse time. With transposeVuf the
    // harmonics are taken up to the transposed voiced/unvoiced frequency. Keeps the per-harmonic
    // state and the phases for the next frame.
    void replacePeaks(DataFrameAna& frame, bool transposeVuf, const norvix::Vector<float>& envelopeAmp);
    // The time in seconds, within +-halfRange, at which the harmonics (phases, frequencies in Hz,
    // weights) line up best as one pulse: the least mean group delay between neighbouring entries
    // from `start` on, over a grid of 41 times refined by a parabola.
    double getPulsRefTime(const norvix::Vector<float>& phases, const norvix::Vector<float>& freqs,
                          const norvix::Vector<float>& weights, double halfRange, int start);

    Globals* mGlobals;
    int mInputIndex;
    int mFftSize = 0;
    double mSampleRate = 0.0;
    double mInvSampleRate = 0.0;
    float mBinWidth = 0.0f;
    bool mForceRelax = false;
    bool mPreserveTransients = false;
    ParameterHandler mTrAmpFac;  // "-td_ampfac", default 1.0
    float mTrAmpFacValue = 1.0f;
    ParameterHandler mTrRelax;  // "-td_relax", undefined unless given (and not negative)
    float mTrRelaxValue = -1.0f;
    ParameterHandler mTrRelaxTo;  // "-td_relaxto", read only with mTrRelax, default 1.0
    float mTrRelaxToValue = 1.0f;
    norvix::Vector<float> mRemixRefAmp;
    norvix::Vector<float> mRemixWeight;
    norvix::Vector<float> mRelaxWeight;
    double mPrevTranspFactor = 1.0;
    norvix::Vector<std::complex<float>> mRegionSpectrum;
    norvix::Vector<std::complex<float>> mShiftWork;
    norvix::Vector<std::complex<float>> mShiftWork2;
    norvix::Vector<float> mWorkPairs;
    norvix::Vector<float> mHarmWeights;
    norvix::Vector<float> mHarmFreqs;
    norvix::Vector<int> mPeakCandidates;
    norvix::Vector<std::complex<float>> mShiftedSpectrum;
    norvix::Vector<std::complex<float>> mSinSpectrum;
    bool mFirstFrame = true;
    norvix::Vector<norvix::Range<>> mHarmRegions;      // per harmonic, the bins of its peak region
    norvix::Vector<norvix::Range<>> mReplacedRegions;  // per harmonic, the bins its replacement wrote
    norvix::Vector<float> mHarmMaxAmp;
    norvix::Vector<int> mHarmMaxBin;
    norvix::Vector<int> mHarmPeakBin;
    norvix::Vector<int> mHarmSource;
    norvix::Vector<float> mPrevPhase;
    norvix::Vector<float> mHarmPhase;
    norvix::Vector<uint8_t> mHarmState;
    norvix::Vector<float> mRepSet;
    float mRepLevel = 10.0f;  // replacement level of "-vu_rep" as a factor
    norvix::Vector<float> mRegionPhase;
    norvix::Vector<float> mRefPhase;
    norvix::Vector<float> mPulsCost;

private:
    friend struct PeakReplacementAccess;
    // One replacement: the peak of harmonic src copied to harmonic s and fitted to the envelope and
    // the reference time t. False when the copy does not fit the frame or its source is silent.
    bool buildReplacementPeak(DataFrameAna& frame, int s, int src, double t, const norvix::Vector<float>& envelopeAmp);
};

// The frame's phase at the fractional bin x: linear interpolation of the unwrapped phase between
// the two neighbouring bins; below bin 1 and beyond bin n - 2 the wrapped phase of the nearest
// inner bin.
double phaseAtFractionalBin(const DataFrame& frame, double x);
