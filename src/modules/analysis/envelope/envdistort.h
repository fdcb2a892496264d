// Time-varying parameters of the envelope warping and of the dynamic envelope scaling: entries of
// break points read from a text file and interpolated linearly in time at each frame's time, or
// selected per frame from the real-time parameter sets the frame carries.
//
// The text file: the first line holds n, the number of break points per entry (1 .. 65536); then
// entries, each a time in seconds followed by its values (2n for the warping: original and target
// frequency in Hz per break point; 3n for the dynamic scaling: frequency in Hz and two values per
// break point). An entry normally stands on one line; the first number of every line is taken as
// the entry's time. Empty lines and lines that begin with "#" are skipped; a field that is not a
// number ends its line. A text "@k@" instead of a file name selects real-time control through
// control position k.
#pragma once

#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/connexion.h"
#include "norvix/norvix_dense_vector.h"

class Globals;

namespace krv {

// The real-time parameter sets of a frame: all values one after the other and, per set number from
// 0, the first and last index of its values (set k is empty when last < first).
struct ControlSets {
    const float* values = nullptr;
    int valueCount = 0;
    const FrameTriple* bounds = nullptr;  // per set: the first two 4-byte values hold first and last as int32
    int setCount = 0;

    // Set `number`: its values and their count. False when there is no such set or its indices
    // lie outside the values.
    bool find(int number, const float*& first, int& count) const;
};
// The sets carried by a frame's extended header (mvFloatExt, mvTripleExt).
ControlSets frameControlSets(const FrameExtHeader& header);

inline constexpr double kEntryTimeUnset = -4611686018427387904.0;  // -2^62

// One warping entry: pairs of original and target frequency.
struct FBpf_Distortion {
    static constexpr int kValuesPerBreakpoint = 2;

    FBpf_Distortion() = default;
    explicit FBpf_Distortion(Globals*) {}
    // Copies own their vectors.
    FBpf_Distortion(const FBpf_Distortion& other) { *this = other; }
    FBpf_Distortion& operator=(const FBpf_Distortion& other);

    // n break points; new elements 0.
    void resize(int n);
    // Value k of an entry (k = mFill): even k to mvOrigFreq, odd k to mvTargFreq, at k / 2.
    void addValue(double x);
    // Linear in time between prev (at prev.mTime) and next (at next.mTime).
    void interpolate(const FBpf_Distortion& prev, const FBpf_Distortion& next, double t);
    // The first half of set `number` to mvOrigFreq, the second half to mvTargFreq; false (entry
    // unchanged) when the frame has no such set; InternalError for a set of odd size.
    bool setFromControl(const ControlSets& sets, int number);

    double mTime = kEntryTimeUnset;
    norvix::Vector<float> mvOrigFreq;  // Hz, one per break point
    norvix::Vector<float> mvTargFreq;  // Hz, one per break point
    int32_t mFill = 0;                 // values stored while an entry is read
};

// One dynamic-scaling entry, also the model of the dynamic envelope scaling: per break point a
// frequency and the factors for the parts of the envelope above and below its mean envelope, the
// cepstral lifter that makes the mean envelope, and the scaling's work vectors.
struct FBpf_DynScale {
    static constexpr int kValuesPerBreakpoint = 3;

    explicit FBpf_DynScale(Globals* globals = nullptr) : mGlobals(globals) {}
    FBpf_DynScale(const FBpf_DynScale&) = delete;
    // Takes the time and the three parameter vectors only; the window, order, sample rate and
    // work vectors stay.
    FBpf_DynScale& operator=(const FBpf_DynScale& other);

    void resize(int n);
    // Value k to mvFreq, mvParam1, mvParam2 for k mod 3 = 0, 1, 2, at k / 3.
    void addValue(double x);
    void interpolate(const FBpf_DynScale& prev, const FBpf_DynScale& next, double t);
    // Thirds of set `number` to mvFreq, mvParam1, mvParam2; false (entry unchanged) when the frame
    // has no such set; InternalError for a size that is not a multiple of 3.
    bool setFromControl(const ControlSets& sets, int number);

    // Stores the sample rate and builds the lifter of `size` values for the dynamic-scaling
    // frequency: the falling half of a Hamming window of order e = round(1.2 r + 1), r =
    // round(sr / (2 frequency)) - 1, mirrored to the end (window[j] = window[size - j]), zeros
    // between; e is limited to (size - 1) / 2 so that the two halves never meet.
    void initWindow(double frequency, double sampleRate, int size);

    Globals* mGlobals;
    double mSampleRate = 0.0;  // 0 until initWindow
    double mTime = kEntryTimeUnset;
    norvix::Vector<float> mvFreq;    // Hz, increasing
    norvix::Vector<float> mvParam1;  // factors above the mean envelope
    norvix::Vector<float> mvParam2;  // factors below the mean envelope
    // Work members of the scaling, overwritten on every call; they keep their storage.
    norvix::Vector<float> mvWorkA;  // the cepstrum, then the factors above per bin
    norvix::Vector<float> mvWorkB;  // the factors below per bin
    norvix::Vector<float> mvWindow;
    norvix::Vector<float> mvMeanEnv;
    norvix::Vector<float> mvDeviation;
    norvix::Vector<std::complex<float>> mvWorkSpectrum;
    int32_t mOrder = 0;  // lifter order e
    int32_t mFill = 0;
};

template <class FBPF>
class EnvDistortFreqParams {
public:
    // Break points per entry accepted from a file.
    static constexpr int kMaxBreakpoints = 65536;

    // Inactive: no file, no control position.
    EnvDistortFreqParams(Globals* globals, int32_t ownerContext);
    EnvDistortFreqParams(const EnvDistortFreqParams&) = delete;
    EnvDistortFreqParams& operator=(const EnvDistortFreqParams&) = delete;

    // A null text returns 0 and leaves the object inactive. "@k@" selects real-time control at
    // position k (no digits: 0; negative: inactive; above 65535: ParameterError) and grows the
    // run's control values to k + 1 entries. Any other text is opened as the parameter file and
    // its first entry (or first two, when the first is at time 0 or before) read; record asks to
    // remember where entries begin, so that a step back in time can re-read the file. Returns 1.
    int fct_init(const char* text, int record);
    // The next entry into mNext, the old mNext into mPrev: 1, or -1 at the end of the file.
    int fct_read();
    // Makes mCur the parameters at the frame's time (file) or the frame's selected set (real-time
    // control). Always 1; failures throw.
    int fct_interpol(const FrameHeader& header);
    bool isActive() const { return mFile != nullptr || mCtrlPos >= 0; }
    // Calls of fct_read so far.
    int readCount() const { return mReadCount; }

    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    Globals* mGlobals;
    int32_t mOwnerContext;
    std::string mParamText;  // the text given to fct_init; empty when none
    std::unique_ptr<std::FILE, FileCloser> mFile;
    int32_t mCtrlPos = -1;
    uint8_t mEOF = 0;
    std::string mLine;
    const char* mCursor = nullptr;  // in mLine; null after the end of the file
    FBPF mPrev;
    FBPF mCur;
    FBPF mNext;
    std::vector<std::pair<int64_t, double>> mPositions;  // (byte offset, time) where entries begin
    uint8_t mRecordPositions = 0;
    uint8_t mSeekable = 0;

private:
    // The next line into mLine; false at the end of the file.
    bool readLine();
    // Where the next entry begins: inside the current line when it still holds fields, else the
    // start of the next unread line.
    int64_t entryOffset() const;
    void addPosition(int64_t offset, double time);
    [[noreturn]] void incompleteEntry(const char* context) const;

    int mBreakpoints = 0;      // n of the file
    int64_t mLineStart = 0;    // byte offset of mLine in the file
    int mReadCount = 0;
};

extern template class EnvDistortFreqParams<FBpf_Distortion>;
extern template class EnvDistortFreqParams<FBpf_DynScale>;

}  // namespace krv
