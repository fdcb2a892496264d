/*
 * Hands the output of a run to an embedding host in memory: the sound module copies samples into
 * the settings' IOBuffer, and the data module turns analysis frames into tagged objects queued in
 * the settings. In both, connect notes the rate and prepares storage before run takes the current
 * frame from mInFrame. The channels share these settings, so setting up the buffer and marking its
 * end are left to the last channel. Data objects are reused, so run has to overwrite what an
 * earlier frame left in them.
 */
#include "modules/odata/ocanal-mem.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "modules/connexion.h"
#include "modules/fftframe.h"
#include "modules/partpatch.h"
#include "modules/patch.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using krv_2_99_94::InternalError;
using krv_2_99_94::LogicError;

namespace {

constexpr uint32_t kMemOutputType = 1794;
constexpr uint32_t kPreFftType = 2560;
constexpr uint32_t kF0AnalysisType = 258;
constexpr int kSparesPerKind = 10;
// Compared with the settings' mDataOut.mDataKind, not with the extended header's mInfo as the
// kInfo values are.
constexpr int kDataKindVuf = 8;

// Analysis-data kinds of the extended header.
constexpr int kInfoTransient = 1;
constexpr int kInfoFormant = 5;
constexpr int kInfoF0 = 6;

// Index of a kind's spare queue.
int spare_index(int kind) {
    switch (kind) {
        case IODataTag::kDataFrame: return 0;
        case IODataTag::kFftFrame: return 1;
        case IODataTag::kF0: return 2;
        case IODataTag::kTransient: return 3;
        case IODataTag::kFormant: return 4;
        case IODataTag::kVuf: return 5;
        case IODataTag::kAmPhFrSpec: return 6;
        default: return 7;
    }
}

// Channels count from 0, so with 4 channels the one whose mChannel is 3 is the last.
bool is_last_channel(const Module& m, const Globals& g) { return g.mNumChannels == m.mChannel + 1; }

}  // namespace

// ---- Tagged frames

DataFrameTagged::DataFrameTagged(int limit) : IODataTag(kDataFrame), mFrame(std::make_unique<DataFrameAna>(limit, 0)) {}
DataFrameTagged::~DataFrameTagged() = default;
FftFrameTagged::FftFrameTagged(int limit) : IODataTag(kFftFrame), mFrame(std::make_unique<FftFrame>(limit)) {}
FftFrameTagged::~FftFrameTagged() = default;

// ---- Ocanal_Mem

Ocanal_Mem::Ocanal_Mem(Globals* settings, int channel) : Module(settings, channel, 0, kMemOutputType) {
    mFormat = 4096;
    mDescription = "ocanal-mem module";
    mKind = kKindOutput;
}

bool Ocanal_Mem::isLastChannel() const { return is_last_channel(*this, *mGlobals); }

DataFrame* Ocanal_Mem::connect(DataFrame* left) {
    Globals& g = *mGlobals;
    // One set-up serves all channels, so only the last channel makes it, and a buffer that already
    // has blocks is kept. The channel count is raised to at least 1.
    if (isLastChannel() && g.mIOBuffer.blocks().empty()) g.mIOBuffer.setup(left->mLimit, std::max(1, g.mNumChannels));
    Module::connect(left);
    g.mMemOutRate = left->mHeader.mSampleRate;
    return left;
}

void Ocanal_Mem::reset() {
    Globals& g = *mGlobals;
    g.mIOBuffer.reset();
    g.mMemClip = false;
    g.mMemOutPos = 0;
    // The start-up oversampling is switched off by the first block written, which with several
    // thread parts would happen on another thread than the one reading the switch.
    if (g.mThreadParts.size() > 1)
        throw InternalError("useStartOS called for a setup with multiple patches. This is not supported\n", -1);
    // A flag is cleared only where a start-up oversampling is set and differs from the regular
    // one. run sets both flags again with the first block that holds samples.
    if (g.mOversampStart > 0 && g.mOversampStart != g.mOversamp) g.mMemOutFlags[0] = false;
    if (g.mSynOversampStart > 0 && g.mSynOversampStart != g.mSynOversamp) g.mMemOutFlags[1] = false;
}

int Ocanal_Mem::run(bool) {
    Globals& g = *mGlobals;
    const DataFrame& frame = *mInFrame;
    const FrameHeader& header = frame.mHeader;
    IOBuffer& buffer = g.mIOBuffer;
    if (header.mEndOfData) {
        // The last channel marks the end for all channels in one go; the others just return
        // kRunEnd.
        if (isLastChannel())
            for (int c = 0; c < buffer.channels(); ++c) buffer.setEnded(c, 1);
        return kRunEnd;
    }
    // The smaller of the announced and the stored sample count keeps the write inside mData. An
    // empty frame returns before the start-up flags are touched.
    const int count = std::min(header.mSampleCount, frame.mData.size());
    if (count <= 0) return kRunFrame;
    g.mMemOutFlags[0] = g.mMemOutFlags[1] = true;
    // Peaks are measured only until one exceeds 1.0. The flag is shared by the channels and stays
    // set until reset, so later blocks take the plain write.
    if (!g.mMemClip) {
        if (buffer.writePeak(frame.mData.data(), count, mChannel, 0.0f) > 1.0f) g.mMemClip = true;
    } else {
        buffer.write(frame.mData.data(), count, mChannel);
    }
    // The position is the frame's last original time in input samples, rounded: 0.5 s at a rate of
    // 44100 gives 22050. Without original times the old position stays.
    if (isLastChannel() && header.origTimes.size() > 0)
        g.mMemOutPos = static_cast<int64_t>(std::rint(header.origTimes[header.origTimes.size() - 1] * g.mInputRate));
    return kRunFrame;
}

void Ocanal_Mem::printParams() { print_param_line(lang_getmessage("ocanal-son:srate"), mGlobals->mMemOutRate / 1000); }

Module* new_ocanal_mem(Globals* settings, int channel) {
    Ocanal_Mem* module = nullptr;
    try {
        module = new Ocanal_Mem(settings, channel);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_ocanal_mem", failure.what());
    }
    // Owns the module until release, so that an exception from reset or from the fatal error below
    // still frees it.
    std::unique_ptr<Ocanal_Mem> owned(module);
    module->reset();
    const OutputParams& out = settings->mOutput[0];
    if (out.mSampleIsInt == 1 || out.mSampleBytes != 4)
        fatal_error("\n*** ERROR: %s\n", lang_getmessage("ocanal-mem:unsupportedpacktype"));
    settings->mHostOutput = true;
    return owned.release();
}

// Looks at every module of every patch, skipping empty patch slots. Ocanal_Data_Mem is a separate
// class that the cast does not match, so analysis output does not trigger the error.
void check_memory_output_parts(Globals& settings) {
    if (settings.mThreadParts.size() <= 1) return;
    for (Patch* patch : settings.mPatches) {
        if (!patch) continue;
        for (Module* module : patch->mModules)
            if (dynamic_cast<Ocanal_Mem*>(module))
                throw InternalError("useStartOS called for a setup with multiple patches. This is not supported\n", -1);
    }
}

// ---- Ocanal_Data_Mem

Ocanal_Data_Mem::Ocanal_Data_Mem(Globals* settings, int channel) : Module(settings, channel, 0, kMemOutputType) {
    for (auto& queue : mSpares) queue = std::make_unique<TagQueue>(true);
    mDescription = "ocanal-mem module";
    mKind = kKindOutput;
}

Ocanal_Data_Mem::~Ocanal_Data_Mem() = default;

Ocanal_Data_Mem::TagQueue& Ocanal_Data_Mem::spares(int kind) const { return *mSpares[spare_index(kind)]; }

int Ocanal_Data_Mem::spareCount(int kind) const { return spares(kind).size(); }

// Makes an object whose storage follows mLimit, which is 0 until connect sets it. Spectra reserve
// half the limit because a complex bin takes two values: a limit of 2048 reserves 1024 bins.
IODataTag* Ocanal_Data_Mem::make(int kind) {
    IODataTag* object = nullptr;
    const int half = mLimit / 2;
    switch (kind) {
        case IODataTag::kComplexSpec: {
            auto* tag = new ComplexSpecInfoTagged;
            tag->mSpectrum.reserve(half);
            object = tag;
            break;
        }
        case IODataTag::kAmPhFrSpec: {
            auto* tag = new AmPhFrSpecInfoTagged;
            tag->mFirst.reserve(half);
            tag->mFreq.reserve(half);
            tag->mSecond.reserve(half);
            object = tag;
            break;
        }
        case IODataTag::kF0: object = new F0InfoTagged; break;
        case IODataTag::kFormant: object = new FormantInfoTagged; break;
        case IODataTag::kTransient: object = new TransientInfoTagged; break;
        case IODataTag::kVuf: object = new VufInfoTagged; break;
        case IODataTag::kDataFrame: object = new DataFrameTagged(mLimit); break;
        default: object = new FftFrameTagged(mLimit); break;
    }
    ++mMade;
    return object;
}

IODataTag* Ocanal_Data_Mem::take(int kind) {
    TagQueue& tags = mGlobals->mMemTags;
    if (IODataTag* object = tags.takeFree()) {
        // The free pool is shared by the channels and not sorted by kind. An object of another
        // kind is an error rather than passed over, so the objects in circulation must all be of
        // one kind.
        if (object->mKind == kind) return object;
        if (mGlobals->mDataOut.mDataFrame)
            throw InternalError(
                "krv::ocanal-data-mem::run:: mismatch in internal output queue, did not find a DataFrame\n", -1);
        fatal_error("%s", "ocanal-data-mem:wrong tag in list\n");
    }
    // Nothing has come back from the host yet, so a spare made at connect is used; only when those
    // run out is a new object made.
    TagQueue& spare = spares(kind);
    if (!spare.empty()) {
        IODataTag* object = spare.front();
        spare.front() = nullptr;  // the spare queue no longer owns it
        spare.pop_front();
        return object;
    }
    return make(kind);
}

void Ocanal_Data_Mem::store(IODataTag* object) { mGlobals->mMemTags.push_back(object); }

DataFrame* Ocanal_Data_Mem::connect(DataFrame* left) {
    Globals& g = *mGlobals;
    Module::connect(left);
    g.mMemOutRate = left->mHeader.mSampleRate;
    if (is_last_channel(*this, g)) g.mMemDataConnected = true;
    // Must precede the fill calls, because make sizes the objects by it.
    mLimit = left->mLimit;
    const uint32_t writer = left->mWriter ? left->mWriter->mType : left->mKind;
    auto fill = [this](int kind) {
        for (int i = 0; i < kSparesPerKind; ++i) spares(kind).push_back(make(kind));
    };
    if (writer == kPreFftType) {
        // run stores an FFT frame only when all representation bits are set, so input from this
        // writer is refused here if any of them is missing.
        if ((left->mCode & kReprAll) != kReprAll)
            throw LogicError(
                "Ocanal_Data_Mem::connect::left connection indicates writer FFT but does not have mCode eMULTI_REP", 32,
                -1);
        fill(IODataTag::kFftFrame);
    } else if (g.mDataOut.mDataFrame) {
        fill(IODataTag::kDataFrame);
    } else if (writer == kF0AnalysisType) {
        fill(IODataTag::kF0);
    } else {
        // The writer's type does not settle which of these kinds is needed; run finds that out
        // from the frames. Each kind therefore gets its ten spares.
        for (int kind : {IODataTag::kAmPhFrSpec, IODataTag::kComplexSpec, IODataTag::kTransient, IODataTag::kFormant,
                         IODataTag::kVuf})
            fill(kind);
    }
    return left;
}

// Expects at least four values. The first two are offsets from the segment end time: with an end
// at 2.0, values of -0.25 and 0.5 give a start of 1.75 and an end of 2.5.
void Ocanal_Data_Mem::storeTransient(const DataFrame& frame, const float* values) {
    auto* tag = static_cast<TransientInfoTagged*>(take(IODataTag::kTransient));
    const double time = frame.mHeader.inSegEndTime;
    tag->mChannel = mChannel;
    tag->mTime = time;
    tag->mStart = time + values[0];
    tag->mEnd = time + values[1];
    tag->mValue3 = values[2];
    tag->mValue4 = values[3];
    // A recycled object may still hold the bands of an earlier transient, so the matrix is set to
    // no rows.
    tag->mBands.resize_nokeep(0, 2);
    store(tag);
}

int Ocanal_Data_Mem::run(bool) {
    Globals& g = *mGlobals;
    const DataFrame& frame = *mInFrame;
    const FrameHeader& header = frame.mHeader;
    if (header.mEndOfData) return kRunEnd;

    // Whole-frame output is decided first, before the extended header is asked for and whatever
    // kind of analysis the frame carries.
    if (g.mDataOut.mDataFrame) {
        auto* tag = static_cast<DataFrameTagged*>(take(IODataTag::kDataFrame));
        tag->mFrame->assignTo(frame);
        store(tag);
        return kRunFrame;
    }

    const FrameExtHeader& ext = header.getExtHeader("Ocanal_Data_Mem::run");
    const norvix::Vector<float>& values = ext.mSpecInfo;
    const int count = values.size();
    const double time = header.mTime;
    if (ext.mInfo == kInfoF0) {
        // Each group of four values becomes its own object with the same time. An incomplete group
        // at the end is dropped: 10 values give two objects.
        for (int r = 0; r + 4 <= count; r += 4) {
            auto* tag = static_cast<F0InfoTagged*>(take(IODataTag::kF0));
            tag->mChannel = mChannel;
            tag->mTime = time;
            std::copy(values.data() + r, values.data() + r + 4, tag->mValues);
            store(tag);
        }
    } else if (ext.mInfo == kInfoFormant) {
        for (int r = 0; r + 3 <= count; r += 3) {
            auto* tag = static_cast<FormantInfoTagged*>(take(IODataTag::kFormant));
            tag->mChannel = mChannel;
            tag->mTime = time;
            std::copy(values.data() + r, values.data() + r + 3, tag->mValues);
            store(tag);
        }
    } else if (ext.mInfo == kInfoTransient) {
        // Only the first four values are used, and a frame with fewer queues nothing.
        if (count >= 4) storeTransient(frame, values.data());
    } else if (g.mDataOut.mDataKind == kDataKindVuf) {
        auto* tag = static_cast<VufInfoTagged*>(take(IODataTag::kVuf));
        tag->mChannel = mChannel;
        tag->mTime = time;
        tag->mVuf = ext.mVUFreq < 0 ? 0.0f : static_cast<float>(ext.mVUFreq);
        store(tag);
    } else {
        // The mask leaves only the representation bits of mCode. A code that matches none of the
        // cases below queues nothing, yet run still returns kRunFrame.
        const uint32_t code = frame.mCode & kReprAll;
        if (code == kReprComplex) {
            auto* tag = static_cast<ComplexSpecInfoTagged*>(take(IODataTag::kComplexSpec));
            tag->mChannel = mChannel;
            tag->mTime = time;
            const int pairs = DataFrame::pairCount(frame.mData.size());
            tag->mSpectrum.resize(pairs);
            for (int i = 0; i < pairs; ++i) tag->mSpectrum[i] = {frame.mData[2 * i], frame.mData[2 * i + 1]};
            store(tag);
        } else if (code == kReprAmpPhase || code == kReprAmpFreq || code == kReprAmpFreqSync) {
            auto* tag = static_cast<AmPhFrSpecInfoTagged*>(take(IODataTag::kAmPhFrSpec));
            tag->mChannel = mChannel;
            tag->mTime = time;
            // Set for all three representations, so that a recycled object does not keep the flag
            // of an earlier frame.
            tag->mPhaseSync = code == kReprAmpFreqSync;
            const int n = frame.mRealView.size();
            tag->mFirst.resize(n);
            for (int i = 0; i < n; ++i) tag->mFirst[i] = frame.mRealView[i];
            tag->mFreq = frame.mFreq;
            const int m = frame.mImagView.size();
            // Sized by its own view and not by mFirst, since the two views may differ in length.
            tag->mSecond.resize(m);
            for (int i = 0; i < m; ++i) tag->mSecond[i] = frame.mImagView[i];
            store(tag);
        } else if (code == kReprAll) {
            auto* tag = static_cast<FftFrameTagged*>(take(IODataTag::kFftFrame));
            tag->mFrame->assignTo(frame);
            store(tag);
        }
    }
    return kRunFrame;
}

// Empties the queue shared with the host but leaves this module's spare objects in place.
void Ocanal_Data_Mem::reset() {
    mGlobals->mMemTags.clear();
    mGlobals->mMemOutPos = 0;
}

void Ocanal_Data_Mem::printParams() {
    print_param_line(lang_getmessage("ocanal-data:srate"), mGlobals->mMemOutRate / 1000);
}

Module* new_ocanal_data_mem(Globals* settings, int channel) {
    Module* module = nullptr;
    try {
        module = new Ocanal_Data_Mem(settings, channel);
    } catch (const std::bad_alloc& failure) {
        fatal_error(lang_getmessage("general:bad_alloc"), "new_ocanal_data_mem", failure.what());
    }
    settings->mHostOutput = true;
    return module;
}

void transient_band_ranges(const uint8_t* marked, int bands, const float* edges, int edgeCount, int bins,
                           double rate, norvix::Matrix<float>& ranges) {
    // Hz per bin, where bins counts both 0 Hz and half the rate: 513 bins at a rate of 1024 give 1
    // Hz. At least 2 bins are needed, or the divisor is 0.
    const double z = rate / (2.0 * (bins - 1));
    const int usable = std::min(bands, edgeCount);
    int runs = 0;
    // A first pass counts the runs to size the matrix. A run starts at a marked band whose
    // predecessor is unmarked or absent: marks 0 1 1 0 1 give 2.
    for (int j = 0; j < usable; ++j)
        if (marked[j] && (j == 0 || !marked[j - 1])) ++runs;
    ranges.resize_nokeep(runs, 2);
    int row = 0;
    // The loop has no step of its own: each pass skips one unmarked band or consumes a whole run,
    // so row ends at the count found above.
    for (int j = 0; j < usable;) {
        if (!marked[j]) {
            ++j;
            continue;
        }
        const int first = j;
        while (j < usable && marked[j]) ++j;
        // The range starts half a bin below the first band's edge, but not below 0. With edges 0,
        // 4, 8, only band 1 of three marked and 1 Hz per bin, low is 3.5 and high is 8.5.
        const double low = std::max(0.0, edges[first] - 0.5) * z;
        const double high = j < usable ? std::min<double>(bins, edges[j] + 0.5) * z
                                       : std::min<double>(bins, edges[edgeCount - 1] - 0.5) * z;
        ranges(row, 0) = static_cast<float>(low);
        ranges(row, 1) = static_cast<float>(high);
        ++row;
    }
}
