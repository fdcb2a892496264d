// The pre-FFT module: windows each signal frame of one input and turns it into the spectral
// representations that the analyses of that input asked for, as one FftFrame per hop.
#pragma once

#include <complex>
#include <cstdint>

#include "modules/module.h"
#include "norvix/norvix_dense_vector.h"

class FftFrame;
class SWindow;
struct AnalysisParams;

// Bits of an input's pre-FFT request word (Globals::mRawAnalysis), set by the analyses while
// they connect.
enum PreFftRequest : uint32_t {
    kPreFftCopySignal = 0x001,
    kPreFftComplex = 0x002,
    kPreFftAmplitude = 0x004,
    kPreFftPhase = 0x008,
    kPreFftFrequency = 0x010,
    kPreFftTimeReass = 0x020,
    kPreFftTimeReassD = 0x040,
    kPreFftFreqReass = 0x080,
    kPreFftTrend = 0x100,
    kPreFftCopyIfTransposed = 0x200,  // copy the signal only when the frame is transposed
};

inline constexpr uint32_t kModuleTypePreFft = 2560;
inline constexpr uint32_t kFormatFftFrame = 7936;

// The smallest power of two p >= n, at least 2; warns "analyse-fft:notpower" when p differs
// from n. A size above 2^30 has no power of two in int: fatal error.
int nextPowerOfTwo(int n);

class Fft_Module : public Module {
public:
    // Reads the FFT size of the input's analysis settings and stores the power of two it uses as
    // that input's FFT size in the settings object. partial: the input already delivers FftFrames.
    Fft_Module(Globals* settings, int channel, int windowIndex, const AnalysisParams& analysis, bool partial);
    ~Fft_Module() override;

    int run(bool newInput) override;
    void printParams() override;
    DataFrame* connect(DataFrame* input) override;
    void reset() override;

    // The window of this input whose length is nearest to `length`.
    SWindow& windowFor(int length);
    // X := the spectrum of the windowed frame (into the N + 2 floats at X), then the reassignment
    // vectors asked for.
    void transformFrame(const SWindow& w, const DataFrame& input, FftFrame& output, float* X, bool wantTR,
                        bool wantDerivative, bool wantDD);

    double mSampleRate = 0.0;
    int mFftSize;                                      // N
    norvix::Vector<float> mPreviousPhases;             // N/2 + 1: the last frame's phases
    norvix::Vector<std::complex<float>> mWorkSpectrum;  // N/2 + 1: time-weighted or derivative spectrum
    bool mFirstFrame = true;
    bool mPartial;

private:
    struct Requests;
    Requests decodeRequests(const DataFrame& input) const;
    void fillZeros(FftFrame& output, int M, const Requests& r);
    void completePartial(const DataFrame& input, FftFrame& output, int M, const Requests& r);
    void analyse(const SWindow& w, const DataFrame& input, FftFrame& output, int M, const Requests& r);

    bool mVectorCode;
};

// The factory; an allocation failure ends the run ("analyse:modallocerror").
Fft_Module* new_fft_preprocessor(Globals* settings, int channel, int windowIndex, const AnalysisParams& analysis,
                                 bool partial);
