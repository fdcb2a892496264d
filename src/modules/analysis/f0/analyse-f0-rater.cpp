/*
 * Rates each f0 result by how periodic its frame is at that frequency and how much of the spectral
 * energy lies from the fundamental upwards. Frames are queued in time order with two cursors: one
 * marks the next record awaiting a result, the other, at or behind it, the next record to deliver.
 * Each run queues the input, assigns the newest result, rates and delivers at most one record,
 * then prunes. With demodulation on, a record can wait for later results, because the f0 curve
 * over its whole window is needed to straighten the pitch before rating. Settings must be checked
 * by init before connect, which uses the resampler made there.
 */
#include "modules/analysis/f0/analyse-f0-rater.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <new>

#include "dsp/krv_window.h"
#include "dsp/segment_means.h"
#include "modules/analysis/f0/analyse-f0-internal.h"
#include "modules/fftframe.h"
#include "modules/synthesis/resample.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"

namespace f0analysis {

namespace {

// Nearest integer, ties to even, in 64 bits; huge values saturate.
int64_t rint64(double x) {
    // The negated comparison also catches NaN, which therefore gives the largest value.
    if (!(x < 9.0e18)) return std::numeric_limits<int64_t>::max();
    if (!(x > -9.0e18)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::nearbyint(x));
}

bool has_result(const RateRecord& r) { return r.assigned && !r.silent; }

}  // namespace

ConfidenceRater::ConfidenceRater(analyseurf0* owner)
    : mLastTime(-std::numeric_limits<double>::infinity()),
      mOwner(owner),
      mRateIt(mFrames.end()),
      mAssignIt(mFrames.end()) {}

ConfidenceRater::~ConfidenceRater() = default;

// Restores only the four settings; queue, cursors and cached windows stay as they are.
void ConfidenceRater::resetSettings() {
    mQuantStep = 1.2f;
    mWindowFactor = 4;
    mPartialNum = 10;
    mDemodulate = false;
}

void ConfidenceRater::init() {
    if (mWindowFactor < 1) fatal_error(lang_getmessage("analyse-f0:badwindowfactor"), mWindowFactor);
    if (mPartialNum < 1) fatal_error(lang_getmessage("analyse-f0:badpartialnum"), mPartialNum);
    // The logarithm of this step is a divisor below, so 1 and less are refused, and the negated
    // form refuses NaN too.
    if (!(mQuantStep > 1.0f)) fatal_error(lang_getmessage("analyse-f0:badquantstep"), static_cast<double>(mQuantStep));
    mLogQuantStep = std::log(mQuantStep);
    const F0& est = *mOwner->mEstimator;
    // One slot for each quantisation step between the f0 limits: for 50 to 1000 Hz and a step of
    // 1.2, ln 20 / ln 1.2 = 16.4 gives 16. The slots start empty and doRateF0 fills them on
    // demand.
    const double steps = std::nearbyint(std::log(static_cast<double>(est.getF0max()) / est.getF0min()) / mLogQuantStep);
    mWindows.clear();
    mWindows.resize(static_cast<size_t>(std::clamp(steps, 1.0, 4096.0)));
    if (mDemodulate && !mResampler) {
        Module_Analyseur& module = *mOwner->mOwner;
        try {
            mResampler = std::make_unique<Module_Resampler>(module.mGlobals, module.mChannel);
            mResampler->mUseSharedTable = false;
            mResampler->setParams(module.mInputSampleRate, true, 50.0f, kDemodReferenceCents, 0);
        } catch (const std::bad_alloc& failure) {
            fatal_error(lang_getmessage("general:bad_alloc"), "f0::init resampler", failure.what());
        }
    }
}

void ConfidenceRater::connect(DataFrame* input) {
    // doRateF0 works on the signal samples kept in each record, so the analysis has to supply
    // them.
    mOwner->requestSignalCopy();
    Module_Analyseur& module = *mOwner->mOwner;
    const double sr = input->mHeader.mSampleRate;
    // The frame that feeds the resampler is made on the first connection only. demodulate refills
    // it for each record.
    if (mDemodulate && !mResCon) {
        mResCon.reset(new_dataframe(mOwner->mFftSize, kReprSignal, true));
        mResCon->mWriter = &module;
        mResCon->mHeader.mSampleRate = sr;
        mResCon->mKind = module.mType;
        mResampler->setParams(sr, true, 50.0f, kDemodReferenceCents, 0);
        mResampler->connect(mResCon.get());
    }
    // The cached inverse windows belong to the window table at the time of connection, so they are
    // dropped and rebuilt when needed.
    mInvWindows.clear();
    mInvWindows.resize(module.mGlobals->mWindows[module.mTrack].size());
}

void ConfidenceRater::reset() {
    mFrames.clear();
    // Clearing the queue leaves no element to point to, so both cursors go to the end, which means
    // that nothing is waiting.
    mRateIt = mAssignIt = mFrames.end();
    mLastTime = -std::numeric_limits<double>::infinity();
}

// On entry 0, 1 and 3 mean that output carries a result, and -1 that the data has ended. The
// return value is 1 or 3 for a delivered record and 2 for none. After the end, each call delivers
// one remaining record and returns 1, until the queue is used up and -1 passes through.
int ConfidenceRater::run(int s, DataFrame* input, DataFrame* output) {
    const auto end = mFrames.end();
    // 1. Queueing.
    if (input && !input->mHeader.mEndOfData) {
        const FrameExtHeader& inExt = input->mHeader.getExtHeader("ConfidenceRater::run::in");
        // A reused record still holds its old values, so the result fields are all reset below.
        // Signal and spectrum stay stale for a zero frame, which is harmless because doRateF0
        // returns before reading them.
        RateRecord* r = mFrames.takeFree();
        if (!r) r = new RateRecord;
        const double sr = input->mHeader.mSampleRate > 0 ? input->mHeader.mSampleRate : mOwner->mOwner->mInputSampleRate;
        // Half the window in seconds: 2048 samples at 44100 Hz give about 0.0232.
        r->halfWindow = inExt.mWinLength / sr / 2.0;
        r->time = input->mHeader.inSegEndTime;
        r->zeroFrame = input->mZeroFrame;
        r->f0 = r->confidence = r->amplitude = 0.0f;
        r->rating = -1.0f;
        r->silent = false;
        r->assigned = false;
        if (!input->mZeroFrame) {
            r->frame.mHeader = input->mHeader;
            r->frame.mData = input->mData;
            const FftFrame* fft = dynamic_cast<const FftFrame*>(input);
            const int bins = mOwner->mFftSize / 2 + 1;
            r->spectrum.resize(bins);
            // Amplitude and phase alternate, so the amplitude of bin k is at 2k. Without such data
            // the spectrum is zero, and so is the spectral weight.
            if (fft && fft->mAmpPhase.size() >= 2 * bins) {
                for (int k = 0; k < bins; ++k) r->spectrum[k] = fft->mAmpPhase[2 * k];
            } else {
                r->spectrum = 0.0f;
            }
        }
        // A cursor at the end would stay there after the push and miss the new record, so this is
        // noted first and the cursor is then set to it.
        const bool rateAtEnd = mRateIt == end, assignAtEnd = mAssignIt == end;
        mFrames.push_back(r);
        if (rateAtEnd) mRateIt = std::prev(mFrames.end());
        if (assignAtEnd) mAssignIt = std::prev(mFrames.end());
    }

    // 2. Assignment.
    if (s == 0 || s == 1 || s == 3) {
        const FrameExtHeader& outExt = output->mHeader.getExtHeader("ConfidenceRater::run::out");
        const double t = output->mHeader.inSegEndTime;
        // Results come in time order, so a record older than this one will get none; it is marked
        // silent and later delivered as zeros.
        while (mAssignIt != end && (*mAssignIt)->time < t) {
            (*mAssignIt)->silent = true;
            mLastTime = (*mAssignIt)->time;
            ++mAssignIt;
        }
        // The times must be exactly equal, without tolerance. A result that matches no record is
        // not stored.
        if (mAssignIt != end && (*mAssignIt)->time == t && outExt.mSpecInfo.size() >= 3) {
            RateRecord& r = **mAssignIt;
            r.f0 = outExt.mSpecInfo[0];
            r.confidence = outExt.mSpecInfo[1];
            r.amplitude = outExt.mSpecInfo[2];
            r.assigned = true;
            mLastTime = r.time;
            ++mAssignIt;
        }
    }
    // At the end nothing more will come: records without a result are delivered as zeros.
    if (s == -1 && mRateIt == mAssignIt && mAssignIt != end) {
        (*mAssignIt)->silent = true;
        // Only one record is released for each call, so the step below can deliver it in the same
        // call.
        ++mAssignIt;
    }

    // 3. Delivery.
    if (mRateIt != mAssignIt) {
        RateRecord& r = **mRateIt;
        // A record at 1.00 s with a half window of 0.02 s waits until results up to 1.02 s are
        // known. At the end of the data there is no more waiting.
        const bool hold = mDemodulate && s != -1 && r.time + r.halfWindow > mLastTime;
        if (hold) {
            // The method's own record waits in the queue: nothing is delivered by this call.
            output->mHeader.getExtHeader("ConfidenceRater::run::out").mSpecInfo.clear();
            s = 2;
        } else {
            doRateF0();
            FrameExtHeader& outExt = output->mHeader.getExtHeader("ConfidenceRater::run::out");
            outExt.mSpecInfo.resize(4);
            const bool valid = has_result(r) && !r.zeroFrame;
            outExt.mSpecInfo[0] = valid ? r.f0 : 0.0f;
            outExt.mSpecInfo[1] = valid ? r.confidence : 0.0f;
            outExt.mSpecInfo[2] = valid ? r.amplitude : 0.0f;
            // A rating of -1 means that none could be computed; it is delivered as 0.
            outExt.mSpecInfo[3] = valid ? std::max(r.rating, 0.0f) : 0.0f;
            output->mHeader.origTimes.resize(1);
            // The record can be older than the result just assigned, so the output takes the
            // record's own time.
            output->mHeader.origTimes[0] = r.time;
            output->mHeader.mTime = r.time;
            output->mHeader.inSegEndTime = r.time;
            s = s == 3 ? 3 : 1;
            ++mRateIt;
            // Without demodulation no later record looks back, so delivered ones go at once;
            // otherwise the pruning below decides.
            if (!mDemodulate)
                while (mFrames.begin() != mRateIt) mFrames.pop_front();
        }
    } else if (s == 0 || s == 1 || s == 3) {
        // The result went to no queued frame (none was queued for it): nothing is delivered.
        output->mHeader.getExtHeader("ConfidenceRater::run::out").mSpecInfo.clear();
        if (s != 3) s = 2;
    }

    // 4. Pruning: one record before each window start stays for the interpolation.
    if (mDemodulate && mRateIt != end) {
        // With a window start of 0.985 s and records at 0.96, 0.98, 0.99 and the current 1.00,
        // only 0.96 is dropped: 0.98 is still needed to interpolate f0 at the start.
        const RateRecord& current = **mRateIt;
        const double start = current.time - current.halfWindow;
        while (mFrames.size() >= 2 && std::next(mFrames.begin()) != mRateIt &&
               (*std::next(mFrames.begin()))->time < start)
            mFrames.pop_front();
        // A leading record without f0 cannot serve as an interpolation point.
        if (mFrames.begin() != mRateIt && mFrames.front()->f0 == 0.0f) mFrames.pop_front();
    } else if (mDemodulate && mRateIt == end && mAssignIt == end) {
        // Everything delivered: keep the last record for the next window's interpolation.
        while (mFrames.size() > 1) mFrames.pop_front();
    }
    return s;
}

double ConfidenceRater::refinePeak(double a, double b, double c) {
    const double d = 2.0 * b - a - c;
    if (d == 0.0) return b;
    return b + (a - c) * (a - c) / (8.0 * d);
}

// Requires f > 0. Clears rated only when the period does not fit into the segment; a silent
// segment counts as rated, with the value 0.
double ConfidenceRater::periodicity(const float* s, const float* w, int n, double sr, double f, bool& rated) {
    rated = true;
    // The period in samples: 44100 / 200 = 220.5 rounds to the even 220.
    const int64_t P = rint64(sr / f);
    if (P >= n) {
        rated = false;
        return 0.0;
    }
    double Ew = 0.0, Es = 0.0;
    for (int i = 0; i < n; ++i) {
        Ew += static_cast<double>(w[i]) * w[i];
        Es += static_cast<double>(s[i]) * s[i];
    }
    if (Ew == 0.0 || Es == 0.0) return 0.0;
    mLagValues.assign(static_cast<size_t>(n), 0.0);
    mLagKnown.assign(static_cast<size_t>(n), 0);
    // Computes each lag at most once. Dividing by the window's own autocorrelation makes up for
    // the shrinking overlap at longer lags; where that is zero, -1 keeps the lag from winning.
    auto rho = [&](int tau) {
        if (!mLagKnown[tau]) {
            double ss = 0.0, ww = 0.0;
            for (int i = 0; i + tau < n; ++i) {
                ss += static_cast<double>(s[i]) * s[i + tau];
                ww += static_cast<double>(w[i]) * w[i + tau];
            }
            mLagValues[tau] = ww == 0.0 ? -1.0 : ss / ww;
            mLagKnown[tau] = 1;
        }
        return mLagValues[tau];
    };
    const int p = static_cast<int>(P);
    // The search stays within three percent of f: for 200 Hz at 44100 Hz, lags 214 to 227. The
    // segment length limits it further.
    const int64_t upLimit = std::min<int64_t>(rint64(sr / (0.97 * f)), n - 1);
    const int64_t downLimit = std::max<int64_t>(rint64(sr / (1.03 * f)), 1);
    // Fills the entry for p even when neither loop below runs, because refined reads the stored
    // value directly.
    rho(p);
    int up = p;
    while (up + 1 <= upLimit && rho(up + 1) > rho(up)) ++up;
    int down = p;
    while (down - 1 >= downLimit && down - 1 >= 1 && rho(down - 1) > rho(down)) --down;
    // Refines only where both neighbours were already computed; otherwise the plain value stands.
    auto refined = [&](int tau) {
        const double b = mLagValues[tau];
        if (tau - 1 >= 0 && tau + 1 < n && mLagKnown[tau - 1] && mLagKnown[tau + 1])
            return refinePeak(mLagValues[tau - 1], b, mLagValues[tau + 1]);
        return b;
    };
    // Ew / Es scales the result so that lag 0 would give exactly 1.
    return std::max(refined(up), refined(down)) * Ew / Es;
}

double ConfidenceRater::spectralWeight(const float* X, int bins, double f, double binWidth) {
    if (bins < 2 || !(binWidth > 0.0)) return 0.0;
    // Bin 0 is excluded, so the valley search can start one bin below without leaving the
    // spectrum.
    const int64_t k0 = std::clamp<int64_t>(rint64(f / binWidth), 1, bins - 1);
    const int64_t lo = k0 / 2;
    int64_t v = k0 - 1;
    while (v - 1 >= lo && X[v - 1] >= X[v]) --v;  // up to a peak below k0
    while (v - 1 >= lo && X[v - 1] <= X[v]) --v;  // down to the valley
    double H = 0.0, B = 0.0;
    // Energy above the valley counts for the f0, the rest against it: 9 above and 1 below give
    // 0.9. An all-zero spectrum gives 0.
    for (int64_t j = 0; j < bins; ++j) (j > v ? H : B) += static_cast<double>(X[j]) * X[j];
    return H + B > 0.0 ? H / (H + B) : 0.0;
}

const norvix::Vector<float>& ConfidenceRater::inverseWindow(const SWindow& w) {
    Module_Analyseur& module = *mOwner->mOwner;
    const size_t index = static_cast<size_t>(module.mGlobals->findWindowIndex(module.mTrack, w.size()));
    if (index >= mInvWindows.size()) mInvWindows.resize(index + 1);
    std::unique_ptr<norvix::Vector<float>>& slot = mInvWindows[index];
    // The slot is found by table index, so the size is compared as well and a mismatch rebuilds
    // the vector.
    if (!slot || slot->size() != w.size()) {
        slot = std::make_unique<norvix::Vector<float>>(w.size());
        // The floor limits the gain to 1000 where the window approaches zero at its edges.
        for (int i = 0; i < w.size(); ++i) (*slot)[i] = 1.0f / std::max(0.001f, w.window()[i]);
    }
    return *slot;
}

// Every early return leaves the rating at -1, except a correlation that is not positive, which is
// rated 0. The record is changed in place and run reads it afterwards.
void ConfidenceRater::doRateF0() {
    RateRecord& R = **mRateIt;
    const double f = R.f0;
    // 1.
    if (!has_result(R) || R.zeroFrame || !(f > 0.0)) return;
    (void)R.frame.mHeader.getExtHeader("ConfidenceRater::doRateF0");
    Module_Analyseur& module = *mOwner->mOwner;
    const double sr = module.mInputSampleRate;
    const int N = R.frame.mData.size();
    if (N < 2) return;
    const SWindow& analysis = mOwner->getWindow(N);
    if (analysis.size() != N) return;

    // 2.
    const bool warped = mDemodulate && demodulate(R, N);
    const float* block = warped ? mWarpBlock.data() : R.frame.mData.data();

    // 3. The rating window.
    const int64_t L = rint64(mWindowFactor * sr / f);
    const SWindow* rating = &analysis;
    // The block is shortened only when it is longer than the wanted number of periods: four
    // periods of 100 Hz at 44100 Hz are 1764 samples.
    if (static_cast<int64_t>(N) > L) {
        const SWindow& nearest = mOwner->getWindow(static_cast<int>(L));
        const double Lw = nearest.size();
        // A window from the table will do if its length is within one quantisation step of the
        // wanted one, in either direction.
        if (std::max(L / Lw, Lw / L) <= mQuantStep) {
            rating = &nearest;
        } else {
            const F0& est = *mOwner->mEstimator;
            const double f0max = est.getF0max();
            // For f0max = 1000, f = 100 and a step of 1.2, k is 13, and the window size becomes
            // 1.2^13 · 4 · 44.1, about 1887 samples. Nearby frequencies thus share one stored
            // window.
            const int64_t k = std::clamp<int64_t>(rint64(std::log(f0max / f) / mLogQuantStep), 0,
                                                  static_cast<int64_t>(mWindows.size()) - 1);
            std::unique_ptr<SWindow>& slot = mWindows[static_cast<size_t>(k)];
            if (!slot) {
                slot = std::make_unique<SWindow>();
                const int64_t size = rint64(std::pow(static_cast<double>(mQuantStep), static_cast<double>(k)) *
                                            mWindowFactor * sr / f0max);
                slot->initByName(analysis.name(), static_cast<int>(std::clamp<int64_t>(size, 2, 1 << 30)),
                                 analysis.parameter());
            }
            // A stored window longer than the block cannot be centred in it: the whole block then.
            if (slot->size() <= N) rating = slot.get();
        }
    }
    const int Lp = rating->size();
    const int offset = (N - Lp) / 2;
    const float* w = rating->window().data();
    mSegment.resize(Lp);
    // The block already carries the analysis window, so that one is divided out as the rating
    // window is applied. After warping, the divisor must be the warped window, since the taper was
    // moved together with the signal.
    if (Lp != N || warped) {
        if (warped) {
            for (int i = 0; i < Lp; ++i) {
                const float d = mWarpWindow[offset + i];
                mSegment[i] = d != 0.0f ? block[offset + i] * w[i] / d : 0.0f;
            }
        } else {
            const norvix::Vector<float>& inv = inverseWindow(analysis);
            for (int i = 0; i < Lp; ++i) mSegment[i] = block[offset + i] * w[i] * inv[offset + i];
        }
    } else {
        // Here the rating window is the analysis window itself, which the samples already carry.
        for (int i = 0; i < Lp; ++i) mSegment[i] = block[i];
    }

    // 4.
    bool rated = false;
    const double r = periodicity(mSegment.data(), w, Lp, sr, f, rated);
    if (!rated) return;
    // 5.
    if (!(r > 0.0)) {
        R.rating = 0.0f;
        return;
    }
    const double binWidth = sr / mOwner->mFftSize;
    const double rating5 = r * spectralWeight(R.spectrum.data(), R.spectrum.size(), f, binWidth);
    // 6.
    R.rating = static_cast<float>(std::min(rating5, 1.0));
}

// Resamples the block so that its f0 becomes constant, leaving signal and window in mWarpBlock and
// mWarpWindow. False means that the caller uses the original block: f0 is missing at the window
// start, jumps too far, or varies too little. With factors 4 and 10, a 100 Hz frame needs a spread
// above 6.25 Hz.
bool ConfidenceRater::demodulate(RateRecord& R, int N) {
    const double f = R.f0, t = R.time, h = R.halfWindow;
    // 1. f0 at the window start.
    auto q = mFrames.begin();
    while (q != mFrames.end() && (*q)->time < t - h) ++q;
    if (q == mFrames.end()) return false;
    auto f0of = [](const RateRecord& r) { return has_result(r) ? static_cast<double>(r.f0) : 0.0; };
    double fStart = f0of(**q);
    // The first record inside the window lies after its start, so f0 there is interpolated: 100 Hz
    // at 0.97 s and 110 Hz at 0.99 s give 105 Hz at 0.98 s.
    if ((*q)->time > t - h && q != mFrames.begin()) {
        const RateRecord& p = **std::prev(q);
        const double fp = f0of(p);
        if (fp > 0.0 && fStart > 0.0)
            fStart = fp + (fStart - fp) * ((t - h) - p.time) / ((*q)->time - p.time);
    }
    if (!(fStart > 0.0)) return false;
    std::vector<double> times{t - h}, values{f / fStart};
    double m = fStart, M = fStart, last = fStart;
    // Refuses a value that would stretch the range beyond an octave, which would otherwise be
    // warped as a glide. With m = 100 and M = 150, 200 and 75 are accepted, 201 and 74 refused.
    auto admit = [&](double g) {
        if ((g > M && g > 2.0 * m) || (g < m && M > 2.0 * g)) return false;
        m = std::min(m, g);
        M = std::max(M, g);
        return true;
    };
    // 2.
    auto it = q;
    for (; it != mFrames.end() && (*it)->time <= t + h; ++it) {
        const double g = f0of(**it);
        // Skipping times that do not advance keeps the control strictly increasing, so no segment
        // has zero length.
        if (!(g > 0.0) || (*it)->time <= times.back()) continue;
        if (!admit(g)) return false;
        times.push_back((*it)->time);
        values.push_back(f / g);
        last = g;
    }
    // 3. f0 at the window end.
    if (times.back() < t + h) {
        // The last f0 is held to the window end unless a later record allows interpolation.
        double fEnd = last;
        if (it != mFrames.end()) {
            const double g = f0of(**it);
            if (g > 0.0 && g != last) {
                if (!admit(g)) return false;
                const double t0 = times.back();
                fEnd = last + (g - last) * ((t + h) - t0) / ((*it)->time - t0);
            }
        }
        times.push_back(t + h);
        values.push_back(f / fEnd);
    }
    // 4.
    if (!(M - m > f * 2.5 / (static_cast<double>(mWindowFactor) * mPartialNum))) return false;
    if (!mResampler || !mResCon) return false;

    // 5. Resampling along the control.
    const double sr = mOwner->mOwner->mInputSampleRate;
    DataFrame& in = *mResCon;
    in.mHeader = R.frame.mHeader;
    (void)in.mHeader.getExtHeader("ConfidenceRater::doRateF0::mResCon");
    const int n = static_cast<int>(times.size());
    // From here on the times count from the window start.
    for (int i = 0; i < n; ++i) times[i] -= t - h;
    const double q0 = meanInverseTransposition(times, values);
    FrameHeader& hd = in.mHeader;
    hd.origTimes.resize(n);
    hd.transp_factors.resize(n);
    for (int i = 0; i < n; ++i) {
        hd.origTimes[i] = times[i];
        // All factors share the multiplier q0, so their ratios remain those of the f0 curve.
        hd.transp_factors[i] = values[i] * q0;
    }
    hd.pc_stretch_factors.resize(n - 1);
    hd.pc_stretch_factors = 1.0;
    hd.mvOriToVSegFactors().clear();
    hd.mvNumOriToVSegFactors().clear();
    hd.mTime = times[n - 1];
    hd.mEndOfData = 0;
    hd.mSampleCount = N;
    in.resize(N, true);
    const int valid = std::min(N, R.frame.mData.size());
    for (int i = 0; i < in.mData.size(); ++i) in.mData[i] = i < valid ? R.frame.mData[i] : 0.0f;

    // Each record is resampled on its own, so the state left by the previous one is dropped first.
    mResampler->reset();
    mResampler->setParams(sr, true, 50.0f, kDemodReferenceCents, 0);
    DataFrame& out = *mResampler->mOutFrame;
    mWarpBlock.resize(N);
    mWarpBlock = 0.0f;
    mResampler->run(true);
    int filled = std::min(N, out.mData.size());
    for (int i = 0; i < filled; ++i) mWarpBlock[i] = out.mData[i];
    // The first run can deliver fewer than N samples. Marking the end of the data and running
    // again fetches more, which is appended; whatever is still absent stays zero.
    if (filled < N) {
        hd.mEndOfData = 1;
        mResampler->run(true);
        const int more = std::min(N - filled, out.mData.size());
        for (int i = 0; i < more; ++i) mWarpBlock[filled + i] = out.mData[i];
    }

    // The analysis window along the same time map: per segment x(n) = x0 + r n + c n^2.
    const norvix::Vector<float>& a = mOwner->getWindow(N).window();
    mWarpWindow.resize(N);
    // Samples that the time map does not reach keep 0, which doRateF0 takes as a sign to output 0
    // instead of dividing.
    mWarpWindow = 0.0f;
    double outStart = 0.0;
    int j = 0;
    for (int i = 1; i < n && j < N; ++i) {
        const double x0 = sr * times[i - 1], x1 = sr * times[i];
        const double r0 = hd.transp_factors[i - 1], r1 = hd.transp_factors[i];
        double coefficient = 0.0, rate = 0.0, pass = 0.0, duration = 0.0;
        if (!computeRateRamp(r0, r1 - r0, x0, x1 - x0, coefficient, rate, pass, duration)) continue;
        // j runs on across segments while outStart can be fractional, so each output sample is
        // handled by one segment.
        for (; j < N && j < outStart + duration; ++j) {
            const double u = j - outStart;
            const double x = pass + rate * u + coefficient * u * u;
            if (x >= 0.0 && x <= N - 1) {
                // The cap keeps a[k + 1] in range: x = N - 1 gives k = N - 2 with fraction 1,
                // which is the last window value.
                const int k = std::min(static_cast<int>(x), N - 2);
                const double frac = x - k;
                mWarpWindow[j] = static_cast<float>(a[k] + (a[k + 1] - a[k]) * frac);
            }
        }
        outStart += duration;
    }
    return true;
}

}  // namespace f0analysis
