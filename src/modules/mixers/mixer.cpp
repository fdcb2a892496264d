/*
 * Runs one step of a two-input frame mixer. run() copies input 1's header to the output, settles
 * whether the stream has ended, has prepareInputs() check the two frames or convert them in place,
 * then lets the attached model update the parameters and compute the result. A silent step takes a
 * side path that writes zeros and never reaches the model. A representation or mixer type that
 * cannot be handled ends in a fatal error. A model must be attached before the first step that
 * mixes, because run() uses it unchecked.
 */
#include "modules/mixers/mixer.h"

#include "dsp/spekra_fft.h"
#include "modules/connexion.h"
#include "runtime/langmessages.h"

namespace {

[[noreturn]] void refuse(const char* key) { fatal_error("\n*** ERROR: %s\n", lang_getmessage(key)); }

uint32_t representation(const DataFrame& frame) { return frame.mCode & kReprMask; }
void set_representation(DataFrame& frame, uint32_t repr) { frame.mCode = (frame.mCode & ~kReprMask) | repr; }

// The main buffer as (amplitude, phase) pairs or a packed spectrum: n/2 + 1 pairs.
void ensure_pairs(DataFrame& frame) {
    // The integer division drops an odd last value: limits of 1026 and 1027 both give 513 pairs,
    // 1026 floats. A buffer that is already larger keeps its size.
    const int floats = 2 * (frame.mLimit / 2);
    if (frame.mData.size() < floats) {
        frame.mData.resize(floats);
        frame.setComplexViews();
    }
}

// Addition works on packed complex spectra.
void to_complex(DataFrame& frame) {
    switch (representation(frame)) {
        case kReprComplex: return;
        case kReprAmpPhase: {
            ensure_pairs(frame);
            float* data = frame.mData.data();
            spekra::polarToSpectrum(data, data + frame.mData.size(), data);
            set_representation(frame, kReprComplex);
            return;
        }
        case kReprAmpFreq:
        case kReprAmpFreqSync: refuse("mixer:nomuladdwithampfrequ");
        default: refuse("mixer:badffttype");
    }
}

// Multiplication works on amplitude/phase pairs; amul also takes amplitude/frequency frames.
// Returns the representation the frame carries afterwards.
uint32_t to_polar(DataFrame& frame, bool acceptFrequencies) {
    switch (representation(frame)) {
        case kReprComplex: {
            ensure_pairs(frame);
            float* data = frame.mData.data();
            spekra::spectrumToPolar(data, data + frame.mData.size() - 2, data);
            set_representation(frame, kReprAmpPhase);
            return kReprAmpPhase;
        }
        case kReprAmpPhase: return kReprAmpPhase;
        case kReprAmpFreq:
        case kReprAmpFreqSync:
            // Only amul passes true; mul and pmul stop here on a frequency frame.
            if (!acceptFrequencies) refuse("mixer:nomuladdwithampfrequ");
            return representation(frame);
        default: refuse("mixer:badffttype");
    }
}

bool frequency_repr(uint32_t repr) { return repr == kReprAmpFreq || repr == kReprAmpFreqSync; }

void prepare_frequencies(DataFrame& frame) {
    // The flag makes the sizing happen once, with one frequency per bin of mRealView. run() drops
    // the flag again when the output leaves the frequency representations.
    if (frame.mFreqReady) return;
    frame.mFreq.resize(frame.mRealView.size());
    frame.mFreqReady = 1;
}

// A silent step hands on zeros of input 1's size rather than an earlier frame's spectrum or,
// on the first step, a frame the synthesis cannot decode.
void silence(const DataFrame& left, DataFrame& out) {
    // A silent add step leaves prepareInputs() before any code is set, so an output still at code
    // 0 borrows input 1's. The other mixer types have already set it.
    if (out.mCode == 0) out.mCode = left.mCode;
    if (out.mData.size() != left.mData.size()) {
        out.mData.resize(left.mData.size());
        out.setComplexViews();
    }
    out.mData = 0.0f;
    out.mvPhSyncOffset.clear();
    out.mvPhRestart.clear();
    if (frequency_repr(out.mCode & kReprMask)) {
        prepare_frequencies(out);
        out.mFreq = 0.0f;
    }
}

}  // namespace

Module_Mixer::Module_Mixer(Globals* settings, int channel, uint32_t type) : Module(settings, channel, 0, type) {
    mKind = kKindMixer;
}

Module_Mixer::~Module_Mixer() = default;

const ClassTag& Module_Mixer::classTag() {
    static const ClassTag tag{"Module_Mixer"};
    return tag;
}

// Tags are compared by address, which works because classTag() hands out one static object.
void* Module_Mixer::castTo(const ClassTag& tag) { return &tag == &classTag() ? this : nullptr; }

DataFrame* Module_Mixer::connect(DataFrame*) { return nullptr; }

void Module_Mixer::printParams() {
    if (model) model->printParams(*this);
}

float& Module_Mixer::param(int index) {
    switch (index) {
        case kAmp1: return ampconst1;
        case kAmp2: return ampconst2;
        case kPhase1: return phaseconst1;
        case kPhase2: return phaseconst2;
        // kCofactor (4) lands here, and so does any index outside 0 to 4.
        default: return cofactor;
    }
}

bool Module_Mixer::prepareInputs(DataFrame& left, DataFrame& right, DataFrame& out) {
    const bool bothSilent = left.mZeroFrame && right.mZeroFrame;
    switch (mType) {
        case kMixerCross: {
            // Cross checks the representations before it looks at silence, so even a silent step
            // needs two frequency frames. The other types test silence first and do not convert or
            // refuse a silent step.
            const uint32_t l = representation(left), r = representation(right);
            if (!frequency_repr(l) || !frequency_repr(r)) refuse("mixer:crossneedsampfrequ");
            // One synchronised input is enough: a plain amplitude/frequency frame on the left and
            // a synchronised one on the right give a synchronised output.
            const uint32_t repr = l == kReprAmpFreqSync || r == kReprAmpFreqSync ? kReprAmpFreqSync : kReprAmpFreq;
            out.mCode = (left.mCode & ~kReprMask) | repr;
            out.mZeroFrame = bothSilent ? 1 : 0;
            return !bothSilent;
        }
        case kMixerAdd:
            if (bothSilent) {
                out.mZeroFrame = 1;
                return false;
            }
            // One silent input is still mixed; an add step is silent only when both are.
            out.mZeroFrame = 0;
            to_complex(left);
            to_complex(right);
            out.mCode = (left.mCode & ~kReprMask) | kReprComplex;
            return true;
        case kMixerMul:
        case kMixerAmul:
        case kMixerPmul: {
            out.mCode = left.mCode;
            // The phase product keeps input 1's amplitudes: only input 1's silence counts.
            const bool silent = left.mZeroFrame || (mType != kMixerPmul && right.mZeroFrame);
            out.mZeroFrame = silent ? 1 : 0;
            if (silent) return false;
            const bool amul = mType == kMixerAmul;
            // The output takes the form input 1 ends up in. Under amul input 2 may differ:
            // amplitude/phase on the left with amplitude/frequency on the right is announced as
            // amplitude/phase.
            set_representation(out, to_polar(left, amul));
            to_polar(right, amul);
            return true;
        }
        default: refuse("mixer:badmixer");
    }
}

int Module_Mixer::run(bool) {
    DataFrame& left = *mInFrame;
    DataFrame& right = *mInFrameRight;
    DataFrame& out = *mOutFrame;

    out.mHeader = left.mHeader;
    out.mLimit = left.mLimit;
    out.mKind = left.mKind;
    curTime = left.mHeader.mTime;

    const bool multiplying = mType == kMixerMul || mType == kMixerAmul || mType == kMixerPmul;
    // Products end with whichever input ends first, while add and cross run on until input 1 ends.
    // The copied header knows only input 1's end, so the flag is set explicitly for an end that
    // comes from input 2.
    if (left.mHeader.mEndOfData || (multiplying && right.mHeader.mEndOfData)) {
        out.mHeader.mEndOfData = 1;
        return kRunEnd;
    }
    if (right.mHeader.mEndOfData) {
        // Input 2 has ended: it goes on as silence.
        right.mData = 0.0f;
        right.mvPhSyncOffset = int8_t(0);
        right.mvPhRestart = uint8_t(0);
    }

    // A silent step also skips the parameter update. The next sounding step catches up, since
    // fct_update() reads on past every break point the time has reached.
    if (!prepareInputs(left, right, out)) {
        silence(left, out);
        return kRunFrame;
    }

    if (left.mCode & ~kReprMask) out.swapMeta(left);

    // Frequencies left over from an earlier step must not accompany a spectrum or an
    // amplitude/phase frame, so they are dropped along with their flag.
    if (frequency_repr(representation(out))) {
        prepare_frequencies(out);
    } else if (out.mFreqReady) {
        out.mFreq.clear();
        out.mFreqReady = 0;
    }

    // The update must come first: compute() gets the mixer itself and finds the parameters for
    // curTime there.
    model->fct_update(*this, left);
    return model->compute(*this, left, right, out);
}
