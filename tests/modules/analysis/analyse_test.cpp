// The analysis module around a scripted method.
#include "modules/analysis/analyse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dsp/krv_window.h"
#include "modules/connexion.h"
#include "runtime/langmessages.h"
#include "runtime/settings/globals.h"
#include "test_support.h"

namespace {

// Returns its script of statuses (then 1) and records what it was handed.
class ScriptedMethod : public AnalysisMethod {
public:
    explicit ScriptedMethod(std::vector<int> script = {}) : mScript(std::move(script)) {}
    void init(const AnalysisParams&) override { ++mInits; }
    int run_analysis(DataFrame* input, DataFrame* output) override {
        mInputs.push_back(input);
        // Read on entry, before anything is written, so it shows whether the module zeroed the
        // output before calling the method.
        mFirstValues.push_back(output->mData[0]);
        return mNext < mScript.size() ? mScript[mNext++] : 1;
    }
    // Creates the output frame that the module and the tests use afterwards; until connect() has
    // reached this point there is none to look at.
    void fct_connect(Module_Analyseur* module, DataFrame* input) override {
        module->mOutFrame = new DataFrameAna(input->mLimit, 0x400);
        module->mOutFrame->mWriter = module;
        mConnectedWith = input;
    }
    void printParams(Module_Analyseur*) override { print_info("\n%s\n", "method"); }
    // Keeps the module's flag as it stood during the call, which is how the order inside the
    // module's reset is observed. mOwner has to be set by then.
    void reset() override { mFirstRunAtReset = mOwner->mFirstRun; }
    uint32_t representationCode() const override { return 0x400; }

    std::vector<int> mScript;
    size_t mNext = 0;
    int mInits = 0;
    std::vector<DataFrame*> mInputs;
    std::vector<float> mFirstValues;
    DataFrame* mConnectedWith = nullptr;
    bool mFirstRunAtReset = false;
};

// Builds a connected module in the order it needs: windows, module, method, input header,
// connection. The method must be in place before connect(), which calls its fct_connect(), and the
// sample rate must be set by then because the module and the output frame take it over.
struct Analysis {
    explicit Analysis(uint32_t type, std::vector<int> script = {}) : input(16, 0x400, true) {
        g.mWindowBuilder = [](const char* name, int size) {
            auto* w = new SWindow;
            w->initByName(name, size, 0.0f);
            return LateOwned<SWindow>(w, [](SWindow* p) { delete p; });
        };
        // Both lists are extended together, so a size and its window share the same index.
        for (int size : {256, 512, 1024}) {
            g.mWindows[0].push_back(g.mWindowBuilder("hanning", size));
            g.mWindowSizes[0].push_back(size);
        }
        g.mWindowsBuilt[0] = true;
        module.reset(new_analyseur(g.mAnalysis[0], &g, 0, 0, type));
        method = new ScriptedMethod(std::move(script));
        method->mOwner = module.get();
        // The module owns the method from here on; the plain pointer in this struct only serves to
        // inspect it and must not be deleted.
        module->mMethod.reset(method);
        input.mHeader.mSampleRate = 44100.0;
        input.mHeader.frameStep = 128.0;
        module->connect(&input);
        module->mSavedInfo = std::make_unique<FrameHeaderBase>();
    }
    DataFrame& out() { return *module->mOutFrame; }

    // Members are destroyed in reverse order, so the module goes before the input frame and the
    // globals it was given pointers to.
    Globals g;
    DataFrame input;
    std::unique_ptr<Module_Analyseur> module;
    ScriptedMethod* method;
};

const uint32_t kTypes[] = {256, 257, 258, 259, 260, 261, 262, 263, 264, 265, 266, 267, 268, 273, 274, 276, 283};

TEST(AnalysisModule, FactoryAndConnection) {
    Analysis a(256);
    Module_Analyseur& m = *a.module;
    EXPECT_EQ(m.mType, 256u);
    EXPECT_EQ(m.mFormat, 4096u);
    EXPECT_EQ(m.mKind, 1);
    EXPECT_EQ(m.mTrack, 0);
    EXPECT_TRUE(m.mFirstRun);
    EXPECT_EQ(m.mInputSampleRate, 44100.0);
    EXPECT_EQ(a.method->mConnectedWith, &a.input);
    EXPECT_EQ(m.mInFrame, &a.input);
    ASSERT_EQ(a.input.mReaders.size(), 1u);
    EXPECT_EQ(a.input.mReaders[0], &m);
    EXPECT_EQ(a.out().mHeader.mSampleRate, 44100.0);
}

// Statuses 1, 2 and 3 come out one lower, 4 and -1 pass unchanged, and values outside the set,
// here 0 and 5, count as success. Only -1 marks the output frame as the end of data.
TEST(AnalysisModule, MethodStatusesBecomeModuleStatuses) {
    const struct {
        int method, module;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 4}, {-1, -1}, {0, 0}, {5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Analysis a(256, {c.method});
        EXPECT_EQ(a.module->run(true), c.module);
        EXPECT_EQ(a.out().mHeader.mEndOfData, c.method == -1 ? 1 : 0);
        EXPECT_FALSE(a.module->mFirstRun);
    }
}

TEST(AnalysisModule, EachStepCopiesTheHeaderAndMarksTheFrame) {
    Analysis a(258);
    a.input.mHeader.mTime = 1.25;
    // Half the step of 128 present at connection, so the check on mInputFrameStep shows that it is
    // read again with each new frame.
    a.input.mHeader.frameStep = 64.0;
    a.input.mHeader.mExt.mNormFact = 0.01f;
    a.input.mHeader.mExt.mWinLength = 1000;
    EXPECT_EQ(a.module->run(true), 0);
    EXPECT_EQ(a.out().mHeader.mTime, 1.25);
    EXPECT_EQ(a.out().mHeader.mExt.mWinLength, 1000);
    // The one header field here that does not follow the input: 0.01 arrives and 1 stands in the
    // output.
    EXPECT_EQ(a.out().mHeader.mExt.mNormFact, 1.0f);
    EXPECT_EQ(a.out().mCode, 0x400u);
    EXPECT_EQ(a.out().mKind, 258u);
    EXPECT_EQ(a.module->mInputFrameStep, 64.0);
    EXPECT_EQ(a.method->mInputs.back(), &a.input);
    EXPECT_EQ(a.module->mSavedInfo->mTime, 1.25);

    // Without a new input frame the method gets null and the header stays.
    a.input.mHeader.mTime = 9.0;
    EXPECT_EQ(a.module->run(false), 0);
    EXPECT_EQ(a.method->mInputs.back(), nullptr);
    EXPECT_EQ(a.out().mHeader.mTime, 1.25);
}

// Two independent properties are checked for each type. Type 256 runs on after the end but keeps
// old values, 259 clears but stops, 258 does both and 257 neither. Each block also compares the
// static query with the behaviour seen.
TEST(AnalysisModule, EndOfDataAndValueClearingByAnalysisType) {
    // The reassigned spectrum delivers its pending frames after the end frame has arrived.
    const std::vector<uint32_t> keepRunning = {256, 258, 264, 266, 267, 274};
    const std::vector<uint32_t> clearing = {258, 259, 261, 262, 263, 265, 266, 268, 273, 274, 276, 283};
    auto in = [](const std::vector<uint32_t>& list, uint32_t t) {
        return std::find(list.begin(), list.end(), t) != list.end();
    };
    for (uint32_t type : kTypes) {
        SCOPED_TRACE(type);
        {
            Analysis a(type);
            // A value the module itself would not write: the method finds 0 if the output was
            // cleared before the call and 7 if not.
            a.out().mData[0] = 7.0f;
            EXPECT_EQ(a.module->run(true), 0);
            ASSERT_EQ(a.method->mFirstValues.size(), 1u);
            EXPECT_EQ(a.method->mFirstValues[0], in(clearing, type) ? 0.0f : 7.0f);
            EXPECT_EQ(Module_Analyseur::clearsOutputValues(type), in(clearing, type));
        }
        {
            Analysis a(type);
            // Filled beforehand so that its release at the end of the data can be seen.
            a.module->mSavedInfo->origTimes = norvix::Vector<double>{1.0, 2.0};
            a.input.mHeader.mEndOfData = 1;
            const int status = a.module->run(true);
            if (in(keepRunning, type)) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(a.method->mInputs.size(), 1u);
                EXPECT_EQ(a.out().mHeader.mEndOfData, 0);  // cleared for the method's own decision
            } else {
                EXPECT_EQ(status, -1);
                // A type that stops reports -1 without calling the method at all.
                EXPECT_TRUE(a.method->mInputs.empty());
                EXPECT_TRUE(a.module->mSavedInfo->origTimes.empty());
            }
            EXPECT_EQ(Module_Analyseur::keepsRunningAfterEnd(type), in(keepRunning, type));
        }
    }
}

TEST(AnalysisModule, ResetSetsTheFirstRunFlagBeforeTheMethodsReset) {
    Analysis a(256);
    // The first run lowers the flag; without it the flag would still be set from construction and
    // the reset would prove nothing.
    a.module->run(true);
    ASSERT_FALSE(a.module->mFirstRun);
    a.module->reset();
    EXPECT_TRUE(a.method->mFirstRunAtReset);
    EXPECT_TRUE(a.module->mFirstRun);
}

// Uses a bare module without connection, since the switch depends only on the two settings and can
// be read and printed before any frame exists.
TEST(AnalysisModule, NormalisationIsOnOnlyWithBothFlags) {
    krvtest::load_built_catalogue();
    const struct {
        bool ns, dataOut, on;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const auto& c : cases) {
        Globals g;
        g.mAnalysis[0].mNs = c.ns;
        g.mAnalysis[0].mDataOutSelected = c.dataOut;
        std::unique_ptr<Module_Analyseur> m(new_analyseur(g.mAnalysis[0], &g, 0, 0, 256));
        auto* method = new ScriptedMethod;
        method->mOwner = m.get();
        m->mMethod.reset(method);
        EXPECT_EQ(method->specNormOn(), c.on);
        krvtest::CapturedErrors errors;
        m->printParams();
        const std::string text = errors.text();
        EXPECT_EQ(text.rfind("\nmethod\n", 0), 0u) << text;  // the method's printout comes first
        const std::string ending = std::string(": ") + lang_getmessage(c.on ? "general:on" : "general:off") + "\n";
        // Guards the subtraction below, which would wrap around for a text shorter than the
        // expected ending.
        ASSERT_GE(text.size(), ending.size());
        EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
    }
}

TEST(AnalysisModule, MethodSupport) {
    Analysis a(256);
    AnalysisMethod& method = *a.method;
    // A reference into the globals, so the requests below change this word directly. A plain
    // request turns 0x200 into 0x001; a conditional one leaves 0x001 alone and otherwise adds
    // 0x200 to the bits present, 0x010 becoming 0x210.
    int& word = a.g.mRawAnalysis[0];
    word = 0x200;
    method.requestSignalCopy();
    EXPECT_EQ(word, 0x001);
    method.requestConditionalSignalCopy();
    EXPECT_EQ(word, 0x001);
    word = 0x010;
    method.requestConditionalSignalCopy();
    EXPECT_EQ(word, 0x210);
    EXPECT_EQ(a.g.mRawAnalysis[1], 0);
    // The nearest size wins: 700 is 188 away from 512 and 324 from 1024, and 900 is closer to
    // 1024. A request below the smallest size gets the smallest window.
    EXPECT_EQ(method.getWindow(700).size(), 512);
    EXPECT_EQ(method.getWindow(900).size(), 1024);
    EXPECT_EQ(method.getWindow(100).size(), 256);
}

}  // namespace
