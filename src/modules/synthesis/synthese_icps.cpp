// Inter-channel phase decoding: the module of the last channel completes the newest synthesis
// frame of every listed channel at once. Bins locked to another channel take that channel's
// running phase plus the analysed phase difference; bins attached to them follow; then each
// frame gets the polar conversion, the inverse transform and the window that its own decoding
// left out.
#include <algorithm>

#include "dsp/spectrum_kernels_common.h"
#include "dsp/spekra_fft.h"
#include "modules/synthesis/phase_lock_kernels.h"
#include "modules/synthesis/synthese.h"
#include "modules/synthesis/synthframe.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

using spectrum_kernels::wrap;

namespace {

// The newest decoded frame: the duplicates of "-dup" are queued behind it.
SynthFrame* newestFrame(Module_Synthese* module) {
    if (!module || module->mFrameQueue.empty()) return nullptr;
    auto it = module->mFrameQueue.end();
    do {
        --it;
        if (!(*it)->mIsDuplicate) return *it;
    } while (it != module->mFrameQueue.begin());
    return nullptr;
}

// Bin k of channel a follows channel b: its phase is b's plus the analysed difference.
void followChannel(norvix::Vector<float>& own, const norvix::Vector<float>& other, const SynthFrame& ownFrame,
                   const SynthFrame& otherFrame, int k) {
    if (k >= own.size() || k >= other.size() || k >= ownFrame.mvSyncPhaseDiff.size() ||
        k >= otherFrame.mvSyncPhaseDiff.size())
        return;
    own[k] = wrap(other[k] + (ownFrame.mvSyncPhaseDiff[k] - otherFrame.mvSyncPhaseDiff[k]));
}

}  // namespace

void syncMCPhaseDecode(Globals& settings, Module_Synthese& caller) {
    const std::vector<int>& list = caller.mvICPSChans;
    const int L = static_cast<int>(list.size());
    auto moduleAt = [&](int position) -> Module_Synthese* {
        for (Module_Synthese* m : settings.mSynthModules)
            if (m && m->mChannel == list[position]) return m;
        return nullptr;
    };
    for (int a = 0; a < L; ++a) {
        Module_Synthese* Ma = moduleAt(a);
        SynthFrame* Sa = newestFrame(Ma);
        if (!Sa) continue;
        for (int b = a + 1; b < L; ++b) {
            Module_Synthese* Mb = moduleAt(b);
            SynthFrame* Sb = newestFrame(Mb);
            if (!Sb || (Sa->mCode & kReprMask) != kReprAmpPhase || (Sb->mCode & kReprMask) != kReprAmpPhase)
                fatal_error("syncMCPhaseDecode:: this is a bug, wrong coding for inter channel phase syncing\n");
            const norvix::Vector<int8_t>& ca = Sa->mvPhSyncChanOffset;
            const norvix::Vector<int8_t>& cb = Sb->mvPhSyncChanOffset;
            if (ca.empty() || cb.empty()) continue;
            if (Sa->mvPhSyncOffset.empty() || Sb->mvPhSyncOffset.empty())
                fatal_error("InterChannel sync without intra channel sync is not supported\n");
            // Offsets of different lengths are compared only where both frames have them.
            const int count = std::min(ca.size(), cb.size());
            for (int k = 0; k < count; ++k) {
                if (ca[k] == b - a) followChannel(Ma->mvSynPhase, Mb->mvSynPhase, *Sa, *Sb, k);
                if (cb[k] == a - b) followChannel(Mb->mvSynPhase, Ma->mvSynPhase, *Sb, *Sa, k);
            }
        }
        Ma->relockSyncedBins(*Sa);
        if (Sa->mEndLock) {
            norvix::Vector<float>& P = Ma->mvSynPhase;
            const int bins = std::min(P.size(), Sa->mData.size() / 2);
            lockFreeBinsToPeaks(P.data(), bins, Sa->mvEndLockOffsets.data(), std::min(Sa->mvEndLockOffsets.size(), bins),
                                Sa->mData.data(), Sa->mHeader.mPhaseReversal ? -1.0f : 1.0f);
            Sa->mEndLock = false;
        }
        Sa->completeDecode(*Ma);
        Ma->recopyDuplicates(*Sa);
    }
}

void Module_Synthese::relockSyncedBins(const SynthFrame& frame) {
    const norvix::Vector<int8_t>& o = frame.mvPhSyncOffset;
    const norvix::Vector<int8_t>& c = frame.mvPhSyncChanOffset;
    const norvix::Vector<float>& D = frame.mvSyncPhaseDiff;
    norvix::Vector<float>& P = mvSynPhase;
    const int e = o.size(), m = c.size(), n = P.size();
    // Every index is checked: the offsets may come from a stored analysis file.
    auto relock = [&](int i) {
        const int j = i + o[i];
        if (i < n && i < D.size() && j >= 0 && j < n) P[i] = wrap(D[i] + P[j]);
    };
    for (int i = 0; i < std::min(m, e); ++i) {
        const int j = i + o[i];
        if (o[i] != 0 && j >= 0 && j < m && c[j] != 0) relock(i);
    }
    for (int i = m; i < e; ++i) {
        if (o[i] >= 0) break;
        const int j = i + o[i];
        if (j >= 0 && j < m && c[j] != 0) relock(i);
    }
}

void SynthFrame::completeDecode(Module_Synthese& module) {
    polarConversion(module, *this, module.mvSynPhase, module.mvTmpPhase);
    mCode = kReprComplex;
    if (!module.mFirstBlock) module.maybeUpdateLastSinPhase();
    if (!mHeader.mEndOfData && mSynthesize) {
        float* data = mData.data();
        const int N = mData.size() - 2;
        if (!spekra::realfft(data, data, N, -1, module.mPlan)) {
            std::string text;
            format_string(text, lang_getmessage("synthese:transformfailed"), N);
            throw krv::InternalError("syncMCPhaseDecode", text, -1);
        }
        const auto& windows = module.mGlobals->mWindows[0];
        if (mWinIndex >= 0 && mWinIndex < static_cast<int>(windows.size())) windows[mWinIndex]->apply(data);
    }
    if (mSynthesize) mCode = kReprSignal;
}
