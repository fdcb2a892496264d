/*
 * Prepares a channel's spectrum writer and supplies its decibel conversions. The constructor
 * settles the columns and notes which derived values they need; connect then sizes the phase
 * history and, for SDIF, sets up the output; after that each fct_run passes one frame to the SDIF
 * or the plain-file routine.
 */
#include "modules/odata/oca-data-complex.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include "modules/connexion.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

const ClassTag& Ocanal_Data_Complex::classTag() {
    static const ClassTag tag{"Ocanal_Data_Complex"};
    return tag;
}

// Tags are compared by address, not by name text; one that does not match is handed to the base
// class.
void* Ocanal_Data_Complex::castTo(const ClassTag& tag) {
    return &tag == &classTag() ? this : Ocanal_Data::castTo(tag);
}

Ocanal_Data_Complex::Ocanal_Data_Complex(Globals* settings, int channel) : Ocanal_Data(settings, channel, true) {
    if (mDefaultFormat && !mAlwaysRun) addDefaultColumns(mBinColumns, {kColumnReal, kColumnImaginary});
    // These flags let writeRows skip the square root and the phase-to-frequency step when no
    // column uses them.
    for (const ColumnNode& column : mBinColumns) {
        if (column.code == kColumnFrequency || column.code == kColumnMidicents) mFrequencyWanted = true;
        if (column.code == kColumnAmplitude || column.code == kColumnAmplitudeDb || column.code == kColumnAmplitude8Db)
            mAmplitudeWanted = true;
    }
    if (!mSdif && !mStream) fatal_error("\n*** ERROR: %s\n", lang_getmessage("ocanal-data:nofile"));
    mElementSize = 8;
    const AnalysisParams& analysis = settings->mAnalysis[0];
    mBinCentres = analysis.mAnalysisGiven && analysis.mAnalysisName == "reasfft";
}

DataFrame* Ocanal_Data_Complex::connect(DataFrame* left) {
    // Template mode 8 without averaging or envelope output has no SDIF layout.
    if (mSdif && mGabaritMode == 8 && !mAveraging && !mEnvelopeMode)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("ocanal-data:nosdiflayout"));
    // The data holds two floats per bin, hence the halving. Without a frequency column the history
    // is left for binFrequency to size on demand.
    if (mFrequencyWanted) mPreviousPhases.resize(left->mData.size() / 2);
    mSdifStream = mFixedStream ? mStreamId : mChannel;
    DataFrame* result = Ocanal_Data::connect(left);
    if (mSdif) sdif_guard("connect_oca_data_complex", [&] { connectSdif(*left); });
    return result;
}

int Ocanal_Data_Complex::fct_run() {
    if (mSdif)
        sdif_guard("run_oca_data_complex", [&] { run_oca_data_complex_sdif(); });
    else
        run_oca_data_complex();
    return 0;
}

float fastdB(float x) {
    if (x == 0.0f) return -256.0f;
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const int exponent = static_cast<int>((bits >> 23) & 0xffu);
    // The mantissa with the exponent of [0.5, 1).
    const float m = std::bit_cast<float>((bits & 0x007fffffu) | (126u << 23));
    // The factor is the decibels of one doubling, and the polynomial stands in for the mantissa's
    // base-2 logarithm. For x = 1 the exponent is 127 and m is 0.5, giving 6.0206 * (1 - 0.9916),
    // about 0.05 dB instead of 0.
    return 6.0206f * (static_cast<float>(exponent - 126) + m * (3.99569549843786f - 1.35021207747772f * m) -
                      2.65186497567176f);
}

uint8_t level_byte(double db) {
    const double d = std::clamp(db, -116.0, 0.0);
    // The extra half rounds to the nearest step before truncation: -116 dB gives 0.5 and so 0, -58
    // dB gives 128, and 0 dB gives 255.5 and so 255.
    return static_cast<uint8_t>(std::trunc(255.5 + 255.0 * d / 116.0));
}

// A power is a squared amplitude, so its decibels on the 20 log10 scale are twice the level;
// halving them avoids a square root.
uint8_t L8(float power) { return level_byte(0.5 * fastdB(power)); }

Ocanal_Data_Complex* new_oca_data_complex(Globals* settings, int channel) {
    try {
        return new Ocanal_Data_Complex(settings, channel);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_oca_data_complex", failure.what());
    }
}
