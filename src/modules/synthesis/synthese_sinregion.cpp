// The sinusoidal region of a frame (the bins below its voiced/unvoiced frequency): its last bin,
// its spectrum mapped to the destination bins with the time origin at the window centre, the copy
// the module keeps of the last frame's region, and the update of that copy's phases.
#include <algorithm>
#include <cmath>
#include <complex>
#include <string>

#include "dsp/round_to_int.h"
#include "dsp/spectrum_kernels.h"
#include "dsp/spekra_fft.h"
#include "modules/synthesis/synthese.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"

using krv_2_99_94::InternalError;

namespace {

using Cplx = std::complex<float>;

// Keeps a copy of a frame's sinusoidal bins, mvMappedSinCplx, that outlives the input frame.
// prepareSinRegion gets the region's end from getLastSinBin and the mapped spectrum from
// mappedSinCplx, which holds its last result in a cache, and then copies the region.
// updateLastSinPhase later replaces the copy's phases by those of the synthesis and leaves its
// magnitudes, so it needs the copy prepared first; an empty copy means there is no region.
bool isZero(const Cplx& v) { return v.real() == 0.0f && v.imag() == 0.0f; }

// Both parts equal; a NaN part never is.
bool sameValue(const Cplx& a, const Cplx& b) { return a.real() == b.real() && a.imag() == b.imag(); }

// |v| without overflow.
double magnitude(const Cplx& v) {
    const double a = std::fabs(double(v.real()));
    const double b = std::fabs(double(v.imag()));
    if (b == 0.0) return a;
    const double larger = std::max(a, b);
    const double smaller = std::min(a, b);
    const double ratio = smaller / larger;
    return larger * std::sqrt(1.0 + ratio * ratio);
}

// Offsets may come from stored analysis files: a vector that does not cover the bins read is
// refused instead of being read past its end.
void requireOffsets(const norvix::Vector<float>& offsets, int lastIndex, const char* context) {
    if (offsets.size() <= lastIndex) {
        std::string text;
        format_string(text, lang_getmessage("synthese:binoffsetsize"), offsets.size(), lastIndex + 1);
        throw InternalError(context, text, -1);
    }
}

// Offsets are stored as floats; in the default rounding mode a half goes to the even neighbour, so
// 2.5 gives 2.
int offsetAt(const norvix::Vector<float>& offsets, int k) { return static_cast<int>(std::nearbyint(offsets[k])); }

}  // namespace

// Adding 0.5 before rounding moves a fraction up: 10.2 bins become 10.7 and then 11. The result
// never exceeds the last bin of mSinCplx and is -1 or less when that is empty. With transposition,
// and unless noExtension is set, the frame's own mLastSinBin may raise it.
int Module_Synthese::getLastSinBin(const DataFrame& frame, bool noExtension) const {
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("Module_Synthese::getLastSinBin");
    int b = round_to_int(ext.mVUFreq / mBinWidth + 0.5);
    const int limit = ext.mSinCplx.size() - 1;
    b = std::min(b, limit);
    if (noExtension || mTransposeMode == 0 || b <= 0) return b;
    return std::max(b, std::min(ext.mLastSinBin, limit));
}

// Returns the source itself when there is nothing to map or shift, else a reference to
// mvSinCplxCache, which the next call may overwrite. A cached result is recognised by size, time
// and the value of one probe bin, the first that is not zero; a zero bin would tell little about
// the spectrum. A NaN in the probe forces a new mapping.
const norvix::Vector<Cplx>& Module_Synthese::mappedSinCplx(const FrameExtHeader& header,
                                                           const norvix::Vector<Cplx>& source, int w, int b, double t,
                                                           int refPos) {
    const bool offsets = !header.mvBinOffset.empty();
    if (source.empty() || b == 0 || (!offsets && refPos == 1)) return source;
    norvix::Vector<Cplx>& cache = mvSinCplxCache;
    const int j = mSinCplxCacheIndex;
    if (cache.size() == source.size() && t == mSinCplxCacheTime && j < source.size() &&
        sameValue(source[j], mSinCplxCacheValue))
        return cache;
    if (refPos == 0) throw InternalError("Module_Synthese::mappedSinCplx:: RefPos is uninitialized \n", -1);

    const int last = std::min(b, source.size() - 1);
    mSinCplxCacheIndex = 0;
    mSinCplxCacheValue = source[0];
    mSinCplxCacheTime = t;
    int first = -1;
    for (int k = 0; k <= last && first < 0; ++k)
        if (!isZero(source[k])) first = k;
    if (first >= 0) {
        mSinCplxCacheIndex = first;
        mSinCplxCacheValue = source[first];
    }
    if (offsets) {
        requireOffsets(header.mvBinOffset, last, "Module_Synthese::mappedSinCplx::");
        cache.resize_fill(source.size(), Cplx(0.0f, 0.0f));
        cache = Cplx(0.0f, 0.0f);
        cache.setOrientation(source.orientation());
        for (int k = std::max(first, 0); first >= 0 && k <= last; ++k) {
            // Bins may meet and are then summed: bin 10 with offset 2 and bin 11 with offset 1
            // both go to 12. Destinations outside the spectrum are dropped.
            const int destination = k + offsetAt(header.mvBinOffset, k);
            if (destination < 0 || destination >= cache.size()) continue;
            cache[destination] += source[k];
        }
    } else {
        cache = source;
    }
    if (refPos != 1 && last >= 0)
        spekra::spectrumCenterShift(cache.data(), cache.data() + last + 1, cache.data(), w, mFftSize, 1);
    return cache;
}

// The copy is indexed by destination bin, the amplitudes by source bin. With a last bin of 40 and
// an offset of 3 there the copy has 44 values and the amplitudes 41. Without a region both are
// cleared, which makes updateLastSinPhase return early.
void Module_Synthese::prepareSinRegion(const DataFrame& frame) {
    const int lastBin = getLastSinBin(frame, mShapeInv == 0);
    mLastSinBin = lastBin;
    if (lastBin <= 0) {
        mvMappedSinCplx.clear();
        mvMappedSinAmp.clear();
        return;
    }
    const FrameExtHeader& ext = frame.mHeader.getExtHeader("Module_Synthese::run");
    const norvix::Vector<Cplx>& mapped =
        mappedSinCplx(ext, ext.mSinCplx, ext.mWinLength, lastBin, frame.mHeader.mTime, ext.mSinCplxRefPos);
    int k = lastBin;
    if (!ext.mvBinOffset.empty()) {
        requireOffsets(ext.mvBinOffset, lastBin, "Module_Synthese::run::");
        k = lastBin + offsetAt(ext.mvBinOffset, lastBin);
    }
    // The destination of the last bin must lie inside the spectrum.
    k = std::clamp(k, 0, mapped.size() - 1);
    mvMappedSinCplx.resize(k + 1);
    mvMappedSinCplx.setOrientation(mapped.orientation());
    for (int i = 0; i <= k; ++i) mvMappedSinCplx[i] = mapped[i];
    mvMappedSinCplx[0] = Cplx(0.0f, 0.0f);
    const bool usesAmplitudes = mShapeInv != 0 && (mShapeOverlapMethod == 1 || (mShapeOverlapMethod == 2 && mTransposeMode != 0));
    if (usesAmplitudes) {
        const int count = std::min(lastBin + 1, ext.mSinCplx.size());
        mvMappedSinAmp.resize(count);
        const float* packed = reinterpret_cast<const float*>(ext.mSinCplx.data());
        if (mVectorCode)
            cartToAmplitudeVec4(count, packed, mvMappedSinAmp.data());
        else
            cartToAmplitude(count, packed, mvMappedSinAmp.data());
    }
}

// The same condition decides in prepareSinRegion whether the amplitudes are filled, so the two
// have to be changed together.
bool Module_Synthese::shapeOverlapActive() const {
    return mShapeInv != 0 && (mShapeOverlapMethod == 1 || (mShapeOverlapMethod == 2 && mTransposeMode != 0));
}

// While the shape overlap is active the copy keeps the phases it was prepared with.
void Module_Synthese::maybeUpdateLastSinPhase() {
    if (!shapeOverlapActive()) updateLastSinPhase();
}

// Takes the phases from mvTmpPhase if it is filled, else from mvSynPhase. They are indexed by
// source bin, so the offsets lead from there to the copy's bins; mInFrame must therefore still be
// the frame the copy was made from. Where two bins share a destination, the higher one sets the
// phase.
void Module_Synthese::updateLastSinPhase() {
    if (mShapeInv == 0 || mvMappedSinCplx.empty()) return;
    const norvix::Vector<float>& phases = mvTmpPhase.size() > 0 ? mvTmpPhase : mvSynPhase;
    const FrameExtHeader& ext = mInFrame->mHeader.getExtHeader("Module_Synthese::updateLastSinPhase");
    Cplx* X = mvMappedSinCplx.data();
    const int n = mvMappedSinCplx.size();
    const int readable = std::min(n, phases.size());
    auto rotate = [&](int target, int source) {
        const double m = magnitude(X[target]);
        const float p = phases[source];
        const float c = std::cos(p);
        const float s = std::sin(p);
        X[target] = Cplx(static_cast<float>(m * c), static_cast<float>(m * s));
    };
    if (ext.mvBinOffset.empty()) {
        for (int k = 1; k < readable; ++k)
            if (!isZero(X[k])) rotate(k, k);
    } else {
        const int offsets = std::min(readable, ext.mvBinOffset.size());
        for (int k = 1; k < offsets; ++k) {
            const int t = k + offsetAt(ext.mvBinOffset, k);
            if (t < 0 || t >= n || isZero(X[t])) continue;
            rotate(t, k);
        }
    }
    X[0] = Cplx(0.0f, 0.0f);
}
