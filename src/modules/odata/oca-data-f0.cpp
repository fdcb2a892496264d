/*
 * Writes the fundamental-frequency candidates and the formants that analyses leave as flat float
 * vectors in the extended frame header. Both writers work alike: the constructor fixes the element
 * size and default columns, connect builds an SDIF frame template, and fct_run refills that
 * template for an analysis frame or else passes column values to writeValue. They differ on an
 * incomplete last element: a candidate short of four floats is dropped, while a formant short of
 * three is kept and padded with zeros. For SDIF, connect must run before fct_run, which fetches
 * its matrix by position in the template.
 */
#include "modules/odata/oca-data-f0.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

#include "modules/connexion.h"
#include "modules/odata/ocanal-data_open.h"
#include "modules/odata/ocanal-data_values.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace {

// Stride of one candidate in mSpecInfo; it has to agree with the 16 bytes in mElementSize and with
// the division in getNB.
constexpr int kCandidateFloats = 4;

}  // namespace

// The address of this static object is the identity of the class; castTo never looks at the string
// inside it.
const ClassTag& Ocanal_Data_F0::classTag() {
    static const ClassTag tag{"Ocanal_Data_F0"};
    return tag;
}

// A tag that is not this class's own is passed up to the base class. The result is untyped, so the
// caller must cast it to the class whose tag was asked for.
void* Ocanal_Data_F0::castTo(const ClassTag& tag) { return &tag == &classTag() ? this : Ocanal_Data::castTo(tag); }

Ocanal_Data_F0::Ocanal_Data_F0(Globals* settings, int channel) : Ocanal_Data(settings, channel, true) {
    mElementSize = 16;
    mFrameInfo = false;
    if (mDefaultFormat) {
        // One line per frame: the time, then a tab and a frequency per candidate.
        mFramePrefix.reset();
        // A frame at 0.5 with candidates 220 and 440 gives a newline, then 0.500000, 220.000000
        // and 440.000000 separated by tabs.
        addColumn(mFrameColumns, kColumnTime, "\n%f");
        addColumn(mBinColumns, kColumnFrequency, "\t%f");
    }
    if (mSdif) {
        // Out-of-range variants are clamped, so at least the frequency column remains: 0 gives 1
        // column and 3 dropped, 9 gives 4 columns and none dropped.
        const int columns = std::clamp(settings->mDataOut.mOfVariant, 1, 4);
        mDroppedColumns = 4 - columns;
    }
}

int Ocanal_Data_F0::getNB(const DataFrame& frame) const {
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("Ocanal_Data_F0::getNB");
    // Four bytes per float over 16 bytes per candidate, rounded down: 10 floats give 40 / 16 = 2
    // candidates, and the last 2 floats are ignored.
    return static_cast<int>((static_cast<unsigned>(ext.mSpecInfo.size()) * 4u) / 16u);
}

DataFrame* Ocanal_Data_F0::connect(DataFrame* left) {
    DataFrame* result = Ocanal_Data::connect(left);
    if (mSdif) sdif_guard("run_oca_data_f0", [&] { connectSdif(); });
    return result;
}

void Ocanal_Data_F0::connectSdif() {
    // Clearing first keeps a second connect from adding another matrix, which matters because
    // fct_run takes the one at index 0. The single row is only a first shape.
    mSdifFrame.Clear();
    mSdifFrame.SetHeader("1FQ0", mFixedStream ? mStreamId : mChannel, -1.0);
    mSdifFrame.AddMatrix(Pelmar::SDIFMatrix("1FQ0", 1, sdifColumns(), mSdifElementType));
    // The writers of the other channels stop after preparing their own frame.
    if (isLastChannel()) add_entries_and_open(*this);
}

int Ocanal_Data_F0::fct_run() {
    const DataFrame& frame = *mInFrame;
    const int n = getNB(frame);
    // Without candidates this method writes nothing, not even an empty SDIF frame.
    if (n == 0) return 0;
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("Ocanal_Data_F0::fct_run");
    const float* values = ext.mSpecInfo.data();
    if (mSdif) {
        sdif_guard("run_oca_data_f0", [&] {
            Pelmar::SDIFMatrix& matrix = mSdifFrame.GetMatrix(0u);
            const int columns = sdifColumns();
            // The number of candidates varies from frame to frame, so the matrix is reshaped
            // before it is filled.
            matrix.Resize(n, columns);
            // Frequency, confidence, score, amplitude from (frequency, confidence, amplitude, score).
            static const int kSource[4] = {0, 1, 3, 2};
            // The stored values 440, 0.9, 0.1, 0.7 become the row 440, 0.9, 0.7, 0.1. With 3
            // columns the loop stops earlier and the amplitude 0.1 is left out.
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < columns; ++j)
                    matrix.Set(i, j, static_cast<double>(values[kCandidateFloats * i + kSource[j]]));
            mSdifOut.file().WriteFrame(mSdifFrame);
        });
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        const float* candidate = values + kCandidateFloats * i;
        for (const ColumnNode& column : mBinColumns) {
            double v = 0.0;
            switch (column.code) {
                case kColumnFrequency: v = candidate[0]; break;
                case kColumnMidicents: v = midicents(candidate[0]); break;
                case kColumnAmplitude: v = candidate[2]; break;
                case kColumnAmplitudeDb: v = amplitude_db(candidate[2]); break;
                // The confidence is printed under "score" and the score under "coeff".
                case kColumnScore: v = candidate[1]; break;
                case kColumnCoefficient: v = candidate[3]; break;
                // A column that candidates have no value for is still written, as 0, so each
                // candidate yields the same number of columns.
                default: break;
            }
            writeValue(column, v);
        }
    }
    return 0;
}

void Ocanal_Data_F0::printParams() {
    print_info("\n%s\n", lang_getmessage("oca-data-f0:moduletype"));
    Module_OCanal::printParams();
    // The message text itself serves as the format here and receives the column count; the other
    // branch prints its message as a plain argument.
    if (mSdif)
        print_param_line(lang_getmessage("oca-data-f0:formatsdif"), sdifColumns());
    else
        print_param_line("%s", lang_getmessage(mTextForm ? "oca-data-f0:formatascii" : "oca-data-f0:formatbin"));
}

Ocanal_Data_F0* new_oca_data_f0(Globals* settings, int channel) {
    try {
        return new Ocanal_Data_F0(settings, channel);
    } catch (const std::bad_alloc& failure) {
        // There is no return after this call, so the function relies on fatal_error not coming
        // back.
        fatal_error(lang_getmessage("general:bad_alloc"), "new_oca_data_f0", failure.what());
    }
}

// ---- Formants

namespace {

// Stride of one formant in mSpecInfo, matching the 12 bytes set as mElementSize.
constexpr int kFormantFloats = 3;
// The decay rate of a resonance is pi times its bandwidth, with pi as a float.
constexpr float kPiFloat = 3.1415927f;

}  // namespace

const ClassTag& Ocanal_Data_Formant::classTag() {
    static const ClassTag tag{"Ocanal_Data_Formant"};
    return tag;
}

void* Ocanal_Data_Formant::castTo(const ClassTag& tag) {
    return &tag == &classTag() ? this : Ocanal_Data::castTo(tag);
}

Ocanal_Data_Formant::Ocanal_Data_Formant(Globals* settings, int channel) : Ocanal_Data(settings, channel, true) {
    mElementSize = 12;
    mFrameInfo = false;
    if (mDefaultFormat) addDefaultColumns(mBinColumns, {kColumnFrequency, kColumnAmplitude, kColumnBandwidth});
}

int Ocanal_Data_Formant::getNB(const DataFrame& frame) const {
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("Ocanal_Data_Formant::getNB");
    const int floats = ext.mSpecInfo.size();
    // Rounds up, so a partial last formant counts: 6 floats give 5 / 3 + 1 = 2, and 7 give 6 / 3 +
    // 1 = 3. Zero is handled apart because the formula would turn it into 1.
    return floats == 0 ? 0 : (floats - 1) / kFormantFloats + 1;
}

DataFrame* Ocanal_Data_Formant::connect(DataFrame* left) {
    DataFrame* result = Ocanal_Data::connect(left);
    if (mSdif) sdif_guard("connect_oca_data_formant", [&] { connectSdif(); });
    return result;
}

void Ocanal_Data_Formant::connectSdif() {
    mSdifFrame.Clear();
    mSdifFrame.SetHeader("1REB", mFixedStream ? mStreamId : mChannel, -1.0);
    // The resonances must be added before the channel matrix, since fct_run resizes and fills the
    // matrix at index 0.
    mSdifFrame.AddMatrix(Pelmar::SDIFMatrix("1RES", 1, 1, mSdifElementType));
    Pelmar::SDIFMatrix channel("1CHA", 1, 1, mSdifElementType);
    // The channel cell is filled once here; fct_run leaves it alone and writes it along with the
    // resonances.
    channel.Set(0, 0, 1);
    mSdifFrame.AddMatrix(channel);
    if (isLastChannel()) add_entries_and_open(*this);
}

int Ocanal_Data_Formant::fct_run() {
    const DataFrame& frame = *mInFrame;
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("Ocanal_Data_Formant::fct_run");
    const int n = getNB(frame);
    // Stored before the early return, so a frame without formants also resets the count to 0.
    mElementCount = n;
    if (n == 0) return 0;
    // The limit keeps the first formants in stored order, without ranking them. With 5 formants a
    // limit of 3 writes 3, while a limit of 0 or of 8 writes all 5.
    const int count = mPeakLimit >= 1 && mPeakLimit < n ? mPeakLimit : n;
    // A vector that ends inside a formant: the missing values are 0, never read past its end.
    const int floats = ext.mSpecInfo.size();
    // With 7 floats, formant 2 finds its frequency at index 6, but its amplitude and bandwidth at
    // 7 and 8 read as 0.
    auto value = [&](int formant, int which) {
        const int at = kFormantFloats * formant + which;
        return at < floats ? static_cast<double>(ext.mSpecInfo[at]) : 0.0;
    };
    if (mSdif) {
        sdif_guard("run_oca_data_formant", [&] {
            Pelmar::SDIFMatrix& matrix = mSdifFrame.GetMatrix(0u);
            matrix.Resize(count, 4);
            for (int i = 0; i < count; ++i) {
                matrix.Set(i, 0, value(i, 0));
                matrix.Set(i, 1, value(i, 1));
                // The matrix holds the decay rate, not the bandwidth: 100 Hz becomes about
                // 314.159. The product is taken in float and only then widened. The text path
                // below writes the bandwidth unchanged.
                matrix.Set(i, 2, static_cast<double>(kPiFloat * static_cast<float>(value(i, 2))));
                // A formant record has no fourth value, so this column is constant.
                matrix.Set(i, 3, 0.0);
            }
            mSdifOut.file().WriteFrame(mSdifFrame);
        });
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        for (const ColumnNode& column : mBinColumns) {
            double v = 0.0;
            switch (column.code) {
                case kColumnFrequency: v = value(i, 0); break;
                case kColumnMidicents: v = midicents(value(i, 0)); break;
                case kColumnAmplitude: v = value(i, 1); break;
                case kColumnAmplitudeDb: v = amplitude_db(value(i, 1)); break;
                case kColumnBandwidth: v = value(i, 2); break;
                default: break;
            }
            writeValue(column, v);
        }
    }
    return 0;
}

Ocanal_Data_Formant* new_oca_data_formant(Globals* settings, int channel) {
    try {
        return new Ocanal_Data_Formant(settings, channel);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_oca_data_formant", failure.what());
    }
}
