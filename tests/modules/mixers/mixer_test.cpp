// The mixer's step: when the run ends, silent steps, the representation each mixer type
// needs, the auxiliary data and the frequency vector of the output frame; the break-point
// protocol shared by the models; the cross mixer's slot text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dsp/spekra_fft.h"
#include "modules/mixers/mixer_frames.h"
#include "modules/mixers/spadd.h"
#include "modules/mixers/spcross.h"
#include "modules/mixers/spmul.h"
#include "paramfile_fixture.h"
#include "runtime/krverror.h"

using namespace krvtest::mixers;

namespace {

// Each test gets its own Globals, so slots and analysis names set by one test do not reach the
// next. The raw pointer from make() belongs to the caller: MixerRig puts it in a unique_ptr, and
// the tests that expect the factory to fail delete it themselves.
class MixerStep : public krvtest::ParamFileTest {
protected:
    // A mixer of the given type with the model that type's factory makes.
    Module_Mixer* make(int type, const char* file = nullptr) {
        ProcessingParams p = params_for(type);
        // These two values become the starting weights of inputs 1 and 2.
        // AdditionWeighsBothSpectra and CrossSlotText expect exactly 0.5 and 0.25, so a change
        // here must be made there too.
        p.mX = 0.5f;
        p.mX2 = 0.25f;
        // The mask drops bits 4 to 7, which hold the multiplication mode: 786 (0x312) and 802
        // (0x322) both become 770 (0x302) and share its factory. The unmasked type still reaches
        // the mixer through p.
        switch (type & 0xf0f) {
            case 768: return new_spcross_mixer(&g, file, p, 0);
            case 769: return new_spadd_mixer(&g, file, p, 0);
            case 770: return new_spmul_mixer(&g, nullptr, p, 0);
            // Type 771 has no factory of its own. It gets a plain mixer with a multiplication
            // model, so that the step itself can meet the unknown type and report mixer:badmixer.
            default: {
                Module_Mixer* mixer = new_mixer(&g, p, 0);
                mixer->model = std::make_unique<SPMul>();
                return mixer;
            }
        }
    }

    Globals g;
};

// A representation each type accepts on both inputs.
uint32_t accepted(int type) { return type == 768 ? kReprAmpFreq : type == 769 ? kReprComplex : kReprAmpPhase; }

}  // namespace

TEST_F(MixerStep, EndOfDataByType) {
    struct Case {
        int type;
        bool leftEnds;
        bool rightEnds;
        int result;
    };
    // Cross synthesis (768) and addition (769) last as long as input 1 and go on without input 2.
    // The multiplications stop as soon as either input ends, whichever mode they use.
    const Case cases[] = {
        {768, true, false, kRunEnd}, {768, false, true, kRunFrame}, {769, true, false, kRunEnd},
        {769, false, true, kRunFrame}, {770, true, false, kRunEnd}, {770, false, true, kRunEnd},
        {786, false, true, kRunEnd},  {802, false, true, kRunEnd},  {802, true, false, kRunEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        MixerRig rig(make(c.type), accepted(c.type), accepted(c.type));
        rig.left->mHeader.mEndOfData = c.leftEnds;
        rig.right->mHeader.mEndOfData = c.rightEnds;
        EXPECT_EQ(rig.step(0.5), c.result);
        EXPECT_EQ(rig.out().mHeader.mEndOfData, c.result == kRunEnd ? 1 : 0);
        // The frame time is passed on in the ending step as well, not just in steps that deliver a
        // frame.
        EXPECT_EQ(rig.out().mHeader.mTime, 0.5);
    }
}

TEST_F(MixerStep, EndedInput2ContinuesAsSilence) {
    for (int type : {768, 769}) {
        SCOPED_TRACE(type);
        // The cross synthesis runs with the synchronised representation here because the offsets
        // and restart flags set below belong to it.
        const uint32_t code = type == 768 ? kReprAmpFreqSync : kReprComplex;
        MixerRig rig(make(type), code, code);
        rig.right->mvPhSyncOffset.resize(kBins);
        // The offsets and flags start at nonzero values, so the zeros checked after the step must
        // have been written by it. Stale flags left on an ended input could otherwise still steer
        // the phases of the output.
        rig.right->mvPhSyncOffset = int8_t(3);
        rig.right->mvPhRestart.resize(kBins);
        rig.right->mvPhRestart = uint8_t(1);
        rig.right->mHeader.mEndOfData = 1;
        ASSERT_EQ(rig.step(0.0), kRunFrame);
        for (int i = 0; i < kLimit; ++i) EXPECT_EQ(rig.right->mData[i], 0.0f) << i;
        for (int k = 0; k < kBins; ++k) {
            EXPECT_EQ(rig.right->mvPhSyncOffset[k], 0);
            EXPECT_EQ(rig.right->mvPhRestart[k], 0);
        }
    }
}

TEST_F(MixerStep, SilentStepsByType) {
    struct Case {
        int type;
        bool leftSilent;
        bool rightSilent;
        bool silent;
    };
    // A sum is silent when both inputs are, a product when either is. Type 802 multiplies no
    // amplitudes but keeps those of input 1, so a silent input 2 does not silence it while a
    // silent input 1 does.
    const Case cases[] = {
        {768, true, true, true},   {768, true, false, false}, {768, false, true, false},
        {769, true, true, true},   {769, false, true, false}, {770, true, false, true},
        {770, false, true, true},  {786, false, true, true},  {802, false, true, false},
        {802, true, false, true},  {770, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.leftSilent << c.rightSilent);
        MixerRig rig(make(c.type), accepted(c.type), accepted(c.type));
        rig.left->mZeroFrame = c.leftSilent;
        rig.right->mZeroFrame = c.rightSilent;
        // Silence is not the end of the run: the step still returns kRunFrame and marks the output
        // through mZeroFrame.
        ASSERT_EQ(rig.step(0.0), kRunFrame);
        EXPECT_EQ(rig.out().mZeroFrame, c.silent ? 1 : 0);
        // A silent step computes nothing: the inputs stay as they were and the output is zeros.
        if (c.silent) {
            EXPECT_EQ(rig.left->mCode, accepted(c.type));
            for (int i = 0; i < kLimit; ++i) EXPECT_EQ(rig.out().mData[i], 0.0f);
        }
    }
}

TEST_F(MixerStep, RepresentationsByType) {
    struct Case {
        int type;
        uint32_t left;
        uint32_t right;
        uint32_t out;       // 0: fatal
        const char* error;  // key of the fatal error
    };
    // The cross synthesis takes amplitude/frequency frames and gives a synchronised output if
    // either input is synchronised. Addition works on complex spectra, 770 and 802 on
    // amplitude/phase pairs, and these three refuse frequencies. Type 786 leaves the second
    // component of input 1 alone, so it accepts frequencies and hands on the representation of
    // input 1.
    const Case cases[] = {
        {768, kReprAmpFreq, kReprAmpFreq, kReprAmpFreq, nullptr},
        {768, kReprAmpFreq, kReprAmpFreqSync, kReprAmpFreqSync, nullptr},
        {768, kReprAmpFreqSync, kReprAmpFreq, kReprAmpFreqSync, nullptr},
        {768, kReprAmpPhase, kReprAmpFreq, 0, "mixer:crossneedsampfrequ"},
        {768, kReprAmpFreq, kReprComplex, 0, "mixer:crossneedsampfrequ"},
        {769, kReprComplex, kReprComplex, kReprComplex, nullptr},
        {769, kReprAmpPhase, kReprAmpPhase, kReprComplex, nullptr},
        {769, kReprAmpFreq, kReprComplex, 0, "mixer:nomuladdwithampfrequ"},
        {769, kReprComplex, kReprAmpFreqSync, 0, "mixer:nomuladdwithampfrequ"},
        {769, kReprSignal, kReprComplex, 0, "mixer:badffttype"},
        {770, kReprComplex, kReprComplex, kReprAmpPhase, nullptr},
        {770, kReprAmpPhase, kReprComplex, kReprAmpPhase, nullptr},
        {770, kReprAmpFreqSync, kReprAmpPhase, 0, "mixer:nomuladdwithampfrequ"},
        {770, kReprAmpPhase, kReprAmpFreq, 0, "mixer:nomuladdwithampfrequ"},
        {786, kReprAmpFreq, kReprAmpFreq, kReprAmpFreq, nullptr},
        {786, kReprAmpFreqSync, kReprAmpPhase, kReprAmpFreqSync, nullptr},
        {802, kReprAmpFreq, kReprAmpPhase, 0, "mixer:nomuladdwithampfrequ"},
        {802, kReprSignal, kReprAmpPhase, 0, "mixer:badffttype"},
        {770, kReprAmpPhase, 0, 0, "mixer:badffttype"},
        {771, kReprAmpPhase, kReprAmpPhase, 0, "mixer:badmixer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << std::hex << c.left << " " << c.right);
        MixerRig rig(make(c.type), c.left, c.right);
        if (c.error) {
            // The rig is built before this call, so the fatal error has to come from the step and
            // not from making the mixer.
            EXPECT_EQ(krvtest::fatalText([&] { rig.step(0.0); }), krvtest::errorText(c.error));
            continue;
        }
        ASSERT_EQ(rig.step(0.0), kRunFrame);
        // The code carries other bits besides the representation, hence the mask before the
        // comparison.
        EXPECT_EQ(rig.out().mCode & kReprMask, c.out);
        const bool frequencies = c.out == kReprAmpFreq || c.out == kReprAmpFreqSync;
        EXPECT_EQ(rig.out().mFreqReady, frequencies ? 1 : 0);
    }
}

TEST_F(MixerStep, ConversionsInPlace) {
    // Addition turns amplitude/phase pairs into the packed complex layout.
    MixerRig add(make(769), kReprAmpPhase, kReprComplex);
    std::vector<float> expected(kLimit);
    // The expected values must be computed before the step, because the step converts the input
    // frame in place and the original pairs are gone afterwards.
    spekra::polarToSpectrum(add.left->mData.data(), add.left->mData.data() + kLimit, expected.data());
    ASSERT_EQ(add.step(0.0), kRunFrame);
    EXPECT_EQ(add.left->mCode & kReprMask, kReprComplex);
    // With FFT size 16 the packed spectrum takes 16 floats, while nine amplitude/phase pairs take
    // 18. The last two floats of the buffer are therefore not compared.
    for (int i = 0; i < kLimit - 2; ++i) EXPECT_EQ(add.left->mData[i], expected[i]) << i;

    // Multiplication turns complex spectra into amplitude/phase pairs, the right one too.
    MixerRig mul(make(770), kReprComplex, kReprComplex);
    std::vector<float> polar(kLimit);
    // The opposite direction reads 16 packed floats, hence the end at kLimit - 2, and fills all 18
    // floats of the polar buffer.
    spekra::spectrumToPolar(mul.right->mData.data(), mul.right->mData.data() + kLimit - 2, polar.data());
    ASSERT_EQ(mul.step(0.0), kRunFrame);
    EXPECT_EQ(mul.right->mCode & kReprMask, kReprAmpPhase);
    for (int i = 0; i < kLimit; ++i) EXPECT_EQ(mul.right->mData[i], polar[i]) << i;
}

TEST_F(MixerStep, AuxiliaryDataAndFrequencyVector) {
    struct Case {
        uint32_t leftCode;
        bool swapped;
    };
    // Either of the code bits 0x4 and 0x2000 on input 1 makes the step move the auxiliary vectors
    // to the output. Without them the vectors stay where they are.
    for (Case c : {Case{kReprAmpPhase, false}, Case{kReprAmpPhase | 0x4, true}, Case{kReprAmpPhase | 0x2000, true}}) {
        SCOPED_TRACE(c.leftCode);
        MixerRig rig(make(770), c.leftCode, kReprAmpPhase);
        rig.left->mvIsSin.resize(3);
        rig.left->mvIsSin = uint8_t(1);
        ASSERT_EQ(rig.step(0.0), kRunFrame);
        EXPECT_EQ(rig.out().mvIsSin.size(), c.swapped ? 3 : 0);
        // The data are handed over rather than copied: after the move input 1 holds the empty
        // vector, so nothing may read its auxiliary data after the step.
        EXPECT_EQ(rig.left->mvIsSin.size(), c.swapped ? 0 : 3);
    }
    // A ready frequency vector of a complex or amplitude/phase output is cleared.
    MixerRig rig(make(769), kReprComplex, kReprComplex);
    rig.out().mFreq.resize(kBins);
    rig.out().mFreqReady = 1;
    ASSERT_EQ(rig.step(0.0), kRunFrame);
    EXPECT_EQ(rig.out().mFreqReady, 0);
    EXPECT_EQ(rig.out().mFreq.size(), 0);
}

TEST_F(MixerStep, AdditionWeighsBothSpectra) {
    MixerRig rig(make(769), kReprComplex, kReprComplex);
    for (int i = 0; i < kLimit; ++i) rig.right->mData[i] = 2.0f * i;
    std::vector<float> leftValues(rig.left->mData.data(), rig.left->mData.data() + kLimit);
    ASSERT_EQ(rig.step(0.0), kRunFrame);
    ASSERT_EQ(rig.out().mData.size(), kLimit);
    // The weighting covers all 18 floats alike, including the last two that the packed layout does
    // not use. At i = 17 input 2 holds 34 and contributes 0.25 * 34 = 8.5.
    for (int i = 0; i < kLimit; ++i) EXPECT_FLOAT_EQ(rig.out().mData[i], 0.5f * leftValues[i] + 0.25f * 2.0f * i) << i;
}

// ---- Break points

namespace {

// A snapshot of the five mixing parameters, in the order in which the slot text lists them.
struct Params {
    float a1, a2, p1, p2, q;
};

Params params_of(const Module_Mixer& m) { return {m.ampconst1, m.ampconst2, m.phaseconst1, m.phaseconst2, m.cofactor}; }

}  // namespace

TEST_F(MixerStep, AdditionFileFollowsTheFrameTimes) {
    struct Step {
        double time;
        float a1;
        float a2;
    };
    struct Case {
        const char* content;
        std::vector<Step> steps;
    };
    // An addition line holds a time and the two weights. In the second case the step at 1.5 keeps
    // 0.1 and 0.9, the values interpolated at 0.9, and not the 0 and 1 of the last line. In the
    // last case going back to 0.5 restarts the pair (0, 1) to (1, 1) at time -0.5 with its end
    // still at 2, so the first weight is 1.0 / 2.5 = 0.4.
    const Case cases[] = {
        // One line holds for the whole run.
        {"0.5 0.3 0.7\n", {{0.0, 0.3f, 0.7f}, {1.0, 0.3f, 0.7f}, {5.0, 0.3f, 0.7f}}},
        // Linear between the lines; after the last one the last interpolated values stay.
        {"0 1 0\n1 0 1\n", {{0.0, 1.0f, 0.0f}, {0.25, 0.75f, 0.25f}, {0.9, 0.1f, 0.9f}, {1.5, 0.1f, 0.9f}}},
        // Comments and blank lines after the first line are skipped.
        {"0 1 0\n# c\n\n2 0 1\n", {{1.0, 0.5f, 0.5f}}},
        // Time going back extrapolates from the current pair, from one second before the frame.
        {"0 1 0\n1 0 1\n2 1 1\n", {{1.5, 0.5f, 1.0f}, {0.5, 0.4f, 1.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = write("add.txt", c.content);
        MixerRig rig(make(769, path.c_str()), kReprComplex, kReprComplex);
        // The steps of a case share one mixer and must run in this order, since the current pair
        // of lines and the last values carry over from step to step.
        for (const Step& s : c.steps) {
            ASSERT_EQ(rig.step(s.time), kRunFrame);
            EXPECT_NEAR(rig.mixer->ampconst1, s.a1, 1e-6) << s.time;
            EXPECT_NEAR(rig.mixer->ampconst2, s.a2, 1e-6) << s.time;
        }
    }
}

TEST_F(MixerStep, ParameterFileErrors) {
    struct Case {
        int type;
        const char* content;
        double time;
        std::string error;  // empty: no error
    };
    const std::string nomore = krvtest::errorText("general:nomoreparams");
    // A line needs a time plus two values for addition and a time plus five for the cross
    // synthesis; each "nomore" case is one value short on its second line. For an unreadable
    // number the message quotes the rest of the line from that number on, here "x 1".
    const Case cases[] = {
        {769, "", 0.0, krvtest::errorText("mixer:fileempty")},
        {769, "  \n\n", 0.0, krvtest::errorText("mixer:fileempty")},
        {768, "", 0.0, krvtest::errorText("mixer:fileempty")},
        {769, "0 1 0\n1 0\n", 0.5, nomore},
        {768, "0 1 0 1 0 0\n1 0 1 0 1\n", 0.5, nomore},
        {769, "0 1 0\n1 x 1\n", 0.5, krvtest::catalogueText("general:nomatchparams", "x 1")},
        // Addition refuses a time before the current break point; the cross synthesis does not.
        {768, "0 1 0 1 0 0\n1 0 1 0 1 0\n0.5 1 1 1 1 1\n", 1.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = write("p.txt", c.content);
        // The mixer is made inside the lambda, so errors raised while the file is opened and
        // errors raised by a later line during the step are both caught.
        auto run = [&] {
            MixerRig rig(make(c.type, path.c_str()), accepted(c.type), accepted(c.type));
            rig.step(c.time);
        };
        if (c.error.empty())
            run();
        else
            EXPECT_EQ(krvtest::fatalText(run), c.error);
    }
    // The file name reaches the message as data, even with conversions in it.
    const std::string odd = write("w%s%n.txt", "0 1 0\n1 0 1\n0.5 1 1\n");
    // At time 1.0 the second break point is reached and the third line, with time 0.5, comes into
    // use, which is where addition reports the wrong order.
    EXPECT_EQ(krvtest::fatalText([&] {
                  MixerRig rig(make(769, odd.c_str()), kReprComplex, kReprComplex);
                  rig.step(1.0);
              }),
              krvtest::catalogueText("general:badtimeorder", odd.c_str()));
}

TEST_F(MixerStep, CrossFileWithEnvelopeOfInput2DropsItsWeights) {
    const std::string path = write("cross.txt", "0 1 1 1 1 0\n1 1 1 1 1 0\n");
    for (const char* method : {"fft", "lpc"}) {
        SCOPED_TRACE(method);
        // The method name of input 2 has to be in the globals before the mixer is made from them.
        g.mAnalysis[1].mAnalysisName = method;
        MixerRig rig(make(768, path.c_str()), kReprAmpFreq, kReprAmpFreq);
        // The first line keeps its values; later lines lose x and y.
        EXPECT_EQ(rig.mixer->ampconst2, 1.0f);
        ASSERT_EQ(rig.step(0.5), kRunFrame);
        // With "lpc" the weights of input 2 count as 0 on the second line, so halfway between the
        // lines they are (1 + 0) / 2 = 0.5. With "fft" both lines give 1 and the weights stay
        // there.
        const float expected = std::string(method) == "lpc" ? 0.5f : 1.0f;
        EXPECT_FLOAT_EQ(rig.mixer->ampconst2, expected);
        EXPECT_FLOAT_EQ(rig.mixer->phaseconst2, expected);
        EXPECT_FLOAT_EQ(rig.mixer->ampconst1, 1.0f);
    }
}

TEST_F(MixerStep, CrossSlotText) {
    // The five slots receive the constants; the frames' slots then drive the parameters.
    MixerRig rig(make(768, "@0,1, 2,3,4@"), kReprAmpFreq, kReprAmpFreq);
    ASSERT_EQ(g.mHostUserData.size(), 5);
    // The first two values are mX and mX2 from make(); the phase weights 1 and 0 and the cofactor
    // 0 are the defaults.
    const double expected[] = {0.5, 0.25, 1.0, 0.0, 0.0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g.mHostUserData[i], expected[i]) << i;
    EXPECT_EQ(rig.mixer->slotIndex, (std::vector<int32_t>{0, 1, 2, 3, 4}));

    // A slot beyond the frame's count leaves its parameter unchanged.
    rig.mixer->slotIndex = {0, 1, 2, 3, 9};
    rig.mixer->cofactor = 0.75f;
    rig.left->mHeader.mVecF.resize(4);
    for (int i = 0; i < 4; ++i) rig.left->mHeader.mVecF[i] = 0.1 * (i + 1);
    ASSERT_EQ(rig.step(0.0), kRunFrame);
    const Params p = params_of(*rig.mixer);
    EXPECT_FLOAT_EQ(p.a1, 0.1f);
    EXPECT_FLOAT_EQ(p.a2, 0.2f);
    EXPECT_FLOAT_EQ(p.p1, 0.3f);
    EXPECT_FLOAT_EQ(p.p2, 0.4f);
    EXPECT_EQ(p.q, 0.75f);

    // Later slots grow the shared vector with NaNs in between.
    Globals other;
    // A separate Globals starts with an empty vector. Slot 7 makes it grow to eight entries, of
    // which slots 0, 5 and 6 are given no constant. The 1.0 in slot 7 is the default first weight,
    // as mX is not set here.
    std::unique_ptr<Module_Mixer> far(new_spcross_mixer(&other, "@7,1,2,3,4@", params_for(768), 0));
    ASSERT_EQ(other.mHostUserData.size(), 8);
    EXPECT_TRUE(std::isnan(other.mHostUserData[5]));
    EXPECT_EQ(other.mHostUserData[7], 1.0);
}

TEST_F(MixerStep, CrossSlotTextErrors) {
    // The cross synthesis needs five slots. The delete is reached only if no error is raised, and
    // then frees the mixer.
    EXPECT_EQ(krvtest::fatalText([&] { delete make(768, "@0,1,2,3@"); }), krvtest::errorText("mixer:fileempty"));
    EXPECT_EQ(krvtest::fatalText([&] { delete make(768, "@@"); }), krvtest::errorText("mixer:fileempty"));
    // An index past the slot limit is refused before the shared vector grows to it.
    try {
        delete make(768, "@0,1,2,3,70000@");
        ADD_FAILURE() << "expected a ParameterError";
    } catch (const krv::ParameterError& e) {
        EXPECT_NE(std::string(e.what()).find(krvtest::catalogueText("general:badslotindex", "@0,1,2,3,70000@", 65535)),
                  std::string::npos)
            << e.what();
    }
    // Slots 0 to 3 of the refused text were valid, yet nothing was stored: a text is checked as a
    // whole before the first constant is written.
    EXPECT_EQ(g.mHostUserData.size(), 0);
    // Not a slot text: a file name, which does not exist.
    EXPECT_NE(krvtest::fatalText([&] { delete make(768, "@0,a@"); }), "");
}
