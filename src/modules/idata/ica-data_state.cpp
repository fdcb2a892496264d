/*
 * Turns the matrices of stored SDIF frames back into run settings and into analysis frames that
 * synthesis can continue from. Settings and frame state follow one pattern: the stored values are
 * checked first, a bad one ends the run through fatal_error, and the target object is filled only
 * afterwards. For a frame, StoredFrame does the lookups, shape checks and column reads, with the
 * caller's FrameRestoreWork as scratch memory, while the options derived from the globals decide
 * what is resampled or dropped. After subsegment times were resampled, subsegment_control_values
 * has to run on the header, because the stored factors still belong to the old times.
 */
#include "modules/idata/ica-data_state.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <complex>
#include <type_traits>
#include <utility>

#include "PELMAR_SDIF/pelmar/SdifRWLowLevel.h"
#include "dsp/krv_window.h"
#include "modules/connexion.h"
#include "modules/odata/oca-data-complex_state.h"
#include "runtime/langmessages.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

namespace {

using Pelmar::SDIFMatrix;

[[noreturn]] void bad_header(const std::string& fileName) {
    fatal_error(lang_getmessage("ica-data:badheader"), fileName.c_str());
}

// Checks and reads of one stored frame; every refusal names the matrix and the frame time.
class StoredFrame {
public:
    // Both arguments are kept by reference, so the frame and the work buffers must outlive this
    // object.
    StoredFrame(const Pelmar::SDIFFrame& frame, FrameRestoreWork& work) : mFrame(frame), mWork(work) {}

    double time() const { return mFrame.GetTime(); }
    [[noreturn]] void refuse(const char* signature) const {
        fatal_error(lang_getmessage("ica-data:badframe"), signature, time());
    }
    void require(bool condition, const char* signature) const {
        if (!condition) refuse(signature);
    }
    // The matrix, or the library's exception when the frame does not hold it.
    const SDIFMatrix& required(const char* signature) const { return mFrame.GetMatrix(std::string(signature)); }
    const SDIFMatrix* optional(const char* signature) const {
        return mFrame.MatrixExists(std::string(signature)) ? &mFrame.GetMatrix(std::string(signature)) : nullptr;
    }
    // A matrix of rows values in one of the allowed column counts (any, when it has no row).
    void shape(const SDIFMatrix& m, const char* signature, int columnsA, int columnsB = -1) const {
        // Without rows no column will be read, so the column count does not matter. The default
        // columnsB of -1 equals no real count, which leaves columnsA as the single choice.
        if (m.RowCount() == 0) return;
        const int c = m.ColumnCount();
        require(c == columnsA || c == columnsB, signature);
    }
    // A per-bin matrix: empty or one row per bin.
    void perBin(const SDIFMatrix& m, const char* signature, int bins) const {
        require(m.RowCount() == 0 || m.RowCount() == bins, signature);
        shape(m, signature, 1);
    }

    // The five readers share one scheme: the column is copied into the work buffer of its element
    // type and a pointer into that buffer is returned. The next read of the same type overwrites
    // or reallocates it, so a column must be used or copied before another is read. With no rows
    // GetCol is skipped and the pointer may be null, so it must go with a count of 0.
    const double* doubles(const SDIFMatrix& m, int j) {
        mWork.doubles.resize(static_cast<size_t>(m.RowCount()));
        if (m.RowCount() > 0) m.GetCol(mWork.doubles.data(), j);
        return mWork.doubles.data();
    }
    const float* floats(const SDIFMatrix& m, int j) {
        mWork.floats.resize(static_cast<size_t>(m.RowCount()));
        if (m.RowCount() > 0) m.GetCol(mWork.floats.data(), j);
        return mWork.floats.data();
    }
    const int32_t* ints(const SDIFMatrix& m, int j) {
        mWork.ints.resize(static_cast<size_t>(m.RowCount()));
        if (m.RowCount() > 0) m.GetCol(mWork.ints.data(), j);
        return mWork.ints.data();
    }
    const char* chars(const SDIFMatrix& m, int j) {
        mWork.chars.resize(static_cast<size_t>(m.RowCount()));
        if (m.RowCount() > 0) m.GetCol(mWork.chars.data(), j);
        return mWork.chars.data();
    }
    const unsigned char* bytes(const SDIFMatrix& m, int j) {
        mWork.bytes.resize(static_cast<size_t>(m.RowCount()));
        if (m.RowCount() > 0) m.GetCol(mWork.bytes.data(), j);
        return mWork.bytes.data();
    }

private:
    const Pelmar::SDIFFrame& mFrame;
    FrameRestoreWork& mWork;
};

// Converts to the target's own element type, so one int32 column can fill vectors of other element
// types. With n = 0 the source is not touched and may be null.
template <class V, class S>
void assign(V& target, const S* source, int n) {
    target.resize(n);
    for (int i = 0; i < n; ++i) target[i] = static_cast<typename std::remove_reference_t<decltype(target[0])>>(source[i]);
}

// n complex values from one column of interleaved real and imaginary parts.
void assign_complex(norvix::Vector<std::complex<float>>& target, const float* source, int n) {
    // n counts complex values, so the source must hold 2 * n floats: 1, 2, 3, 4 with n = 2 gives
    // 1+2i and 3+4i.
    target.resize(n);
    for (int i = 0; i < n; ++i) target[i] = {source[2 * i], source[2 * i + 1]};
}

// A column of peak positions: inside the spectrum, never falling.
bool positions_ok(const int32_t* values, int n, int bins) {
    // Equal neighbours pass. With 8 bins, 2, 2, 5 is accepted, 2, 5, 4 fails on the falling step
    // and 8 fails on the range; an empty column passes.
    for (int i = 0; i < n; ++i) {
        if (values[i] < 0 || values[i] >= bins) return false;
        if (i > 0 && values[i] < values[i - 1]) return false;
    }
    return true;
}

bool all_finite(const double* values, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

}  // namespace

// No bad_header call comes after the first assignment to g, so a refused header leaves the
// settings as they were.
double restore_global_settings(const Pelmar::SDIFFrame& frame, Globals& g, int channels, const std::string& fileName) {
    const SDIFMatrix& settings = frame.GetMatrix(std::string("XIG7"));
    const int columns = settings.ColumnCount();
    if (settings.RowCount() < 1 || columns < kSettingsColumns) bad_header(fileName);
    std::vector<double> v(static_cast<size_t>(columns));
    settings.GetRow(v.data(), 0);
    // The longer layout adds columns 13 to 16 for the resampler branch below. A column count
    // between the two layouts is treated as the short one, and columns past the chosen count are
    // neither checked nor used.
    const int used = columns >= kSettingsColumnsResampler ? kSettingsColumnsResampler : kSettingsColumns;
    // Every value becomes a setting, several of them integers.
    if (!all_finite(v.data(), used)) bad_header(fileName);
    // These three are cast to int below, and a double outside the int range has no defined
    // conversion. NaN and infinity are already excluded here.
    for (int j : {3, 10, 11})
        if (std::fabs(v[j]) > INT_MAX) bad_header(fileName);
    if (!(v[6] > 0.0)) bad_header(fileName);
    const char* window = SWindow::typeToName(static_cast<int>(v[11]));
    if (!window) bad_header(fileName);

    std::vector<int> icps;
    if (const bool listed = frame.MatrixExists(std::string("XICP")); listed) {
        const SDIFMatrix& list = frame.GetMatrix(std::string("XICP"));
        for (int i = 0; i < list.RowCount(); ++i) {
            const double channel = list.Get<double>(i, 0);
            // Written as a negated range so that NaN fails too. With 2 channels, 0 and 1 pass and
            // 2 is refused; 1.5 passes and is cut to 1 by the cast.
            if (!(channel >= 0.0 && channel < channels)) bad_header(fileName);
            icps.push_back(static_cast<int>(channel));
        }
    }

    ProcessingParams& proc = g.mProc;
    AnalysisParams& analysis = g.mAnalysis[0];
    const double begin = v[0];
    proc.mCentredIn1 = v[1] != 0.0 ? 1 : 0;
    proc.mIcps = v[2];
    // The stored value can lower the current mShape but never raise it: stored 3 with current 1
    // stays 1.
    proc.mShape = std::min(static_cast<int>(v[3]), proc.mShape);
    proc.mRndVufke = v[4] != 0.0;
    proc.mRndVufkeSet = true;
    g.mInput[0].mStepAuto = v[5] != 0.0;
    g.mSynOversamp = v[6];
    analysis.mSynTr = v[7] != 0.0;
    analysis.mP = v[8] != 0.0;
    analysis.mVuRes = v[9] != 0.0;
    analysis.mTransMode = static_cast<int>(v[10]);
    analysis.mWindowType = window;
    analysis.mEnvTE = v[12] != 0.0;

    BPFTable& table = g.mBPF;
    BPF& noCorrection = table.slots[BPT_TRANSPOSITION_NC];
    // Both branches work on values restored just above, mSynTr and mTransMode among them, so this
    // has to follow those assignments.
    if (analysis.mSynTr) {
        // Spectral-domain transposition by 0 needs no resampler unless asked for explicitly.
        const bool zero = noCorrection.size() == 1 && noCorrection.valueAt(0.0, false) == 0.0;
        if (analysis.mTransMode == 2 && zero && g.mTransposing && !g.mHGiven) g.mTransposing = false;
    } else if (used == kSettingsColumnsResampler) {
        // The resampler covers the stored range: the frames hold the transposition already.
        g.mTransposing = true;
        proc.mTransFlag = true;
        proc.mResMinPitchModFreq = v[13];
        proc.mResMaxPitchModAmp = v[14];
        // A transposition left in the table would be applied on top of the one already in the
        // frames, so this curve becomes constant 0. The NC curve is rebuilt with two points, v[15]
        // at time 0 and v[16] at time 1.
        table.setConstant(BPT_TRANSPOSITION, 0.0);
        noCorrection.clear();
        noCorrection.push_back({0.0, v[15]});
        noCorrection.push_back({1.0, v[16]});
    }
    proc.mIcpsChannels = icps;
    return begin;
}

FrameRestoreOptions frame_restore_options(const Globals& g, int track, int bins) {
    FrameRestoreOptions options;
    const AnalysisParams& analysis = g.mAnalysis[track];
    // Taken from analysis 0 whatever the track, because restore_global_settings writes it there;
    // mEnvP comes from the track's own settings.
    options.synTr = g.mAnalysis[0].mSynTr;
    options.envPhase = !(options.synTr && !analysis.mEnvP);
    options.parover = g.mInput[track].mParover;
    options.bins = bins;
    return options;
}

RestoredFrame restore_frame_state(const Pelmar::SDIFFrame& stored, DataFrame& out, const FrameRestoreOptions& options,
                                  FrameRestoreWork& work) {
    DataFrameAna* ana = castToDataFrameAna(&out);
    if (!ana) fatal_error("\n*** ERROR: %s\n", lang_getmessage("ica-data:inconsistentframe"));
    DataFrameAna& frame = *ana;
    FrameHeader& header = frame.mHeader;
    FrameExtHeader& ext = header.getExtHeader("Module_Canal_Data::run");
    StoredFrame in(stored, work);
    in.require(std::isfinite(in.time()), "1GB7");

    // The required matrices, all looked up before anything changes.
    const SDIFMatrix& ints = in.required("XG72");
    const SDIFMatrix& info = in.required("IGBF");
    const SDIFMatrix& spectrum = in.required("1GB7");
    const SDIFMatrix& doubles = in.required("XG70");
    const SDIFMatrix& reals = in.required("XG71");
    const SDIFMatrix& segments = in.required("XG73");

    // Exactly 10 columns, because GetRow below writes the whole row into a fixed array of 10; the
    // XG70 and XG71 checks protect their arrays in the same way. IGBF may be wider, since its
    // cells are read one by one.
    in.require(ints.RowCount() >= 1 && ints.ColumnCount() == 10, "XG72");
    in.require(info.RowCount() >= 1 && info.ColumnCount() >= 2, "IGBF");
    in.require(doubles.RowCount() >= 1 && doubles.ColumnCount() == 10, "XG70");
    in.require(reals.RowCount() >= 1 && reals.ColumnCount() == 12, "XG71");
    in.shape(segments, "XG73", 3);
    const int bins = spectrum.RowCount();
    // An options.bins of 0 accepts any count from 1 up; otherwise the spectrum must match it
    // exactly. The count found here then limits the peak positions and the per-bin matrices.
    in.require(bins >= 1 && spectrum.ColumnCount() == 3 && (options.bins <= 0 || bins == options.bins), "1GB7");

    // Scalars.
    int32_t scalars[10];
    ints.GetRow(scalars, 0);
    const uint32_t code = static_cast<uint32_t>(scalars[3]);
    in.require(code == kReprAmpFreq || code == kReprAmpFreqSync, "XG72");
    const double windowSize = info.Get<double>(0, 0);
    const double frameSize = info.Get<double>(0, 1);
    // Both bounds are needed for the casts to int32_t below; NaN fails the comparisons and is
    // refused as well.
    in.require(windowSize >= 0.0 && windowSize <= INT_MAX && frameSize >= 0.0 && frameSize <= INT_MAX, "IGBF");
    double values[10];
    doubles.GetRow(values, 0);
    in.require(std::isfinite(values[0]), "XG70");
    float reals12[12];
    reals.GetRow(reals12, 0);

    // Checks of the optional matrices that the synthesis indexes with or sizes by the bins.
    const SDIFMatrix* sinCplx = in.optional("XG78");
    const SDIFMatrix* sinPhaFre = in.optional("XG79");
    const SDIFMatrix* oriCplx = in.optional("XG7A");
    const SDIFMatrix* env = in.optional("XG7B");
    const SDIFMatrix* source = in.optional("XG7C");
    const SDIFMatrix* binOffset = in.optional("XG7D");
    const SDIFMatrix* peaks = in.optional("XG7E");
    const SDIFMatrix* phSync = in.optional("XG7F");
    const SDIFMatrix* phSyncChan = in.optional("XG7G");
    const SDIFMatrix* isSin = in.optional("XG7H");
    const SDIFMatrix* phRestart = in.optional("XG7I");
    const SDIFMatrix* isTrans = in.optional("XG7J");
    const SDIFMatrix* f0Sub = in.optional("XG74");
    const SDIFMatrix* sinPar = in.optional("XG75");
    const SDIFMatrix* userData = in.optional("XG76");
    const SDIFMatrix* specInfo = in.optional("XG77");
    if (f0Sub) in.shape(*f0Sub, "XG74", 1);
    if (sinPar) in.shape(*sinPar, "XG75", 4);
    if (userData) in.shape(*userData, "XG76", 1);
    if (specInfo) in.shape(*specInfo, "XG77", 1);
    if (sinCplx) {
        in.shape(*sinCplx, "XG78", 1);
        // Real and imaginary parts sit in alternate rows: 6 rows give 3 complex values, while 7
        // would leave half a value over.
        in.require(sinCplx->RowCount() % 2 == 0, "XG78");
    }
    if (sinPhaFre) in.shape(*sinPhaFre, "XG79", 2);
    if (oriCplx) {
        in.shape(*oriCplx, "XG7A", 1, 3);
        in.require(oriCplx->RowCount() % 2 == 0, "XG7A");
    }
    if (env) in.shape(*env, "XG7B", 1, 2);
    if (source) in.shape(*source, "XG7C", 1, 2);
    if (peaks) {
        in.shape(*peaks, "XG7E", 3);
        const int n = peaks->RowCount();
        // Column 0 holds one entry fewer than the other two: 4 rows mean 3 maxima and 4 minima,
        // and the last cell of column 0 is neither checked nor used.
        for (int j = 0; j < 3 && n > 0; ++j)
            in.require(positions_ok(in.ints(*peaks, j), j == 0 ? n - 1 : n, bins), "XG7E");
    }
    const std::pair<const SDIFMatrix*, const char*> perBin[] = {
        {binOffset, "XG7D"}, {phSync, "XG7F"}, {isSin, "XG7H"}, {phRestart, "XG7I"}, {isTrans, "XG7J"}};
    for (const auto& [m, signature] : perBin)
        if (m) in.perBin(*m, signature, bins);
    if (phSyncChan) {
        // The inter-channel offsets end at the last synchronised bin: at most one per bin.
        in.shape(*phSyncChan, "XG7G", 1);
        in.require(phSyncChan->RowCount() <= bins, "XG7G");
    }
    if (phRestart) {
        // Restart marks are factors of the transient remix: only 0 and 1 are marks.
        const unsigned char* marks = in.bytes(*phRestart, 0);
        for (int i = 0; i < phRestart->RowCount(); ++i) in.require(marks[i] <= 1, "XG7I");
    }
    // Copied out, as the pointer holds only until the next read of doubles while the times are
    // used again far below.
    std::vector<double> times;
    if (segments.RowCount() > 0) {
        const double* column = in.doubles(segments, 0);
        times.assign(column, column + segments.RowCount());
        in.require(all_finite(times.data(), static_cast<int>(times.size())), "XG73");
    }

    // Everything is checked: the frame takes the stored state.
    header.mTime = in.time();
    ext.mInfo = scalars[0];
    ext.mSinCplxRefPos = scalars[1];
    ext.mLastSinBin = scalars[2];
    frame.mCode = code;
    frame.mOriCplxRefPos = scalars[4];
    frame.mEnv.mCont = scalars[5];
    // Zeroed under the same option that leaves mEnvPha.mvPart empty further down, so the two stay
    // consistent when the phase part is dropped.
    frame.mEnvPha.mCont = options.envPhase ? scalars[6] : 0;
    frame.mExSourceFilAmp.mCont = scalars[7];
    frame.mExSourcePha.mCont = scalars[8];
    const int32_t flags = scalars[9];
    header.mPhaseReversal = (flags & kFlagPhaseReversal) != 0;
    ext.mNoUnwrap = (flags & kFlagNoUnwrap) != 0;
    ext.mShapeMaster = (flags & kFlagShapeMaster) != 0;
    frame.mZeroFrame = (flags & kFlagZeroFrame) != 0;
    frame.mHasZeroBins = (flags & kFlagHasZeroBins) != 0;
    frame.mEnv.mIsLog = (flags & kFlagEnvLog) != 0;
    frame.mExSourceFilAmp.mIsLog = (flags & kFlagSourceLog) != 0;

    ext.mWinLength = static_cast<int32_t>(windowSize);
    header.mSampleCount = static_cast<int32_t>(frameSize);

    // mData interleaves amplitude and phase, hence 2 * bins: bin 3 has its amplitude at index 6
    // and its phase at index 7. mFreq must have its size before GetCol writes straight into it.
    frame.resize(2 * bins, true);
    frame.mFreq.resize(bins);
    spectrum.GetCol(frame.mFreq.data(), 0);
    const float* amplitudes = in.floats(spectrum, 1);
    for (int k = 0; k < bins; ++k) frame.mData[2 * k] = amplitudes[k];
    // Reuses the buffer that amplitudes points into, so the amplitude loop has to be finished
    // first.
    const float* phases = in.floats(spectrum, 2);
    for (int k = 0; k < bins; ++k) frame.mData[2 * k + 1] = phases[k];

    header.inSegEndTime = values[0];
    header.transp_ke_factor = values[1];
    header.frameStep = values[2];
    header.inframeStep = values[3];
    ext.mF0 = values[4];
    ext.mVUFreq = values[5];
    ext.mRd = values[6];
    ext.mRdscore = values[7];
    ext.mGCI = values[8];
    ext.mVU_SinLimFreq = values[9];

    ext.mNormFact = reals12[0];
    frame.mEnergyNormFact = reals12[1];
    frame.mEnv.mEnergyNormFact = reals12[2];
    frame.mExSourceFilAmp.mEnergyNormFact = reals12[3];
    frame.mSourceNoiseLevel = reals12[4];
    frame.mVoiced_Energy_Before_Envelope = reals12[5];
    frame.mFirstPartialAmpRatio = reals12[6];
    frame.mFirstPartialAmpPos = reals12[7];
    frame.mMixed_Energy_Before_Envelope = reals12[8];
    frame.mUnvoiced_Energy_Before_Envelope = reals12[9];
    frame.mLoudnessWeighted_Energy_Before_Envelope = reals12[10];
    frame.mSonie = reals12[11];

    // Subsegments: under "-syntr" the times become P + 1 points, as many as the synthesis expects.
    const int r = segments.RowCount();
    const int points = std::max(options.parover, 1) + 1;
    if (!options.synTr || r == 0 || r == points) {
        assign(header.origTimes, times.data(), r);
    } else if (points < 3) {
        // If a single time was stored, both ends become that time.
        const double ends[2] = {times.front(), times.back()};
        assign(header.origTimes, ends, 2);
    } else {
        const double first = times.front(), last = times.back();
        const int p = points - 1;
        header.origTimes.resize(points);
        // Evenly spaced, ignoring the stored times in between: 1.0 to 1.2 with parover 4 gives
        // 1.0, 1.05, 1.1, 1.15, 1.2.
        for (int i = 0; i <= p; ++i) header.origTimes[i] = first + i * (last - first) / p;
    }
    // r times bound r - 1 subsegments, so the last cell of column 1 is left out, and max keeps the
    // count at 0 when nothing is stored. Both counts follow the stored r, so after resampling they
    // need not fit origTimes until subsegment_control_values has run.
    assign(header.pc_stretch_factors, in.doubles(segments, 1), std::max(r - 1, 0));
    assign(header.transp_factors, in.doubles(segments, 2), r);

    // The target's element type picks the reader. An absent or empty matrix empties the target, so
    // nothing of an earlier frame survives when the frame object is reused.
    auto column = [&](const SDIFMatrix* m, int j, auto& target) {
        if (!m || m->RowCount() == 0) {
            target.resize(0);
            return;
        }
        using T = std::remove_reference_t<decltype(target[0])>;
        if constexpr (std::is_same_v<T, double>)
            assign(target, in.doubles(*m, j), m->RowCount());
        else if constexpr (std::is_same_v<T, float>)
            assign(target, in.floats(*m, j), m->RowCount());
        else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t>)
            assign(target, in.chars(*m, j), m->RowCount());
        else
            assign(target, in.ints(*m, j), m->RowCount());
    };
    auto complexColumn = [&](const SDIFMatrix* m, int j, norvix::Vector<std::complex<float>>& target) {
        if (!m || m->RowCount() == 0) {
            target.resize(0);
            return;
        }
        assign_complex(target, in.floats(*m, j), m->RowCount() / 2);
    };

    column(f0Sub, 0, ext.mvF0_Sub);
    column(sinPar, 0, frame.mvSinParFre);
    column(sinPar, 1, frame.mvSinParAmp);
    column(sinPar, 2, frame.mvSinParPha);
    column(sinPar, 3, frame.mvSinParSlo);
    column(userData, 0, header.mVecF);
    column(specInfo, 0, ext.mSpecInfo);
    complexColumn(sinCplx, 0, ext.mSinCplx);
    column(sinPhaFre, 0, ext.mSinPha);
    column(sinPhaFre, 1, ext.mSinFre);
    complexColumn(oriCplx, 0, frame.mvOriCplx);
    // Columns 1 and 2 exist only in the three-column form; otherwise the null matrix makes the
    // lambda clear both targets.
    const bool oriParts = oriCplx && oriCplx->ColumnCount() >= 3;
    complexColumn(oriParts ? oriCplx : nullptr, 1, frame.mvOriCplx_Sin);
    complexColumn(oriParts ? oriCplx : nullptr, 2, frame.mvOriCplx_Res);
    column(env, 0, frame.mEnv.mvPart);
    const bool envPhase = env && env->ColumnCount() >= 2 && options.envPhase;
    column(envPhase ? env : nullptr, 1, frame.mEnvPha.mvPart);
    column(source, 0, frame.mExSourceFilAmp.mvPart);
    column(source && source->ColumnCount() >= 2 ? source : nullptr, 1, frame.mExSourcePha.mvPart);
    column(binOffset, 0, ext.mvBinOffset);
    if (peaks && peaks->RowCount() > 0) {
        const int n = peaks->RowCount();
        // The counts match the check above, n - 1 and then n. All three reads share the int
        // buffer, so each column is copied before the next is read.
        assign(frame.mvMaxPos, in.ints(*peaks, 0), n - 1);
        assign(frame.mvMinPos, in.ints(*peaks, 1), n);
        assign(frame.mvMinPosAdj, in.ints(*peaks, 2), n);
    } else {
        frame.mvMaxPos.resize(0);
        frame.mvMinPos.resize(0);
        frame.mvMinPosAdj.resize(0);
    }
    column(phSync, 0, frame.mvPhSyncOffset);
    column(phSyncChan, 0, frame.mvPhSyncChanOffset);
    column(isSin, 0, frame.mvIsSin);
    column(phRestart, 0, frame.mvPhRestart);
    column(isTrans, 0, frame.mvIsTransC);
    // Any non-zero value becomes 1, unlike the restart marks, where a value above 1 is refused.
    for (int i = 0; i < frame.mvIsTransC.size(); ++i) frame.mvIsTransC[i] = frame.mvIsTransC[i] != 0 ? 1 : 0;

    header.mSegmentEnd = 0;
    // The returned time is inSegEndTime narrowed to float, not the frame time held in mTime.
    return {static_cast<float>(header.inSegEndTime), frame.mFreq.size(), ext.mWinLength, header.mSampleCount};
}

// Applies the same XG72 checks as the full restore, so both accept the same codes. The local
// buffers only serve to build StoredFrame; Get reads the cell directly.
uint32_t stored_frame_code(const Pelmar::SDIFFrame& stored) {
    FrameRestoreWork work;
    const StoredFrame in(stored, work);
    const SDIFMatrix& ints = in.required("XG72");
    in.require(ints.RowCount() >= 1 && ints.ColumnCount() == 10, "XG72");
    const uint32_t code = static_cast<uint32_t>(ints.Get<int>(0, 3));
    in.require(code == kReprAmpFreq || code == kReprAmpFreqSync, "XG72");
    return code;
}

void subsegment_control_values(BPFTable& table, int transposeMode, FrameHeaderBase& header) {
    const int n = header.origTimes.size();
    if (n < 2) return;
    const double first = header.origTimes[0];
    const double last = header.origTimes[n - 1];
    // Times may also run backwards. The flag then swaps which end takes the earlier side of a
    // jump, so both ends still read the value that holds inside the frame.
    const bool forward = last >= first;
    auto cents = [](double c) { return std::exp2(c / 1200.0); };
    std::vector<double> d(n), t0(n), t1(n), t2(n);
    for (int i = 0; i < n; ++i) {
        const double t = header.origTimes[i];
        // The frame's start takes a jump's later value, its end the earlier one.
        const bool earlier = i == 0 ? !forward : i == n - 1 ? forward : false;
        d[i] = table.valueAt(BPT_DILATION, t, earlier);
        t0[i] = cents(table.valueAt(BPT_TRANSPOSITION, t, earlier));
        t1[i] = cents(table.valueAt(BPT_TRANSPOSITION_NC, t, earlier));
        t2[i] = cents(table.valueAt(BPT_ENV_TRANSPOSITION, t, earlier));
    }
    header.pc_stretch_factors.resize(n - 1);
    for (int i = 0; i + 1 < n; ++i) {
        // Both are means over the two ends of the subsegment, r being the inverse of the mean
        // transposition. Dividing by r therefore multiplies by that mean: d = 1 and t0 = 2 at both
        // ends give r = 0.5 and s = 2.
        const double m = (d[i] + d[i + 1]) / 2.0;
        const double r = 2.0 / (t0[i] + t0[i + 1]);
        double s = m / r;
        // Mode 2 leaves the transposition out of the stretch; mode 1 does so only when it goes up,
        // where r is below 1. With d = 1, t0 = 2 gives s = 1 in mode 1, but t0 = 0.5 gives r = 2
        // and s = 0.5. FLT_EPSILON keeps rounding near r = 1 from changing the case.
        if (transposeMode == 2 || (transposeMode == 1 && r < 1.0 - FLT_EPSILON)) s = m;
        header.pc_stretch_factors[i] = s;
    }
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += t2[i];
    header.transp_ke_factor = sum / n;
    header.transp_factors.resize(n);
    // The NC part enters here but not in the stretch factors, which use t0 alone.
    for (int i = 0; i < n; ++i) header.transp_factors[i] = t0[i] * t1[i];
}
