// The template filter: an amplitude factor (and for some templates a phase offset) per bin, read
// as a sequence of templates in time from a template file, interpolated between templates and
// merged into the chain response or applied to the spectrum. It is the base of the other
// template-shaped filters, which only change how a template is obtained.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "modules/filters/filtre_mode.h"
#include "norvix/norvix_dense_vector.h"

struct FilterSpec;

// Amplitudes that enter a logarithm are floored at e^-24.
inline constexpr float kGabaritAmpFloor = 3.7751344e-11f;
inline constexpr double kGabaritLogFloor = -24.0;

// One break point of a template over frequency.
struct GabaritPoint {
    double freq = 0.0;  // Hz
    float amp = 0.0f;   // linear factor
    float phase = 0.0f;  // radians
};

// One template record for nbins bins: (amplitude, phase) pairs in bin order, amplitudes 1 and
// phases 0 at creation.
class Gabarit {
public:
    explicit Gabarit(int nbins);
    Gabarit(const Gabarit&) = delete;
    Gabarit& operator=(const Gabarit&) = delete;

    int bins() const { return amp.size(); }
    // The pairs of another record of the same size.
    void copySpectrum(const Gabarit& from);

    int interpolated = 0;  // the template had to be mapped onto the bins
    int npoints = 0;
    std::vector<GabaritPoint> points;  // nbins + 1, zero-filled
    norvix::Vector<float> spectrum;    // 2 nbins
    norvix::VectorSlice<float> amp;    // spectrum 0, 2, 4 ...
    norvix::VectorSlice<float> phase;  // spectrum 1, 3, 5 ...
    norvix::Vector<float> dphase;      // phase step from the previous record, wrapped
};

// Maps the break points of src onto count frequencies from 0 to fmax (the logarithm of the
// amplitude and the phase linear in frequency) into dst's points and spectrum. Fatal when the
// last break point lies below fmax. Returns 1.
int resamplePoints(const Gabarit& src, Gabarit& dst, float fmax, int count);

// Merging a template t into the chain response r (Mul, Max) or applying it to a spectrum
// (Direct), over n bins. Amplitude-only templates leave the response's phase alone.
void combineMulAmp(const Gabarit& t, ResponsePair* r, int n);
void combineMaxAmp(const Gabarit& t, ResponsePair* r, int n);
void applyAmp(const Gabarit& t, const DataFrame& in, DataFrame& out, int n);
void combineMulAmpPhase(const Gabarit& t, ResponsePair* r, int n);
void combineMaxAmpPhase(const Gabarit& t, ResponsePair* r, int n);
void applyAmpPhase(const Gabarit& t, const DataFrame& in, DataFrame& out, int n);

// Reads count float32 values; false when the stream ends first (values then holds those read).
// Memory grows with the values actually read, never with the count alone.
bool read_float_values(std::FILE* stream, int64_t count, std::vector<float>& values);

class Gabarit_Filtre : public Module_Filtre_Mode {
public:
    static constexpr uint32_t kType = 513;

    // readHeader: the parameter file is a template file whose header is read here.
    Gabarit_Filtre(const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                   int combineMode, bool readHeader, bool seekBack, Globals* settings, bool extrapolate,
                   bool transparent, int channel, int track, uint32_t type);
    // A template file in SDIF: its info frame is read and the stream, frame and matrix
    // selection fixed here.
    Gabarit_Filtre(SdifFile, const char* paramFile, std::vector<ResponsePair>& response, bool& phaseFlag,
                   bool apply, int combineMode, bool seekBack, Globals* settings, bool extrapolate, bool transparent,
                   int channel, int track, uint32_t type);
    ~Gabarit_Filtre() override;

    static const ClassTag& classTag();
    void* castTo(const ClassTag& tag) override;
    void printParams() override;
    DataFrame* connect(DataFrame* left) override;
    void reset() override;
    void run_ad() override;
    int fct_init() override;
    int fct_read() override;
    int fct_copy() override;
    int fct_interpol() override;

    int32_t gabmode = -1;
    std::vector<float> gabValues;  // the raw values of the template being read
    std::unique_ptr<Gabarit> curGab;
    std::unique_ptr<Gabarit> prevGab;
    std::unique_ptr<Gabarit> nextGab;

protected:
    // Creates the three records for the bins of the connected frame.
    void createRecords();
    // A flat response on the bin grid in the points of the three records.
    void fillFlatPoints();
    // Closes the text stream the base opened and reopens the file for binary reading at the
    // same position.
    void reopenBinary();
    // Applies curGab in the combination mode (no replacing template); caller names the
    // filter for the extended-header lookup of the Direct phase path.
    void applyTemplate(const char* caller);
    // Direct with phases on amplitude/frequency frames: the template phase reaches the frame at a
    // limited rate and the frame frequencies follow its change. Works on phases (curGab's or the
    // response's) and leaves the applied phases in them.
    void followPhaseLimited(norvix::VectorSlice<float>& phases, const char* caller);
    // dphase of nextGab against prevGab, wrapped into one period.
    void phaseStep();
    // Sets interpolated in the three records.
    void markInterpolated();

    float freqLimitFactor;  // "-filterFreqLimFac"
    bool envelopePhase;     // "-envp" of the input: coefficient templates carry phases
    float coefficientGain = 1.0f;  // of the all-pole template being read

private:
    void readBinaryHeader();
    // The SDIF info frame, the template kind and rate, and the selection of this channel's stream.
    void readSdifHeader();
    // The next SDIF template frame into gabValues: false at the end of the selection.
    bool readSdifFrame(int32_t& n);
    // Cepstral (999) or all-pole (9999) coefficients in gabValues made into nextGab.
    void takeCoefficients(int32_t n);
    std::unique_ptr<Pelmar::SDIFEntity> sdifEntity;
    std::unique_ptr<Pelmar::SDIFFrame> sdifBuffer;
    // Reads the 16-byte header of the next template frame: false at the end of the file.
    bool readFrameHeader(int32_t& n);
    // The match test, then the values copied or mapped onto nextGab's bins.
    void takeTemplate(int32_t n);
    void mapAmplitudes(int32_t n, int stride, bool copy, double binw);
    void mapPhases(int32_t n, int first, int stride, bool copy, double binw);
};

// True when the parameter file (a selection after "::" allowed) is an SDIF file.
bool is_sdif_paramfile(const char* paramFile);

Module* new_gabarit_filtre(const FilterSpec& spec, std::vector<ResponsePair>& response, bool& phaseFlag, bool apply,
                           int combineMode, bool seekBack, Globals* settings, int channel, int track);
