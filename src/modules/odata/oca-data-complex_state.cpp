/*
 * Stores the state of an FFT analysis frame as one SDIF frame of 22 matrices, for template mode 7,
 * and builds the frame of global settings that goes before them. The types are declared first,
 * prepare_frame_state then creates the matrices once, and write_frame_state refills them for every
 * analysis frame, leaving the writing to its caller. The table kStateMatrices drives both the
 * declarations and the construction, while write_frame_state reaches the matrices by position, so
 * the table's order and the order of its blocks must change together. Conversions go through work
 * buffers that the caller keeps between frames.
 */
#include "modules/odata/oca-data-complex_state.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>

#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "dsp/krv_window.h"
#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

namespace {

using Pelmar::SDIFMatrix;

// One matrix of the state frame: its signature, its name as a component of the frame, its SDIF
// element type and its column names. The number of names is the width only for the one-row scalar
// matrices; the widths of the vector matrices are set in write_frame_state and may be smaller when
// optional parts are absent.
struct StateMatrix {
    const char* signature;
    const char* component;
    int type;
    std::initializer_list<const char*> columns;
};

// XG70 to XG7J in signature order: the declarations and the frame's matrices 2 to 21.
const StateMatrix kStateMatrices[] = {
    {"XG70", "double_scalars", sdif::eFloat8,
     {"inSegEndTime", "transp_ke_factor", "frameStep", "inframeStep", "mF0", "mVUFreq", "mRd", "mRdscore", "mGCI",
      "mVU_SinLimFreq"}},
    {"XG71", "real_scalars", sdif::eFloat4,
     {"mNormFact", "mEnergyNormFact", "mEnv__mEnergyNormFact", "mExSourceFilAmp__mEnergyNormFact",
      "mSourceNoiseLevel", "mVoiced_Energy_Before_Envelope", "mFirstPartialAmpRatio", "mFirstPartialAmpPos",
      "mMixed_Energy_Before_Envelope", "mUnvoiced_Energy_Before_Envelope", "mLoudnessWeighted_Energy_Before_Envelope",
      "mSonie"}},
    {"XG72", "int_scalars", sdif::eInt4,
     {"mInfo", "mSinCplxRefPos", "mLastSinBin", "mCode", "mOriCplxRefPos", "mEnv__mCont", "mEnvPha__mCont",
      "mExSourceFilAmp__mCont", "mExSourcePha__mCont", "bool_flags"}},
    {"XG73", "subsegments", sdif::eFloat8, {"origTimes", "pc_stretch_factors", "transp_factors"}},
    {"XG74", "f0sub", sdif::eFloat8, {"mvF0_Sub"}},
    {"XG75", "sinpar", sdif::eFloat8, {"mvSinParFre", "mvSinParAmp", "mvSinParPha", "mvSinParSlo"}},
    {"XG76", "user_data", sdif::eFloat8, {"mvUserData"}},
    {"XG77", "specinfo", sdif::eFloat4, {"mSpecInfo"}},
    {"XG78", "sin_cplx", sdif::eFloat4, {"mSinCplx_real", "mSinCplx_imag"}},
    {"XG79", "sin_pha_fre", sdif::eFloat4, {"mSinPha", "mSinFre"}},
    {"XG7A", "ori_cplx", sdif::eFloat4, {"mvOriCplx", "mvOriCplx_Sin", "mvOriCplx_Res"}},
    {"XG7B", "env", sdif::eFloat4, {"mEnv__mvPart", "mEnvPha__mvPart"}},
    {"XG7C", "ex_source", sdif::eFloat4, {"mExSourceFilAmp__mvPart", "mExSourcePha__mvPart"}},
    {"XG7D", "bin_offset", sdif::eInt4, {"mvBinOffset"}},
    {"XG7E", "peak_pos", sdif::eInt4, {"mvMaxPos", "mvMinPos", "mvMinPosAdj"}},
    {"XG7F", "ph_sync", sdif::eInt1, {"mvPhSyncOffset"}},
    {"XG7G", "ph_sync_chan", sdif::eInt1, {"mvPhSyncChanOffset"}},
    {"XG7H", "is_sin", sdif::eInt1, {"mvIsSin"}},
    {"XG7I", "ph_restart", sdif::eUInt1, {"mvPhRestart"}},
    {"XG7J", "is_trans", sdif::eUInt1, {"mvIsTransC"}},
};

// In the order of the values in global_settings_frame, which are matched to these names by
// position alone. The last four of the seventeen belong to the resampler and are written only when
// it is in use.
const std::initializer_list<const char*> kSettingsNames = {
    "begin_numechant",  "stdpv",
    "preserveICPSFreq", "shapeinv",
    "mlKeepVuf",        "mlUnlock",
    "mMinOverSamp",     "mlPrepTransfo",
    "mlPreserveTransients", "mlMixUseResidual",
    "mTransposeMode",   "windowType",
    "mlTrueEnv",        "resampler_min_pitch_mod_freq",
    "resampler_max_pitch_mod_amp", "resampler_min_bp_transpose",
    "resampler_max_bp_transpose",
};

void add_matrix_type(Pelmar::SDIFEntity& file, const char* signature, std::initializer_list<const char*> columns) {
    Pelmar::MatrixType type;
    type.mSignature = sdif::SdifSignatureFromString(signature);
    for (const char* column : columns) type.AddColumn(column);
    file.AddMatrixType(type);
}

// Components carry only a signature and a name, so the columns of each matrix have to be declared
// separately with add_matrix_type.
void add_frame_type(Pelmar::SDIFEntity& file, const char* signature,
                    std::initializer_list<std::pair<const char*, const char*>> components) {
    Pelmar::FrameType type;
    type.mSignature = sdif::SdifSignatureFromString(signature);
    for (const auto& [matrix, name] : components) {
        Pelmar::MatrixType component;
        component.mSignature = sdif::SdifSignatureFromString(matrix);
        type.AddMatrixType(component, name);
    }
    file.AddFrameType(type);
}

// Column j of the matrix from `count` source values, converted to T; rows past the source are 0,
// so that members of unequal lengths never read past their storage.
template <class T, class S>
void put_column(SDIFMatrix& matrix, int j, const S* source, int count, std::vector<T>& work) {
    // The row count of the matrix rules, not that of the source, so the caller sizes the matrix
    // first. The work buffer is cleared to zero at that length, and SetCol then reads a full
    // column from it.
    const int rows = matrix.RowCount();
    if (rows == 0) return;
    work.assign(static_cast<size_t>(rows), T());
    // A longer source is cut at the number of rows and a shorter one is filled up: 3 values in 4
    // rows leave the fourth at 0.
    const int n = std::min(rows, count);
    for (int i = 0; i < n; ++i) work[i] = static_cast<T>(source[i]);
    // int8_t is a type of its own, distinct from char, so the buffer is passed as char to suit the
    // matrix's one-byte column; the bytes are unchanged.
    if constexpr (std::is_same_v<T, int8_t>)
        matrix.SetCol(reinterpret_cast<const char*>(work.data()), j);
    else
        matrix.SetCol(work.data(), j);
}

// A complex vector as one column of interleaved real and imaginary parts.
void put_complex(SDIFMatrix& matrix, int j, const norvix::Vector<std::complex<float>>& values,
                 std::vector<float>& work) {
    // The matrix needs two rows per complex value: 1+2i and 3+4i fill four rows with 1, 2, 3, 4.
    // As in put_column, rows without a source value stay 0.
    const int rows = matrix.RowCount();
    if (rows == 0) return;
    work.assign(static_cast<size_t>(rows), 0.0f);
    const int n = std::min(rows / 2, values.size());
    for (int i = 0; i < n; ++i) {
        work[2 * i] = values[i].real();
        work[2 * i + 1] = values[i].imag();
    }
    matrix.SetCol(work.data(), j);
}

// Gives every container's size as an int, so that std::min and the matrix sizes work with one
// signed type and r - 1 can go below zero without wrapping round.
template <class V>
int length(const V& v) {
    return v.size();
}

}  // namespace

// Declares the settings frame and the twenty state matrices. The XIG7 type names all the settings
// columns, including those of the resampler, and XICP is a component that the settings frame may
// leave out.
void declare_frame_state_types(Pelmar::SDIFEntity& file) {
    add_matrix_type(file, "XIG7", kSettingsNames);
    add_matrix_type(file, "XICP", {"mvICPSChans"});
    add_frame_type(file, "XIG7", {{"XIG7", "global_info"}, {"XICP", "icps_channels"}});
    for (const StateMatrix& m : kStateMatrices) add_matrix_type(file, m.signature, m.columns);
}

// Declares the frame that ties the matrices together by signature. The spectrum is listed last
// here although it is stored as matrix 1, since components are told apart by signature and not by
// place.
void declare_frame_state_frame(Pelmar::SDIFEntity& file) {
    add_matrix_type(file, "1GB7", {"frequency", "amplitude", "phase"});
    Pelmar::FrameType type;
    type.mSignature = sdif::SdifSignatureFromString("1GB7");
    auto component = [&type](const char* signature, const char* name) {
        Pelmar::MatrixType matrix;
        matrix.mSignature = sdif::SdifSignatureFromString(signature);
        type.AddMatrixType(matrix, name);
    };
    component("IGBF", "frameinfo");
    for (const StateMatrix& m : kStateMatrices) component(m.signature, m.component);
    component("1GB7", "fftdata");
    file.AddFrameType(type);
}

// Fixes the position of each matrix: 0 for the window and frame sizes, 1 for the spectrum, and 2
// to 21 for the state in table order. The frame passed in must hold no matrices yet, or every
// position would shift.
void prepare_frame_state(Pelmar::SDIFFrame& frame, int bins) {
    frame.SetSignature(sdif::SdifSignatureFromString("1GB7"));
    frame.AddMatrix(SDIFMatrix("IGBF", 1, 2, sdif::eUInt4));
    // The spectrum comes before the state so that it is matrix 1, as in the other template modes;
    // run_oca_data_complex_sdif checks its row count there.
    frame.AddMatrix(SDIFMatrix("1GB7", bins, 3, sdif::eFloat4));
    for (const StateMatrix& m : kStateMatrices) {
        const std::string signature = m.signature;
        int rows = 0, columns = 0;
        // The three scalar matrices get their final shape here, one row with a column for each
        // name, because write_frame_state fills them with SetRow and does not resize them.
        if (signature == "XG70" || signature == "XG71" || signature == "XG72") {
            rows = 1;
            columns = static_cast<int>(m.columns.size());
        } else if (signature == "XG73") {
            // The sizes from here on are only starting values: write_frame_state resizes XG73 and
            // all the matrices after it for each frame, and those without a case here start empty.
            rows = 2;
            columns = 3;
        }
        frame.AddMatrix(SDIFMatrix(signature, rows, columns, m.type));
    }
}

// Copies one analysis frame into the prepared matrices: the time, the spectrum, the three scalar
// rows, then the vectors in table order. Matrix 0 is not touched. The input must be an analysis
// frame with a frequency for every bin; any other ends in a fatal error before the output is
// changed.
void write_frame_state(Pelmar::SDIFFrame& out, const DataFrame& input, int bins, FrameStateWork& work) {
    // The result is null for a frame that is not an analysis frame, so it is tested before the
    // sizes are.
    const DataFrameAna* ana = castToDataFrameAna(&input);
    // The state is that of an FFT analysis frame: the frames of a cepstrum envelope behind a
    // look-ahead carry its code but not its size.
    if (!ana || ana->mData.size() != 2 * bins || ana->mFreq.size() != bins)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("ocanal-data:badffttype"));
    const DataFrameAna& frame = *ana;
    const FrameHeader& header = frame.mHeader;
    const FrameExtHeader& ext = header.getExtHeader("Ocanal_Data_Complex::run_oca_data_complex_sdif");
    out.SetTime(header.mTime);

    SDIFMatrix& spectrum = out.GetMatrix(static_cast<unsigned>(kStateSpectrum));
    // The frequencies are stored one per bin and go in directly. Amplitude and phase alternate in
    // mData and have to be separated through the work buffer first.
    spectrum.SetCol(frame.mFreq.data(), 0);
    work.floats.resize(static_cast<size_t>(bins));
    for (int k = 0; k < bins; ++k) work.floats[k] = frame.mData[2 * k];
    spectrum.SetCol(work.floats.data(), 1);
    for (int k = 0; k < bins; ++k) work.floats[k] = frame.mData[2 * k + 1];
    spectrum.SetCol(work.floats.data(), 2);

    // One value for each XG70 column, in the order of the table. SetRow takes as many values as
    // the matrix has columns, so a name added there needs its value here, at the same place. The
    // same holds for the two rows that follow.
    work.doubles = {header.inSegEndTime, header.transp_ke_factor, header.frameStep, header.inframeStep, ext.mF0,
                    ext.mVUFreq,         ext.mRd,                 ext.mRdscore,     ext.mGCI,           ext.mVU_SinLimFreq};
    out.GetMatrix(static_cast<unsigned>(kStateDoubles)).SetRow(work.doubles.data(), 0);

    work.floats = {ext.mNormFact,
                   frame.mEnergyNormFact,
                   frame.mEnv.mEnergyNormFact,
                   frame.mExSourceFilAmp.mEnergyNormFact,
                   frame.mSourceNoiseLevel,
                   frame.mVoiced_Energy_Before_Envelope,
                   frame.mFirstPartialAmpRatio,
                   frame.mFirstPartialAmpPos,
                   frame.mMixed_Energy_Before_Envelope,
                   frame.mUnvoiced_Energy_Before_Envelope,
                   frame.mLoudnessWeighted_Energy_Before_Envelope,
                   frame.mSonie};
    out.GetMatrix(static_cast<unsigned>(kStateReals)).SetRow(work.floats.data(), 0);

    // Seven truth values share the last column of the integer row, one flag each. The variable
    // starts at 0 for every frame, so no flag is carried over.
    int32_t flags = 0;
    if (header.mPhaseReversal) flags |= kFlagPhaseReversal;
    if (ext.mNoUnwrap) flags |= kFlagNoUnwrap;
    if (ext.mShapeMaster) flags |= kFlagShapeMaster;
    if (frame.mZeroFrame) flags |= kFlagZeroFrame;
    if (frame.mHasZeroBins) flags |= kFlagHasZeroBins;
    if (frame.mEnv.mIsLog) flags |= kFlagEnvLog;
    if (frame.mExSourceFilAmp.mIsLog) flags |= kFlagSourceLog;
    // These must follow the ten XG72 columns, with the flags last. The representation code is
    // unsigned in the frame, and the cast keeps its bits in a signed column.
    work.ints = {ext.mInfo,
                 ext.mSinCplxRefPos,
                 ext.mLastSinBin,
                 static_cast<int32_t>(frame.mCode),
                 frame.mOriCplxRefPos,
                 frame.mEnv.mCont,
                 frame.mEnvPha.mCont,
                 frame.mExSourceFilAmp.mCont,
                 frame.mExSourcePha.mCont,
                 flags};
    out.GetMatrix(static_cast<unsigned>(kStateInts)).SetRow(work.ints.data(), 0);

    // Sizes a matrix; its columns are then written from the members.
    unsigned index = kStateSegments;
    // Each call moves on to the next matrix, so the blocks below must stand in table order and
    // each must call this exactly once, even when its vector is empty. A block that skipped the
    // call would shift all later data into the wrong matrices, and the empty resize is also what
    // clears out the previous frame's rows.
    auto sized = [&](int rows, int columns) -> SDIFMatrix& {
        SDIFMatrix& m = out.GetMatrix(index++);
        m.Resize(rows, columns);
        return m;
    };

    // One row per subsegment time: the stretch factors hold one value fewer, the last row 0.
    {
        const int r = length(header.origTimes);
        SDIFMatrix& m = sized(r, 3);
        put_column(m, 0, header.origTimes.data(), r, work.doubles);
        // Three times come with two factors, and the third row becomes 0. Without any times the
        // limit is -1, but put_column has returned by then because the matrix has no rows.
        put_column(m, 1, header.pc_stretch_factors.data(), std::min(length(header.pc_stretch_factors), r - 1),
                   work.doubles);
        put_column(m, 2, header.transp_factors.data(), length(header.transp_factors), work.doubles);
    }
    {
        SDIFMatrix& m = sized(length(ext.mvF0_Sub), 1);
        put_column(m, 0, ext.mvF0_Sub.data(), length(ext.mvF0_Sub), work.doubles);
    }
    {
        // The frequencies decide the number of rows; the other three columns are cut or filled
        // with zeros to that length.
        SDIFMatrix& m = sized(length(frame.mvSinParFre), 4);
        put_column(m, 0, frame.mvSinParFre.data(), length(frame.mvSinParFre), work.doubles);
        put_column(m, 1, frame.mvSinParAmp.data(), length(frame.mvSinParAmp), work.doubles);
        put_column(m, 2, frame.mvSinParPha.data(), length(frame.mvSinParPha), work.doubles);
        put_column(m, 3, frame.mvSinParSlo.data(), length(frame.mvSinParSlo), work.doubles);
    }
    {
        SDIFMatrix& m = sized(length(header.mVecF), 1);
        put_column(m, 0, header.mVecF.data(), length(header.mVecF), work.doubles);
    }
    {
        SDIFMatrix& m = sized(length(ext.mSpecInfo), 1);
        put_column(m, 0, ext.mSpecInfo.data(), length(ext.mSpecInfo), work.floats);
    }
    {
        // Twice the number of complex values, as each takes one row for its real part and one for
        // its imaginary part.
        SDIFMatrix& m = sized(2 * length(ext.mSinCplx), 1);
        put_complex(m, 0, ext.mSinCplx, work.floats);
    }
    {
        SDIFMatrix& m = sized(length(ext.mSinPha), 2);
        put_column(m, 0, ext.mSinPha.data(), length(ext.mSinPha), work.floats);
        put_column(m, 1, ext.mSinFre.data(), length(ext.mSinFre), work.floats);
    }
    {
        // The sinusoidal and residual parts are optional. A matrix with one column means that they
        // are absent, which a reader could not tell from columns of zeros.
        const bool parts = !frame.mvOriCplx_Sin.empty();
        SDIFMatrix& m = sized(2 * length(frame.mvOriCplx), parts ? 3 : 1);
        put_complex(m, 0, frame.mvOriCplx, work.floats);
        if (parts) {
            put_complex(m, 1, frame.mvOriCplx_Sin, work.floats);
            put_complex(m, 2, frame.mvOriCplx_Res, work.floats);
        }
    }
    {
        // The phase envelope gets its column only when it exists, so the width of 1 or 2 tells
        // whether there is one. The amplitude part sets the number of rows. The source envelope in
        // the next block works in the same way.
        const bool phase = !frame.mEnvPha.mvPart.empty();
        const auto& part = frame.mEnv.mvPart;
        SDIFMatrix& m = sized(length(part), phase ? 2 : 1);
        put_column(m, 0, part.data(), length(part), work.floats);
        if (phase) put_column(m, 1, frame.mEnvPha.mvPart.data(), length(frame.mEnvPha.mvPart), work.floats);
    }
    {
        const bool phase = !frame.mExSourcePha.mvPart.empty();
        const auto& part = frame.mExSourceFilAmp.mvPart;
        SDIFMatrix& m = sized(length(part), phase ? 2 : 1);
        put_column(m, 0, part.data(), length(part), work.floats);
        if (phase)
            put_column(m, 1, frame.mExSourcePha.mvPart.data(), length(frame.mExSourcePha.mvPart), work.floats);
    }
    {
        // Offsets are held as floats and stored as the nearest integers.
        const int n = length(ext.mvBinOffset);
        SDIFMatrix& m = sized(n, 1);
        // put_column would cut off the fraction, so the rounding is done by hand: 1.7 is stored as
        // 2 and not 1, and lround takes halves away from zero, so -2.5 becomes -3.
        work.ints.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) work.ints[i] = static_cast<int32_t>(std::lround(ext.mvBinOffset[i]));
        if (n > 0) m.SetCol(work.ints.data(), 0);
    }
    {
        // The maxima hold one value fewer than the minima; the last row's is 0. Without maxima the
        // first column is all zeros rather than what an earlier frame left in the matrix.
        const int n = length(frame.mvMinPos);
        SDIFMatrix& m = sized(n, 3);
        // Four minima come with up to three maxima: rows 0 to 2 take the maxima and row 3 is 0.
        // The limit n - 1 holds even if the vector of maxima is longer.
        put_column(m, 0, frame.mvMaxPos.data(), std::min(length(frame.mvMaxPos), n - 1), work.ints);
        put_column(m, 1, frame.mvMinPos.data(), n, work.ints);
        put_column(m, 2, frame.mvMinPosAdj.data(), length(frame.mvMinPosAdj), work.ints);
    }
    {
        // The choice of work buffer decides the element type passed to SetCol, so it has to suit
        // the type in the table: chars for the three eInt1 matrices from here, bytes for the two
        // eUInt1 ones after them.
        SDIFMatrix& m = sized(length(frame.mvPhSyncOffset), 1);
        put_column(m, 0, frame.mvPhSyncOffset.data(), length(frame.mvPhSyncOffset), work.chars);
    }
    {
        SDIFMatrix& m = sized(length(frame.mvPhSyncChanOffset), 1);
        put_column(m, 0, frame.mvPhSyncChanOffset.data(), length(frame.mvPhSyncChanOffset), work.chars);
    }
    {
        SDIFMatrix& m = sized(length(frame.mvIsSin), 1);
        put_column(m, 0, frame.mvIsSin.data(), length(frame.mvIsSin), work.chars);
    }
    {
        SDIFMatrix& m = sized(length(frame.mvPhRestart), 1);
        put_column(m, 0, frame.mvPhRestart.data(), length(frame.mvPhRestart), work.bytes);
    }
    {
        SDIFMatrix& m = sized(length(frame.mvIsTransC), 1);
        put_column(m, 0, frame.mvIsTransC.data(), length(frame.mvIsTransC), work.bytes);
    }
}

// Collects the settings in one row of doubles, with an optional list of channels as a second
// matrix. It is called once, while the file is being set up, and returns a finished frame that the
// caller writes.
Pelmar::SDIFFrame global_settings_frame(Globals& g, int stream, double sampleRate) {
    const bool resampler = g.mDataOut.mDataFrameTrans;
    // SetRow below reads this many entries from the list of values, which has 13, or 17 with the
    // resampler; the two constants must keep to those counts.
    const int columns = resampler ? kSettingsColumnsResampler : kSettingsColumns;
    const AnalysisParams& analysis = g.mAnalysis[0];
    double begin = 0.0;
    // A start given in seconds is used as it is, and one in samples is divided by the rate: 22050
    // samples at 44100 give 0.5. Without a position, or with samples but no positive rate, the
    // start is 0 and nothing is divided by zero.
    if (const TimePosition* position = g.mFirstInputBegin) {
        if (position->hasSeconds())
            begin = position->seconds;
        else if (position->hasSamples() && sampleRate > 0.0)
            begin = static_cast<double>(position->samples) / sampleRate;
    }
    // In the order of kSettingsNames. The matrix has a single element type, so switches are stored
    // as 1.0 or 0.0 and the transposition mode and window type as whole numbers in double.
    std::vector<double> values = {begin,
                                  static_cast<double>(g.mProc.mCentredIn1),
                                  g.mProc.mIcps,
                                  static_cast<double>(g.mProc.mShape),
                                  g.mProc.mRndVufke ? 1.0 : 0.0,
                                  g.mInput[0].mStepAuto ? 1.0 : 0.0,
                                  g.mSynOversamp,
                                  analysis.mSynTr ? 1.0 : 0.0,
                                  analysis.mP ? 1.0 : 0.0,
                                  analysis.mVuRes ? 1.0 : 0.0,
                                  static_cast<double>(analysis.mTransMode),
                                  static_cast<double>(SWindow::nameToType(analysis.mWindowType.c_str())),
                                  analysis.mEnvTE ? 1.0 : 0.0};
    // These four match the last names in kSettingsNames, so they have to be appended after the
    // common values. The last two are the lowest and highest total transposition found in the
    // breakpoints.
    if (resampler) {
        values.push_back(g.mProc.mResMinPitchModFreq);
        values.push_back(g.mProc.mResMaxPitchModAmp);
        values.push_back(g.mBPF.readBPminval(BPT_TRANSPOSITION, BPT_TRANSPOSITION_NC, TotalTranspositionOp()));
        values.push_back(g.mBPF.readBPmaxval(BPT_TRANSPOSITION, BPT_TRANSPOSITION_NC, TotalTranspositionOp()));
    }
    const std::vector<int>& channels = g.mProc.mIcpsChannels;
    Pelmar::SDIFFrame frame;
    // The time -0.5 places the settings after the header frame at -1 and before data that starts
    // at 0.
    frame.SetHeader("XIG7", stream, -0.5);
    SDIFMatrix settings("XIG7", 1, columns, sdif::eFloat8);
    settings.SetRow(values.data(), 0);
    frame.AddMatrix(settings);
    // Without channels the matrix is left out altogether, so a reader has to expect a frame that
    // holds XIG7 alone.
    if (!channels.empty()) {
        SDIFMatrix list("XICP", static_cast<int>(channels.size()), 1, sdif::eInt4);
        list.SetCol(channels.data(), 0);
        frame.AddMatrix(list);
    }
    return frame;
}
