/*
 * Writes spectral data per analysis frame in three forms: peaks, peaks with perceptual features,
 * and the amplitude and phase of every bin. The two peak writers share one base, which builds the
 * SDIF template and holds mSelection, the list of peak indexes used when a peak limit applies. For
 * such a frame selectPeaks has to fill the list, and orderPeaks may then rearrange its kept part,
 * before fct_run reads it through element. The bin writer has no selection; it keeps phases
 * between frames instead, to derive frequencies when a column asks for them.
 */
#include "modules/odata/oca-data-peaks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "modules/connexion.h"
#include "modules/odata/ocanal-data_open.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

// One record is amplitude, phase, sound pressure excess, true pitch and weight, at offsets 0 to 4.
constexpr int kMaskFloats = 5;

// Sorting keys: a NaN sorts as the smallest value, so comparisons stay a strict weak ordering.
float ordered(float v) { return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v; }

}  // namespace

// ---- Peaks

const ClassTag& Ocanal_Data_Ampfreq::classTag() {
    // Tags are compared by address in castTo, so the string does not affect the match.
    static const ClassTag tag{"Ocanal_Data_Ampfreq"};
    return tag;
}

void* Ocanal_Data_Ampfreq::castTo(const ClassTag& tag) {
    return &tag == &classTag() ? this : Ocanal_Data::castTo(tag);
}

// The default columns are added here and not in the shared constructor, so that the mask writer,
// which calls the other one directly, does not receive them.
Ocanal_Data_Ampfreq::Ocanal_Data_Ampfreq(Globals* settings, int channel) : Ocanal_Data_Ampfreq(settings, channel, false) {
    if (mDefaultFormat) addDefaultColumns(mBinColumns, {kColumnAmplitude, kColumnFrequency});
}

Ocanal_Data_Ampfreq::Ocanal_Data_Ampfreq(Globals* settings, int channel, bool mask)
    : Ocanal_Data(settings, channel, true), mMask(mask) {
    // A mask record takes 20 bytes, a plain peak 8 for amplitude and phase. The frequency is not
    // counted, as it lies apart in mFreq.
    mElementSize = mask ? 4 * kMaskFloats : 8;
    mFrameInfo = false;
}

// Counts the frequencies, not the floats of mData, so the count does not depend on the record
// size.
int Ocanal_Data_Ampfreq::getNB(const DataFrame& frame) const { return frame.mFreq.size(); }

DataFrame* Ocanal_Data_Ampfreq::connect(DataFrame* left) {
    DataFrame* result = Ocanal_Data::connect(left);
    const int fftSize = mGlobals->mAnalysis[0].mFftSize;
    // At 44100 Hz and an FFT size of 4096 a bin is about 10.77 Hz wide. A size of 0 gives width 0,
    // which peakIndex takes as no bin grid.
    mBinWidth = fftSize > 0 ? mSampleRate / static_cast<float>(fftSize) : 0.0f;
    if (mSdif) sdif_guard("Ocanal_Data_Ampfreq::connect", [&] { connectSdif(); });
    return result;
}

void Ocanal_Data_Ampfreq::connectSdif() {
    mSdifFrame.Clear();
    mSdifFrame.SetHeader("1PIC", mFixedStream ? mStreamId : mChannel, -1.0);
    // The order of the matrices is fixed: the peaks at index 0 and the features at index 1, as the
    // fct_run methods fetch them.
    mSdifFrame.AddMatrix(Pelmar::SDIFMatrix("1PIC", 1, 1, mSdifElementType));
    if (mMask) mSdifFrame.AddMatrix(Pelmar::SDIFMatrix("XPER", 1, 1, mSdifElementType));
    if (!isLastChannel()) return;
    add_entries_and_open(*this, [&] {
        // Plain peaks add no declarations of their own; only the feature matrix needs its type
        // declared and attached to the peak frame.
        if (!mMask) return;
        Pelmar::SDIFEntity& file = mSdifOut.file();
        Pelmar::MatrixType features;
        features.mSignature = sdif::SdifSignatureFromString("XPER");
        // These names follow record offsets 2, 3 and 4, the order in which the mask writer fills
        // the columns.
        for (const char* column : {"sndpressexcess", "truepitch", "weight"}) features.AddColumn(column);
        file.AddMatrixType(features);
        Pelmar::FrameType peaks;
        peaks.mSignature = sdif::SdifSignatureFromString("1PIC");
        peaks.AddMatrixType(features, "Perceptual_features");
        file.AddFrameType(peaks);
    });
}

// Amplitude and phase alternate in mData, so the amplitude of peak e is at 2 * e.
float Ocanal_Data_Ampfreq::selectionKey(int e) const { return ordered(mInFrame->mData[2 * e]); }

// Puts the indexes of the strongest peaks first and leaves the rest in no particular order.
// Amplitudes 0.2, 0.9, 0.5 with a limit of 2 give a list starting 1, 2. The limit must not be
// negative, since it positions the middle iterator; NaN keys rank last.
void Ocanal_Data_Ampfreq::selectPeaks() {
    const int n = mElementCount;
    const int limit = std::min(mPeakLimit, n);
    mSelection.resize(static_cast<size_t>(n));
    std::iota(mSelection.begin(), mSelection.end(), 0);
    std::partial_sort(mSelection.begin(), mSelection.begin() + limit, mSelection.end(),
                      [&](int a, int b) { return selectionKey(a) > selectionKey(b); });
}

// Sorts only the kept part, by rising frequency, so it must follow selectPeaks on the same frame.
// If peaks 1 and 2 were kept and lie at 200 and 100 Hz, the list becomes 2, 1. A NaN frequency
// comes first.
void Ocanal_Data_Ampfreq::orderPeaks() {
    const int limit = std::min(mPeakLimit, static_cast<int>(mSelection.size()));
    const auto& frequencies = mInFrame->mFreq;
    std::sort(mSelection.begin(), mSelection.begin() + limit,
              [&](int a, int b) { return ordered(frequencies[a]) < ordered(frequencies[b]); });
}

int Ocanal_Data_Ampfreq::writtenCount() const {
    // A limit of 10 on 25 peaks gives 10, while a limit of 0, 25 or 40 gives all 25.
    return mPeakLimit > 0 && mPeakLimit < mElementCount ? mPeakLimit : mElementCount;
}

int Ocanal_Data_Ampfreq::element(int i) const {
    // The condition must stay the same as in writtenCount: the selection is consulted only when
    // peaks are really left out, otherwise the stored order is used and mSelection may be stale.
    return mPeakLimit > 0 && mPeakLimit < mElementCount ? mSelection[static_cast<size_t>(i)] : i;
}

int Ocanal_Data_Ampfreq::peakIndex(float frequency) const {
    // Rounds to the nearest bin: 440 Hz at 10.77 Hz per bin is 40.9, hence 41.
    return mBinWidth > 0.0f ? static_cast<int>(std::lround(frequency / mBinWidth)) : 0;
}

// Handles the columns that both peak writers share. On false the value is left untouched, so the
// caller's 0 stands unless its own switch sets it.
bool Ocanal_Data_Ampfreq::commonPeakValue(int code, double frequency, double amplitude, double& value) const {
    switch (code) {
        case kColumnIndex: value = peakIndex(static_cast<float>(frequency)); return true;
        case kColumnFrequency: value = frequency; return true;
        case kColumnMidicents: value = midicents(frequency); return true;
        case kColumnAmplitude: value = amplitude; return true;
        case kColumnAmplitudeDb: value = amplitude_db(amplitude); return true;
        default: return false;
    }
}

int Ocanal_Data_Ampfreq::fct_run() {
    const DataFrame& frame = *mInFrame;
    const int count = writtenCount();
    const auto& data = frame.mData;
    const auto& frequencies = frame.mFreq;
    if (mSdif) {
        sdif_guard("run_oca_data_ampfreq", [&] {
            Pelmar::SDIFMatrix& matrix = mSdifFrame.GetMatrix(0u);
            // A frame without peaks is not skipped: the matrix gets 0 rows and the frame is still
            // written.
            matrix.Resize(count, 4);
            for (int i = 0; i < count; ++i) {
                const int e = element(i);
                matrix.Set(i, 0, static_cast<double>(frequencies[e]));
                matrix.Set(i, 1, static_cast<double>(data[2 * e]));
                matrix.Set(i, 2, static_cast<double>(data[2 * e + 1]));
                // The fourth column is the same for each peak, as the frame has no value for it.
                matrix.Set(i, 3, 1.0);
            }
            mSdifOut.file().WriteFrame(mSdifFrame);
        });
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const int e = element(i);
        const double a = data[2 * e], p = data[2 * e + 1], f = frequencies[e];
        for (const ColumnNode& column : mBinColumns) {
            double v = 0.0;
            if (!commonPeakValue(column.code, f, a, v)) {
                switch (column.code) {
                    // Amplitude and phase are turned back into Cartesian parts: amplitude 2 at
                    // phase 0 gives real 2 and imaginary 0.
                    case kColumnReal: v = a * std::cos(p); break;
                    case kColumnImaginary: v = a * std::sin(p); break;
                    case kColumnPhase: v = p; break;
                    default: break;
                }
            }
            writeValue(column, v);
        }
    }
    return 0;
}

Ocanal_Data_Ampfreq* new_oca_data_ampfreq(Globals* settings, int channel) {
    try {
        return new Ocanal_Data_Ampfreq(settings, channel);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_oca_data_ampfreq", failure.what());
    }
}

// ---- Peaks with perceptual features

const ClassTag& Ocanal_Data_Mask::classTag() {
    static const ClassTag tag{"Ocanal_Data_Mask"};
    return tag;
}

void* Ocanal_Data_Mask::castTo(const ClassTag& tag) {
    return &tag == &classTag() ? this : Ocanal_Data_Ampfreq::castTo(tag);
}

Ocanal_Data_Mask::Ocanal_Data_Mask(Globals* settings, int channel) : Ocanal_Data_Ampfreq(settings, channel, true) {
    if (!mDefaultFormat) return;
    // The default columns depend on the mask type of the first analysis, so that only the features
    // listed for it are printed. Types without a case add no columns here.
    switch (settings->mAnalysis[0].mMaskType) {
        case 1: addDefaultColumns(mBinColumns, {kColumnFrequency, kColumnSpl, kColumnAmplitudeDb}); break;
        case 2: addDefaultColumns(mBinColumns, {kColumnFrequency, kColumnTruePitch, kColumnAmplitudeDb}); break;
        case 4: addDefaultColumns(mBinColumns, {kColumnFrequency, kColumnAmplitudeDb, kColumnWeight}); break;
        case 6:
            addDefaultColumns(mBinColumns, {kColumnFrequency, kColumnTruePitch, kColumnAmplitudeDb, kColumnWeight});
            break;
        default: break;
    }
}

// Ranks by weight, at offset 4, where plain peaks rank by amplitude.
float Ocanal_Data_Mask::selectionKey(int e) const { return ordered(mInFrame->mData[kMaskFloats * e + 4]); }

// By weight, then by amplitude, both falling.
void Ocanal_Data_Mask::orderPeaks() {
    const int limit = std::min(mPeakLimit, static_cast<int>(mSelection.size()));
    const auto& data = mInFrame->mData;
    // Peaks with equal weight 0.8 and amplitudes 0.1 and 0.3 come out with the 0.3 first. Mapping
    // NaN through ordered matters for the inequality test: two NaN weights become equal and fall
    // through to the amplitude, whereas raw NaN would differ from everything.
    std::sort(mSelection.begin(), mSelection.begin() + limit, [&](int a, int b) {
        const float wa = ordered(data[kMaskFloats * a + 4]), wb = ordered(data[kMaskFloats * b + 4]);
        if (wa != wb) return wa > wb;
        return ordered(data[kMaskFloats * a]) > ordered(data[kMaskFloats * b]);
    });
}

int Ocanal_Data_Mask::fct_run() {
    const DataFrame& frame = *mInFrame;
    const int count = writtenCount();
    const auto& data = frame.mData;
    const auto& frequencies = frame.mFreq;
    // Records and frequencies come from separate vectors; a record beyond the end of mFreq gets
    // frequency 0 instead of an invalid read.
    auto frequency = [&](int e) { return e < frequencies.size() ? static_cast<double>(frequencies[e]) : 0.0; };
    auto record = [&](int e, int j) { return static_cast<double>(data[kMaskFloats * e + j]); };
    if (mSdif) {
        sdif_guard("run_oca_data_mask", [&] {
            Pelmar::SDIFMatrix& peaks = mSdifFrame.GetMatrix(0u);
            Pelmar::SDIFMatrix& features = mSdifFrame.GetMatrix(1u);
            // Both matrices get the same number of rows, because row i of the features describes
            // the peak in row i of the first matrix.
            peaks.Resize(count, 4);
            features.Resize(count, 3);
            for (int i = 0; i < count; ++i) {
                const int e = element(i);
                peaks.Set(i, 0, frequency(e));
                peaks.Set(i, 1, record(e, 0));
                peaks.Set(i, 2, record(e, 1));
                peaks.Set(i, 3, 1.0);
                // Columns 0 to 2 take record offsets 2 to 4; amplitude and phase have already gone
                // into the peak matrix.
                for (int j = 0; j < 3; ++j) features.Set(i, j, record(e, 2 + j));
            }
            mSdifOut.file().WriteFrame(mSdifFrame);
        });
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const int e = element(i);
        const double f = frequency(e);
        for (const ColumnNode& column : mBinColumns) {
            double v = 0.0;
            // Shared columns come first, then the three features; a code known to neither switch
            // is written as 0.
            if (!commonPeakValue(column.code, f, record(e, 0), v)) {
                switch (column.code) {
                    case kColumnSpl: v = record(e, 2); break;
                    case kColumnTruePitch: v = record(e, 3); break;
                    case kColumnWeight: v = record(e, 4); break;
                    default: break;
                }
            }
            writeValue(column, v);
        }
    }
    return 0;
}

Ocanal_Data_Mask* new_oca_data_mask(Globals* settings, int channel) {
    try {
        return new Ocanal_Data_Mask(settings, channel);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_oca_data_mask", failure.what());
    }
}

// ---- Amplitude and phase of every bin

const ClassTag& Ocanal_Data_Ampphase::classTag() {
    static const ClassTag tag{"Ocanal_Data_Ampphase"};
    return tag;
}

void* Ocanal_Data_Ampphase::castTo(const ClassTag& tag) {
    return &tag == &classTag() ? this : Ocanal_Data::castTo(tag);
}

Ocanal_Data_Ampphase::Ocanal_Data_Ampphase(Globals* settings, int channel) : Ocanal_Data(settings, channel, false) {
    mElementSize = 8;
    if (mDefaultFormat) addDefaultColumns(mBinColumns, {kColumnAmplitude, kColumnPhase});
    // The scan runs after the defaults are added, so it sees the final columns. Phases are tracked
    // only if a frequency or midicent column is among them.
    for (const ColumnNode& column : mBinColumns)
        if (column.code == kColumnFrequency || column.code == kColumnMidicents) mFrequencyWanted = true;
}

DataFrame* Ocanal_Data_Ampphase::connect(DataFrame* left) {
    if (mFrequencyWanted) {
        try {
            // mLimit counts floats and a bin takes two, so a limit of 2050 gives room for 1025
            // bins.
            mPreviousPhases.resize(left->mLimit / 2);
        } catch (const std::bad_alloc&) {
            fatal_error("\n*** ERROR: %s\n", lang_getmessage("ocanal-data:allocerror"));
        }
    }
    return Ocanal_Data::connect(left);
}

int Ocanal_Data_Ampphase::fct_run() {
    const DataFrame& frame = *mInFrame;
    // The bin count comes from the current frame and may differ from the number of phases reserved
    // in connect, hence the bounds test below.
    const int bins = frame.mData.size() / 2;
    const double rate = frame.mHeader.mSampleRate;
    const double hop = frame.mHeader.inframeStep;
    for (int k = 0; k < bins; ++k) {
        const float a = frame.mData[2 * k], p = frame.mData[2 * k + 1];
        double f = 0.0;
        // Called once per bin, outside the column loop: both frequency columns share the result,
        // and a call per column would pass the same phase in twice. Bins without a reserved phase
        // keep frequency 0.
        if (mFrequencyWanted && k < mPreviousPhases.bins()) f = mPreviousPhases.next(k, p, rate, bins, hop);
        for (const ColumnNode& column : mBinColumns) {
            double v = 0.0;
            switch (column.code) {
                case kColumnReal: v = a * std::cos(p); break;
                case kColumnImaginary: v = a * std::sin(p); break;
                case kColumnFrequency: v = f; break;
                case kColumnMidicents: v = midicents(f); break;
                case kColumnAmplitude: v = a; break;
                case kColumnAmplitudeDb: v = amplitude_db(a); break;
                case kColumnPhase: v = p; break;
                default: break;
            }
            writeValue(column, v);
        }
    }
    return 0;
}

Ocanal_Data_Ampphase* new_oca_data_ampphase(Globals* settings, int channel) {
    try {
        return new Ocanal_Data_Ampphase(settings, channel);
    } catch (const std::bad_alloc& failure) {
        // As no return follows, this too depends on fatal_error ending the run.
        fatal_error(lang_getmessage("general:bad_alloc"), "new_oca_data_ampphase", failure.what());
    }
}
