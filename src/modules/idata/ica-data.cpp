/*
 * Plays stored spectral frames, read from an SDIF file or a binary stream, in the place of an
 * analysed sound input. The factory builds a module and opens it: a module without a predecessor
 * opens the source, while one with a predecessor takes its slot from that module. For SDIF input,
 * channel 0 fills the slots, so it has to be opened and run ahead of the other channels in each
 * step. A step reads one frame and checks its FFT size. Mode 7 then restores a complete saved
 * state, while the template modes place the frame in time, evaluate the control values and convert
 * the spectrum.
 */
#include "modules/idata/ica-data.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "modules/anaframe.h"
#include "modules/connexion.h"
#include "modules/idata/ica-data_file.h"
#include "modules/idata/icanal_sndio.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/outcallbacks.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

using namespace ica_data_detail;

namespace {

constexpr uint32_t kDataFileType = 5;
constexpr int kWavFormat = 0x010000;  // libsndfile's major format code of WAV

// 1200 cents make an octave: 1200 gives 2, 0 gives 1 and -1200 gives 0.5.
double ratio_of_cents(double cents) { return std::pow(2.0, cents / 1200.0); }

bool position_given(const TimePosition& p) { return p.hasSeconds() || p.hasSamples(); }

// The first sample of a window of W samples centred at position x. For an even window the
// centre lies half a sample off the grid: the window starts W / 2 samples before x rounded, which
// is rint(x - (W - 1) / 2) except at ties, where a time stored in single precision would land on
// either side of .5 from frame to frame and make the step jitter.
int64_t window_start(double x, int W) {
    // With W = 4 and x wavering around 10, 9.9999 and 10.0001 both round to 10 and start at 8;
    // subtracting 1.5 first would give 8.4999 and 8.5001, so starts 8 and 9.
    if (W % 2 == 0) return std::llrint(x) - W / 2;
    // For an odd window the half width is whole: W = 5 at x = 10 starts at 8 and covers 8 to 12.
    return std::llrint(x - (W - 1) / 2.0);
}

}  // namespace

const ClassTag& Module_Canal_Data::classTag() {
    // The address of this static object is the identity that castTo compares, so there has to be
    // just one per class; the text plays no part in the comparison.
    static const ClassTag tag{"Module_Canal_Data"};
    return tag;
}

Module_Canal_Data::Module_Canal_Data(Globals* settings, int channel, int track, uint32_t type)
    : Module_Canal_Base(settings, channel, track, type) {}

// Only what is present: the memory-fed channel has no file, no SDIF object and no clock.
Module_Canal_Data::~Module_Canal_Data() {
    horloge_free(mProgress);
    // Standard input belongs to the process and stays open.
    if (mBinary && mBinary != stdin) std::fclose(mBinary);
    // The two positions are released ahead of the SDIF object explicitly, whatever order the
    // members are declared in.
    mReadPos.reset();
    mDataBegin.reset();
    mSdif.reset();
}

void* Module_Canal_Data::castTo(const ClassTag& tag) {
    if (&tag == &classTag()) return this;
    // A tag of another class is passed up, so a cast to a parent class can still succeed.
    return Module_Canal_Base::castTo(tag);
}

// ---- Construction

void Module_Canal_Data::openData(InputParams& record, AnalysisParams& analysis, Module_Canal_Data* previous) {
    // The order of the steps matters: the data mode has to be known before the first header is
    // read, and window, hop, begin and end all follow from that header. The output frame comes
    // last because its size needs the FFT size of the file.
    Globals& g = *mGlobals;
    mFirstFrame = 1;
    mDescription = "module canal data";
    const char* name = record.mFileName ? record.mFileName : "stdin";
    // The name "stdin" is kept as it stands, so that the sound directory is not put in front of
    // it.
    mDataFileName = std::strcmp(name, "stdin") == 0 ? std::string("stdin") : applySoundDir(name);
    mSampleRate = record.mRateFactor > 0 ? record.mRateFactor : 0.0;
    mDuration = kUnknown;
    mFftSize = analysis.mFftSize;
    mLeader = previous ? previous : this;

    if (!previous) {
        mSdif = open_as_sdif(mDataFileName);
        if (mSdif) openSdif(record);
    } else {
        if (!previous->mSdif) fatal_key("ica:onechannel", mDataFileName.c_str());
        // Every channel of the run has a slot: channel 0 refused a run wider than the file.
        if (mChannel >= static_cast<int>(previous->mSlots.size()))
            fatal_key("ica-data:chanexceed", mDataFileName.c_str(), g.mNumChannels,
                      static_cast<int>(previous->mSlots.size()));
        // This points into the vector of the previous module: that module has to outlive this one,
        // and its mSlots must not be resized while the pointer is in use.
        mCurrent = &previous->mSlots[static_cast<size_t>(mChannel)];
        mDataMode = previous->mDataMode;
        mSampleRate = previous->mSampleRate;
    }
    if (!sdifInput()) openBinary(record);

    const bool fullFrames = mDataMode == 7 && sdifInput();
    // Modes 3 to 5 are accepted from either source, mode 7 from SDIF alone; everything else ends
    // the run here.
    if ((mDataMode < 3 || mDataMode > 5) && !fullFrames)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("ica-data:formaterror"));
    // Spectra stored in template modes carry neither peak lists nor a voiced/unvoiced frequency.
    if (!fullFrames && g.mZ && g.mAnalysis[0].mSynTr) fatal_key("ica-data:syntrneedsstate");
    if (!fullFrames && g.mZ && g.mProc.mRndForce) fatal_key("ica-data:rndforceneedsvuf");
    // Complex spectra are transposed by the resampler alone: the spectral-domain transposition
    // (-transmo 2, and -transmo 1 upward) moves peaks of amplitude and frequency, which these
    // frames do not carry, and would leave the sound as it is.
    if (mDataMode == 3 || mDataMode == 5) {
        const int transMode = analysis.mTransMode;
        const double highest = g.mBPF.readBPmaxval(BPT_TRANSPOSITION, BPT_TRANSPOSITION_NC, TotalTranspositionOp());
        // Both extremes are needed for mode 2: a function that only goes down has a maximum of 0
        // and shows up in its minimum. Mode 1 is refused for upward transposition alone, so there
        // the maximum is enough.
        const double lowest = g.mBPF.readBPminval(BPT_TRANSPOSITION, BPT_TRANSPOSITION_NC, TotalTranspositionOp());
        if ((transMode == 2 && (highest != 0.0 || lowest != 0.0)) || (transMode == 1 && highest > 0.0))
            fatal_key("ica-data:complextransmode", template_mode_name(mDataMode), transMode);
    }

    BinaryFrameHeader first;
    if (sdifInput()) {
        // The slots are filled once at opening to learn the window and bins; run() then uses this
        // same fill for its first frame instead of reading again.
        if (mChannel == 0) fillSlots(true);
        takeSlotFrame(first);
        if (mChannel == 0 && 2 * first.bins - 2 != mFftSize)
            fatal_key("ica-data:fftsizeinconsistent", 2 * first.bins - 2, mFftSize);
    } else {
        readFirstBinaryHeader();
        first = mFirstHeader;
    }
    // Bins run from 0 to half the FFT size inclusive: 513 bins give 2 * 513 - 2 = 1024.
    const int fileFft = 2 * first.bins - 2;

    if (position_given(record.mBegin) || position_given(record.mEnd))
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("ica-data:noselection"));

    const double rate = mSampleRate;
    const int W = first.window;
    if (!fullFrames) {
        // The begin is the centre of the first window, not its first sample; an even window has
        // its centre half a sample lower, hence the 0.5.
        const int64_t start = std::llrint(first.time * rate - 0.5 * ((W + 1) % 2));
        mBegin.samples = start;
        mBegin.seconds = static_cast<double>(start) / rate;
    } else if (mChannel == 0) {
        // The settings hold the begin of the analysed sound in seconds.
        mBegin.seconds = mStoredBegin;
        mBegin.samples = std::llrint(mStoredBegin * rate);
    }

    mWindowSize = W;
    // One hop before a window centred on sample 0: W = 1024 with an oversampling of 8 gives -(512
    // + 128) = -640, as rint(511.5) is 512.
    mPosition = -static_cast<int64_t>(std::rint((W - 1) / 2.0) + std::rint(W / g.mSynOversamp));
    mHop = std::rint(W / 8.0);

    // The file decides the FFT size. Channel 0 adopts it, with a message when the settings asked
    // for a different positive size; on a later channel a difference is fatal.
    if (analysis.mFftSize != fileFft) {
        if (mChannel != 0) fatal_key("ica-data:fftsizeinconsistent", analysis.mFftSize, fileFft);
        if (analysis.mFftSize > 0)
            print_param_line(lang_getmessage("ica-data:fftsizeneqparafile"), analysis.mFftSize, fileFft, fileFft);
    }
    if (mChannel == 0) analysis.mFftSize = fileFft;
    mFftSize = fileFft;

    // The settings take over the values of the file, so that what is set up from them afterwards
    // matches the stored frames.
    record.mRateFactor = rate;
    record.mStepSamples = mHop;
    record.mWindowSize = W;
    // A window longer than the FFT cannot come from a consistent analysis, so the run ends.
    if (mFftSize < W) {
        std::string text;
        format_string(text, "new_canal_data:: fftsize %d inconsistent (<) with windowsize %d\n", mFftSize, W);
        fatal_error("%s", text.c_str());
    }
    if (record.mInputIndex != mTrack) fatal_error("%s", "bug in new_canal_data:: track number does not match\n");

    // The window size is held in seconds: 1024 samples at 44100 Hz are about 0.0232 s.
    g.mBPF.setConstant(static_cast<BPTypeE>(BPT_WINSIZE_IN1 + mTrack), W / rate);
    g.initWindows(mTrack, rate);

    if (mChannel == 0) {
        if (sdifInput())
            findSdifEnd();
        else
            findBinaryEnd();
    } else {
        // The end is searched for once, by channel 0, and copied here.
        mEnd = previous->mEnd;
        mDuration = previous->mDuration;
    }

    if (mChannel == 0) {
        // The settings keep the address of mBegin, not a copy: this module has to live as long as
        // they use it.
        g.mFirstInputBegin = &mBegin;
        g.mInputRate = rate;
        // With an unknown duration the effective duration is 0 and the range end stays unset, so
        // kUnknown is never taken for a number of samples.
        const bool known = mDuration != kUnknown;
        g.mEffDuration = known ? static_cast<double>(mDuration) / rate : 0.0;
        g.mBPF.rangeStart = mBegin.seconds;
        g.mBPF.rangeEnd = known ? mEnd.seconds : TimePosition::kUnsetSeconds;
        // The sound output takes its channel layout from the input; a stored analysis has no sound
        // format of its own, so a sound made from it is written as floats, like the spectra.
        OutputParams& input = g.mOutput[1];
        const int count = g.mNumChannels;
        input.mFileName = "Input SoundFile Parameters";
        // One, two and four channels have codes of their own; other counts above one, such as 3 or
        // 6, share code 5.
        input.mChannelCode = count <= 1 ? 1 : count == 2 ? 2 : count == 4 ? 4 : 5;
        input.mSoundFormat = kWavFormat;
        input.mSampleBytes = 4;
        input.mSampleIsInt = 0;
    }

    if (fullFrames) {
        // The stored frames decide the representation the synthesis connects to.
        uint32_t code = 0;
        try {
            code = stored_frame_code(*mCurrent);
        } catch (const Pelmar::SDIFException& failure) {
            sdifFailure(failure, "new_canal_data");
        }
        try {
            // The frame type of the analysis, so that the synthesis finds the peak state it left.
            mOutFrame = new AnaFrame(mFftSize + 2, code);
        } catch (const std::bad_alloc& failure) {
            fatal_error(lang_getmessage("general:bad_alloc"), "new_canal_data", failure.what());
        }
    } else {
        mOutFrame = new_dataframe(mFftSize + 2, static_cast<uint32_t>(analysis.mSpectrumRep) & kReprMask, true);
    }
    mOutFrame->mHeader.mSampleRate = rate;
    mOutFrame->mWriter = this;
    mOutFrame->mKind = mType;
    mKind = kKindInput;
    mConnected = 1;
    if (record.mT != 0) {
        const double end = mDuration == kUnknown ? 0.0 : static_cast<double>(mDuration) / rate;
        mProgress = horloge_new(mBegin.seconds, end, 0, record.mT);
    }
    mModulation = InputModulation::create(g.mProc);
}

// ---- One step

int Module_Canal_Data::run(bool) {
    BinaryFrameHeader header;
    bool doubles = false;
    try {
        if (sdifInput()) {
            // The first frame is already in the slots from opening. mRefill forces a fill even
            // though the frame counts as the first.
            if (mChannel == 0 && (!mFirstFrame || mRefill)) {
                if (!fillSlots(false)) {
                    endOfData();
                    return kRunEnd;
                }
                mRefill = false;
            }
            const Pelmar::SDIFFrame& slot = *mCurrent;
            // An empty slot, or one whose first matrix has signature 0, means that this channel
            // has no more frames. The first frame is exempt from the test.
            if (!mFirstFrame && (slot.GetNbMatrix() == 0 || slot.GetMatrix(0u).GetSignature() == 0)) {
                endOfData();
                return kRunEnd;
            }
            if (mDataMode == 7) {
                restoreFrame(header);
            } else {
                takeSlotFrame(header);
                // Whether mDoubleData was filled tells convertData which of the two buffers holds
                // the spectrum.
                doubles = !mDoubleData.empty();
            }
        } else {
            // The first header was consumed at opening, so only its data remain to be read;
            // reading another header here would put the stream out of step.
            if (mFirstFrame) {
                header = mFirstHeader;
            } else if (mEnded || !readBinaryFrame(header, false)) {
                // mEnded is tested first, so a finished stream is not read again until a reset.
                endOfData();
                return kRunEnd;
            }
            // A header whose data cannot be read ends the sound; no partial frame is passed on.
            if (!readBinaryData(header.bins)) {
                endOfData();
                return kRunEnd;
            }
        }
    } catch (const Pelmar::SDIFException& failure) {
        sdifFailure(failure, "run_canal_data");
    } catch (const krv::KRVError&) {
        // The program's own errors pass unchanged, ahead of the general handler below.
        throw;
    } catch (const std::exception& failure) {
        fatal_error(lang_getmessage("general:exception"), "run_canal_data", failure.what());
    }

    // Checked ahead of placing and converting, because the output frame was sized for one FFT size
    // only.
    if (2 * header.bins - 2 != mFftSize) fatal_key("ica-data:fftsizediffers", mFftSize, 2 * header.bins - 2);
    if (mDataMode == 7) {
        placeRestoredFrame(header);
    } else {
        // placeFrame has to come first: controlValues reads the interval it writes to origTimes.
        placeFrame(header);
        controlValues();
        convertData(header.bins, doubles);
    }

    if (mProgress && !mOutFrame->mHeader.origTimes.empty()) {
        const auto& times = mOutFrame->mHeader.origTimes;
        horloge_settime(mProgress, static_cast<float>(times[times.size() - 1]));
        horloge_update(mGlobals, mProgress);
    }
    mFirstFrame = 0;
    return kRunFrame;
}

void Module_Canal_Data::restoreFrame(BinaryFrameHeader& header) {
    const FrameRestoreOptions options = frame_restore_options(*mGlobals, mTrack, mFftSize / 2 + 1);
    const RestoredFrame restored = restore_frame_state(*mCurrent, *mOutFrame, options, mRestoreWork);
    const Globals& g = *mGlobals;
    // A negative frequency means that the frame carries none. This can differ from frame to frame,
    // so it is tested at each one and not at opening.
    if (g.mZ && g.mProc.mRndForce && mOutFrame->mHeader.mExt.mVUFreq < 0) fatal_key("ica-data:rndforceneedsvuf");
    header.time = restored.time;
    header.bins = restored.bins;
    header.window = restored.windowSize;
    header.frameSize = restored.frameSize;
}

// A restored frame keeps its stored times and control values; "-syntr" evaluates the values
// again at its subsegment times.
void Module_Canal_Data::placeRestoredFrame(const BinaryFrameHeader& stored) {
    Globals& g = *mGlobals;
    FrameHeader& header = mOutFrame->mHeader;
    header.mEndOfData = 0;
    header.mSampleRate = mSampleRate;
    const int64_t s = window_start(stored.time * mSampleRate, stored.window);
    if (g.mAnalysis[0].mSynTr) {
        // Two times bound a plain frame, which is evaluated like a template frame; more than two
        // are subsegment times and get values of their own.
        if (header.origTimes.size() == 2)
            controlValues();
        else if (header.origTimes.size() > 2)
            subsegment_control_values(g.mBPF, g.mAnalysis[mTrack].mTransMode, header);
    }
    mPosition = s;
}

void Module_Canal_Data::endOfData() {
    mEnded = 1;
    mOutFrame->mHeader.mEndOfData = 1;
}

void Module_Canal_Data::placeFrame(const BinaryFrameHeader& stored) {
    FrameHeader& header = mOutFrame->mHeader;
    const double rate = mSampleRate;
    const double t = stored.time;
    const int W = stored.window;
    const int F = stored.frameSize;
    const int64_t s = window_start(t * rate, W);
    header.mEndOfData = 0;
    header.inSegEndTime = t;
    header.getExtHeader("Module_Canal_Data::run").mWinLength = W;
    header.mSampleCount = F;
    // With W = 1024 and a stored time at sample 512, the window covers 0 to 1023 and its centre is
    // 511.5.
    const double centre = t * rate - 0.5 * ((W + 1) % 2);
    auto& interval = header.origTimes;
    if (mFirstFrame) {
        // No frame precedes the first, so its interval is empty and its step is nominal: W / 8, or
        // 128 for W = 1024.
        interval.resize(2);
        interval[0] = interval[1] = centre / rate;
        header.frameStep = header.inframeStep = W / 8.0;
        mRunningTime = interval[1];
    } else {
        interval.resize(2);
        // The interval starts where the previous frame ended, so origTimes has to survive from one
        // step to the next.
        interval[0] = interval[1];
        // The stored time, on the grid of the frame centres. The sound's last frame holds fewer
        // samples than its window, but its time is already the end of the sound, not its centre.
        interval[1] = centre / rate;
        // Signed, so that stored times running backward give a negative step: going from start 128
        // to start 0 gives -128, while frameStep is 128.
        header.inframeStep = static_cast<double>(s - mPosition);
        header.frameStep = std::fabs(header.inframeStep);
        // Adding up distances keeps mTime from decreasing even when the stored times go back.
        mRunningTime += std::fabs(interval[1] - interval[0]);
    }
    header.mTime = mRunningTime;
    // Updated last, since the step above needs the start of the previous window.
    mPosition = s;
}

// The transformation values of the command line over the frame's interval, as a sound input
// gives them: at a break of a function the frame end takes the value before it.
void Module_Canal_Data::controlValues() {
    Globals& g = *mGlobals;
    BPFTable& table = g.mBPF;
    FrameHeader& header = mOutFrame->mHeader;
    const double t0 = header.origTimes[0];
    const double t1 = header.origTimes[1];
    const bool backward = t1 < t0;
    // The flag chooses the side of a break and is swapped for backward intervals, so that both
    // ends take values belonging to the inside of the interval.
    auto at0 = [&](BPTypeE type) { return table.valueAt(type, t0, backward); };
    auto at1 = [&](BPTypeE type) { return table.valueAt(type, t1, !backward); };
    const double d0 = at0(BPT_DILATION), d1 = at1(BPT_DILATION);
    double tr0 = ratio_of_cents(at0(BPT_TRANSPOSITION)), tr1 = ratio_of_cents(at1(BPT_TRANSPOSITION));
    const double nc0 = ratio_of_cents(at0(BPT_TRANSPOSITION_NC)), nc1 = ratio_of_cents(at1(BPT_TRANSPOSITION_NC));
    double env0 = ratio_of_cents(at0(BPT_ENV_TRANSPOSITION)), env1 = ratio_of_cents(at1(BPT_ENV_TRANSPOSITION));
    const double m = (d0 + d1) / 2;
    // The modulation has to act before R and S are derived from the transposition. The NC ratios
    // are not handed to it.
    if (mModulation) {
        mModulation->redrawIfDue();
        mModulation->apply(t0, t1, m, tr0, tr1, env0, env1);
    }
    const double R = 2 / (tr0 + tr1);  // mean inverse transposition
    // Transposing by resampling changes the length, and the stretch makes up for it: with m = 1
    // and both ratios 2, R is 0.5 and S is 2.
    double S = m / R;
    const int mode = g.mAnalysis[mTrack].mTransMode;
    // Here the transposition is done on the spectrum and leaves the length alone, so only the
    // dilation counts. The epsilon keeps a ratio of 1 with rounding error from passing for an
    // upward transposition.
    if (mode == 2 || (mode == 1 && R < 1 - FLT_EPSILON)) S = m;
    header.pc_stretch_factors.resize(1);
    header.pc_stretch_factors[0] = S;
    header.transp_ke_factor = (env0 + env1) / 2;
    header.transp_factors.resize(2);
    // The NC ratios enter the factors but not S, so they do not affect the stretch.
    header.transp_factors[0] = tr0 * nc0;
    header.transp_factors[1] = tr1 * nc1;
    header.mSampleRate = mSampleRate;
}

void Module_Canal_Data::convertData(int bins, bool doubles) {
    DataFrame& frame = *mOutFrame;
    const uint32_t requested = frame.mCode & kReprMask;
    const bool ampFreq = requested == kReprAmpFreq || requested == kReprAmpFreqSync;
    // Mode 4 data are marked as plain amplitude and frequency even when the synchronous form was
    // requested. The conversion below still receives the original request.
    if (ampFreq && mDataMode == 4) frame.mCode = (frame.mCode & ~kReprMask) | kReprAmpFreq;
    frame.resize(2 * bins);
    std::vector<float> scratch;
    if (ampFreq) {
        frame.mFreq.resize(bins);
    } else {
        frame.mFreq.resize(0);
    }
    float* freq = ampFreq ? frame.mFreq.data() : nullptr;
    const uint32_t code =
        doubles ? convert_stored_spectrum(mDataMode, requested, mDoubleData.data(), bins, frame.mData.data(), freq)
                : convert_stored_spectrum(mDataMode, requested, mFloatData.data(), bins, frame.mData.data(), freq);
    // Code 0 means that no conversion exists from the stored mode to the requested representation.
    if (code == 0)
        fatal_key("ica-data:notyet", lang_getmessage(representation_key(requested)), template_mode_name(mDataMode));
}

[[noreturn]] void Module_Canal_Data::sdifFailure(const Pelmar::SDIFException& failure, const char* context) const {
    const std::string& file = failure.GetFileName();
    fatal_error(lang_getmessage("general:sdifexception"), context, file.empty() ? "unknown" : file.c_str(),
                failure.what());
}

// ---- Printing and reset

void Module_Canal_Data::printParams() {
    // The fallback of 1 avoids a division by zero when no rate is known.
    const double rate = mSampleRate > 0 ? mSampleRate : 1.0;
    print_info("\n%s\n", lang_getmessage("ica-data:moduletype"));
    print_param_line(lang_getmessage("ica:datafilename"), mDataFileName.c_str());
    print_param_line(lang_getmessage("ica:increment"), mHop);
    print_param_line(lang_getmessage("ica:track"), mTrack + 1);
    print_param_line(lang_getmessage("ica:M"), mWindowSize);
    print_param_line(lang_getmessage("ica-data:nchans"), mFftSize / 2 + 1);
    print_param_line(lang_getmessage("icanal:duration"), static_cast<double>(mDuration) / rate,
                     static_cast<long long>(mDuration));
    print_param_line(lang_getmessage("icanal:start"), mBegin.seconds, static_cast<long long>(mBegin.samples));
    print_param_line(lang_getmessage("icanal:end"), mEnd.seconds, static_cast<long long>(mEnd.samples));
}

void Module_Canal_Data::reset() {
    // Makes the next step start a fresh interval and running time instead of measuring from the
    // last frame played.
    mFirstFrame = 1;
    mEnded = 0;
    mGlobals->mChannelResetCounts = 0;
    // The output frame may not exist yet if opening has not reached it.
    if (mOutFrame) mOutFrame->mHeader.mEndOfData = 0;
    try {
        rewindData();
    } catch (const Pelmar::SDIFException& failure) {
        sdifFailure(failure, "run_canal_data");
    }
    if (mModulation) mModulation->restart();
}

// ---- Factory

Module* new_canal_data(Globals* settings, InputParams* record, AnalysisParams* analysis, Module*& previous,
                       int channel, int track) {
    Module_Canal_Data* module = nullptr;
    try {
        module = new Module_Canal_Data(settings, channel, track, kDataFileType);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_canal_data", failure.what());
    }
    // Holds the module while it is being opened: if openData throws, it is deleted on the way out.
    // The raw pointer stays valid inside the handlers below.
    std::unique_ptr<Module> owned(module);
    try {
        module->openData(*record, *analysis, module_cast<Module_Canal_Data>(previous));
    } catch (const Pelmar::SDIFException& failure) {
        module->sdifFailure(failure, "new_canal_data");
    } catch (const krv::KRVError&) {
        throw;
    } catch (const std::exception& failure) {
        fatal_error(lang_getmessage("general:exception"), "new_canal_data", failure.what());
    }
    previous = module;
    return owned.release();
}
