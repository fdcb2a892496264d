// The synthesis module itself: factory, construction from the settings, connection, parameter
// printout, reset and destruction. The run, the insertion, the decoding and the peak-region
// mapping live in the synthese_*.cpp files beside this one.
#include "modules/synthesis/synthese.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "dsp/krv_window.h"
#include "dsp/spekra_fft.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "modules/analysis/peaks/peakprocessor.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/brkpoint.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::OutOfMemory;
using krv_2_99_94::ParameterError;

namespace {

// Representation code of a frame that holds samples instead of a spectrum. connect() refuses an
// input that carries it and gives it to the module's own output frame.
constexpr uint32_t kSignalCode = 4096;

// The smallest and largest value of a break-point function over the analysed range; the
// neutral value when no function was set up.
void range_of(BPFTable& table, BPTypeE type, double neutral, double& smallest, double& largest) {
    // With an empty slot the table is not read at all, and both ends become the neutral value. A
    // printout without a dilation function therefore shows 1 to 1.
    if (table.slots[type].empty()) {
        smallest = largest = neutral;
        return;
    }
    smallest = table.readBPminval(type);
    largest = table.readBPmaxval(type);
}

}  // namespace

// Just the allocation failure is translated here. A ParameterError raised by the constructor
// passes through unchanged, and the new expression frees the storage in both cases.
Module_Synthese* new_synthetiseur(Globals* settings, int channel) {
    Module_Synthese* module = nullptr;
    try {
        module = new Module_Synthese(settings, channel);
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("new_synthetiseur");
    }
    module->mDescription = "module de synthese";
    module->mKind = kKindPlain;
    return module;
}

// Copies the settings into members and leaves whatever depends on the transform size or the sample
// rate to connect(), because neither is known yet. A bad setting raises ParameterError from here.
Module_Synthese::Module_Synthese(Globals* settings, int channel) : Module(settings, channel, 0, kType) {
    Globals& g = *settings;
    // Built with zero sizes as a placeholder. connect() gives it the sample rate and its limit
    // once the FFT size is known, and does so when shape-invariant mode is on.
    mShapeFrame = std::make_unique<SynthFrame>(this, 0, 0, 0, 0.0);

    mStartPos = g.mFirstInputBegin && g.mFirstInputBegin->hasSamples() ? g.mFirstInputBegin->samples : 0;
    // The frame positions are free unless input 1's step was given explicitly.
    mlUnlock = g.mInput[0].mStepAuto;
    const AnalysisParams& analysis = g.mAnalysis[0];
    mTransposeMode = analysis.mTransMode;
    mlPrepTransfo = analysis.mSynTr;
    mVuPeakSlMaxSlope = analysis.mVuPeakstF;
    mVuPeakSlNumSlopes = analysis.mVuPeakstN;
    mVuPeakSlOversampling = analysis.mVuPeakstM;
    mlMixUseResidual = analysis.mVuRes;
    if (mlPrepTransfo) setUpPeakProcessing(channel);

    const ProcessingParams& proc = g.mProc;
    mVufC = proc.mRndStval;
    mVufEnd = proc.mRndFreq;
    mRndSin = proc.mRndSin;
    mRndVoi = proc.mRndVoi;

    stdpv = g.mInput[0].mCentred ? proc.mCentredIn1 : 0;
    mICPSFreq = proc.mIcps;
    mvICPSChans = proc.mIcpsChannels;
    const int channels = g.mNumChannels;
    // Without a channel list, a two-channel run with a positive frequency pairs channels 0 and 1.
    // In other layouts the list stays empty, and connect() then leaves mICPSBins at 0.
    if (mvICPSChans.empty()) {
        if (mICPSFreq > 0 && channels == 2) mvICPSChans = {0, 1};
    } else {
        const int largest = *std::max_element(mvICPSChans.begin(), mvICPSChans.end());
        // The list counts channels from 0 but the message counts them from 1. With two channels,
        // an entry of 2 is refused and reported as 3 against the range 1 to 2.
        if (largest >= channels) {
            std::string text;
            format_string(text, lang_getmessage("leccmd:parameterrangei"), 1, channels, "-icps channel list",
                          largest + 1);
            throw ParameterError("leccmd::\n", text, -1);
        }
    }

    mShapeInv = proc.mShape;
    mShapeOverlapMethod = proc.mShOvmod;
    mShapeInterpCorrTh = proc.mShIntth;
    mShapeAmpSumTh = proc.mShAmpsumth;
    mShapeRand.initParamStrict(proc.mShRand, g.mHostUserData, channel, 0.0f);

    mRamp = proc.mRamp;
    mlKeepVuf = proc.mRndVufke;
    mRndForce = proc.mRndForce;
    mForceOrigPhases = proc.mForceOrigPhases;
    mSubdivisions = proc.mSynSub;
    // A duplicate needs one value from each of the three lists, so the shortest one sets the
    // count. Three offsets and three gains with two third values give two duplicates.
    const size_t dups = std::min({proc.mDup[0].size(), proc.mDup[1].size(), proc.mDup[2].size()});
    for (size_t i = 0; i < dups; ++i) {
        mvDupOffsets.push_back(proc.mDup[0][i]);
        mvDupGains.push_back(static_cast<float>(proc.mDup[1][i]));
        mvDupThird.push_back(proc.mDup[2][i]);
    }

    // The consistency checks set both; a module built without them takes their defaults.
    mMinOverSamp = g.mSynOversamp > 0 ? g.mSynOversamp : 7.0;
    mSynSkip = g.mSynSkip > 0 ? g.mSynSkip : 10.0;
    mParover = g.mInput[0].mParover;
    mVectorCode = g.useVectorCode();

    // The first module built creates the shared record. Modules built later from the same settings
    // find it and use the same one, which is how the channels exchange their shape delays.
    if (!g.mSynthShared) g.mSynthShared = make_late_owned(new SynthShared);
    // Last, so that a refused module never stays in the list.
    g.mSynthModules.push_back(this);
}

Module_Synthese::~Module_Synthese() {
    std::vector<Module_Synthese*>& list = mGlobals->mSynthModules;
    // The module must leave the list before its memory goes, or code walking mSynthModules would
    // reach a dead object. Erasing the removed range also does nothing harmful when the module is
    // not in the list.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    spekra::deletePlanHandle(mPlan);
}

int Module_Synthese::windowIndex(int length) const {
    if (mGlobals->mWindowSizes[0].empty()) return 0;
    return mGlobals->findWindowIndex(0, length);
}

bool Module_Synthese::interChannelApplies(const DataFrame& frame) const {
    // The mask drops the other flag bits so that the representation alone is compared. mICPSBins
    // is set by connect(), so the answer is false before a connection and whenever the pairing is
    // off.
    const uint32_t code = frame.mCode & kReprMask;
    return (code == kReprAmpFreqSync || code == kReprAmpFreq) && mICPSBins > 0;
}

// Sizes everything that depends on the input's format, and may be called again for a new input.
// The order matters: windows come first, then the FFT size, then the buffers and tables that are
// measured in bins.
DataFrame* Module_Synthese::connect(DataFrame* input) {
    Globals& g = *mGlobals;
    mSampleRate = input->mHeader.mSampleRate;
    // The acquire order matters when channels connect in parallel: a channel that sees the flag
    // set must also see the window contents written before it.
    if (!g.mWindowsBuilt[0].load(std::memory_order_acquire)) g.initWindows(0, mSampleRate);
    mvSquaredWindows.clear();
    mWinMax = 0;
    for (const LateOwned<SWindow>& window : g.mWindows[0]) {
        // The deep copy keeps the squaring below away from the samples of the window table, which
        // decoding still applies in their plain form.
        norvix::Vector<float> squared(window->window(), norvix::deepCopy);
        for (float& v : squared) v *= v;
        mvSquaredWindows.push_back(squared);
        mWinMax = std::max(mWinMax, window->size());
    }

    if (input->mCode == kSignalCode)
        throw ParameterError("<<Module_Synthese::connect()>>\n", lang_getmessage("synthese:connectformaterror"), -1);

    // A spectrum of an N-point transform takes N / 2 + 1 pairs, that is N + 2 floats, so 1026
    // values mean N = 1024. The limit counts too, for a frame whose buffer is currently smaller
    // than it may become.
    mFftSize = std::max(input->mData.size(), input->mLimit) - 2;
    mBinWidth = mSampleRate / mFftSize;
    mvSignalSum.resize_fill(mFftSize, 0.0f);
    mvDupSignalSum.resize_fill(mFftSize, 0.0f);
    mvDupWindowSum.assign(static_cast<size_t>(mFftSize), 0.0f);
    mWindowSums.assign(kKeptWindowSums, WindowSums());  // the squared windows may have changed
    // A pointer into the kept sums must not outlive the assign above, which replaces them.
    mBlockWindowSums = nullptr;

    delete mOutFrame;
    // Cleared before the new allocation: should that throw, a later connect() would otherwise
    // delete the old frame a second time.
    mOutFrame = nullptr;
    mOutFrame = new_dataframe(mFftSize + 2, kSignalCode, false);
    mOutFrame->mWriter = this;
    mOutFrame->mKind = kType;

    // The limit grows with the overlap factor and never shrinks on a reconnection. Starting from
    // 20, a factor of 1 asks for 7 and changes nothing, while a factor of 10 raises it to 25.
    mMaxSegments = std::max(mMaxSegments, 2 * mParover + 5);
    FrameHeader& out = mOutFrame->mHeader;
    out.origTimes.reserve(mMaxSegments + 1);
    out.transp_factors.reserve(mMaxSegments + 1);
    out.pc_stretch_factors.reserve(mMaxSegments);

    Module::connect(input);

    const int bins = mFftSize / 2 + 1;
    // These calls set capacity, not size. The running phases get their actual bins, filled with
    // zeros, when the first frame is decoded.
    mvTmpPhase.reserve(bins);
    outPhase.reserve(bins);
    mvSavedPhase.reserve(bins);
    mvSynPhase.reserve(bins);
    mvRelocation.resize_fill(bins, std::complex<float>(0.0f, 0.0f));

    // A list that does not name both channels pairs nothing: its frames are decoded as usual.
    const bool bothListed = std::count(mvICPSChans.begin(), mvICPSChans.end(), 0) > 0 &&
                            std::count(mvICPSChans.begin(), mvICPSChans.end(), 1) > 0;
    // Reset first, so that a reconnection which no longer qualifies switches the pairing off.
    // Otherwise it is a count of bins from 0: with N = 1024, 1000 Hz and a rate of 44100 Hz, 23.2
    // rounds to 23 and gives 24 bins. It cannot exceed N / 2 + 1.
    mICPSBins = 0;
    if (mICPSFreq > 0 && g.mNumChannels == 2 && !g.mInput[0].mChannelGiven && bothListed)
        mICPSBins = std::min(mFftSize / 2, static_cast<int>(std::nearbyint(mFftSize * mICPSFreq / mSampleRate))) + 1;

    if (mlPrepTransfo) connectPeakProcessing();

    // One plan handle serves the module through all its connections, and the destructor frees it.
    if (!mPlan) mPlan = spekra::newPlanHandle();
    // The correlation runs at S times the resolution of the signal, so its buffers scale with
    // mShapeInv. For S = 2 and N = 1024 the frame limit is 2050 and the first work buffer holds
    // 4096 complex values.
    if (mShapeInv != 0) {
        mShapeFrame->mHeader.mSampleRate = mSampleRate;
        mShapeFrame->mLimit = mShapeInv * mFftSize + 2;
        initShapeWindowTables();
        mvShapeCplx1.reserve(2 * mShapeInv * mFftSize);
        mvShapeCplx2.reserve(2 * mFftSize);
        for (norvix::Vector<float>* v : {&mvShapePhase, &mvShapePhasePost, &mvShapeSinAmp, &mvMappedSinAmp})
            v->reserve(bins);
        mvMappedSinCplx.reserve(bins);
    }
    mOutFrame->mData = 0.0f;
    return input;
}

void Module_Synthese::printParams() {
    Globals& g = *mGlobals;
    print_info("\n%s\n", lang_getmessage("synthese:moduletype"));
    const auto& windows = g.mWindows[0];
    print_param_line(lang_getmessage("window:windowtype"), windows.empty() ? "" : windows.back()->name());
    int smallest = 0, largest = 0;
    for (const LateOwned<SWindow>& window : windows) {
        // Zero stands for no window seen yet; a plain minimum would stay at 0 for good. With an
        // empty table both sizes remain 0 and a single size is printed.
        smallest = smallest == 0 ? window->size() : std::min(smallest, window->size());
        largest = std::max(largest, window->size());
    }
    if (largest == smallest)
        print_param_line(lang_getmessage("synthese:windowsize"), largest);
    else
        print_param_line(lang_getmessage("synthese:windowsize2"), smallest, largest);
    print_param_line(lang_getmessage("synthese:fftsize"), mFftSize);

    double low = 1.0, high = 1.0;
    range_of(g.mBPF, BPT_DILATION, 1.0, low, high);
    print_param_line(lang_getmessage("synthese:dillimits"), low, high);
    range_of(g.mBPF, BPT_TRANSPOSITION, 0.0, low, high);
    // The transposition function is in cents and is printed as a frequency ratio: 0 gives 1, 1200
    // gives 2 and -1200 gives 0.5. This is why its neutral value is 0 and not 1.
    print_param_line(lang_getmessage("synthese:diltranlimits"), std::pow(2.0, low / 1200), std::pow(2.0, high / 1200));

    if (mShapeInv != 0 || mRndForce) print_param_line(lang_getmessage("synthese:shapeinv"), mShapeInv);
    if (mShapeInv != 0) {
        print_param_line(lang_getmessage("synthese:shape_overlap_met"), mShapeOverlapMethod);
        print_param_line(lang_getmessage("synthese:shape_amp_sum_th"), double(mShapeAmpSumTh));
        print_param_line(lang_getmessage("synthese:shape_interp_corr_th"), double(mShapeInterpCorrTh));
    }
    if (mShapeInv != 0 || mRndForce) {
        print_param_line(lang_getmessage("synthese:vuf_c"), double(mVufC));
        print_param_line(lang_getmessage("synthese:vuf_end"), double(mVufEnd));
    }
    if (g.mNumChannels > 1) {
        print_param_line(lang_getmessage("analyse-fft:icps_freq"), mICPSFreq);
        if (mICPSFreq > 0) {
            std::string channels, item;
            for (size_t i = 0; i < mvICPSChans.size(); ++i)
                channels += format_string(item, i == 0 ? " %d" : ", %d", mvICPSChans[i]);
            print_param_line(lang_getmessage("analyse-fft:icps_chan"), channels.c_str());
        }
    }
    for (size_t i = 0; i < mvDupOffsets.size(); ++i)
        print_param_line(lang_getmessage("synthese:dup"), mvDupOffsets[i], double(mvDupGains[i]), mvDupThird[i]);
    printPeakParams();
}

// Returns the module to the state before its first frame while keeping the connection, the
// buffers' sizes and the settings. The cleared phase vectors are filled with zeros again by the
// next decoding.
void Module_Synthese::reset() {
    mSegmentQueue.clear();
    mFrameQueue.clear();
    mPrevTime = 0.0;
    // A position of -2^62 lies so far before any sample that the distance to the first frame is
    // huge, with no separate flag for "none yet".
    mLastSyncPos = kFarPast;
    mLastCentre = kFarPast;
    mFirstBlock = true;
    mStartPos = mGlobals->mFirstInputBegin && mGlobals->mFirstInputBegin->hasSamples()
                    ? mGlobals->mFirstInputBegin->samples
                    : 0;
    mInputEnded = false;
    mLastSinBin = 0;
    mvSynPhase.clear();
    mvMappedSinCplx.clear();
    mvMappedSinAmp.clear();
    mvShapePhase.clear();
    mvTmpPhase.clear();
    outPhase.clear();
    mvSavedPhase.clear();
    mvShapePhasePost.clear();
    mvShapeSinAmp.clear();
    mShapeDelayInfo = ShapeDelayInfo();
    mShapeFrameNumber = -1;
    // The record belongs to all channels, so resetting one empties it for the others as well. It
    // has to go together with the frame number: counting restarts, and an old record of frame 0
    // would match the new one.
    if (mGlobals->mSynthShared) mGlobals->mSynthShared->clear();
    // Restoring the generator's start state makes a second run draw the same random numbers as the
    // first.
    mRandom.setState(Rand48::kInitialState);
    if (mPeakProcessor) mPeakProcessor->reset();
}

SynthFrame* Module_Synthese::queueFrame(int winSize, int sampleCount) {
    SynthFrame* frame = mFrameQueue.takeFree();
    if (frame) {
        // reinit() is not told the FFT size. decode() makes up for that by resizing the frame's
        // buffer whenever it differs from N + 2.
        frame->reinit(winSize, sampleCount);
    } else {
        frame = new SynthFrame(this, winSize, sampleCount, mFftSize, mSampleRate);
    }
    mFrameQueue.push_back(frame);
    return frame;
}

TimeMapSegment* Module_Synthese::queueSegment() {
    TimeMapSegment* segment = mSegmentQueue.takeFree();
    // A segment taken from the pool is passed on without being initialised here, so the caller has
    // to set its fields.
    if (!segment) segment = new TimeMapSegment;
    mSegmentQueue.push_back(segment);
    return segment;
}
