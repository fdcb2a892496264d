/*
 * Feeds the analysis from frames or spectra that an embedding host leaves in the settings object.
 * ICanalSpecData handles the hand-over for two frame channels: run() finds a host pointer in
 * mHostFrames, has the derived copyFrame() copy it into the channel's own output frame, and clears
 * the slot. ICanalFftFrame copies one frame per step, while ICanalDataFrame can merge several
 * sub-frames and keeps a running time. Module_Canal_Data_Mem instead reads a bare spectrum from
 * mHostSpectrum and builds the header itself. The constructors fit the transform size before they
 * create the output frame, whose size depends on it.
 */
#include "modules/idata/memana/icanal-specdata.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "modules/connexion.h"
#include "modules/fftframe.h"
#include "modules/idata/icanal_report.h"
#include "modules/idata/memana/host_frame_ext.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::InternalError;
using krv_2_99_94::ParameterError;

namespace {

constexpr uint32_t kFftFrameType = 6;
constexpr uint32_t kDataFrameType = 7;
constexpr uint32_t kDataMemType = 4;
constexpr int kInfoTransient = 1;

double ratio_of_cents(double cents) { return std::pow(2.0, cents / 1200.0); }

// The smallest power of two not below the largest window, with the pending doublings; a size
// given explicitly that is too small is enlarged with a warning.
void fit_fft_size(AnalysisParams& analysis, const InputParams& record, double rate, int window = 0) {
    const int largest = std::max({window, record.mWindowSizeMax, static_cast<int>(std::rint(rate * record.mWindowSecondsMax))});
    if (analysis.mFftSize >= largest) return;
    const int old = analysis.mFftSize;
    int size = 1;
    while (size < largest) size *= 2;
    if (analysis.mFftNp > 0) {
        // A largest window of 1500 gives 2048, and two pending doublings make it 8192. The count
        // is cleared so that they are not applied a second time.
        size <<= analysis.mFftNp;
        analysis.mFftNp = 0;
    }
    analysis.mFftSize = size;
    // A negative mFftNp marks an explicit size; after doublings the count is 0 and no warning
    // appears.
    if (analysis.mFftNp < 0) icanal_detail::warning_key("leccmd:Mtoobig", largest, old, size);
}

void set_begin(Globals& g, int channel, TimePosition& begin, TimePosition& end) {
    begin.seconds = 0.0;
    begin.samples = 0;
    end = TimePosition();
    // The settings keep the address of channel 0's begin position, so that module must outlive
    // their use of it.
    if (channel != 0) return;
    g.mFirstInputBegin = &begin;
    g.mBPF.rangeStart = 0.0;
    g.mBPF.rangeEnd = kUnsetTime;
}

void copy_frame_ext(const Globals& g, FrameExtHeader& ext) {
    if (const FloatTripleVectors* values = g.mFrameExt.get()) {
        ext.mvFloatExt = values->floats;
        ext.mvTripleExt = values->triples;
    }
}

}  // namespace

double memory_input_rate(const InputParams& record, int track, const char* context) {
    if (record.mRateFactor > 0) return record.mRateFactor;
    std::string text;
    format_string(text, lang_getmessage("ica-num-mem:norate"), track == 0 ? "-R" : "-r");
    throw ParameterError(context, text, -1);
}

void set_memory_output_defaults(Globals& g, InputParams& record, bool channelSelected) {
    OutputParams& defaults = g.mOutput[1];
    defaults.mFileName = "Default Output SoundFile Parameters";
    const int count = std::max(1, g.mNumChannels);
    if (channelSelected) {
        record.mOutChannelCount = 1;
        defaults.mChannelCode = 1;
    } else {
        record.mOutChannelCount = count;
        // One, two and four channels have their own code; other counts, such as 3 or 6, get 5.
        defaults.mChannelCode = count == 1 ? 1 : count == 2 ? 2 : count == 4 ? 4 : 5;
    }
    defaults.mSoundFormat = 0;
    defaults.mSampleBytes = 4;
    defaults.mSampleIsInt = 0;
    g.mOutput[0].mFileName = "-";
}

// ---- ICanalSpecData

ICanalSpecData::ICanalSpecData(Globals* settings, int channel, int track, uint32_t type, InputParams& record)
    : Module_Canal_Base(settings, channel, track, type), mRecord(record) {
    Globals& g = *settings;
    mKind = kKindInput;
    mSampleRate = memory_input_rate(record, track, "ICanalSpecData::ICanalSpecData::");
    mFormat = type == kFftFrameType ? 7936 : 0;
    if (record.mWindowSize > 0)
        g.mBPF.setConstant(static_cast<BPTypeE>(BPT_WINSIZE_IN1 + track), record.mWindowSize / mSampleRate);
    // Has to happen in the base constructor, because the derived ones create their frames with
    // mFftSize + 2 values.
    fit_fft_size(g.mAnalysis[track], record, mSampleRate);
    set_memory_output_defaults(g, record, record.mChannelGiven);
    set_begin(g, channel, mBegin, mEnd);
}

ICanalSpecData::~ICanalSpecData() = default;

DataFrame* ICanalSpecData::connect(DataFrame*) {
    throw InternalError("ICanalSpecData::connect", " connect should never be called for an input module", -1);
}

void ICanalSpecData::reset() { mGlobals->mChannelResetCounts = 0; }

int ICanalSpecData::run(bool) {
    Globals& g = *mGlobals;
    std::vector<DataFrame*>& slots = g.mHostFrames[mTrack];
    // A waiting frame is delivered before the end of input is looked at, so one handed over
    // together with mHostInputDone is not lost. Without a frame the answer is kRunNeedInput until
    // the host is done.
    if (static_cast<int>(slots.size()) > mChannel && slots[static_cast<size_t>(mChannel)]) {
        copyFrame();
        slots[static_cast<size_t>(mChannel)] = nullptr;
        mOutFrame->mHeader.mEndOfData = 0;
        return kRunFrame;
    }
    if (!g.mHostInputDone) return kRunNeedInput;
    mOutFrame->mHeader.mEndOfData = 1;
    return kRunEnd;
}

// Turns the output frame into a copy of the host's while keeping its own writer, readers and
// limit. The size is checked before anything is overwritten, so a frame that is too large leaves
// the output as it was.
void ICanalSpecData::takeHostFrame(const DataFrame& host, const char* caller) {
    DataFrame& out = *mOutFrame;
    int size = host.mData.size();
    if (host.mTag == kFrameFft) {
        const auto& fft = static_cast<const FftFrame&>(host);
        // Each complex bin counts as two values: a 1024-point transform has 513 bins, or 1026
        // values, which just fits a frame made for mFftSize + 2.
        size = std::max({size, fft.mAmpPhase.size(), 2 * fft.mCplx.size()});
    }
    if (size > out.mLimit) {
        std::string text;
        format_string(text, "%s host frame of %d values exceeds the channel's frame limit of %d\n", caller, size,
                      out.mLimit);
        throw InternalError(text, -1);
    }
    // The host's writer and readers belong to its own graph, if any: never into ours.
    Module* writer = out.mWriter;
    std::vector<Module*> readers = out.mReaders;
    const int32_t limit = out.mLimit;
    out.assignTo(host);
    out.mWriter = writer;
    out.mReaders = std::move(readers);
    out.mLimit = limit;
}

// ---- ICanalFftFrame

ICanalFftFrame::ICanalFftFrame(Globals* settings, int channel, int track, InputParams& record)
    : ICanalSpecData(settings, channel, track, kFftFrameType, record) {
    Globals& g = *settings;
    auto* frame = new FftFrame(g.mAnalysis[track].mFftSize + 2);
    mOutFrame = frame;
    frame->mWriter = this;
    frame->mHeader.mSampleRate = mSampleRate;
    frame->mKind = mType;
    mDescription = "spectral data memory input module";
    load_vuf_table(g, g.mVufBpf[track], record.mVufFile, channel, 0.0);
}

void ICanalFftFrame::printParams() { print_info("\n%s\n", lang_getmessage("ica-dataspec:moduletype")); }

void ICanalFftFrame::copyFrame() {
    Globals& g = *mGlobals;
    DataFrame*& slot = g.mHostFrames[mTrack][static_cast<size_t>(mChannel)];
    if (!slot) throw InternalError("ICanalFftFrame::copyFrame input pointer is zero", -1);
    if (slot->mTag != kFrameFft) {
        std::string text;
        format_string(text, "ICanalFftFrame::copyFrame input pointer with frame tag not supported %d\n", slot->mTag);
        throw InternalError(text, -1);
    }
    takeHostFrame(*slot, "ICanalFftFrame::copyFrame");
    slot = nullptr;
    // A negative mHostHop leaves the step that came with the host's frame.
    if (g.mHostHop >= 0) mOutFrame->mHeader.frameStep = g.mHostHop;
}

// ---- ICanalDataFrame

ICanalDataFrame::ICanalDataFrame(Globals* settings, int channel, int track, InputParams& record)
    : ICanalSpecData(settings, channel, track, kDataFrameType, record) {
    Globals& g = *settings;
    auto* frame = new DataFrameAna(g.mAnalysis[track].mFftSize + 2, 0);
    mOutFrame = frame;
    frame->mWriter = this;
    frame->mHeader.mSampleRate = mSampleRate;
    frame->mKind = mType;
    mDescription = "analysis data memory input module";
    mFirstFrame = 1;
    mAccumulatedTime = mLastTime = 0.0;
    g.initWindows(track, mSampleRate);
}

void ICanalDataFrame::printParams() { print_info("\n%s\n", lang_getmessage("ica-dataframe:moduletype")); }

void ICanalDataFrame::reset() {
    ICanalSpecData::reset();
    mAccumulatedTime = mLastTime = 0.0;
    // The next frame then restarts the running time at 0 and is not merged with phases from before
    // the reset.
    mFirstFrame = 1;
}

// Sets the sync offset of each bin to 1 and describes the frame as a transient, for steps whose
// sub-frames give no continuous phase. A complete transient description already in the header is
// kept, and frames in another representation are left alone.
void ICanalDataFrame::markNewStart() {
    DataFrame& out = *mOutFrame;
    if ((out.mCode & kReprMask) != kReprAmpFreqSync) return;
    const int bins = out.mData.size() / 2;
    out.mvPhSyncOffset.resize(bins);
    std::fill(out.mvPhSyncOffset.begin(), out.mvPhSyncOffset.end(), int8_t(1));
    FrameExtHeader& ext = out.mHeader.getExtHeader("ICanalDataFrame::copyFrame");
    if (ext.mInfo == kInfoTransient && ext.mSpecInfo.size() >= 4) return;
    float largest = 0.0f;
    for (int i = 0; i < out.mRealView.size(); ++i)
        if (i == 0 || out.mRealView[i] > largest) largest = out.mRealView[i];
    const float running = static_cast<float>(out.mHeader.inSegEndTime);
    ext.mInfo = kInfoTransient;
    ext.mSpecInfo.resize(4);
    ext.mSpecInfo[0] = running;
    ext.mSpecInfo[1] = running;
    ext.mSpecInfo[2] = 1.0f;
    ext.mSpecInfo[3] = ext.mNormFact * largest;
}

// The sub-frames of a step lie one after another in the slots, each with a slot per channel. The
// last is already in the output frame; the earlier ones add their step length alone when there is
// nothing to merge, lead to a new start around silence, or have their bin frequencies merged in.
void ICanalDataFrame::foldSubFrames(std::vector<DataFrame*>& slots, int last, int channels, bool wasSilent,
                                    const DataFrame& host) {
    DataFrame& out = *mOutFrame;
    FrameHeader& header = out.mHeader;
    std::vector<size_t> earlier;
    // With two channels and six slots, channel 1 has last = 5 and collects slots 1 and 3; empty
    // slots are passed over.
    for (int s = mChannel; s < last; s += channels)
        if (slots[static_cast<size_t>(s)]) earlier.push_back(static_cast<size_t>(s));

    if (out.mFreq.size() == 0 || out.mZeroFrame) {
        for (size_t s : earlier) {
            header.inframeStep += slots[s]->mHeader.inframeStep;
            slots[s] = nullptr;
        }
        return;
    }
    bool silentEarlier = false;
    for (size_t s : earlier) silentEarlier = silentEarlier || slots[s]->mZeroFrame;
    if (silentEarlier || mFirstFrame || wasSilent) {
        markNewStart();
        return;
    }

    // Merge the bin frequencies through their phase advances.
    const int bins = out.mFreq.size();
    const double rate = mSampleRate;
    const double nearNyquist = rate / 2 - 0.001;
    // Counts the sub-frames whose last bin lies below half the rate by more than 0.001 Hz; whether
    // the count is odd decides that bin's final value.
    int below = out.mFreq[bins - 1] < nearNyquist ? 1 : 0;
    double advance = header.inframeStep;
    std::vector<double> sum(static_cast<size_t>(bins));
    // Frequency times step in samples; dividing by the rate later turns the sum into cycles. At
    // 48000 Hz, 480 Hz and 500 Hz over 128 samples each add up to about 2.613 cycles.
    for (int i = 0; i < bins; ++i) sum[static_cast<size_t>(i)] = out.mFreq[i] * advance;
    for (size_t s : earlier) {
        const DataFrame& sub = *slots[s];
        slots[s] = nullptr;
        const double a = sub.mHeader.inframeStep;
        // A sub-frame without advance adds no phase, and its last bin is not counted in below
        // either.
        if (a == 0) continue;
        if (sub.mFreq.size() < bins) {
            std::string text;
            format_string(text,
                          "ICanalDataFrame::copyFrame sub-frame of slot %d has %d bin frequencies, the frame has %d\n",
                          static_cast<int>(s), sub.mFreq.size(), bins);
            throw InternalError(text, -1);
        }
        for (int i = 0; i < bins; ++i) sum[static_cast<size_t>(i)] += a * sub.mFreq[i];
        if (sub.mFreq[bins - 1] < nearNyquist) ++below;
        advance += a;
    }
    header.inframeStep = advance;
    // The conversion back to frequencies divides by advance, so without a positive one the last
    // sub-frame's own frequencies are used.
    if (advance <= 0) {
        out.mFreq = host.mFreq;
        return;
    }
    const double fftSize = 2.0 * (bins - 1);
    for (int i = 0; i < bins; ++i) {
        const double centre = i * advance / fftSize;               // cycles of the bin centre over the advance
        const double excess = sum[static_cast<size_t>(i)] / rate - centre;  // accumulated cycles beyond it
        // Drops whole cycles and keeps the excess nearest to the bin centre. Bin 10 of a
        // 1024-point transform over 256 samples has its centre at 2.5 cycles: a sum of 2.613 keeps
        // its excess of 0.113 and gives 490 Hz at 48000 Hz, while a sum of 3.2 wraps from 0.7 to
        // -0.3 and gives 412.5 Hz.
        const double wrapped = excess - std::round(excess);
        out.mFreq[i] = static_cast<float>((wrapped + centre) * rate / advance);
    }
    // An odd count leaves the last bin just below half the rate, 23999.9 at 48000 Hz; an even one
    // gives exactly 24000.
    out.mFreq[bins - 1] = static_cast<float>(below % 2 ? rate / 2 - 0.1 : rate / 2);
    // The cast holds because the constructor made the output frame a DataFrameAna.
    if ((host.mTag == kFrameAna || host.mTag == kFrameAnaFrame) && !mFirstFrame)
        static_cast<DataFrameAna&>(out).unwrapPeakFrequencies(static_cast<int>(fftSize));
}

// Derives dilation and transposition from the tables when the host has not given the segment. The
// segment begins at mAccumulatedTime, where the previous frame ended, so copyFrame() must call
// this before it adds the new step.
void ICanalDataFrame::rebuildSegment() {
    Globals& g = *mGlobals;
    FrameHeader& header = mOutFrame->mHeader;
    BPFTable& table = g.mBPF;
    if (g.mHostHop >= 0) header.frameStep = g.mHostHop;
    const double a = mAccumulatedTime;
    const double b = a + header.frameStep / mSampleRate;
    const double d0 = table.valueAt(BPT_DILATION, a, false);
    const double d1 = table.valueAt(BPT_DILATION, b, true);
    const double t0 = ratio_of_cents(table.valueAt(BPT_TRANSPOSITION, a, false));
    const double t1 = ratio_of_cents(table.valueAt(BPT_TRANSPOSITION, b, true));
    const double e0 = ratio_of_cents(table.valueAt(BPT_ENV_TRANSPOSITION, a, false));
    const double e1 = ratio_of_cents(table.valueAt(BPT_ENV_TRANSPOSITION, b, true));
    double dilation = (d0 + d1) / 2;
    const double c = 2 / (t0 + t1);
    const int mode = g.mAnalysis[0].mTransMode;
    // Dividing by c multiplies by the mean transposition. Mode 0 does so in every case, mode 1
    // only if that mean is about 1 or lower. An octave up has c = 0.5, so a dilation of 1 becomes
    // 2 in mode 0 and stays 1 in mode 1; an octave down has c = 2 and gives 0.5 in both.
    if (mode == 0 || (mode == 1 && c > 1 - FLT_EPSILON)) dilation /= c;
    header.pc_stretch_factors.resize(1);
    header.pc_stretch_factors[0] = dilation;
    header.transp_factors.resize(2);
    header.transp_factors[0] = t0;
    header.transp_factors[1] = t1;
    header.transp_ke_factor = (e0 + e1) / 2;
}

void ICanalDataFrame::copyFrame() {
    Globals& g = *mGlobals;
    std::vector<DataFrame*>& slots = g.mHostFrames[mTrack];
    const int channels = std::max(1, g.mNumChannels);
    const int count = static_cast<int>(slots.size());
    if (count % channels != 0) {
        std::string text;
        format_string(text, "ICanalDataFrame::copyFrame %d frame slots do not divide among %d channels\n", count,
                      channels);
        throw InternalError(text, -1);
    }
    const int last = mChannel + count - channels;
    DataFrame* host = slots[static_cast<size_t>(last)];
    if (!host) throw InternalError("ICanalDataFrame::copyFrame input pointer is zero", -1);
    DataFrame& out = *mOutFrame;
    // Describes the previous output frame, so it must be read before takeHostFrame() overwrites
    // the flag.
    const bool wasSilent = out.mZeroFrame;
    takeHostFrame(*host, "ICanalDataFrame::copyFrame");
    if (count > channels) foldSubFrames(slots, last, channels, wasSilent, *host);

    FrameHeader& header = out.mHeader;
    if (!g.mHostSegmentGiven && g.mAnalysis[0].mSynTr) rebuildSegment();
    header.mVecF = g.mHostUserData;
    copy_frame_ext(g, header.getExtHeader("ICanalDataFrame::copyFrame"));

    if (mFirstFrame) {
        mAccumulatedTime = 0.0;
        mFirstFrame = 0;
    } else {
        mAccumulatedTime += header.frameStep / mSampleRate;
    }
    header.inSegEndTime = mAccumulatedTime;
    mLastTime = header.mTime;
}

// ---- Module_Canal_Data_Mem

Module_Canal_Data_Mem::Module_Canal_Data_Mem(Globals* settings, InputParams& record, AnalysisParams& analysis,
                                             int channel, int track)
    : Module_Canal_Data(settings, channel, track, kDataMemType), mRecord(record) {
    Globals& g = *settings;
    mDescription = "module canal data";
    mFirstFrame = 1;
    mDataFileName.assign(1, '-');  // not from a literal: GCC 12 warns falsely on that copy
    if (record.mInputIndex != track) fatal_error("%s", "bug in new_canal_data_mem :: track number does not match\n");
    mSampleRate = memory_input_rate(record, track, "Module_Canal_Data_Mem::Module_Canal_Data_Mem::");
    set_begin(g, channel, mBegin, mEnd);
    mDataMode = 5;
    mWindowSize = record.mWindowSize;
    // Without "-N" nothing else sets the size: a spectrum holds at least one window.
    fit_fft_size(analysis, record, mSampleRate, mWindowSize);
    mFftSize = analysis.mFftSize;
    g.mBPF.setConstant(static_cast<BPTypeE>(BPT_WINSIZE_IN1 + track), mWindowSize / mSampleRate);
    g.initWindows(track, mSampleRate);
    analysis.mSpectrumRep = 256;
    mOutFrame = new_dataframe(mFftSize + 2, kReprComplex, true);
    mOutFrame->mHeader.mSampleRate = mSampleRate;
    mOutFrame->mWriter = this;
    mOutFrame->mKind = mType;
    mKind = kKindInput;
    mConnected = 1;
    reset();
}

void Module_Canal_Data_Mem::reset() {
    Globals& g = *mGlobals;
    mFirstFrame = 1;
    const double hop = std::rint(mWindowSize / 8.0);
    mHop = hop;
    // run() adds a hop before it uses the position, so the start lies early by a hop. A centred
    // window of 1024 with the automatic step starts at -128 - 512 = -640, as rint() takes 511.5 to
    // the even 512. The first run() then reaches -512 and a time of (511.5 - 512) / rate, half a
    // sample before 0.
    mPosition = static_cast<int64_t>(-hop - (mRecord.mCentred ? std::rint((mWindowSize - 1) / 2.0) : 0.0));
    if (mRecord.mStepAuto) mRecord.mStepSamples = hop;
    norvix::Vector<float>& spectrum = g.mHostSpectrum[mTrack];
    spectrum.resize(mFftSize + 2);
    std::fill(spectrum.begin(), spectrum.end(), 0.0f);
    g.mMemDataHop[mTrack] = static_cast<int>(std::rint(mRecord.mStepSamples));
    g.mMemDataStarted[0][mTrack] = g.mMemDataStarted[1][mTrack] = true;
}

int Module_Canal_Data_Mem::run(bool) {
    Globals& g = *mGlobals;
    DataFrame& frame = *mOutFrame;
    FrameHeader& header = frame.mHeader;
    const double rate = mSampleRate;
    const int hop = g.mMemDataHop[mTrack];
    // The end is passed on in the header alone; the return value is kRunFrame even then.
    header.mEndOfData = g.mHostInputDone;
    mPosition += hop;
    header.mTime = ((mWindowSize - 1) * 0.5 + static_cast<double>(mPosition)) / rate;
    header.frameStep = header.inframeStep = hop;
    header.mSampleCount = mWindowSize;
    header.getExtHeader("Module_Canal_Data_Mem::run").mWinLength = mWindowSize;
    auto& interval = header.origTimes;
    if (mFirstFrame) {
        interval.resize(2);
        header.inSegEndTime = interval[1];
    } else {
        interval[0] = interval[1];
        // The centre of an even window falls between two samples, so half a sample is taken off: a
        // window of 1024 at position 0 gives sample 511, not 511.5. An odd window has a whole
        // centre already and loses nothing.
        interval[1] = (rate * header.mTime - ((mWindowSize + 1) % 2) / 2.0) / rate;
        header.inSegEndTime += interval[1] - interval[0];
    }
    header.mSampleRate = rate;
    const norvix::Vector<float>& spectrum = g.mHostSpectrum[mTrack];
    // The size is the smaller of the host's spectrum and the frame's limit. It must be set before
    // the copy, which takes its length from the frame and so stays within both buffers.
    frame.resize(std::min(spectrum.size(), frame.mLimit));
    std::copy(spectrum.begin(), spectrum.begin() + frame.mData.size(), frame.mData.begin());
    mFirstFrame = 0;
    return kRunFrame;
}

void Module_Canal_Data_Mem::printParams() {
    print_info("\n%s\n", lang_getmessage("ica-datamem:moduletype"));
    print_param_line(lang_getmessage("ica:datafilename"), mDataFileName.c_str());
    print_param_line(lang_getmessage("ica:M"), mWindowSize);
    print_param_line(lang_getmessage("ica-data:nchans"), mFftSize / 2 + 1);
}

// ---- Factories

namespace {

template <class Make>
Module* make_or_fail(const char* name, Make make) {
    // Turns a failed allocation into the end of the run, naming the factory; other exceptions from
    // the constructors pass through to the caller.
    try {
        return make();
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), name, failure.what());
    }
}

}  // namespace

Module* new_canal_specdata(Globals* settings, int channel, int track, InputParams* record) {
    return make_or_fail("new_canal_specdata", [&] { return new ICanalFftFrame(settings, channel, track, *record); });
}

Module* new_canal_analysisdata(Globals* settings, int channel, int track, InputParams* record) {
    return make_or_fail("new_canal_analysisdata",
                        [&] { return new ICanalDataFrame(settings, channel, track, *record); });
}

Module* new_canal_data_mem(Globals* settings, InputParams* record, AnalysisParams* analysis, int channel, int track) {
    return make_or_fail("new_canal_data_mem",
                        [&] { return new Module_Canal_Data_Mem(settings, *record, *analysis, channel, track); });
}
