/*
 * Runs the FFT analysis with its envelope stage forced to the true envelope and turns each frame's
 * log envelope into linear amplitude, or into the reciprocal for the inverse type. The setup edits
 * a copy of the settings before the base class sees them, and connecting marks the output header
 * with the kind of coefficients to expect. For each frame the base analysis fills the amplitude
 * and phase views, then the coefficients are taken, and the exponential comes last. That order is
 * binding, because the all-pole fit reads the logarithmic values that the exponential overwrites
 * in place.
 */
#include "modules/analysis/envelope_methods/analyse-tenv.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dsp/lsf.h"
#include "dsp/true_envelope.h"
#include "modules/analysis/envelope/envprocessor.h"
#include "norvix/norvix_error.h"
#include "norvix/norvix_routines.h"
#include "norvix/norvix_sse.h"
#include "runtime/krverror.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "runtime/settings/inputparams.h"
#include "runtime/util.h"

namespace {

constexpr int kEnvMethodTrueEnvelope = 267;
constexpr float kExpSaturate = 88.72283f;   // ln of the largest float
constexpr float kExpVanish = -87.33654f;    // ln of the smallest normal float
constexpr const char* kOrderTooLarge =
    "LSF computation: AR order cannot be bigger than the window length (try to reduce the LSF order)";

// The midpoints of n equal intervals of (-2, 2).
void fill_start_grid(norvix::Vector<double>& x, int n) {
    // With n = 4 the points are -1.5, -0.5, 0.5 and 1.5, so the ends -2 and 2 are never among
    // them. With n = 0 the vector is left empty.
    x.resize(n);
    for (int k = 0; k < n; ++k) x[k] = (2.0 * (k + 0.5) / n - 1.0) / 0.5;
}

#if defined(__SSE2__)
inline __m128 exp4_saturated(__m128 x) {
    __m128 y = norvix::exp4_sse(x);
    // A NaN lane fails both comparisons, so neither mask touches it and the result of exp4_sse
    // goes through unchanged.
    const __m128 over = _mm_cmpge_ps(x, _mm_set1_ps(kExpSaturate));
    const __m128 under = _mm_cmple_ps(x, _mm_set1_ps(kExpVanish));
    y = _mm_andnot_ps(under, y);
    return _mm_or_ps(_mm_and_ps(over, _mm_set1_ps(std::numeric_limits<float>::infinity())), _mm_andnot_ps(over, y));
}
#endif

}  // namespace

// Works in place on the strided data. The vector loop takes whole groups of four and the scalar
// loop the rest: of 10 values, 8 go through the first and 2 through the second.
void tenvExpView(norvix::VectorSlice<float>& view, bool negate, bool vector) {
    const int n = view.size();
    const int step = view.step();
    float* v = view.data();
    int k = 0;
#if defined(__SSE2__)
    if (vector) {
        // Flipping the sign bit negates a float, and XOR with +0.0 changes nothing, so one loop
        // serves both directions.
        const __m128 sign = _mm_set1_ps(negate ? -0.0f : 0.0f);
        for (; k + 4 <= n; k += 4) {
            float* p = v + std::ptrdiff_t(k) * step;
            __m128 x = _mm_setr_ps(p[0], p[step], p[2 * step], p[3 * step]);
            x = _mm_xor_ps(x, sign);
            alignas(16) float y[4];
            _mm_store_ps(y, exp4_saturated(x));
            p[0] = y[0];
            p[step] = y[1];
            p[2 * step] = y[2];
            p[3 * step] = y[3];
        }
    }
#else
    (void)vector;
#endif
    for (; k < n; ++k) {
        // The index is widened before the multiplication, so k * step cannot overflow an int on
        // long views with a large step.
        float& x = v[std::ptrdiff_t(k) * step];
        const double e = negate ? -double(x) : double(x);
        x = static_cast<float>(std::exp(e));
    }
}

TEnv::TEnv(Module_Analyseur* owner, int channel) : Fft(owner, channel) {}

TEnv::~TEnv() = default;

void TEnv::init(const AnalysisParams& settings) {
    // 1. The envelope stage runs the true envelope and writes it into the frames.
    AnalysisParams record(settings);
    record.mEnvMethod = kEnvMethodTrueEnvelope;
    // Both flags are set ahead of Fft::init, so they already hold while the base class sets itself
    // up.
    mTEnvModule = true;
    mTEnvOutput = true;
    Fft::init(record);

    // 2.
    mWriteCoefs = settings.mOGiven;
    mUseLSF = settings.mLsfOut;
    mLSFOrder = settings.mLsfOrder;
    // Only the value 2 selects Newton's method in computeLSF; every other value takes the
    // companion matrix.
    mLSFMethod = settings.mLsfMethod;

    // 3.
    if (mUseLSF) {
        // Each grid holds half the order, rounded down, so order 10 gives five points. The grids
        // are members and stay available to the Newton run from frame to frame.
        fill_start_grid(mLSFStartP, mLSFOrder / 2);
        fill_start_grid(mLSFStartQ, mLSFOrder / 2);
    }

    // 4.
    if (mEnvProcessor && mEnvProcessor->mKeepPhase && mTrueEnv) mTrueEnv->mFlags |= TrueEnvelope::kKeepPhase;

    // 5.
    mInverse = get_moduletype(settings.mAnalysisName.c_str()) == int(kModuleTypeTEnvInv) ? 1 : 0;

    // 6.
    if (mFftSize / 2 < mTEnvOrder) fatal_error(lang_getmessage("analyse-tenv:ordertolarge"), mTEnvOrder, mFftSize / 2);
}

void TEnv::fct_connect(Module_Analyseur* module, DataFrame* input) {
    Fft::fct_connect(module, input);
    // The processor has to exist once the base class is connected; otherwise the connection ends
    // here with an error, before the output header is touched.
    if (!mEnvProcessor)
        throw krv::InternalError("TEnv::fct_connect::", "Fft envelope processor is not initialized!", -1);
    if (!mWriteCoefs) return;
    FrameExtHeader& ext = module->mOutFrame->mHeader.getExtHeader("TEnv::fct_connect");
    // 4 announces line spectral frequencies followed by the gain, 3 cepstral coefficients.
    // run_analysis writes the same numbers into each frame's header, so the two places must agree.
    ext.mInfo = mUseLSF ? 4 : 3;
    // The model needs p + 1 signal samples; checked once against the shortest window, so that a
    // run never ends on a segment's short last frame after writing the rest.
    if (mUseLSF && mMinWinLength > 0 && mLSFOrder + 1 > mMinWinLength) throw norvix::error(kOrderTooLarge);
}

// Must run before tenvExpView, while the amplitude view still holds logarithms. The view can be
// strided, hence the contiguous copy, and mARCoefs gets one entry more than the order.
double TEnv::allPoleModel(const DataFrame& frame) {
    const norvix::VectorSlice<float>& amplitudes = frame.mRealView;
    const int bins = amplitudes.size();
    mLogEnv.resize(bins);
    for (int k = 0; k < bins; ++k) mLogEnv[k] = amplitudes[k];
    mARCoefs.resize(mLSFOrder + 1);
    return allPoleFromLogEnvelope(mLogEnv.data(), bins, mARCoefs);
}

// Expects mARCoefs as allPoleModel left it for the same frame. Only a norvix::error leads to the
// fall-back; other exceptions leave the method.
void TEnv::computeLSF(const DataFrame& frame) {
    if (mLSFMethod != 2) {
        poly2lsf_cm(mARCoefs, mLSF);
        return;
    }
    try {
        poly2lsf_newton(mARCoefs, mLSF, mLSFStartP, mLSFStartQ, kNewtonTolerance, kNewtonSweeps, true);
    } catch (const norvix::error& failure) {
        std::ostringstream line;
        // The classic locale keeps the decimal point in the printed time whatever the global
        // locale is.
        line.imbue(std::locale::classic());
        line << "time= " << frame.mHeader.inSegEndTime << " " << failure.what()
             << " Fall back on the companion matrix method (poly2lsf_cm) (very slow)\n";
        std::fputs(line.str().c_str(), stderr);
        std::fflush(stderr);
        poly2lsf_cm(mARCoefs, mLSF);
    }
}

int TEnv::run_analysis(DataFrame* input, DataFrame* output) {
    // 1.
    const int status = Fft::run_analysis(input, output);
    // Any other status goes straight back to the caller, and the output frame is not touched here.
    if (status != kSilentFrame && status != kDelivered && status != kDeliveredMore) return status;
    DataFrame& frame = *output;
    norvix::VectorSlice<float>& amplitudes = frame.mRealView;
    norvix::VectorSlice<float>& phases = frame.mImagView;
    const bool keepPhase = mEnvProcessor && mEnvProcessor->mKeepPhase;

    // 2. The envelope phase, first pass.
    if (!keepPhase) {
        phases = 0.0f;
    } else if (phases.size() > 0) {
        if (mInverse) {
            // The reciprocal of A·e^(iφ) is (1/A)·e^(-iφ), so the inverse filter needs the negated
            // phase beside the negated logarithm in tenvExpView.
            for (int k = 0; k < phases.size(); ++k) phases[k] = -phases[k];
        }
        phases[phases.size() - 1] = 0.0f;
    }

    // 3. Coefficients.
    if (mWriteCoefs) {
        FrameExtHeader& ext = frame.mHeader.getExtHeader("TEnv::run_analysis");
        if (mUseLSF) {
            const int p = mLSFOrder;
            ext.mInfo = 4;
            // The p frequencies come first and the gain takes the last place, index p.
            ext.mSpecInfo.resize(p + 1);
            if (frame.mZeroFrame) {
                // A silent frame has nothing to fit, so it gets the evenly spaced frequencies of a
                // flat spectrum: for p = 4 these are π/5, 2π/5, 3π/5 and 4π/5, with gain 0.
                for (int k = 1; k <= p; ++k) ext.mSpecInfo[k - 1] = static_cast<float>(k * M_PI / (p + 1));
                ext.mSpecInfo[p] = 0.0f;
            } else {
                const double gain = allPoleModel(frame);
                computeLSF(frame);
                for (int k = 0; k < p && k < mLSF.size(); ++k) ext.mSpecInfo[k] = static_cast<float>(mLSF[k]);
                ext.mSpecInfo[p] = static_cast<float>(gain);
            }
        } else {
            ext.mInfo = 3;
            // With automatic order the cepstrum is copied even for a silent frame; with a fixed
            // order such a frame gets zeros in the length getTEnvOrder gives.
            if (mAutoOrder || !frame.mZeroFrame) {
                if (mTrueEnv) ext.mSpecInfo = mTrueEnv->mvCepstrum;
            } else {
                ext.mSpecInfo.resize(getTEnvOrder(frame));
                ext.mSpecInfo = 0.0f;
            }
        }
    }

    // 4.
    frame.mZeroFrame = 0;

    // 5. Log envelope to linear amplitude (the inverse filter: its reciprocal).
    tenvExpView(amplitudes, mInverse != 0, settings().useVectorCode());

    // 6. The envelope phase, second pass.
    if (keepPhase) {
        norvix::wrapPhase(phases);
    } else {
        phases = 0.0f;
    }
    return status;
}

// The direction is not chosen here: init derives it from the analysis name in the settings.
Module_Analyseur* new_tenv(const AnalysisParams& settings, Globals* globals, int channel, int input) {
    return make_analysis_module<TEnv>(settings, globals, channel, input, kModuleTypeTEnv,
                                      "True Envelope analysis module", nullptr, "new_tenv",
                                      [&](Module_Analyseur&, TEnv& tenv) {
                                          // The envelope is delivered as amplitude and phase unless another pair form
                                          // is asked for.
                                          AnalysisParams record(settings);
                                          if (record.mSpectrumRep == int(kReprComplex))
                                              record.mSpectrumRep = int(kReprAmpPhase);
                                          tenv.init(record);
                                      });
}
